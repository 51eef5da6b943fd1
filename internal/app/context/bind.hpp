// `context bind`: choose and save a verified default repository for one saved
// login. The configuration is read three times (before anything is asked,
// after the first Bitbucket check, after the confirmation and a second check)
// and any change but a token refresh of this login stops the command; a
// version 2 login is written through the transactional login commit, a
// version 1 document is saved whole.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/app/app.hpp"
#include "internal/app/auth/login_commit.hpp"
#include "internal/app/session/session.hpp"
#include "internal/auth/credential.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/runtime.hpp"

namespace quinda::app {

// The options of `context bind` (beside the global --profile and --repo).
struct contextBindOptions {
  std::string expectedRepositoryUUID;  // --expected-repo-uuid
  bool yes = false;                    // --yes
};

struct bindingInputs {
  std::string profile;
  std::string repository;
  std::string expectedRepositoryUUID;
  std::string profileSource = "flag";  // "selection" after the chooser
  bool yes = false;
};

struct bindingDependencies {
  std::function<Result<config::RuntimeConfig>()> load;
  std::function<Result<Session>(const Context& ctx)> session;
  std::function<Status(const std::string& action, bool yes)> confirm;
  std::function<Result<auth::Credential>(const std::string& name, const config::ProfileV2& v2,
                                         const config::Profile& v1)>
      resolveStored;
  std::function<Status(const Context& ctx, const config::RuntimeConfig& rc)> saveRuntime;
  bindCommitFunc commitV2;
  // The recorded account names of the login menu; unreadable reads as none.
  std::function<Result<config::AccountLabels>()> labels;
};

Status validateBindingInputs(const bindingInputs& in, bool guided);

// Whether two reads of the configuration are the same for binding name: only
// the login's credential generations and token expiry may differ (a token
// refresh), in a version 2 configuration.
bool sameBindingConfig(const config::RuntimeConfig& a, const std::string& name,
                       const config::RuntimeConfig& b);

// Checks, confirms, writes and reports the binding.
Status bindRepository(App& app, const Context& ctx, const config::RuntimeConfig& first,
                      const bindingInputs& in, const bindingDependencies& deps);

// The `context bind` command.
std::unique_ptr<cli::Command> contextBindCommand(App& app, bindingDependencies deps);

}  // namespace quinda::app
