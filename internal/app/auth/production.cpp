// The production dependencies of the `auth` commands, filled in one place.
#include "internal/app/auth/commands.hpp"
#include "internal/app/auth/login_command.hpp"
#include "internal/app/auth/migrate.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/app/session/session.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/auth/vault.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/migration.hpp"

namespace quinda::app {

// The closures hold app by reference and run later, so app must outlive the returned dependencies.
authDependencies productionAuthDependencies(App& app) {
  authDependencies d;
  d.login = productionLoginDependencies(app);

  // Migration loads the versioned document instead of app's runtime view, because its commit step
  // takes the version 1 and the version 2 configuration side by side.
  d.migrate.load = [] { return config::LoadVersioned(); };
  d.migrate.vault = std::make_shared<auth::KeyringVault>();
  // The stream is looked up at each call, so an app.In replaced after this point is the one read.
  d.migrate.in = [&app]() -> InputStream& { return *app.In; };
  d.migrate.confirm = [&app](const std::string& action, bool yes) {
    return app.confirm(action, yes);
  };
  d.migrate.acquire = [](const Context& ctx, std::string_view name) {
    return auth::AcquireProfileTransaction(ctx, name);
  };
  d.migrate.commit = [](const Context& ctx, const config::Config& v1, const config::ConfigV2& v2) {
    return config::CommitV1Migration(ctx, v1, v2);
  };

  // The runtime configuration is loaded when a command asks for it. Building the dependencies
  // calls no loader, which lets auth requirements share them without reading any configuration.
  d.logins.load = [&app] { return app.loadRuntime(); };
  d.logins.save = saveActiveLogin;
  d.logins.labels = [] { return config::LoadAccountLabels(); };

  d.status.load = [&app] { return app.loadRuntime(); };
  d.status.resolve = [&app](const std::string& name, const config::Profile& v1,
                            const config::ProfileV2* v2) {
    return app.resolveCredential(name, v1, v2);
  };
  d.status.labels = [] { return config::LoadAccountLabels(); };
  d.status.oauthDiagnostic = keychainOAuthDiagnostic();

  d.logout.load = [&app] { return app.loadRuntime(); };
  d.logout.auth = storedSessionAuthDependencies;

  d.doctor.sessions = makeSessionOpener(app);
  d.doctor.oauthDiagnostic = keychainOAuthDiagnostic();
  d.doctor.saveLabel = accountLabelFile();
  // The clock is passed in like the other dependencies, so a caller can substitute a fixed time.
  d.doctor.now = [] { return std::chrono::system_clock::now(); };
  return d;
}

}  // namespace quinda::app
