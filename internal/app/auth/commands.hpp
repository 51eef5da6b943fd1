// The `auth` command group and its commands: `status`, `requirements`,
// `list`, `switch`, `logout` and `doctor`. Each command is built over the App
// and runs a function that takes its dependencies, so it is tested without
// the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/auth/account_labels.hpp"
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

// The children of `auth` that other parts of the program build (login,
// migrate, logout, doctor) or a test puts in place; a null login is skipped,
// a null migrate, logout or doctor is the production command.
struct authGroupChildren {
  std::unique_ptr<cli::Command> login;
  std::unique_ptr<cli::Command> migrate;
  std::unique_ptr<cli::Command> logout;
  std::unique_ptr<cli::Command> doctor;
};

// The `auth` group with requirements, list, status and switch, and the given
// children.
std::unique_ptr<cli::Command> authCommand(App& app, authGroupChildren children = {});

// --- auth migrate (auth_migrate.hpp) -------------------------------------------

std::unique_ptr<cli::Command> authMigrateCommand(App& app);

// --- auth requirements --------------------------------------------------------

std::unique_ptr<cli::Command> authRequirementsCommand(App& app);
Status runAuthRequirements(const output::Writer& writer, const std::string& policy);

// --- auth status --------------------------------------------------------------

// What `auth status` reads. Empty members mean the production source.
struct authStatusDeps {
  std::function<Result<config::RuntimeConfig>()> load;
  credentialResolverFunc resolve;
  std::function<Result<config::AccountLabels>()> labels;
  std::function<auth::OAuthFailureReport(const std::string& name)> oauthDiagnostic;
};

std::unique_ptr<cli::Command> authStatusCommand(App& app);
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
};
// The App's configuration loader and saveActiveLogin.
savedLoginStore productionLoginStore(App& app);

std::unique_ptr<cli::Command> authListCommand(App& app);
std::unique_ptr<cli::Command> authListWithStore(App& app, savedLoginStore store);
std::unique_ptr<cli::Command> authSwitchCommand(App& app);
std::unique_ptr<cli::Command> authSwitchWithStore(App& app, savedLoginStore store);

// The human text of `auth list`.
std::string authListText(const std::vector<savedLogin>& logins);

// `auth switch` without a name outside an interactive terminal.
Error switchNameRequired();

// --- auth logout --------------------------------------------------------------

// What `auth logout` reads and hands to the sign-out engine. Empty members
// mean the production source.
struct authLogoutDeps {
  std::function<Result<config::RuntimeConfig>()> load;
  std::function<sessionAuthDependencies()> auth;  // storedSessionAuthDependencies
};

std::unique_ptr<cli::Command> authLogoutCommand(App& app);
std::unique_ptr<cli::Command> authLogoutWithDeps(App& app, authLogoutDeps deps);
// Signs the --profile login (else the saved default) out and reports it.
// QUINDA_PROFILE and remembered repository logins are not consulted.
Status runAuthLogout(const Context& ctx, const output::Writer& writer,
                     const std::string& profile_flag, bool remove_profile,
                     const authLogoutDeps& deps);

// --- auth doctor --------------------------------------------------------------

// What `auth doctor` reaches beside the session. Empty members mean the
// production source.
struct authDoctorDeps {
  sessionOpener sessions;  // makeSessionOpener(app)
  oauthDiagnosticSource oauthDiagnostic;
  accountLabelSaver saveLabel;
  std::function<std::chrono::system_clock::time_point()> now;
};

std::unique_ptr<cli::Command> authDoctorCommand(App& app);
std::unique_ptr<cli::Command> authDoctorWithDeps(App& app, authDoctorDeps deps);
Status runAuthDoctor(App& app, const Context& ctx, bool refresh, const authDoctorDeps& deps);
// The doctor's record for a loaded session; the repository binding check sets
// the session's command context to the verified bound repository.
Result<json::Value> authDoctorData(const Context& ctx, Session& session,
                                   const authDoctorDeps& deps);

}  // namespace quinda::app
