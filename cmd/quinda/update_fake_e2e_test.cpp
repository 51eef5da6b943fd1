// `quinda update` on a machine without an official installation: the
// status is read without the helper and no installation is attempted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/sys/lock.hpp"
#include "tests/support/deadline.hpp"

namespace quinda::testbed::e2e {
namespace {

// Adds nothing to FakeE2ETest; it only gives these tests a suite name of their own.
class UpdateFakeE2E : public FakeE2ETest {};

TEST_F(UpdateFakeE2E, StatusAndReconcileWithoutAnOfficialInstallation) {
  RunResult status = Quinda({"update", "--status", "-o", "json"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  json::Value out = ParseOrNull(status.out);
  // At gives the value as JSON text, so the quotes are part of the expected string.
  EXPECT_EQ(At(out, "data.operation_state"), R"("unsupported")");
  EXPECT_EQ(At(out, "data.next_action"), R"("manual_install")");

  // Without a terminal nothing can be approved, so nothing is started.
  RunResult reconcile = Quinda({"update", "--status", "--reconcile", "-o", "json"});
  // A refused run still writes to both streams: the error code is read from stderr, and the
  // envelope naming the command from stdout.
  EXPECT_EQ(reconcile.exit_code, 9) << reconcile.err;
  EXPECT_EQ(At(ParseOrNull(reconcile.err), "code"), R"("update_approval_required")");
  EXPECT_EQ(At(ParseOrNull(reconcile.out), "command"), R"("update")");

  RunResult settings = Quinda({"update", "settings", "--checks", "manual", "-o", "json"});
  EXPECT_EQ(settings.exit_code, 0) << settings.err;
  EXPECT_EQ(At(ParseOrNull(settings.out), "data.checks"), R"("manual")");
  // Checked last so that it covers all three runs above: none of them may have sent the fake a
  // request.
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

// Runs of `update settings` that meet while another change holds the
// settings lock wait for it, as every wait for saved state does: told after
// a second, ended by an interrupt with nothing changed, and never refused as
// a folder that cannot be used.
TEST_F(UpdateFakeE2E, ChangesOfTheSettingsWaitForEachOther) {
  using ::testing::HasSubstr;
  using ::testing::Not;
  const std::string dir = ConfigDir() + "/updates";
  // An uncontended run comes first and leaves checks at auto, so the change to manual in the first
  // block below is a real one.
  RunResult first = Quinda({"update", "settings", "--checks", "auto", "-o", "json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string notice =
      "Another quinda process holds the saved logins and settings; waiting for it to finish "
      "(Ctrl-C stops waiting).\n";
  // Polls the stderr file of a run that is still going, every 20 ms for up to 30 s, and gives
  // false on timeout so the caller can show what was written.
  auto told = [](const Background& b, const std::string& text) {
    return testsupport::Eventually(
        [&] { return ReadFile(b.err_path).find(text) != std::string::npos; },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
  };
  {
    SCOPED_TRACE("held, then let go");
    // The test process holds the lock itself, so the spawned run meets a holder in another
    // process.
    auto held = sys::TryLock(dir + "/update-settings.lock", sys::LockMode::kExclusive);
    ASSERT_TRUE(held) << held.error().Message();
    Background b = Spawn(QUINDA_BINARY, {"update", "settings", "--checks", "manual", "-o", "json"},
                         QuindaEnvironment(), bed_->Home());
    // The lock is let go only after the notice has appeared; released earlier, the run might never
    // have had to wait.
    EXPECT_TRUE(told(b, notice)) << ReadFile(b.err_path);
    ASSERT_TRUE(held->Release());
    RunResult r = Finish(b, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Equality, not a search: the notice must appear once and be all that a successful run writes
    // to stderr.
    EXPECT_EQ(r.err, notice);
    EXPECT_EQ(At(ParseOrNull(r.out), "data.checks"), R"("manual")");
  }
  {
    SCOPED_TRACE("held, then Ctrl-C");
    auto held = sys::TryLock(dir + "/update-settings.lock", sys::LockMode::kExclusive);
    ASSERT_TRUE(held) << held.error().Message();
    // The block above left manual and this run asks for auto, so a write that slipped through
    // would show as a difference from this copy.
    const std::string before = ReadFile(dir + "/settings.json");
    Background b = Spawn(QUINDA_BINARY, {"update", "settings", "--checks", "auto", "-o", "json"},
                         QuindaEnvironment(), bed_->Home());
    EXPECT_TRUE(told(b, notice)) << ReadFile(b.err_path);
    ::kill(b.pid, SIGINT);
    RunResult r = Finish(b, std::chrono::seconds(20));
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(r.exit_code, 130) << r.err;
    // The notice is the first line of stderr and the JSON error follows it. With no line break,
    // npos + 1 wraps to 0 and the whole text is parsed.
    json::Value err = ParseOrNull(r.err.substr(r.err.find('\n') + 1));
    EXPECT_EQ(At(err, "code"), R"("config_busy")") << r.err;
    EXPECT_THAT(At(err, "message"), HasSubstr("the update settings were not changed")) << r.err;
    EXPECT_EQ(ReadFile(dir + "/settings.json"), before);
  }
  {
    SCOPED_TRACE("eight at once");
    std::vector<Background> runs;
    for (int i = 0; i < 8; ++i) {
      runs.push_back(
          Spawn(QUINDA_BINARY,
                {"update", "settings", "--checks", i % 2 == 0 ? "auto" : "manual", "-o", "json"},
                QuindaEnvironment(), bed_->Home()));
    }
    // All eight are started before the first is awaited, so they can overlap. Which value wins is
    // left open, since the order of the runs is not fixed.
    for (const Background& b : runs) {
      RunResult r = Finish(b, std::chrono::seconds(60));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_THAT(r.err, Not(HasSubstr("permissions")));
    }
  }
}

}  // namespace
}  // namespace quinda::testbed::e2e
