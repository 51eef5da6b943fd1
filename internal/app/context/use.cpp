// `context use` and its production verify and sign-in steps.
#include <fmt/format.h>

#include <regex>

#include "internal/app/context/accounts.hpp"
#include "internal/app/context/verify.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/base/ascii.hpp"
#include "internal/base/utc_time.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {
namespace {

bool canonicalRepoName(const std::string& name) {
  static const std::regex pattern(
      "^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}/[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$");
  return std::regex_match(name, pattern);
}

json::Value accountJSON(const config::RepositoryAccount& a) {
  return json::Encode(a);
}

}  // namespace

std::string formatVerifiedAt(std::chrono::system_clock::time_point t) {
  return utctime::Format(t);
}

Result<config::RepositoryAccount> verifiedRepositoryAccount(
    const Context& ctx, const Session& session, const std::string& name,
    const std::string& repository, const std::string& expected_uuid,
    std::chrono::system_clock::time_point now) {
  if (!session.ProfileV2) {
    return clierr::Fail(clierr::New("profile_migration_required",
                                    "Use auth doctor to update this saved login first.", 3));
  }
  const config::ProfileV2& p = *session.ProfileV2;
  if (p.AuthType != "access-token") {
    if (!session.Client) return Fail("session has no Bitbucket client");
    auto who = verifyHumanIdentityWithClient(ctx, session.Client, p.AccountUUID);
    if (!who) return Fail(who.error());
  }
  auto uuid = verifyBindingTarget(ctx, session, repository, expected_uuid);
  if (!uuid) return Fail(uuid.error());
  config::RepositoryAccount a;
  a.Repository = repository;
  a.RepositoryUUID = *uuid;
  a.Profile = name;
  a.Identity = config::ProfileIdentity(p);
  a.VerifiedAt = formatVerifiedAt(now);
  return a;
}

Result<config::RepositoryAccount> verifyRepositoryAccount(const sessionOpener& sessions,
                                                          const Context& ctx,
                                                          const std::string& name,
                                                          const std::string& repository,
                                                          const std::string& expected_uuid) {
  if (!sessions) return Fail("session selection is not available");
  sessionOptions opts;
  opts.refreshOAuth = true;
  opts.forceOAuthRefresh = false;
  opts.recoverTransitions = true;
  opts.profileOnly = true;
  opts.requireStored = true;
  auto session = sessions(ctx, contextx::Options{name, "", ""}, false, false, opts);
  if (!session) {
    // The profile-only road words its refusals for agent connections ("MCP
    // setup"); here a person named a saved login, so tell them about that.
    const clierr::Error* r = clierr::Find(session.error());
    if (r != nullptr && r->Code == "connection_profile_unavailable") {
      if (r->Message.rfind("This connection needs a saved current-format login", 0) == 0) {
        return clierr::Fail(clierr::Wrap("profile_migration_required",
                                         "Use auth doctor to update this saved login first.", 3,
                                         session.error()));
      }
      return clierr::Fail(clierr::Wrap("profile_not_found",
                                       "Saved login does not exist. Run quinda auth list.", 3,
                                       session.error()));
    }
    return Fail(session.error());
  }
  return verifiedRepositoryAccount(ctx, *session, name, repository, expected_uuid);
}

Status loginForRepository(App& app, const loginCommandBuilder& build, const Context& ctx,
                          const std::string& name) {
  if (!build) return Fail("the sign-in command is not available");
  auto second = std::make_unique<App>();
  second->In = app.In;
  second->Out = app.Out;
  second->Err = app.Err;
  second->OutputMode = "auto";
  second->preserveLoginDefault = true;
  // Root makes the second object's writer over the same streams.
  std::unique_ptr<cli::Command> root = second->Root();
  std::unique_ptr<cli::Command> login = build(*second);
  if (!login) return Fail("the sign-in command is not available");
  login->SetContext(ctx);
  cli::Flag* flag = login->LookupFlag("name");
  if (flag == nullptr) return Fail("the sign-in command has no name flag");
  if (Status s = flag->Set(name); !s) return s;
  if (!login->Runnable()) return Fail("the sign-in command cannot run");
  return login->Run()(*login, {});
}

std::unique_ptr<cli::Command> contextUseCommand(App& app, repositoryAccountDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("use");
  cmd->SetPattern("[profile]")
      .SetShort("Remember which login to use for this repository.")
      .SetLong(
          "Remember one saved login for a repository across its checkouts on this computer.\n"
          "Your global default, Bitbucket permissions and existing agent connections do not "
          "change.\n"
          "Use --profile on an ordinary command for a one-time override.\n"
          "Unlike context bind, this chooses a login for a repository, not a default repository "
          "for a login.")
      .SetExample(
          "  quinda context use\n"
          "  quinda context use work --repo workspace/repository\n"
          "  quinda context show --repo workspace/repository")
      .SetArgs(cli::MaximumNArgs(1))
      .SetCompletion(savedLoginCompletion(true));
  auto options = std::make_shared<contextUseOptions>();
  cmd->Flags().String("expected-repo-uuid", '\0', "",
                      "check a known repository UUID (required for scripted name reuse)",
                      &options->expectedRepositoryUUID);
  cmd->SetRun([&app, options, deps = std::move(deps)](
                  cli::Command& c, const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    if (Status s = setupOutputCheck(app); !s) return s;
    const bool guided = guidedSetup(app);
    std::string name;
    bool name_given = false;
    if (!args.empty()) {
      if (!app.Profile.empty() && app.Profile != args[0]) {
        return clierr::Fail(
            clierr::Field("profile", "choose one login, not conflicting argument and --profile"));
      }
      name = args[0];
    } else {
      name = app.Profile;
    }
    name_given = !name.empty();
    if (!guided && (name.empty() || app.Repo.empty())) {
      return clierr::Fail(clierr::Field(
          "context", "supply a login name and --repo outside a terminal; see context use --help"));
    }
    const std::string& expected = options->expectedRepositoryUUID;
    if (!expected.empty() && !config::validUUID(expected)) {
      return clierr::Fail(clierr::Field("expected-repo-uuid", "use the repository UUID"));
    }
    std::string repository = app.Repo;
    const bool repo_given = !repository.empty();
    if (repository.empty()) {
      auto suggested = contextx::RequestedRepository(contextx::Options{"", "", app.Remote});
      if (!suggested) return Fail(suggested.error());
      auto answer = readPromptLine(*app.In, *app.Err, "Repository (workspace/repository)",
                                   suggested->Repository, true);
      if (!answer) return Fail(answer.error());
      repository = *answer;
    }
    if (!canonicalRepoName(repository)) {
      return clierr::Fail(
          clierr::Field("repo", "use its canonical workspace/repository name, not a UUID or URL"));
    }
    if (!deps.accounts) return Fail(missingDependency("the remembered-login reader"));
    auto doc = deps.accounts();
    if (!doc) return Fail(doc.error());
    if (!deps.load) return Fail(missingDependency("the configuration loader"));
    auto rc = deps.load();
    if (!rc) return Fail(rc.error());

    bool created = false;
    if (name.empty()) {
      if (!deps.labels) return Fail(missingDependency("the account label reader"));
      auto labels = deps.labels();
      std::vector<promptChoice> entries =
          loginChoicesFor(*rc, labels ? *labels : config::AccountLabels{});
      entries.push_back({"@new", "Sign in to another account",
                         "Save another login without changing your default"});
      std::string preselect;
      if (auto prev = doc->Find(repository)) preselect = prev->Profile;
      auto chosen =
          app.choosePrompt("Which login should this repository use?", entries, preselect, false);
      if (!chosen) return Fail(chosen.error());
      if (*chosen == "@new") {
        auto fresh = readPromptLine(*app.In, *app.Err, "Name the new login", "", false);
        if (!fresh) return Fail(fresh.error());
        if (!config::ValidateProfileName(*fresh)) {
          return clierr::Fail(clierr::Field("profile", "use a valid saved login name"));
        }
        if (rc->Profiles.count(*fresh) != 0) {
          return clierr::Fail(clierr::Field(
              "profile", "that login already exists; choose it from the menu or use a new name"));
        }
        if (!deps.login) return Fail(missingDependency("the sign-in command"));
        if (Status s = deps.login(ctx, *fresh); !s) return s;
        auto reread = deps.load();
        if (!reread) return Fail(reread.error());
        rc = std::move(reread);
        name = *fresh;
        created = true;
      } else {
        name = *chosen;
      }
    }
    if (!config::ValidateProfileName(name)) {
      return clierr::Fail(clierr::Field("profile", "use a saved login name"));
    }
    if (!deps.verify) return Fail(missingDependency("the login check"));
    auto verified = deps.verify(ctx, name, repository, expected);
    if (!verified) return Fail(verified.error());

    std::optional<config::RepositoryAccount> previous = doc->Find(repository);
    const bool identity_changed =
        previous && !ascii::EqualFold(previous->RepositoryUUID, verified->RepositoryUUID);
    if (!guided) {
      if (identity_changed && expected.empty()) {
        return clierr::Fail(clierr::Field(
            "expected-repo-uuid",
            "this name now identifies a different repository; verify its new UUID and supply it "
            "explicitly"));
      }
    } else if (!(name_given && repo_given && !identity_changed)) {
      std::string action;
      if (!verified->Identity.ResourceKind.empty()) {
        action =
            fmt::format("remember {} token login {} for {} ({})", verified->Identity.ResourceKind,
                        name, repository, verified->RepositoryUUID);
      } else {
        action = fmt::format("remember login {} for {} ({}), account {}", name, repository,
                             verified->RepositoryUUID, verified->Identity.AccountUUID);
      }
      if (identity_changed) action += "; replaces repository ID " + previous->RepositoryUUID;
      if (Status s = app.confirm(action, false); !s) {
        if (created) {
          return clierr::Fail(clierr::New("prompt_canceled",
                                          "Repository choice was not changed. The new login "
                                          "remains saved and your global default is unchanged.",
                                          130));
        }
        return s;
      }
    }
    if (!deps.save) return Fail(missingDependency("the remembered-login writer"));
    config::RepositoryAccountChange saved = deps.save(ctx, *doc, repository, *verified);
    if (saved.error) return Fail(saved.error);
    if (saved.changed) {
      app.noteSaved(fmt::format("The login choice was saved: {} uses {} on this computer.",
                                setupLabel(repository), setupLabel(name)));
    }

    std::string policy;
    if (auto it = rc->Profiles.find(name); it != rc->Profiles.end()) policy = it->second.Policy;
    std::string text = fmt::format(
        "This repository will use {} ({}).\nSaved for {} on this computer.\nYour default login "
        "and existing agent connections are unchanged.",
        name, permissionLabel(policy), repository);
    if (previous) text += "\nPrevious choice: " + previous->Profile + ".";

    json::Value data = json::Value::MakeObject();
    data.Set("changed", json::Value::Bool(saved.changed));
    data.Set("previous", previous ? accountJSON(*previous) : json::Value::Null());
    data.Set("remembered", accountJSON(*verified));
    model::Context context;
    context.profile = name;
    context.repository = repository;
    context.repository_uuid = verified->RepositoryUUID;
    context.sources = {{"profile", "selection"},
                       {"repository", "explicit_choice"},
                       {"repository_uuid", "bitbucket_verified"}};
    return accountResult(app, "context.use", std::move(data), text, context, {});
  });
  return cmd;
}

}  // namespace quinda::app
