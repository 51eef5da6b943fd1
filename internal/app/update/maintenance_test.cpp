/*
 * Checks the mapping of update outcomes to error records, the folding of a machine status into the
 * update status, the readiness rule for a further installation, and the reuse of clients held by
 * an application object. The first three run on hand-built statuses and need no client; the table
 * of outcomes passes through one helper that flattens the returned error into a comparable value.
 * The last test places a fake client in the application object before first use. The table loops
 * print the case's name or state, since their checks do not stop at the first mismatch.
 */
#include "internal/app/update/maintenance.hpp"

#include <gtest/gtest.h>

#include "internal/app/update/maintenance_testing.hpp"
#include "internal/clierr/error.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macupdate/errors.hpp"
#include "internal/maintenance/errors.hpp"
#include "tests/support/error_record.hpp"

namespace quinda::app {
namespace {

using testsupport::Failure;

// Flattens the mapping's result for comparison: no error gives an empty Failure, and an error that
// carries no record gives a marker with its message, which no expected value matches. Only the
// state is set, so "unknown" takes the general branch and not the one for another user's
// operation.
Failure mapped(const Error& err, const std::string& state) {
  maintenance::Status m;
  m.state = state;
  Error e = maintenanceCommandError(err, m);
  if (!e) return {};
  const clierr::Error* rec = clierr::Find(e);
  if (rec == nullptr) return {"<not a record> " + e.Message(), "", 0};
  // The records carry nothing but code, message and exit code.
  EXPECT_FALSE(rec->Cause());
  EXPECT_TRUE(rec->Outcome.empty());
  EXPECT_TRUE(rec->Reconciliation.empty());
  EXPECT_FALSE(rec->Retryable);
  return {rec->Code, rec->Message, rec->ExitCode};
}

TEST(MaintenanceCommandError, FirstMatchWins) {
  const Failure unknown{"update_outcome_unknown",
                        "The installation outcome is not verified. Run quinda update --status "
                        "--reconcile in a local terminal before retrying.",
                        10};
  const Failure pending{"update_pending",
                        "Maintenance is pending. Run quinda update --status before another update.",
                        8};
  const Failure unavailable{"update_unavailable",
                            "The installation or maintenance result could not be verified. Run "
                            "quinda update --status before retrying.",
                            7};
  struct Case {
    const char* name;
    Error err;
    std::string state;
    Failure want;
  };
  // Several rows let state and error disagree: a busy error under "unknown" yields exit code 10
  // and a cancellation under "pending" yields 8, while "not_installed" gives way to an error, as
  // with the canceled approval's 130.
  const std::vector<Case> cases = {
      {"nothing to report", {}, "installed", {}},
      {"idle", {}, "idle", {}},
      {"no status", {}, "", {}},
      {"unsupported without error", {}, "unsupported", {}},
      {"unknown with the lock busy: the state first", maintenance::ErrInProgress(), "unknown",
       unknown},
      {"pending although canceled", Canceled(), "pending", pending},
      {"busy", {}, "busy", pending},
      {"desktop unavailable",
       macupdate::ErrDesktopApprovalUnavailable(),
       "unsupported",
       {"update_local_terminal_required",
        "Desktop approval is unavailable. Run quinda update in a local Mac terminal.", 9}},
      {"no terminal",
       macupdate::ErrLocalTerminalRequired(),
       "unsupported",
       {"update_approval_required",
        "Run this update command in a local terminal to approve it with sudo.", 9}},
      {"canceled approval",
       macupdate::ErrApprovalCanceled(),
       "not_installed",
       {"update_approval_canceled", "Administrator approval was canceled. Nothing was installed.",
        130}},
      {"root",
       macupdate::ErrRootUser(),
       "unsupported",
       {"update_root_refused",
        "Run quinda update as the user who uses Quinda, not as root. Nothing was installed.", 9}},
      {"manual",
       macnative::ErrProtection(),
       "unsupported",
       {"update_manual_required",
        "This installation needs the official manual installer. See "
        "https://tarnwick.software/quinda/install#updates.",
        6}},
      {"busy wrapped, idle", Error::Wrap("lock", maintenance::ErrInProgress()), "idle", pending},
      {"needs reconciliation", macnative::ErrReconcile(), "idle", unknown},
      {"unrecognised while not installed: the error first", Error::Msg("disk"), "not_installed",
       unavailable},
      {"state unavailable", maintenance::ErrState(), "unavailable", unavailable},
      {"not installed",
       {},
       "not_installed",
       {"update_not_installed",
        "The requested release was not installed. Inspect quinda update --status before "
        "retrying.",
        7}},
  };
  for (const auto& c : cases) EXPECT_EQ(mapped(c.err, c.state), c.want) << c.name;

  // A cancellation or deadline goes back unchanged.
  maintenance::Status idle;
  // Idle matches none of the state branches, so the error alone decides the result.
  idle.state = "idle";
  EXPECT_TRUE(maintenanceCommandError(DeadlineExceeded(), idle).Is(DeadlineExceeded()));
  // Finding no record shows that the cancellation was not turned into one.
  EXPECT_EQ(clierr::Find(maintenanceCommandError(Canceled(), idle)), nullptr);
}

// Each case folds into the same starting status, which works because overlayMachineStatus changes
// a copy.
TEST(OverlayMachineStatus, FoldsTheMachineIn) {
  updatecheck::Status s;
  s.State = "available";
  s.RunningVersion = "1.3.0";
  s.NextAction = "manual_install";
  // Starts true so that the check in the loop proves the fold clears it.
  s.ApplyCapability = true;
  s.OperationState = "";
  struct Case {
    std::string state;
    std::optional<std::string> installed;
    bool restart;
    std::string next, operation;
  };
  // With 1.3.0 running, an installed 1.4.0 and an installed 1.2.0 both require a restart, yet only
  // the "installed" state turns that into restart_connection; "idle" keeps the starting
  // manual_install.
  const std::vector<Case> cases = {
      {"installed", "1.3.0", false, "none", "installed"},
      {"installed", "1.4.0", true, "restart_connection", "installed"},
      {"idle", "1.2.0", true, "manual_install", ""},
      {"", std::nullopt, false, "manual_install", ""},
      {"pending", std::nullopt, false, "status", "pending"},
      {"unknown", std::nullopt, false, "reconcile", "unknown"},
      {"not_installed", "1.3.0", false, "manual_install", "not_installed"},
  };
  for (const auto& c : cases) {
    auto m = testing::MachineStatus(c.state, "none", "verified", c.installed);
    updatecheck::Status got = overlayMachineStatus(s, m);
    EXPECT_EQ(got.InstalledVersion, c.installed) << c.state;
    EXPECT_EQ(got.RestartRequired, c.restart) << c.state;
    EXPECT_EQ(got.NextAction, c.next) << c.state;
    EXPECT_EQ(got.OperationState, c.operation) << c.state;
    EXPECT_FALSE(got.ApplyCapability) << c.state;
  }
}

TEST(MachineReadyFor, OffersANewerReleaseAfterAnUpdate) {
  updatecheck::Status s;
  s.LatestVersion = "1.5.0";
  // Idle is enough by itself; the versions are not compared.
  EXPECT_TRUE(machineReadyFor(testing::MachineStatus("idle"), s));
  EXPECT_TRUE(machineReadyFor(testing::MachineStatus("installed", "none", "verified", "1.4.0"), s));
  s.LatestVersion = "1.4.0";
  // The release just installed is not offered again.
  EXPECT_FALSE(
      machineReadyFor(testing::MachineStatus("installed", "none", "verified", "1.4.0"), s));
  // The helper's default of 1.3.0 installed is older than 1.4.0, so it is the state alone that
  // refuses here.
  EXPECT_FALSE(machineReadyFor(testing::MachineStatus("pending", "status", "in_progress"), s));
}

TEST(UpdateClients, OneSuppliedBeforeFirstUseIsKept) {
  App app;
  EXPECT_FALSE(hasUpdateMaintenance(app));
  auto supplied = std::make_shared<testing::FakeUpdateClient>();
  // Filling the field first makes updateMaintenance return it without looking up the executable or
  // testing the streams.
  app.maintenance = supplied;
  EXPECT_TRUE(hasUpdateMaintenance(app));
  EXPECT_EQ(updateMaintenance(app), supplied);
  EXPECT_EQ(updateMaintenance(app), supplied);
  // The agent client is made once and then shared.
  auto agent = agentUpdateMaintenance(app);
  EXPECT_NE(agent, nullptr);
  EXPECT_EQ(agentUpdateMaintenance(app), agent);
  // Compares pointers: both calls have to return the one service built on first use.
  EXPECT_EQ(updateService(app), updateService(app));
}

}  // namespace
}  // namespace quinda::app
