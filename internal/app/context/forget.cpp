// `context forget`: drops the remembered login of one repository. It changes
// only repository-accounts.json: nothing is signed out, and saved logins,
// bindings, the keychain, labels and agent connections stay as they are.
#include <fmt/format.h>

#include "internal/app/context/accounts.hpp"
#include "internal/app/context/group.hpp"
#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::app {
namespace {

// An explicit --repo wins; otherwise the repository comes from the lookup and must be confirmed.
// The name is returned unchecked, so runContextForget tests its form for both paths.
Result<std::string> repositoryToForget(App& app, const contextForgetDeps& deps) {
  // A --repo value is taken as given: no normalising and no confirmation.
  if (!app.Repo.empty()) return app.Repo;
  // An inferred repository is used only after a confirmation, so without guided setup the command
  // refuses rather than guess.
  if (!guidedSetup(app)) {
    return clierr::Fail(clierr::Field("repo", "supply --repo outside a terminal"));
  }
  contextx::Options opts;
  opts.Remote = app.Remote;
  if (!deps.requested) return Fail(missingDependency("the repository lookup"));
  auto requested = deps.requested(opts);
  if (!requested) return Fail(requested.error());
  if (requested->Repository.empty()) return clierr::Fail(clierr::Field("repo", "supply --repo"));
  std::string action = "forget the login choice for " + requested->Repository;
  if (!deps.confirm) return Fail(missingDependency("the confirmation prompt"));
  Status confirmed = deps.confirm(action);
  if (!confirmed) return Fail(confirmed.error());
  return requested->Repository;
}

}  // namespace

Status runContextForget(App& app, const Context& ctx, const contextForgetDeps& deps) {
  // Checked before anything is read or changed, so `-o raw` fails with the remembered logins
  // untouched.
  if (Status ok = setupOutputCheck(app); !ok) return ok;
  auto repository = repositoryToForget(app, deps);
  if (!repository) return Fail(repository.error());
  // Exactly workspace/repository passes: "widgets", "a/b/c" and "acme/widgets.git " with its
  // trailing space are all refused here.
  if (!config::CanonicalRepositoryName(*repository)) {
    return clierr::Fail(clierr::Field("repo", "use workspace/repository"));
  }
  // Both functions are tested before either runs, since calling an empty std::function throws.
  if (!deps.load) return Fail(missingDependency("the remembered-login reader"));
  if (!deps.change) return Fail(missingDependency("the remembered-login writer"));
  config::RepositoryAccountsLoad read = deps.load();
  if (read.error) return Fail(read.error);
  // The document just read goes along as the expected state, and std::nullopt as the new entry
  // asks for removal.
  config::RepositoryAccountChange change =
      deps.change(ctx, read.document, *repository, std::nullopt);
  if (change.error) return Fail(change.error);
  // A repository with no entry is still a success: no note is saved, and the text and "changed"
  // report that nothing happened.
  if (change.changed) {
    app.noteSaved(fmt::format("The login choice for {} was forgotten.", setupLabel(*repository)));
  }

  std::string text =
      change.changed ? "Forgot the login choice for " + *repository + "."
                     : "No login choice was remembered for " + *repository + ". Nothing changed.";
  text +=
      "\nCommands use explicit overrides or your global default. Saved logins and existing MCP "
      "connections are unchanged.";
  // Looked up in the document read before the change, so the removed entry can still be reported;
  // it is null when there was none.
  std::optional<config::RepositoryAccount> previous = read.document.Find(*repository);
  json::Value data = json::Value::MakeObject(
      {{"changed", json::Value::Bool(change.changed)},
       {"previous", previous ? json::Encode(*previous) : json::Value::Null()},
       {"remembered", json::Value::Null()}});
  // Only the repository is filled in, and its source is "explicit_choice" even when it was
  // inferred and then confirmed.
  model::Context context;
  context.repository = *repository;
  context.sources = {{"repository", "explicit_choice"}};
  return accountResult(app, "context.forget", std::move(data), text, context, {});
}

std::unique_ptr<cli::Command> contextForgetCommand(App& app, contextForgetDeps deps) {
  auto cmd = std::make_unique<cli::Command>("forget");
  cmd->SetShort("Forget a repository's login choice without signing out.")
      .SetExample("  quinda context forget --repo workspace/repository")
      .SetArgs(cli::NoArgs());
  // The command owns the moved deps but holds app by reference, so app must outlive it.
  cmd->SetRun([&app, deps = std::move(deps)](cli::Command& c, const std::vector<std::string>&) {
    return runContextForget(app, c.Ctx(), deps);
  });
  return cmd;
}

}  // namespace quinda::app
