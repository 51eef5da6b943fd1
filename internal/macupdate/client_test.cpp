/*
 * Drives the update client's Apply, Reconcile and Status against a fake machine: scripted sudo,
 * osascript and helper programs, a chosen installed version and a temporary home folder. A test
 * first scripts the helper's answer and the machine's state, then calls the client, and checks the
 * returned status and error against the stored user record, the sudo log and the request frames
 * the helper received. State builds up between calls, because the record one call leaves decides
 * whether the next is let through. Tests that loop over cases therefore remove the user's cache
 * folder and set the machine up again each time round.
 */
#include "internal/macupdate/client.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/macnative/errors.hpp"
#include "internal/macupdate/errors.hpp"
#include "internal/macupdate/machine_testing.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/frame.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::macupdate {
namespace {

using testing::statusJSON;

// The package digest that release() pins. A staged package reporting another one, such as 64 times
// "e" in StagingOutcomes, is refused.
const std::string kDigest = std::string(64, 'a');
// An operation id for state written by hand, so it stands for an operation that Apply did not
// start here.
const std::string kOther = "fedcba9876543210fedcba9876543210";

// The defaults pass Apply's checks, so a refusal case has to spoil just one field to show what
// that field alone causes. The package path follows the version: "1.4.0" gives
// /downloads/v1.4.0/quinda_1.4.0_macos.pkg.
updatecheck::Release release(const std::string& version = "1.4.0") {
  updatecheck::Release r;
  r.version = version;
  r.platform = "darwin";
  r.package_path = expectedPackagePath(version);
  r.size = 1000;
  r.sha256 = kDigest;
  r.automatic_eligible = true;
  return r;
}

// The client over the fake machine: the real launchers start the fake sudo
// (or osascript) and the fake helper; the installed release and the staged
// package are the test's.
class Update : public ::testing::Test {
 protected:
  Update() : machine_(QUINDA_FAKE_TOOL) {}

  // Also replaces ops_, so hooks such as inspect, stage or active must be set after this call to
  // reach the client it returns. The running version carries a leading "v" while the machine
  // reports "1.3.0", so tests that get past the version check also cover that the prefix is
  // ignored.
  Client client(bool terminal = true, bool agent = false) {
    ops_ = machine_.Platform(agent);
    Options o = testing::HomeOptions(home_.Path());
    o.RunningVersion = "v1.3.0";
    o.Executable = std::string(kOfficialExecutable);
    o.Terminal = terminal;
    o.Agent = agent;
    // The writer captures the fixture, so a client must not outlive the test that made it.
    o.ErrorWriter = [this](std::string_view s) { diagnostics_ += s; };
    return Client::NewWith(o, ops_, &clock_);
  }
  // Has to name the same folder as the client's own dir(). With a wrong path, the check that no
  // stage is left after an install would pass without proving anything; the check that package.pkg
  // is kept after other outcomes would expose it.
  std::string folder() const { return home_.Path() + "/.cache/quinda/maintenance"; }
  // Reads the record back from disk, so the tests see what a later run of the program would see.
  // No record comes back as nullopt; the result is not checked for a read error, so use it where
  // the record is expected to be readable.
  std::optional<userRecord> stored(const Client& c) { return c.load().value(); }
  // The helper answers for whatever operation it was sent.
  void helperAnswers(const std::string& state, const std::string& installed = "") {
    // The state picks the remaining fields: "installed" comes with "none" and "verified", other
    // states with "status" and "in_progress", and "idle" names no target version. The target is
    // otherwise fixed at 1.4.0, which is why a test for another release writes its own payload.
    machine_.Conf(
        {{"helper_mode", "status"},
         {"status_payload", statusJSON(state, "", state == "idle" ? "" : "1.4.0", installed,
                                       state == "installed" ? "none" : "status",
                                       state == "installed" ? "verified" : "in_progress")}});
  }

  testsupport::TempDir home_;
  // Handed to clients by address, so it has to live as long as they do.
  testsupport::FixedClock clock_;
  testing::FakeMachine machine_;
  std::shared_ptr<testing::FakePlatform> ops_;
  // Keeps the maintenance lock taken in a case's setup held while Apply runs; as a local of the
  // setup function it would be gone before the call.
  std::shared_ptr<sys::FileLock> held_;
  std::string diagnostics_;
};

// The whole path of a successful update through a terminal: staging, approval, the request to the
// helper and the finished record.
TEST_F(Update, InstallsThroughSudoAndTheHelper) {
  helperAnswers("installed", "1.4.0");
  Client c = client();
  auto [status, err] = c.Apply(Context::Background(), release());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(status.state, "installed");
  // Two sudo calls in this order: "-v" obtains the approval, then "-n" runs the helper without
  // being able to prompt again.
  EXPECT_EQ(machine_.SudoLog(), "-v\n-n -- " + machine_.Launch().HelperPath() + "\n");
  auto record = stored(c);
  ASSERT_TRUE(record);
  // The request the helper got is the one recorded, owned by the real user.
  EXPECT_EQ(machine_.Frames(), *maintenance::EncodeRequest(record->request));
  // The uid comes from the platform's RealUID, which the fake answers with 501, not from the
  // account running the tests.
  EXPECT_EQ(record->request.owner_uid, 501);
  EXPECT_EQ(record->request.version, "1.4.0");
  // Recorded without the "v" that the client was given in RunningVersion.
  EXPECT_EQ(record->previous_version, "1.3.0");
  // Comes from the staged package, not from the release, whose pinned digest is 64 times "a".
  EXPECT_EQ(record->manifest_digest, std::string(64, 'd'));
  EXPECT_EQ(record->status.state, "installed");
  // Reconcile later asks whether exactly this process still runs, so both the pid and the start
  // time have to be kept.
  EXPECT_GT(record->launcher.pid, 0);
  EXPECT_FALSE(record->launcher.started_at.empty());
  // An installed update leaves no stage behind.
  EXPECT_FALSE(std::filesystem::exists(folder() + "/staging"));
}

// A finished update must not block the following one, although both the user record and the
// helper's status file still name it.
TEST_F(Update, TwoUpdatesInARow) {
  helperAnswers("installed", "1.4.0");
  Client c = client();
  ASSERT_FALSE(c.Apply(Context::Background(), release("1.4.0")).second);
  // Kept to show further down that the second update gets an operation id of its own.
  const std::string first = stored(c)->request.operation_id;
  // The helper's status file names the finished operation.
  machine_.MachineFile(statusJSON("installed", first, "1.4.0", "1.4.0", "none", "verified"));
  // Set by hand to play the effect of the install. It must agree with the running version given to
  // the next client, or Apply would refuse with ErrProtection.
  machine_.installed = "1.4.0";
  // Stands for the updated program after a restart: a new version over the same platform, home
  // folder and record.
  Client next = [&] {
    Options o = c.options();
    o.RunningVersion = "1.4.0";
    return Client::NewWith(o, ops_, &clock_);
  }();
  auto [seen, seen_err] = next.Status(Context::Background());
  ASSERT_FALSE(seen_err) << seen_err.Message();
  EXPECT_EQ(seen.state, "installed");
  machine_.ClearLogs();
  machine_.Conf(
      {{"helper_mode", "status"},
       {"status_payload", statusJSON("installed", "", "1.5.0", "1.5.0", "none", "verified")}});
  auto [status, err] = next.Apply(Context::Background(), release("1.5.0"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(status.installed_version, "1.5.0");
  EXPECT_NE(stored(next)->request.operation_id, first);
  EXPECT_EQ(stored(next)->previous_version, "1.4.0");
}

// Each case starts from a setup that would be accepted and spoils one thing. Whatever the reason,
// nothing may be downloaded, no approval requested and no record written.
TEST_F(Update, ApplyRefusalsBeforeAnyDownload) {
  struct Case {
    const char* name;
    std::function<void(Client&, updatecheck::Release&)> setup;
    std::string state;
    // Points at the error object the accessor returns by reference; the comparison below goes
    // through Is, not through the message.
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"neither terminal nor agent",
       [this](Client& c, updatecheck::Release&) { c = client(false, false); }, "unsupported",
       &ErrLocalTerminalRequired()},
      {"not darwin", [](Client&, updatecheck::Release& r) { r.platform = "linux"; }, "unsupported",
       &macnative::ErrProtection()},
      {"not eligible", [](Client&, updatecheck::Release& r) { r.automatic_eligible = false; },
       "unsupported", &macnative::ErrProtection()},
      {"run as root", [this](Client&, updatecheck::Release&) { ops_->uid = 0; }, "unsupported",
       &ErrRootUser()},
      {"other package file",
       [](Client&, updatecheck::Release& r) {
         // The folder says 1.4.0 but the file says 1.4.1, so the path is not the one
         // expectedPackagePath derives from the release's version.
         r.package_path = "/downloads/v1.4.0/quinda_1.4.1_macos.pkg";
       },
       "unsupported", &maintenance::ErrInvalidRequest()},
      {"invalid digest", [](Client&, updatecheck::Release& r) { r.sha256 = "ABC"; }, "unsupported",
       &maintenance::ErrInvalidRequest()},
      {"agent over SSH",
       [this](Client& c, updatecheck::Release&) {
         // An SSH session has no desktop to show the prompt on. The inspect hook fails the test if
         // it is reached, which pins the order: the desktop check comes before the installation is
         // inspected.
         machine_.Launch().env = httpx::FixedEnvironment({{"SSH_CONNECTION", "1 2 3 4"}});
         c = client(false, true);
         ops_->inspect = [](const Context&) -> Result<macnative::Installed> {
           ADD_FAILURE() << "inspected";
           return Fail(macnative::ErrProtection());
         };
       },
       "unsupported", &ErrDesktopApprovalUnavailable()},
      {"inspection fails",
       [this](Client&, updatecheck::Release&) {
         // The inspection's own error is not passed on: ErrPayload goes in and Apply answers
         // ErrProtection.
         ops_->inspect = [](const Context&) -> Result<macnative::Installed> {
           return Fail(macnative::ErrPayload());
         };
       },
       "unsupported", &macnative::ErrProtection()},
      {"not the official path",
       [this](Client& c, updatecheck::Release&) {
         Options o = c.options();
         o.Executable = "/opt/quinda/bin/quinda";
         c = Client::NewWith(o, ops_, &clock_);
       },
       "unsupported", &macnative::ErrProtection()},
      {"running version differs",
       [this](Client&, updatecheck::Release&) { machine_.installed = "1.2.0"; }, "unsupported",
       &macnative::ErrProtection()},
      {"lock held", [this](Client& c, updatecheck::Release&) { held_ = *c.lock(); }, "unknown",
       &maintenance::ErrInProgress()},
      {"machine status unreadable",
       [this](Client&, updatecheck::Release&) { machine_.MachineFile("{"); }, "unknown",
       &maintenance::ErrState()},
      {"another operation pending",
       [this](Client&, updatecheck::Release&) {
         // The helper's file names an operation this user never recorded, so the answer is "busy"
         // and not "unknown".
         machine_.MachineFile(statusJSON("pending", kOther, "1.4.0", "", "status", "in_progress"));
       },
       "busy", &maintenance::ErrInProgress()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.Path() + "/.cache");
    machine_.MachineFile("");
    machine_.ClearLogs();
    machine_.installed = "1.3.0";
    machine_.Launch().env = httpx::FixedEnvironment({});
    // Made before the setup runs, since a setup may replace the client or put hooks on its
    // platform.
    Client cl = client();
    updatecheck::Release r = release();
    c.setup(cl, r);
    auto [status, err] = cl.Apply(Context::Background(), r);
    EXPECT_EQ(status.state, c.state);
    EXPECT_TRUE(err.Is(*c.want)) << err.Message();
    EXPECT_EQ(ops_->stages, 0);
    EXPECT_EQ(machine_.SudoLog(), "");
    // Given back inside the loop so that the lock does not last into the next case.
    if (held_) (void)held_->Release();
    held_.reset();
    auto left = cl.load();
    // Two checks in one: the record could be read, and there was none.
    EXPECT_TRUE(left && !*left);  // nothing recorded
  }
}

TEST_F(Update, StagingOutcomes) {
  Client c = client();
  // The download itself fails: its error reaches the caller unchanged.
  ops_->stage = [](const Context&, const std::string&,
                   const maintenance::Request&) -> Result<macnative::Package> {
    return Fail(macnative::ErrPayload());
  };
  auto [failed, err] = c.Apply(Context::Background(), release());
  EXPECT_EQ(failed.state, "unsupported");
  EXPECT_TRUE(err.Is(macnative::ErrPayload()));

  // The download succeeds but reports 64 times "e" as the package digest where the request pinned
  // 64 times "a". The version and size match, so the digest alone has to cause the refusal.
  ops_->stage = [](const Context&, const std::string& staging,
                   const maintenance::Request& r) -> Result<macnative::Package> {
    return macnative::Package{r.version, std::string(64, 'e'), r.size, std::string(64, 'd'),
                              staging + "/package.pkg"};
  };
  auto [differs, differs_err] = c.Apply(Context::Background(), release());
  EXPECT_EQ(differs.state, "unsupported");
  EXPECT_TRUE(differs_err.Is(macnative::ErrPayload()));
  EXPECT_EQ(machine_.SudoLog(), "");
  // The record is written once a package has passed verification, so neither failure leaves an
  // operation that would need settling.
  EXPECT_FALSE(stored(c));
}

TEST_F(Update, HelperOutcomesAreRecorded) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> conf;
    // One value serves for both checks, because in these cases the caller is told the same state
    // that is stored. The next test covers answers where the two differ.
    std::string state;  // returned and recorded
    const Error* want;  // nullptr: none
  };
  // The cases differ in what is certain. When "sudo -v" fails the helper was never started, so
  // "not_installed" is known; a helper that ends without a status may have changed something, so
  // the state is "unknown" and needs reconciling.
  const std::vector<Case> cases = {
      {"approval canceled", {{"sudo_v_exit", "1"}}, "not_installed", &ErrApprovalCanceled()},
      {"no status frame, helper failed",
       {{"helper_mode", "silent"}, {"helper_exit", "10"}},
       "unknown",
       &macnative::ErrReconcile()},
      {"not installed",
       {{"helper_mode", "status"},
        {"status_payload", statusJSON("not_installed", "", "1.4.0", "1.3.0", "none", "unchanged")}},
       "not_installed",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed between cases: the "unknown" record of the silent helper would make the following
    // Apply refuse.
    std::filesystem::remove_all(home_.Path() + "/.cache");
    machine_.Conf(c.conf);
    Client cl = client();
    auto [status, err] = cl.Apply(Context::Background(), release());
    EXPECT_EQ(status.state, c.state);
    if (c.want) {
      EXPECT_TRUE(err.Is(*c.want)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    auto record = stored(cl);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status.state, c.state);
    // Selects the canceled approval. There the helper sent no status, so the client has to fill in
    // the operation id and target version itself.
    if (c.state == "not_installed" && c.want) {
      // A refusal names the operation and the release it was about.
      EXPECT_EQ(record->status.operation_id, record->request.operation_id);
      EXPECT_EQ(record->status.target_version, "1.4.0");
    }
    // A stage is kept until the operation is installed or old.
    EXPECT_TRUE(std::filesystem::exists(folder() + "/staging/package.pkg"));
  }
}

// The caller sees the helper's own answer, for example "busy", while the record is finished as
// "not_installed". Storing "busy" instead would leave an operation open that the helper never
// began, and block later updates.
TEST_F(Update, HelperThatDidNothingLeavesNoUnfinishedRecord) {
  struct Case {
    const char* name;
    std::string state, next, reason;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"another run holds the helper", "busy", "status", "in_progress",
       &maintenance::ErrInProgress()},
      {"installation not eligible", "unsupported", "manual_install", "manual_required",
       &macnative::ErrProtection()},
      // A removal is recorded, or the helper cannot read its state: the
      // failure is the helper's own.
      {"its state keeps it from starting", "unavailable", "reconcile", "state_unavailable",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.Path() + "/.cache");
    // Through sudo the helper's refusal also fails its exit.
    machine_.Conf({{"helper_mode", "status"},
                   {"status_payload", statusJSON(c.state, "", "", "", c.next, c.reason)},
                   {"helper_exit", "10"}});
    Client cl = client();
    auto [status, err] = cl.Apply(Context::Background(), release());
    EXPECT_EQ(status.state, c.state);
    // Without a particular error to expect, it is enough that some error is returned.
    EXPECT_TRUE(c.want != nullptr ? err.Is(*c.want) : static_cast<bool>(err)) << err.Message();
    auto record = stored(cl);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status.state, "not_installed");
    EXPECT_EQ(record->status.operation_id, record->request.operation_id);

    // The next update goes to the helper at once.
    helperAnswers("installed", "1.4.0");
    // The cache folder is not removed first, so this second Apply has to get past the record the
    // refusal just left.
    auto [next, next_err] = cl.Apply(Context::Background(), release());
    EXPECT_FALSE(next_err) << next_err.Message();
    EXPECT_EQ(next.state, "installed");
  }
}

// The helper would answer after 3300 ms but the client gives up after 2500 ms. Both times go
// through Scaled, so the client's deadline should still end first on slow builds.
TEST_F(Update, StatusThatNeverArrivesIsReconciled) {
  // The helper is still at work when the client's deadline ends.
  machine_.Conf(
      {{"helper_mode", "hang"},
       {"hang_ms", std::to_string(testsupport::Scaled(std::chrono::milliseconds(3300)).count())},
       {"status_payload", statusJSON("installed", "", "1.4.0", "1.4.0", "none", "verified")}});
  Client c = client();
  auto [status, err] =
      // Long enough for the helper to have started under a loaded sanitizer build.
      c.Apply(Context::Background().WithTimeout(testsupport::Scaled(std::chrono::milliseconds(2500))),
              release());
  EXPECT_EQ(status.state, "unknown");
  EXPECT_TRUE(err.Is(macnative::ErrReconcile())) << err.Message();
  auto record = stored(c);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status.state, "unknown");
  // The launcher is recorded even though the outcome is not known; without it Reconcile could not
  // tell whether the update is still running.
  EXPECT_GT(record->launcher.pid, 0);

  // A new update is refused until the outcome is settled.
  auto [refused, refused_err] = c.Apply(Context::Background(), release());
  EXPECT_EQ(refused.state, "unknown");
  EXPECT_TRUE(refused_err.Is(macnative::ErrReconcile()));

  // Reconcile: the recorded launcher still runs, so nothing is asked yet.
  std::vector<maintenance::ProcessIdentity> asked;
  // Captured by reference, so changing it later turns the same hook from "still running" to
  // "gone".
  bool running = true;
  ops_->active = [&](const Context&, const maintenance::ProcessIdentity& id) -> Result<bool> {
    asked.push_back(id);
    return running;
  };
  auto [busy, busy_err] = c.Reconcile(Context::Background());
  EXPECT_EQ(busy.state, "busy");
  EXPECT_TRUE(busy_err.Is(maintenance::ErrInProgress()));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], record->launcher);

  // Once it is gone, a reconcile request goes to the helper.
  running = false;
  machine_.ClearLogs();
  machine_.Conf({{"helper_mode", "status"},
                 {"status_payload", statusJSON("installed", record->request.operation_id, "1.4.0",
                                               "1.4.0", "none", "verified")}});
  auto [settled, settled_err] = c.Reconcile(Context::Background());
  ASSERT_FALSE(settled_err) << settled_err.Message();
  EXPECT_EQ(settled.state, "installed");
  // A reconcile request carries just the operation id and the owner; version and digest are empty
  // and the size is 0, because nothing new is to be installed.
  maintenance::Request want{std::string(maintenance::kRequestSchemaV2),
                            "reconcile",
                            record->request.operation_id,
                            "",
                            "",
                            0,
                            501};
  // The logs were cleared after the update, so this compares the reconcile request alone.
  EXPECT_EQ(machine_.Frames(), *maintenance::EncodeRequest(want));
  EXPECT_EQ(stored(c)->status.state, "installed");
}

// One long sequence: most steps work on the record that the step before left, so their order
// matters.
TEST_F(Update, ReconcileOutcomes) {
  Client c = client();
  // No record: nothing to settle.
  auto [idle, idle_err] = c.Reconcile(Context::Background());
  EXPECT_EQ(idle.state, "idle");
  EXPECT_FALSE(idle_err);
  EXPECT_EQ(machine_.SudoLog(), "");

  // A helper that knows nothing of the operation, on an unchanged installation.
  machine_.Conf({{"helper_mode", "silent"}, {"helper_exit", "10"}});
  (void)c.Apply(Context::Background(), release());
  // The precondition for what follows: with a finished record, Reconcile would not ask the helper
  // at all.
  ASSERT_EQ(stored(c)->status.state, "unknown");
  helperAnswers("idle");
  auto [unchanged, unchanged_err] = c.Reconcile(Context::Background());
  EXPECT_FALSE(unchanged_err) << unchanged_err.Message();
  // An "idle" helper alone proves nothing. The machine still has 1.3.0, the version from before
  // the update, and that settles it as not installed.
  EXPECT_EQ(unchanged.state, "not_installed");
  EXPECT_EQ(unchanged.reason, "unchanged");
  EXPECT_EQ(unchanged.installed_version, "1.3.0");

  // A finished record gives the status read.
  machine_.ClearLogs();
  auto [finished_status, finished_err] = c.Reconcile(Context::Background());
  EXPECT_FALSE(finished_err);
  EXPECT_EQ(finished_status.state, "not_installed");
  EXPECT_EQ(machine_.SudoLog(), "");

  // The same idle answer on a changed installation stays unknown.
  machine_.Conf({{"helper_mode", "silent"}, {"helper_exit", "10"}});
  (void)c.Apply(Context::Background(), release());
  helperAnswers("idle");
  // The machine now has 1.4.0 while the record was made on 1.3.0, so "idle" can no longer mean
  // that nothing happened.
  machine_.installed = "1.4.0";
  auto [open, open_err] = c.Reconcile(Context::Background());
  EXPECT_EQ(open.state, "unknown");
  EXPECT_TRUE(open_err.Is(macnative::ErrReconcile()));

  // Approval refused for a reconciliation leaves the record alone.
  machine_.Conf({{"sudo_v_exit", "1"}});
  auto [refused, refused_err] = c.Reconcile(Context::Background());
  // Unlike in Apply, a canceled approval is no proof here: the earlier attempt may have changed
  // the installation, so its outcome stays open.
  EXPECT_EQ(refused.state, "unknown");
  EXPECT_TRUE(refused_err.Is(ErrApprovalCanceled()));
  EXPECT_EQ(stored(c)->status.state, "unknown");

  // An update an earlier client recorded as the helper's untouched
  // "unavailable" (a removal recorded), answered so again: settled by the
  // unchanged installation, kept while it is changed.
  {
    // Held to the end of this block, so it is gone before Reconcile is called.
    auto held = c.lock();
    ASSERT_TRUE(held);
    userRecord r = testing::Record("unknown");
    r.status = maintenance::PlainStatus("unavailable", "reconcile", "state_unavailable");
    ASSERT_TRUE(c.save(r));
  }
  machine_.Conf(
      {{"helper_mode", "status"},
       {"status_payload", statusJSON("unavailable", "", "", "", "reconcile", "state_unavailable")},
       {"helper_exit", "10"}});
  machine_.installed = "1.4.0";
  auto [kept, kept_err] = c.Reconcile(Context::Background());
  EXPECT_EQ(kept.state, "unavailable");
  EXPECT_TRUE(kept_err);
  EXPECT_EQ(stored(c)->status.state, "unavailable");
  // Back to the earlier version: the same helper answer that left the record open above now lets
  // it be finished.
  machine_.installed = "1.3.0";
  auto [ended_update, ended_err] = c.Reconcile(Context::Background());
  EXPECT_FALSE(ended_err) << ended_err.Message();
  EXPECT_EQ(ended_update.state, "not_installed");
  EXPECT_EQ(stored(c)->status.state, "not_installed");

  // Without a terminal or an agent nothing is started.
  auto [manual, manual_err] = client(false, false).Reconcile(Context::Background());
  // The record is already finished here, yet the answer is not its status, so the check for a way
  // to get approval comes first.
  EXPECT_EQ(manual.state, "unsupported");
  EXPECT_TRUE(manual_err.Is(ErrLocalTerminalRequired()));
}

// The desktop path sends the helper the same kind of request as the terminal path, but without
// touching sudo.
TEST_F(Update, AgentInstallsThroughTheAdministratorPrompt) {
  helperAnswers("installed", "1.4.0");
  Client c = client(false, true);
  auto [status, err] = c.Apply(Context::Background(), release());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(status.state, "installed");
  EXPECT_EQ(machine_.SudoLog(), "");
  EXPECT_EQ(machine_.Frames(), *maintenance::EncodeRequest(stored(c)->request));

  machine_.Conf({{"osascript_mode", "cancel"}});
  // The 1.4.0 record is finished, so this update gets as far as the prompt, and canceling there
  // gives the same result as a failed "sudo -v".
  auto [canceled, canceled_err] = c.Apply(Context::Background(), release("1.5.0"));
  EXPECT_EQ(canceled.state, "not_installed");
  EXPECT_TRUE(canceled_err.Is(ErrApprovalCanceled()));
}

TEST_F(Update, StatusReadsWithoutStartingTheHelper) {
  Client c = client();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string state;
    std::optional<std::string> installed;
    // Kept apart from the state, because "unknown" occurs both with an error (something could not
    // be read) and without one (an update is unfinished).
    bool error;
  };
  // Writes a record as an earlier run would have left it. The client is captured by reference, so
  // the record goes through the one made for the current case.
  auto save = [&](const std::string& state, const std::string& target) {
    userRecord r;
    r.request = {
        std::string(maintenance::kRequestSchemaV2), "update", kOther, target, kDigest, 1000, 501};
    r.manifest_digest = kDigest;
    r.created_at = {testsupport::kNow, 0};
    r.status.state = state;
    r.status.operation_id = kOther;
    r.status.target_version = target;
    // A version is stored for "installed" alone; an unfinished operation cannot name one.
    r.status.installed_version = state == "installed" ? std::optional(target) : std::nullopt;
    r.status.next_action = state == "installed" ? "none" : "status";
    r.status.reason = "in_progress";
    ASSERT_TRUE(c.lock());
    ASSERT_TRUE(c.save(r));
  };
  const std::vector<Case> cases = {
      {"nothing recorded", [] {}, "idle", "1.3.0", false},
      {"another operation installing",
       [&] {
         machine_.MachineFile(
             statusJSON("installing", kOther, "1.4.0", "", "status", "in_progress"));
       },
       "busy", std::nullopt, false},
      {"not an official installation",
       [&] {
         // ErrProtection is a definite answer, not an official installation, so Status reports it
         // as "unsupported" without an error.
         ops_->inspect = [](const Context&) -> Result<macnative::Installed> {
           return Fail(macnative::ErrProtection());
         };
       },
       "unsupported", std::nullopt, false},
      {"inspection failed",
       [&] {
         // ErrPayload leaves open what is installed, so here the state is "unknown" and the error
         // is returned. Apply treats both errors alike.
         ops_->inspect = [](const Context&) -> Result<macnative::Installed> {
           return Fail(macnative::ErrPayload());
         };
       },
       "unknown", std::nullopt, true},
      {"installed, but the installation is older",
       [&] {
         // The record claims 1.2.0 but the machine has 1.1.0, so the recorded success no longer
         // holds: Status answers "idle" with the version really found.
         save("installed", "1.2.0");
         machine_.installed = "1.1.0";
       },
       "idle", "1.1.0", false},
      {"unfinished record, machine idle", [&] { save("pending", "1.4.0"); }, "unknown", "1.3.0",
       false},
      {"machine file unreadable", [&] { machine_.MachineFile("x"); }, "unknown", std::nullopt,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(home_.Path() + "/.cache");
    machine_.MachineFile("");
    machine_.installed = "1.3.0";
    // Renewed before the setup, which also drops the inspect hook of an earlier case.
    c = client();
    tc.setup();
    auto [status, err] = c.Status(Context::Background());
    EXPECT_EQ(status.state, tc.state);
    EXPECT_EQ(status.installed_version, tc.installed);
    EXPECT_EQ(static_cast<bool>(err), tc.error) << err.Message();
    // Picks out the unfinished record, where the caller needs the operation id to know which
    // update is open.
    if (tc.state == "unknown" && !tc.error) {
      EXPECT_EQ(status.operation_id, kOther);
    }
    EXPECT_EQ(ops_->launches, 0);
  }
}

}  // namespace
}  // namespace quinda::macupdate
