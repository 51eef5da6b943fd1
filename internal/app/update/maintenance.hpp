// How the update command and the agent tools reach the update client: the
// two clients of an application object (terminal and agent), the release
// check service they share, the fold of a machine status into the update
// status record, and the one mapping of update-client outcomes to error
// records.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/app/app.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/macupdate/client.hpp"
#include "internal/maintenance/request.hpp"
#include "internal/updatecheck/feed.hpp"
#include "internal/updatecheck/records.hpp"
#include "internal/updatecheck/service.hpp"

namespace quinda::app {

// The official installation guide; texts point at its "#updates" section.
inline constexpr std::string_view installGuideURL = "https://tarnwick.software/quinda/install";

class updateMaintenanceClient {
 public:
  virtual ~updateMaintenanceClient() = default;
  // Stages, verifies and installs that release through the helper.
  virtual std::pair<maintenance::Status, Error> Apply(const Context& ctx,
                                                      const updatecheck::Release& release) = 0;
  // Settles an unfinished operation through the helper.
  virtual std::pair<maintenance::Status, Error> Reconcile(const Context& ctx) = 0;
  // Reads the outcome without starting the helper.
  virtual std::pair<maintenance::Status, Error> Status(const Context& ctx) = 0;
};

// The update client of macupdate behind that interface.
std::shared_ptr<updateMaintenanceClient> wrapUpdateClient(macupdate::Client client);

// The release check service of this application object, made on first use.
std::shared_ptr<const updatecheck::Service> updateService(App& app);
// The command client: terminal approval when standard input and the error
// stream are terminals.
std::shared_ptr<updateMaintenanceClient> updateMaintenance(App& app);
// The agent client: approval through the desktop administrator prompt only.
std::shared_ptr<updateMaintenanceClient> agentUpdateMaintenance(App& app);
// Whether the application object holds a command client already.
bool hasUpdateMaintenance(App& app);

// The macOS product version; empty where the platform names none.
std::string updateOSVersion();

// What a command or an agent tool reports after an update-client call:
// nothing, the context's own error, or an error record without a cause.
Error maintenanceCommandError(const Error& err, const maintenance::Status& machine);

// The update status with the machine status folded in.
updatecheck::Status overlayMachineStatus(updatecheck::Status status,
                                         const maintenance::Status& machine);

// Whether the machine is ready for an installation of the status's latest
// release: idle, or a finished operation's status (installed, not
// installed) as read after it ended, when the latest release is newer than
// the installed one, so that a newer release is offered again after an
// update and the one just installed is not.
bool machineReadyFor(const maintenance::Status& machine, const updatecheck::Status& status);

}  // namespace quinda::app
