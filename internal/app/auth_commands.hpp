// The `auth` command group and its read-side commands: `status`,
// `requirements`, `list` and `switch`. Each command is built over the App and
// runs a function that takes its dependencies, so it is tested without the
// process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/saved_logins.hpp"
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
// migrate, logout, doctor); null entries are skipped.
struct authGroupChildren {
  std::unique_ptr<cli::Command> login;
  std::unique_ptr<cli::Command> migrate;
  std::unique_ptr<cli::Command> logout;
  std::unique_ptr<cli::Command> doctor;
};

// The `auth` group with requirements, list, status and switch, and the given
// children.
std::unique_ptr<cli::Command> authCommand(App& app, authGroupChildren children = {});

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

}  // namespace quinda::app
