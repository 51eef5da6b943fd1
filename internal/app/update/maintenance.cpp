// The update clients of an application object and the outcome mapping.
#include "internal/app/update/maintenance.hpp"

#include "internal/app/shell/installation.hpp"
#include "internal/app/shell/prompts.hpp"
#include "internal/clierr/error.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macupdate/client.hpp"
#include "internal/macupdate/errors.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/patterns.hpp"
#include "internal/updatecheck/os_version.hpp"

namespace quinda::app {
namespace {

// The macupdate client behind the interface the commands use.
class clientAdapter final : public updateMaintenanceClient {
 public:
  explicit clientAdapter(macupdate::Client c) : c_(std::move(c)) {}
  std::pair<maintenance::Status, Error> Apply(const Context& ctx,
                                              const updatecheck::Release& release) override {
    return c_.Apply(ctx, release);
  }
  std::pair<maintenance::Status, Error> Reconcile(const Context& ctx) override {
    return c_.Reconcile(ctx);
  }
  std::pair<maintenance::Status, Error> Status(const Context& ctx) override {
    return c_.Status(ctx);
  }

 private:
  macupdate::Client c_;
};

// The options both clients share. The error stream is copied when the client is built, so a later
// change to app.Err does not reach it, while the environment lookup holds a reference to app and
// needs app to outlive the client.
macupdate::Options clientOptions(App& app) {
  macupdate::Options o;
  o.RunningVersion = buildVersion;
  o.RunningCommit = buildCommit;
  auto err = app.Err;
  o.ErrorWriter = [err](std::string_view text) {
    if (err) (void)err->Write(text);
  };
  o.Env = [&app](std::string_view name) { return app.getenv(std::string(name)); };
  return o;
}

clierr::Record plainRecord(std::string code, std::string message, int exit) {
  return clierr::New(std::move(code), std::move(message), exit);
}

}  // namespace

std::shared_ptr<updateMaintenanceClient> wrapUpdateClient(macupdate::Client client) {
  return std::make_shared<clientAdapter>(std::move(client));
}

// Lookup and construction happen under one lock, so two threads on first use cannot build two
// services. The other accessors here take the same updatesMu, which is not recursive: nothing
// called while it is held, such as the environment lookup, may call back into one of them.
std::shared_ptr<const updatecheck::Service> updateService(App& app) {
  std::lock_guard<std::mutex> held(app.updatesMu);
  if (!app.updates) {
    updatecheck::Options o;
    o.CurrentVersion = buildVersion;
    o.OSVersion = updateOSVersion();
    o.ConfigSchema = "quinda.config.v2";
    o.Env = [&app](std::string_view name) { return app.getenv(std::string(name)); };
    app.updates = std::make_shared<const updatecheck::Service>(updatecheck::Service::New(o));
  }
  return app.updates;
}

std::shared_ptr<updateMaintenanceClient> updateMaintenance(App& app) {
  std::lock_guard<std::mutex> held(app.updatesMu);
  if (!app.maintenance) {
    macupdate::Options o = clientOptions(app);
    // A supplied executablePath replaces the process lookup altogether: if it yields no path, the
    // client gets an empty string, with no second try.
    auto path = app.executablePath ? app.executablePath() : startedExecutablePath();
    o.Executable = path.value_or("");
    // Both streams must be present and be terminals; the null tests come first because the streams
    // are dereferenced.
    o.Terminal = app.In && app.Err && isTerminalReader(*app.In) && isTerminalWriter(*app.Err);
    app.maintenance = wrapUpdateClient(macupdate::Client::New(o));
  }
  return app.maintenance;
}

// Kept in its own field so that the Agent setting does not mix with the command client. Executable
// and Terminal stay at their defaults here.
std::shared_ptr<updateMaintenanceClient> agentUpdateMaintenance(App& app) {
  std::lock_guard<std::mutex> held(app.updatesMu);
  if (!app.agentMaintenance) {
    macupdate::Options o = clientOptions(app);
    o.Agent = true;
    app.agentMaintenance = wrapUpdateClient(macupdate::Client::New(o));
  }
  return app.agentMaintenance;
}

bool hasUpdateMaintenance(App& app) {
  std::lock_guard<std::mutex> held(app.updatesMu);
  return app.maintenance != nullptr;
}

std::string updateOSVersion() {
  return updatecheck::OSProductVersion();
}

namespace {

constexpr const char* kUpdateUnknownText =
    "The installation outcome is not verified. Run quinda update --status --reconcile in a "
    "local terminal before retrying.";
constexpr const char* kUpdatePendingText =
    "Maintenance is pending. Run quinda update --status before another update.";

// The record of a failed update by its error; a stop stays itself.
Error updateErrorRecord(const Error& err) {
  // Tested before the table so that a cancellation or deadline reaches the caller as itself and
  // not as update_unavailable.
  if (IsStop(err)) return err;
  struct row {
    const Error& sentinel;
    const char* code;
    std::string message;
    int exit;
  };
  // The first matching row wins. Is also matches a wrapped sentinel, so an in-progress error
  // wrapped as "lock" still becomes update_pending with exit code 8.
  const row rows[] = {
      {macupdate::ErrDesktopApprovalUnavailable(), "update_local_terminal_required",
       "Desktop approval is unavailable. Run quinda update in a local Mac terminal.", 9},
      {macupdate::ErrLocalTerminalRequired(), "update_approval_required",
       "Run this update command in a local terminal to approve it with sudo.", 9},
      {macupdate::ErrApprovalCanceled(), "update_approval_canceled",
       "Administrator approval was canceled. Nothing was installed.", 130},
      {macupdate::ErrRootUser(), "update_root_refused",
       "Run quinda update as the user who uses Quinda, not as root. Nothing was installed.", 9},
      {macnative::ErrProtection(), "update_manual_required",
       "This installation needs the official manual installer. See " +
           std::string(installGuideURL) + "#updates.",
       6},
      {maintenance::ErrInProgress(), "update_pending", kUpdatePendingText, 8},
      {macnative::ErrReconcile(), "update_outcome_unknown", kUpdateUnknownText, 10},
  };
  for (const row& r : rows) {
    if (err.Is(r.sentinel)) return clierr::ToError(plainRecord(r.code, r.message, r.exit));
  }
  // An unrecognised error ends here with exit code 7; its own text is left out of the record.
  return clierr::ToError(
      plainRecord("update_unavailable",
                  "The installation or maintenance result could not be verified. "
                  "Run quinda update --status before retrying.",
                  7));
}

}  // namespace

// Decides by the unsettled states, then the error, then not_installed. An in-progress error with
// state "unknown" therefore gives update_outcome_unknown and exit code 10, not update_pending and
// 8, and even a cancellation with state "pending" reports the pending operation.
Error maintenanceCommandError(const Error& err, const maintenance::Status& machine) {
  const std::string& state = machine.state;
  // The machine's state is looked at before the error.
  if (state == "unknown" && machine.reason == "operation_changed") {
    return clierr::ToError(plainRecord(
        "update_pending",
        "Another user's update" +
            (machine.operation_id ? " (operation " + *machine.operation_id + ")" : "") +
            " stopped before it finished. Only that user's quinda update --status --reconcile "
            "settles it; updates wait until then.",
        8));
  }
  if (state == "unknown") {
    return clierr::ToError(plainRecord("update_outcome_unknown", kUpdateUnknownText, 10));
  }
  if (state == "pending" || state == "installing" || state == "busy") {
    return clierr::ToError(plainRecord("update_pending", kUpdatePendingText, 8));
  }
  // Must precede the not_installed test: a canceled approval can arrive with that state and has to
  // keep its own exit code 130 instead of the general 7.
  if (err) return updateErrorRecord(err);
  if (state == "not_installed") {
    return clierr::ToError(
        plainRecord("update_not_installed",
                    "The requested release was not installed. Inspect quinda update "
                    "--status before retrying.",
                    7));
  }
  // Reached without an error by "installed", "idle" and an empty state, and also by "unsupported"
  // and "unavailable".
  return Error();
}

updatecheck::Status overlayMachineStatus(updatecheck::Status s, const maintenance::Status& m) {
  s.InstalledVersion = m.installed_version;
  // Any difference counts, not just a newer version: running 1.3.0 with 1.2.0 installed also asks
  // for a restart. Without a known installed version the flag is false.
  s.RestartRequired = m.installed_version && *m.installed_version != s.RunningVersion;
  // Cleared whatever the machine says, so a caller that offers an installation has to set it after
  // the fold.
  s.ApplyCapability = false;
  // "idle" and an empty state leave both the operation state and, below, the next action as they
  // came in.
  if (!m.state.empty() && m.state != "idle") s.OperationState = m.state;
  if (m.state == "busy" || m.state == "pending" || m.state == "installing") {
    s.NextAction = "status";
  } else if (m.state == "unknown") {
    // Another user's abandoned operation waits for its owner's reconcile.
    s.NextAction = m.reason == "operation_changed" ? "status" : "reconcile";
  } else if (m.state == "installed") {
    s.NextAction = s.RestartRequired ? "restart_connection" : "none";
  } else if (m.state == "unavailable" || m.state == "unsupported" || m.state == "not_installed") {
    s.NextAction = "manual_install";
  }
  return s;
}

bool machineReadyFor(const maintenance::Status& m, const updatecheck::Status& s) {
  if (m.state == "idle") return true;
  if (m.state != "installed" && m.state != "not_installed") return false;
  // Missing or malformed versions give false before any comparison. With 1.4.0 installed, a latest
  // release of 1.5.0 gives true and 1.4.0 gives false.
  return s.LatestVersion && m.installed_version && maintenance::ValidVersion(*s.LatestVersion) &&
         maintenance::ValidVersion(*m.installed_version) &&
         maintenance::CompareVersions(*s.LatestVersion, *m.installed_version) > 0;
}

}  // namespace quinda::app
