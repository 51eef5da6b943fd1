/*
 * Runs the `update` command as a user would, with arguments in and text or JSON out, against a
 * local release site that publishes 1.4.0 while the running version is 1.3.0. Most tests script
 * the answers of a fake update client, then compare the output, the failure and the recorded
 * client calls; one uses the real client over a fake machine. A fresh CommandApp serves each
 * command, while the site and the client belong to the fixture, so fetch counts and recorded calls
 * add up within a test. Answers must therefore be set before the command runs.
 */
#include <gtest/gtest.h>

#include "internal/app/command_testing.hpp"
#include "internal/app/update/group.hpp"
#include "internal/app/update/maintenance_testing.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macupdate/errors.hpp"
#include "internal/macupdate/machine_testing.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/updatecheck/site_testing.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/testbed/fake_bitbucket.hpp"

namespace quinda::app {
namespace {

using testing::CommandApp;
using testing::Failure;
using testing::FailureOf;

// The command against a fake release site over TLS, reached the way the
// release check reaches its own: directly, never through a proxy.
class UpdateCommand : public updatecheck::testing::ReleaseSiteTest {
 protected:
  void SetUp() override { Publish("1.4.0"); }

  updateDependencies deps() {
    // A proxy in the environment must not matter: the release site is reached directly.
    auto service = MacService({{"HTTPS_PROXY", "http://127.0.0.1:9"}});
    // The lambda keeps a copy of the pointer as it is now, so a test that replaces client_ must do
    // so before it calls deps().
    auto client = client_;
    return {[service] { return service; }, [client] { return client; }};
  }
  std::size_t fetches() const { return Fetches(); }

  // One object under two types: tests script and inspect it through fake_, and the command
  // receives it as client_. It must be declared first, because client_ is initialized from it.
  std::shared_ptr<testing::FakeUpdateClient> fake_ = std::make_shared<testing::FakeUpdateClient>();
  std::shared_ptr<updateMaintenanceClient> client_ = fake_;
};

TEST_F(UpdateCommand, CheckReportsTheStatusRecord) {
  CommandApp t;
  t.Add(updateCommand(*t.app, deps()));
  // Fetches are compared with this starting count, so the test does not depend on requests made
  // earlier.
  const auto before = fetches();
  ASSERT_TRUE(t.Exec({"update", "--check", "--output", "json"})) << t.err->str();
  EXPECT_EQ(fetches(), before + 1);
  json::Value out = t.OutJSON();
  ASSERT_TRUE(out.IsObject()) << t.out->str();
  EXPECT_EQ(out.Find("command")->Str(), "update");
  // The machine's idle state and verified installed version are folded in;
  // --check never installs.
  std::string want = updatecheck::testing::AvailableStatusJSON(site_->LoopbackOrigin());
  // The 24 is the length of the replaced text: 19 characters for the quoted name, one colon and
  // four for null. The next line has 18, one and five for false. If a field is missing, find
  // returns npos and replace throws, so the test cannot pass unnoticed.
  want.replace(want.find(R"("installed_version":null)"), 24, R"("installed_version":"1.3.0")");
  want.replace(want.find(R"("apply_capability":false)"), 24, R"("apply_capability":true)");
  // The whole record is compared as written text, so an added, renamed or reordered field shows up
  // here.
  EXPECT_EQ(json::Write(*out.Find("data")), want);
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"status"});

  // --status reads what the check left, without the network.
  CommandApp status;
  status.Add(updateCommand(*status.app, deps()));
  ASSERT_TRUE(status.Exec({"update", "--status", "--output", "text"}));
  // Still one fetch in all, the one made by --check.
  EXPECT_EQ(fetches(), before + 1);
  // An idle machine produces the release layout, not the operation one. The check is fresh, so
  // "(not current)" is absent, and the set apply capability selects the advice to run quinda
  // update.
  EXPECT_EQ(status.out->str(),
            "Running Quinda 1.3.0. Verified installed version: 1.3.0. Published release: 1.4.0. "
            "Run quinda update in a local terminal to install it.\nLast successful check: "
            "2026-01-01T00:00:00Z\nNothing was installed. Downloads and update guidance: "
            "https://tarnwick.software/quinda/install#updates\n");
  // Both commands used the same fake, so its list holds one read from each.
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"status", "status"}));
}

TEST_F(UpdateCommand, InstallsTheSelectedRelease) {
  // Only the answer to Apply changes. The first read still finds an idle machine, which is what
  // lets the install go ahead.
  fake_->apply = {testing::MachineStatus("installed", "none", "verified", "1.4.0"), Error()};
  fake_->apply.first.target_version = "1.4.0";
  CommandApp t;
  t.Add(updateCommand(*t.app, deps()));
  ASSERT_TRUE(t.Exec({"update", "--output", "text"})) << t.err->str();
  // The machine is read before it is changed, and the version handed over is the published one.
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"status", "apply 1.4.0"}));
  // The digest from the release site has to reach the client unchanged along with the version.
  EXPECT_EQ(fake_->applied.at(0).sha256, updatecheck::testing::kDigest);
  // Running 1.3.0 beside a verified 1.4.0 brings in the restart line, and the operation layout
  // leaves out "Nothing was installed".
  EXPECT_EQ(t.out->str(),
            "Running Quinda 1.3.0. Verified installed version: 1.4.0. The installation was "
            "verified. Your logins and connections are unchanged.\nPublished release: 1.4.0.\n"
            "Last successful check: 2026-01-01T00:00:00Z\nRestart running Quinda agent "
            "connections to use the installed version.\nDownloads and recovery: "
            "https://tarnwick.software/quinda/install#updates\n");
  CommandApp j;
  j.Add(updateCommand(*j.app, deps()));
  // The fake still reads as idle, so this second run applies again and gives the same outcome as
  // JSON.
  ASSERT_TRUE(j.Exec({"update", "--output", "json"}));
  const json::Value doc = j.OutJSON();
  const json::Value* data = doc.Find("data");
  EXPECT_EQ(data->Find("operation_state")->Str(), "installed");
  EXPECT_TRUE(data->Find("restart_required")->AsBool());
  // The client answered "none" as the next action; the overlay turns it into the restart that the
  // version difference calls for.
  EXPECT_EQ(data->Find("next_action")->Str(), "restart_connection");
  EXPECT_FALSE(data->Find("apply_capability")->AsBool());
}

TEST_F(UpdateCommand, OutcomesOfTheMachineAndTheClient) {
  using testing::MachineStatus;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Each answer pairs a machine status with an error, as the client returns them; `apply`
    // matters only if the command gets as far as installing.
    testing::FakeUpdateClient::Answer status, apply;
    std::string feed;  // empty: 1.4.0 published
    // A default Failure stands for success.
    Failure want;
    // Whether Apply must have been called, checked apart from the failure because a refusal and a
    // failed install can both end in an error.
    bool applies;
  };
  // Also the apply answer in cases that must stop earlier. It carries no error of its own, so the
  // check of `applies` is what catches an unwanted call.
  const testing::FakeUpdateClient::Answer idle{MachineStatus("idle"), Error()};
  // Some rows differ in one input only. "helper did not install" and "approval canceled" share a
  // machine status, but the second has an error, which outranks the state and gives 130 instead of
  // 7. "machine unknown" and "check never installs" read the same state, yet only the install run
  // fails. In "already current" the feed equals the running 1.3.0, so Apply is skipped.
  const std::vector<Case> cases = {
      {"machine unknown",
       {"update"},
       {MachineStatus("unknown", "reconcile", "process_unknown"), {}},
       idle,
       "",
       {"update_outcome_unknown",
        "The installation outcome is not verified. Run quinda update --status --reconcile in a "
        "local terminal before retrying.",
        10},
       false},
      {"machine pending",
       {"update"},
       {MachineStatus("pending", "status", "in_progress"), {}},
       idle,
       "",
       {"update_pending",
        "Maintenance is pending. Run quinda update --status before another update.", 8},
       false},
      {"not updatable",
       {"update"},
       {MachineStatus("unsupported", "manual_install", "manual_required", std::nullopt), {}},
       idle,
       "",
       {"update_manual_required",
        "This installation needs the official manual installer. See "
        "https://tarnwick.software/quinda/install#updates.",
        6},
       false},
      {"already current", {"update"}, idle, idle, "1.3.0", {}, false},
      {"helper did not install",
       {"update"},
       idle,
       {MachineStatus("not_installed", "none", "unchanged"), {}},
       "",
       {"update_not_installed",
        "The requested release was not installed. Inspect quinda update --status before "
        "retrying.",
        7},
       true},
      {"approval canceled",
       {"update"},
       idle,
       {MachineStatus("not_installed", "none", "unchanged"), macupdate::ErrApprovalCanceled()},
       "",
       {"update_approval_canceled", "Administrator approval was canceled. Nothing was installed.",
        130},
       true},
      {"no terminal",
       {"update"},
       idle,
       {MachineStatus("unsupported", "manual_install", "manual_required", std::nullopt),
        macupdate::ErrLocalTerminalRequired()},
       "",
       {"update_approval_required",
        "Run this update command in a local terminal to approve it with sudo.", 9},
       true},
      {"run as root",
       {"update"},
       idle,
       {MachineStatus("unsupported", "manual_install", "manual_required", std::nullopt),
        macupdate::ErrRootUser()},
       "",
       {"update_root_refused",
        "Run quinda update as the user who uses Quinda, not as root. Nothing was installed.", 9},
       true},
      {"state unreadable",
       {"update"},
       {maintenance::Status{}, maintenance::ErrState()},
       idle,
       "",
       {"update_unavailable",
        "The installation or maintenance result could not be verified. Run quinda update "
        "--status before retrying.",
        7},
       false},
      {"check never installs, even when unknown",
       {"update", "--check"},
       {MachineStatus("unknown", "reconcile", "process_unknown"), {}},
       idle,
       "",
       {},
       false},
      {"status alone succeeds on a pending state",
       {"update", "--status"},
       {MachineStatus("pending", "status", "in_progress"), {}},
       idle,
       "",
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Published again for each case, so the 1.3.0 feed of one row does not carry over to the next.
    Publish(c.feed.empty() ? "1.4.0" : c.feed);
    // The fake is shared by all rows; without clearing, an apply recorded earlier would count for
    // a later case.
    fake_->calls.clear();
    fake_->status = c.status;
    fake_->apply = c.apply;
    CommandApp t;
    t.Add(updateCommand(*t.app, deps()));
    auto args = c.args;
    args.insert(args.end(), {"--output", "json"});
    EXPECT_EQ(FailureOf(t.Exec(args)), c.want);
    // The status is written before the outcome is decided.
    EXPECT_EQ(t.OutJSON().Find("command")->Str(), "update") << t.out->str();
    EXPECT_EQ(
        std::find(fake_->calls.begin(), fake_->calls.end(), "apply 1.4.0") != fake_->calls.end(),
        c.applies);
  }
}

TEST_F(UpdateCommand, ReconcileWritesTheResultAndThenFails) {
  // The reconcile itself succeeds. The failure expected below comes from the state it reports, not
  // from an error.
  fake_->reconcile = {testing::MachineStatus("not_installed", "none", "unchanged"), Error()};
  const auto before = fetches();
  CommandApp t;
  t.Add(updateCommand(*t.app, deps()));
  EXPECT_EQ(FailureOf(t.Exec({"update", "--status", "--reconcile", "--output", "json"})),
            (Failure{"update_not_installed",
                     "The requested release was not installed. Inspect quinda update --status "
                     "before retrying.",
                     7}));
  // Reconcile takes the place of the plain status read, so the client gets one call, not two.
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"reconcile"});
  const json::Value doc = t.OutJSON();
  const json::Value* data = doc.Find("data");
  EXPECT_EQ(data->Find("operation_state")->Str(), "not_installed");
  // Here too the overlay replaces the client's "none", this time with the manual installer.
  EXPECT_EQ(data->Find("next_action")->Str(), "manual_install");
  // Settling an operation is local work and must not contact the release site.
  EXPECT_EQ(fetches(), before);
}

// The command over the real update client: the launchers start the fake
// sudo and helper of a fake machine, as a terminal run would.
TEST_F(UpdateCommand, UpdatesThroughTheHelperAndReportsItsState) {
  macupdate::testing::FakeMachine machine(QUINDA_FAKE_TOOL);
  // Sets what the fake helper replies: a verified install of 1.4.0.
  machine.Answer(
      macupdate::testing::statusJSON("installed", "", "1.4.0", "1.4.0", "none", "verified"));
  testsupport::TempDir home;
  auto ops = machine.Platform(false);
  macupdate::Options o = macupdate::testing::HomeOptions(home.Path());
  // Older than the published 1.4.0, so an update is due and the helper is started.
  o.RunningVersion = "1.3.0";
  o.Executable = "/usr/local/bin/quinda";
  // Approval through sudo needs a terminal; the "no terminal" row above covers the refusal.
  o.Terminal = true;
  // Replaces the fake before deps() copies the pointer, so the commands below use the real client.
  client_ = wrapUpdateClient(macupdate::Client::NewWith(o, ops, &clock_));

  CommandApp t;
  t.Add(updateCommand(*t.app, deps()));
  ASSERT_TRUE(t.Exec({"update", "--output", "json"})) << t.err->str();
  EXPECT_EQ(t.OutJSON().Find("data")->Find("operation_state")->Str(), "installed");
  // Two sudo runs in this order: -v obtains the approval, then -n starts the helper without
  // prompting, so it fails rather than asks if the approval is gone.
  EXPECT_EQ(machine.SudoLog(), "-v\n-n -- " + machine.Launch().HelperPath() + "\n");
  EXPECT_NE(machine.Frames().find(R"("action":"update")"), std::string::npos);

  // The installation now inspects as 1.4.0; --status reads it without the helper.
  machine.installed = "1.4.0";
  // Emptied here so that the later checks for empty logs cover only the two commands that follow.
  machine.ClearLogs();
  CommandApp status;
  status.Add(updateCommand(*status.app, deps()));
  ASSERT_TRUE(status.Exec({"update", "--status", "--output", "json"}));
  const json::Value doc = status.OutJSON();
  const json::Value* data = doc.Find("data");
  // The finished operation is still reported by a separate command, so its outcome outlives the
  // run that made it.
  EXPECT_EQ(data->Find("operation_state")->Str(), "installed");
  EXPECT_EQ(data->Find("installed_version")->Str(), "1.4.0");
  EXPECT_EQ(machine.SudoLog(), "");

  // A finished operation reconciles to the same status, again without the helper.
  CommandApp reconcile;
  reconcile.Add(updateCommand(*reconcile.app, deps()));
  ASSERT_TRUE(reconcile.Exec({"update", "--status", "--reconcile", "--output", "json"}));
  EXPECT_EQ(reconcile.OutJSON().Find("data")->Find("operation_state")->Str(), "installed");
  // Nothing was sent to the helper since the logs were cleared, by either --status or the
  // reconcile.
  EXPECT_EQ(machine.Frames(), "");
}

TEST_F(UpdateCommand, FlagAndCheckFailures) {
  struct Case {
    std::vector<std::string> args;
    Failure want;
  };
  // The row with all three flags fixes the order of the tests: the --check and --status conflict
  // is reported before --reconcile is looked at.
  for (const auto& c : std::vector<Case>{
           {{"update", "--check", "--status"},
            {"invalid_update", "update: choose --check or --status, not both", 2}},
           {{"update", "--check", "--status", "--reconcile"},
            {"invalid_update", "update: choose --check or --status, not both", 2}},
           {{"update", "--reconcile"},
            {"invalid_reconcile",
             "reconcile: use --status --reconcile to inspect an unresolved operation", 2}},
       }) {
    CommandApp t;
    t.Add(updateCommand(*t.app, deps()));
    // Only the failure is compared, because a refused flag returns before a status is written.
    EXPECT_EQ(FailureOf(t.Exec(c.args)), c.want);
  }
  // A release site that does not answer with a feed.
  site_->ClearRoutes();
  CommandApp t;
  t.Add(updateCommand(*t.app, deps()));
  EXPECT_EQ(FailureOf(t.Exec({"update", "--check", "--output", "json"})),
            (Failure{"update_check_unavailable",
                     "Release information could not be checked. Nothing was installed. Try "
                     "quinda update --check later.",
                     7}));
  // Unlike a flag mistake, a failed check still writes the status record, and the record names the
  // reason.
  EXPECT_EQ(t.OutJSON().Find("data")->Find("reason")->Str(), "check_failed");
}

TEST_F(UpdateCommand, Settings) {
  struct Case {
    std::vector<std::string> args;
    Failure want;
    // Stays empty for refused rows, which must print nothing to standard output.
    std::string out;  // text mode output on success
  };
  // Exactly one setting may be changed per run, so giving none or both is refused with the same
  // message. Values are matched by case, as "ON" shows, and an empty --checks counts as given: it
  // gets the error for a bad value, not the one for a missing choice.
  const std::vector<Case> cases = {
      {{"update", "settings", "--checks", "manual"},
       {},
       "Automatic release checks are off. Run quinda update --check whenever you want.\n"},
      {{"update", "settings", "--agent-updates", "on"},
       {},
       "Your Quinda agent connections may now request official updates. macOS still asks you to "
       "approve installation. Bitbucket permissions are unchanged.\n"},
      {{"update", "settings"},
       {"invalid_settings", "settings: choose --checks auto|manual or --agent-updates on|off", 2}},
      {{"update", "settings", "--checks", "auto", "--agent-updates", "on"},
       {"invalid_settings", "settings: choose --checks auto|manual or --agent-updates on|off", 2}},
      {{"update", "settings", "--agent-updates", "ON"},
       {"invalid_agent-updates", "agent-updates: choose on or off", 2}},
      {{"update", "settings", "--checks", ""},
       {"invalid_checks", "checks: choose auto or manual", 2}},
  };
  // One set of dependencies serves every row and the final command, so accepted changes build up:
  // checks become manual, then agent updates are turned on.
  auto d = deps();
  for (const auto& c : cases) {
    CommandApp t;
    t.Add(updateCommand(*t.app, d));
    auto args = c.args;
    args.insert(args.end(), {"--output", "text"});
    EXPECT_EQ(FailureOf(t.Exec(args)), c.want) << c.args.back();
    EXPECT_EQ(t.out->str(), c.out) << c.args.back();
  }
  // Both changes were kept, each leaving the other as it was.
  CommandApp t;
  t.Add(updateCommand(*t.app, d));
  ASSERT_TRUE(t.Exec({"update", "settings", "--agent-updates", "off", "--output", "json"}));
  // "manual" dates from the first row and has survived both the later agent change and the refused
  // --checks auto. Agent updates that are off appear as an absent field, not as a false value.
  EXPECT_EQ(json::Write(*t.OutJSON().Find("data")),
            R"({"schema_version":"quinda.update-settings.v1","checks":"manual"})");
}

}  // namespace
}  // namespace quinda::app
