// The production dependencies of the `context` commands, filled in one place.
#include "internal/app/auth/login_command.hpp"
#include "internal/app/auth/login_commit.hpp"
#include "internal/app/context/group.hpp"
#include "internal/app/session/session.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/store.hpp"

namespace quinda::app {

// Fills the function members that the commands test before calling. Several lambdas hold app by
// reference, so the App must outlive the returned dependencies and the commands built from them.
contextDependencies productionContextDependencies(App& app) {
  contextDependencies d;
  // One opener serves show, bind and use. The lambdas below copy it, because this local is gone
  // once the function returns.
  const sessionOpener open = makeSessionOpener(app);
  d.show.sessions = open;
  d.show.labels = [] { return config::LoadAccountLabels(); };

  d.forget.load = [] { return config::LoadRepositoryAccounts(); };
  d.forget.change = [](const Context& ctx, const config::RepositoryAccounts& expected,
                       const std::string& repository,
                       const std::optional<config::RepositoryAccount>& entry) {
    return config::ChangeRepositoryAccount(ctx, expected, repository, entry);
  };
  d.forget.requested = [](const contextx::Options& opts) {
    return contextx::RequestedRepository(opts);
  };
  // The second argument is the yes answer; forget passes false here, while bind hands on the value
  // its caller gives.
  d.forget.confirm = [&app](const std::string& action) { return app.confirm(action, false); };

  d.bind.load = [&app]() { return app.loadRuntime(); };
  // The run step has set the App's --profile and --repo to the chosen pair.
  d.bind.session = [&app, open](const Context& ctx) -> Result<Session> {
    // Built when the session is opened, not when the dependencies are filled, so it sees the
    // values the run step has stored in the App by then.
    contextx::Options sel{app.Profile, app.Repo, app.Remote};
    // The repository is not required from the opener, but the session is opened for writing.
    return open(ctx, sel, false, true, sessionOptions{});
  };
  d.bind.confirm = [&app](const std::string& action, bool yes) { return app.confirm(action, yes); };
  d.bind.resolveStored = [](const std::string& name, const config::ProfileV2& v2,
                            const config::Profile& v1) {
    return auth::ResolveStoredProfile(name, &v2, v1);
  };
  d.bind.saveRuntime = [](const Context& ctx, const config::RuntimeConfig& rc) {
    return config::SaveRuntime(ctx, rc);
  };
  d.bind.commitV2 = productionBindCommit(app);
  d.bind.labels = [] { return config::LoadAccountLabels(); };

  d.use.load = [&app]() { return app.loadRuntime(); };
  d.use.labels = [] { return config::LoadAccountLabels(); };
  d.use.accounts = []() { return loadRepositoryAccountsResult(); };
  d.use.save = [](const Context& ctx, const config::RepositoryAccounts& read,
                  const std::string& repository, const config::RepositoryAccount& account) {
    return config::ChangeRepositoryAccount(ctx, read, repository, account);
  };
  d.use.verify = [open](const Context& ctx, const std::string& name, const std::string& repository,
                        const std::string& expected) {
    return verifyRepositoryAccount(open, ctx, name, repository, expected);
  };
  // Passes a builder instead of a finished command: loginForRepository makes a second App and
  // builds the sign-in command for that one, so the inner a is not app.
  d.use.login = [&app](const Context& ctx, const std::string& name) {
    return loginForRepository(
        app, [](App& a) { return authLoginCommand(a, productionLoginDependencies(a)); }, ctx, name);
  };

  d.list.load = [&app]() { return app.loadRuntime(); };
  // Uses the same loader as d.use.accounts, so list and use read the remembered choices in the
  // same way.
  d.list.accounts = []() { return loadRepositoryAccountsResult(); };
  return d;
}

}  // namespace quinda::app
