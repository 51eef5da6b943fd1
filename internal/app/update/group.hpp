// The `update` command group: the release status of this installation and
// the explicit release check. Each command runs on the group's dependency
// record, which productionUpdateDependencies fills for the program and a test
// fills with its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/app/app.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/updatecheck/service.hpp"

namespace quinda::app {

// What the update commands reach outside themselves. A missing member fails
// the command that needs it.
struct updateDependencies {
  // The release check service, one per application object.
  std::function<std::shared_ptr<const updatecheck::Service>()> service;
};

// The service of the running program: its own version, the configuration
// schema it writes, the operating-system version where the platform names
// one; built on first use and kept.
updateDependencies productionUpdateDependencies(App& app);

struct updateFlags {
  bool check = false;
  bool status = false;
  bool reconcile = false;
};

// `update --check` runs the explicit release check; `update --status` reads
// the cached status without the network. Both write the update status record.
Status runUpdate(App& app, const Context& ctx, const updateFlags& flags,
                 const updateDependencies& deps);

// The human rendering of the update result.
std::string updateStatusText(const updatecheck::Status& status);

// The flags of `update settings` that were given on the command line.
struct updateSettingsFlags {
  std::optional<std::string> checks;
  std::optional<std::string> agent_updates;
};

Status runUpdateSettings(App& app, const Context& ctx, const updateSettingsFlags& flags,
                         const updateDependencies& deps);
std::unique_ptr<cli::Command> updateSettingsCommand(App& app, updateDependencies deps);

// The whole group: `update` and `update settings`.
std::unique_ptr<cli::Command> updateCommandWith(App& app, updateDependencies deps);

}  // namespace quinda::app
