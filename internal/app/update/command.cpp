// `update`: the release status of this installation, and installing the
// selected release through the update client with sudo approval.
#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/update/group.hpp"
#include "internal/clierr/error.hpp"
#include "internal/macnative/errors.hpp"

namespace quinda::app {
namespace {

// The text carries its own leading newline, so callers append it as is and a missing check time
// leaves no blank line. With CheckedAt 2026-01-01T00:00:00Z and Fresh false it ends in
// "2026-01-01T00:00:00Z (not current)".
std::string lastCheck(const updatecheck::Status& s) {
  if (!s.CheckedAt) return "";
  return "\nLast successful check: " + *s.CheckedAt + (s.Fresh ? "" : " (not current)");
}

const char* kRestartLine =
    "\nRestart running Quinda agent connections to use the installed version.";

}  // namespace

// One of two layouts follows the shared version sentences: a non-empty OperationState picks the
// first, otherwise the release State decides. The version sentences end in a space and the closing
// parts begin with a newline, so optional pieces drop out without leaving gaps.
std::string updateStatusText(const updatecheck::Status& s) {
  const std::string guide = std::string(installGuideURL) + "#updates";
  std::string text = "Running Quinda " + s.RunningVersion + ". ";
  if (s.InstalledVersion) text += "Verified installed version: " + *s.InstalledVersion + ". ";
  const std::string& op = s.OperationState;
  // Returning early keeps "Nothing was installed" out of the text when an operation is reported;
  // after "installed" that sentence would be false.
  if (!op.empty()) {
    // The "unknown" test that also looks at NextAction has to stay ahead of the plain one, or
    // another user's stopped update would get the advice to reconcile it here. A state not listed
    // adds no sentence but still gets the closing lines.
    if (op == "busy" || op == "pending" || op == "installing") {
      text +=
          "Maintenance is pending; installation is not yet verified. Run quinda update --status "
          "before another update.";
    } else if (op == "unknown" && s.NextAction == "status") {
      text +=
          "Another user's update stopped before it finished. Only that user's quinda update "
          "--status --reconcile settles it; updates wait until then.";
    } else if (op == "unknown") {
      text +=
          "The maintenance outcome is unknown. Run quinda update --status --reconcile in a local "
          "terminal before retrying.";
    } else if (op == "installed") {
      text += "The installation was verified. Your logins and connections are unchanged.";
    } else if (op == "unavailable" || op == "unsupported") {
      text +=
          "An automatic update of this installation is not available. Use the official manual "
          "installer.";
    } else if (op == "not_installed") {
      text += "The requested release was not installed. Inspect local status before retrying.";
    }
    if (s.LatestVersion) text += "\nPublished release: " + *s.LatestVersion + ".";
    text += lastCheck(s);
    if (s.RestartRequired) text += kRestartLine;
    return text + "\nDownloads and recovery: " + guide;
  }
  if (s.State == "available" || s.State == "manual_upgrade") {
    if (s.LatestVersion) text += "Published release: " + *s.LatestVersion + ". ";
    // Reason is tested before ApplyCapability, so a prerelease or newer build is not told to run
    // the update even when that flag is set.
    if (s.Reason == "prerelease" || s.Reason == "custom_version") {
      text += "This build is outside the normal release comparison.";
    } else if (s.Reason == "newer_than_published") {
      text += "Your build is newer; do not downgrade.";
    } else if (s.Reason == "compatibility_line") {
      text += "Moving to this release needs a manual upgrade.";
    } else if (s.ApplyCapability) {
      text += "Run quinda update in a local terminal to install it.";
    } else {
      text += "Use the official installer if you want to update.";
    }
  } else if (s.State == "up_to_date") {
    text += "This matches the current published release.";
  } else if (s.State == "unsupported") {
    text += "There is no verified update for this platform or OS version.";
  } else {
    // This branch takes the remaining State values, so a new one reads as missing release
    // information until it gets a branch of its own.
    text += "Current release information is unavailable. Run quinda update --check to try again.";
  }
  text += lastCheck(s);
  text += "\nNothing was installed. Downloads and update guidance: " + guide;
  if (s.RestartRequired) text += kRestartLine;
  return text;
}

namespace {

// One run of `update`: the release status, the machine's answer, and the
// errors of the release check, of the machine's read and of the step that
// followed it.
struct updateRun {
  // Both references are borrowed: the run is a local of runUpdate, whose arguments outlive it.
  const Context& ctx;
  const updateFlags& flags;
  std::shared_ptr<const updatecheck::Service> service;
  std::shared_ptr<updateMaintenanceClient> client;
  updatecheck::Status status;
  Error check_error;
  maintenance::Status machine;
  // The latest machine error: read() sets it and applyDue() may replace it.
  Error err;
  Error read_error;

  // The status as last checked (checked now unless --status), and the
  // machine's (settled first with --reconcile).
  Status read() {
    // With --status this is the sole source of the release status; otherwise the answer of Check
    // replaces it.
    status = service->CurrentStatus();
    if (flags.status && flags.reconcile) {
      std::tie(machine, err) = client->Reconcile(ctx);
    } else if (flags.status) {
      std::tie(machine, err) = client->Status(ctx);
    } else {
      std::tie(status, check_error) = service->Check(ctx, true);
      // A stopped context ends the run before the client is called and before a result is written.
      // Other check errors stay in check_error, so the machine is still read and reported.
      if (Error e = ctx.Err()) return Fail(e);
      std::tie(machine, err) = client->Status(ctx);
    }
    // Saved before applyDue() can overwrite err, so a failed read stays distinct from a failed
    // install.
    read_error = err;
    return {};
  }

  // The selected release installed, unless the machine is at work or
  // unsettled, cannot be updated, or already runs the current release.
  void applyDue() {
    const std::string& state = machine.state;
    if (state == "unknown" || state == "pending" || state == "installing" || state == "busy") {
      // No call has failed here, so an empty error is passed and the state alone makes the
      // failure: "pending" becomes update_pending, "unknown" becomes update_outcome_unknown.
      err = maintenanceCommandError(Error(), machine);
    } else if (state == "unsupported" || state == "unavailable") {
      err = macnative::ErrProtection();
    } else if (status.State != "up_to_date") {
      // Other machine states, such as "idle", get this far. An "up_to_date" release leaves err
      // empty and Apply uncalled.
      auto release = service->SelectedRelease();
      if (!release) {
        err = macnative::ErrProtection();
      } else {
        // The answer replaces the one from read(), so the status written later shows the outcome
        // of the install.
        std::tie(machine, err) = client->Apply(ctx, *release);
      }
    }
  }

  void overlayMachine() {
    // A failed call can come back without a state; this gives the overlay and the error mapping
    // one to work from.
    if (err && machine.state.empty()) machine.state = "unavailable";
    status = overlayMachineStatus(std::move(status), machine);
    // Set after the overlay because machineReadyFor takes the merged status. State must be
    // "available", so "manual_upgrade" leaves it false.
    status.ApplyCapability =
        machineReadyFor(machine, status) && machine.installed_version && status.State == "available";
  }

  // The command's error once its result is written.
  Status failure() const {
    // A check error hides any machine error. runUpdate skips applyDue() when it is set, which
    // keeps "Nothing was installed" true.
    if (check_error) {
      // A stop is passed on as it is, not reported as an unavailable release site.
      if (IsStop(check_error)) return Fail(check_error);
      return clierr::Fail(clierr::New(
          "update_check_unavailable",
          "Release information could not be checked. Nothing was installed. Try quinda update "
          "--check later.",
          7));
    }
    // Reading is the whole job of --check and plain --status, so a pending or unknown machine is a
    // success and only a failed read is an error.
    if (flags.check || (flags.status && !flags.reconcile)) {
      if (!read_error) return {};
      return Fail(maintenanceCommandError(read_error, machine));
    }
    // For an install or a reconcile the state alone can fail the run: "not_installed" without an
    // error still gives update_not_installed.
    if (Error mapped = maintenanceCommandError(err, machine)) return Fail(mapped);
    return {};
  }
};

}  // namespace

Status runUpdate(App& app, const Context& ctx, const updateFlags& flags,
                 const updateDependencies& deps) {
  // Tested first, so --check --status --reconcile gets this message. Flag mistakes are refused
  // before a dependency is asked for.
  if (flags.check && flags.status) {
    return clierr::Fail(clierr::Field("update", "choose --check or --status, not both"));
  }
  // The combination --check --reconcile ends here too.
  if (flags.reconcile && !flags.status) {
    return clierr::Fail(
        clierr::Field("reconcile", "use --status --reconcile to inspect an unresolved operation"));
  }
  if (!deps.service) return Fail(missingDependency("the release check"));
  if (!deps.maintenance) return Fail(missingDependency("the update client"));
  // The braces fill the first four members in declaration order and the rest start empty, so a new
  // field belongs after them.
  updateRun run{ctx, flags, deps.service(), deps.maintenance()};
  if (Status s = run.read(); !s) return s;
  // Either error blocks the install: it needs a release check that has just succeeded and a
  // machine that could be read.
  if (!flags.check && !flags.status && !run.check_error && !run.read_error) run.applyDue();
  run.overlayMachine();
  // Written before failure() is asked, so a failing run still reports its status. A write error
  // outranks the run's own error.
  if (Status written = accountResult(app, "update", updatecheck::StatusJSON(run.status),
                                     updateStatusText(run.status), model::Context{}, {});
      !written) {
    return written;
  }
  return run.failure();
}

// The callbacks hold app by reference, so it must outlive the command; deps is copied into each of
// them.
std::unique_ptr<cli::Command> updateCommand(App& app, updateDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("update");
  cmd->SetShort("Update an official Mac installation or inspect release status.")
      .SetLong(
          "Update an eligible official Mac installation using its signed maintenance helper.\n"
          "Run in a local terminal for macOS administrator approval. No Bitbucket login is "
          "needed.\n"
          "Use --check to check without installing, or --status to inspect local state.\n"
          "Older installations without the helper and other platforms use the manual installer.")
      .SetExample(
          "  quinda update\n  quinda update --check\n  quinda update --status\n"
          "  quinda update --status --reconcile\n  quinda update settings --checks manual")
      .SetArgs(cli::NoArgs());
  // The flag parser writes through raw pointers into this struct. The run callback shares
  // ownership, which keeps it alive after this function returns.
  auto f = std::make_shared<updateFlags>();
  cmd->Flags().Bool("check", '\0', false, "check the public release page now (never installs)",
                    &f->check);
  cmd->Flags().Bool("status", '\0', false,
                    "inspect installed/running versions and local operation state without network "
                    "or approval",
                    &f->status);
  cmd->Flags().Bool("reconcile", '\0', false,
                    "with --status, use local administrator approval to reconcile an unresolved "
                    "operation",
                    &f->reconcile);
  cmd->SetRun([&app, deps, f](cli::Command& c, const std::vector<std::string>&) -> Status {
    return runUpdate(app, c.Ctx(), *f, deps);
  });
  cmd->DeferChildren(
      [&app, deps](cli::Command& g) { g.AddCommand(updateSettingsCommand(app, deps)); });
  return cmd;
}

}  // namespace quinda::app
