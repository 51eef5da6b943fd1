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
#include "internal/app/update/maintenance.hpp"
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
  // The command's update client (terminal approval).
  std::function<std::shared_ptr<updateMaintenanceClient>()> maintenance;
};

// The application object's release check service and command update client.
updateDependencies productionUpdateDependencies(App& app);

struct updateFlags {
  bool check = false;
  bool status = false;
  bool reconcile = false;
};

// `update` checks the release feed and installs the selected release through
// the update client; `update --check` only checks; `update --status` reads
// the local state without the network (`--reconcile`: settles an unresolved
// operation with approval). Each writes the update status record before the
// outcome is decided.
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
std::unique_ptr<cli::Command> updateCommand(App& app, updateDependencies deps);

}  // namespace quinda::app
