// The `auth` command group and its commands: `status`, `requirements`,
// `list`, `switch`, `logout` and `doctor` (with `login` and `migrate` from
// their own headers). Each command binds its flags into an options record,
// and its run step works on the command's part of the group's dependency
// record, which productionAuthDependencies fills for the program and a test
// fills with its own; a member a run needs and lacks fails it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/auth/account_labels.hpp"
#include "internal/app/auth/login_command.hpp"
#include "internal/app/auth/migrate.hpp"
#include "internal/app/auth/oauth_diagnostics.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/app/session/session.hpp"
#include "internal/auth/refresh_failure.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/runtime.hpp"
#include "internal/json/value.hpp"
#include "internal/output/writer.hpp"

namespace quinda::app {

// The failure to load the configuration as every auth command reports it:
// "config_invalid", exit 2, around the loader's own error.
Error configInvalid(const Error& cause);

// --- auth requirements --------------------------------------------------------

// The options of `auth requirements`.
struct authRequirementsOptions {
  std::string policy = "read-only";  // --policy
};

std::unique_ptr<cli::Command> authRequirementsCommand(App& app);
Status runAuthRequirements(const output::Writer& writer, const std::string& policy);

// --- auth status --------------------------------------------------------------

// What `auth status` reads.
struct authStatusDeps {
  std::function<Result<config::RuntimeConfig>()> load;
  credentialResolverFunc resolve;
  std::function<Result<config::AccountLabels>()> labels;
  oauthDiagnosticSource oauthDiagnostic;  // read for OAuth logins only
};

std::unique_ptr<cli::Command> authStatusCommand(App& app, authStatusDeps deps);
// The status of the --profile login (else the active one).
Status runAuthStatus(const output::Writer& writer, const std::string& profile_flag,
                     const authStatusDeps& deps);
// The status record and its warnings, without writing anything.
struct authStatusReport {
  json::Value data;
  model::Context context;
  std::vector<std::string> warnings;
};
Result<authStatusReport> buildAuthStatus(const std::string& profile_flag,
                                         const authStatusDeps& deps);

// The human text of an `auth status` or `auth doctor` record. Never fails.
std::string authDiagnosticMessage(const std::string& command, const json::Value& data);

// --- auth list and auth switch ------------------------------------------------

// How the two commands read and write the configuration. The save changes
// the stored active login alone, so a login another process saved meanwhile
// is kept.
struct savedLoginStore {
  std::function<Result<config::RuntimeConfig>()> load;
  activeLoginSaver save;
  // The recorded account names the list and the menu show; unreadable reads
  // as none.
  std::function<Result<config::AccountLabels>()> labels;
};
std::unique_ptr<cli::Command> authListCommand(App& app, savedLoginStore store);
std::unique_ptr<cli::Command> authSwitchCommand(App& app, savedLoginStore store);

// The human text of `auth list`.
std::string authListText(const std::vector<savedLogin>& logins);

// `auth switch` without a name outside an interactive terminal.
Error switchNameRequired();

// --- auth logout --------------------------------------------------------------

// The options of `auth logout`.
struct authLogoutOptions {
  bool removeProfile = false;  // --remove-profile
};

// What `auth logout` reads and hands to the sign-out engine. The engine
// reloads the configuration with load, not with the loader of auth.
struct authLogoutDeps {
  std::function<Result<config::RuntimeConfig>()> load;
  std::function<sessionAuthDependencies()> auth;
};

std::unique_ptr<cli::Command> authLogoutCommand(App& app, authLogoutDeps deps);
// Signs the --profile login (else the saved default) out and reports it.
// QUINDA_PROFILE and remembered repository logins are not consulted.
Status runAuthLogout(const Context& ctx, const output::Writer& writer,
                     const std::string& profile_flag, bool remove_profile,
                     const authLogoutDeps& deps);

// --- auth doctor --------------------------------------------------------------

// The options of `auth doctor`.
struct authDoctorOptions {
  bool refresh = false;  // --refresh
};

// What `auth doctor` reaches: the session and, beside it, the recorded OAuth
// history, the account label store and the clock.
struct authDoctorDeps {
  sessionOpener sessions;
  oauthDiagnosticSource oauthDiagnostic;
  accountLabelSaver saveLabel;
  std::function<std::chrono::system_clock::time_point()> now;
};

std::unique_ptr<cli::Command> authDoctorCommand(App& app, authDoctorDeps deps);
Status runAuthDoctor(App& app, const Context& ctx, const authDoctorOptions& options,
                     const authDoctorDeps& deps);
// The doctor's record for a loaded session; the repository binding check sets
// the session's command context to the verified bound repository.
Result<json::Value> authDoctorData(const Context& ctx, Session& session,
                                   const authDoctorDeps& deps);

// --- the group ------------------------------------------------------------------

// What the auth commands reach outside themselves, one record per command
// (list and switch share theirs).
struct authDependencies {
  loginDependencies login;
  authMigrateDeps migrate;
  savedLoginStore logins;
  authStatusDeps status;
  authLogoutDeps logout;
  authDoctorDeps doctor;
};

// The production dependencies: the App's configuration loader, credential
// resolver, confirmation and session opener; the keychain, the account label
// file, the per-login locks, the sign-in services and the system clock.
authDependencies productionAuthDependencies(App& app);

// The whole group: login, migrate, requirements, list, status, switch,
// logout and doctor.
std::unique_ptr<cli::Command> authCommand(App& app, authDependencies deps);

}  // namespace quinda::app
