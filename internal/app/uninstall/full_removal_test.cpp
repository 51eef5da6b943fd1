// The full uninstall through the launchers' fake sudo and helper: the helper
// answers "ready", is committed only after the user's data is gone, and
// removes nothing when the session closes without the commit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/app/uninstall/full_removal_testing.hpp"
#include "internal/json/parse.hpp"
#include "internal/macnative/process.hpp"
#include "internal/maintenance/frame.hpp"
#include "internal/maintenance/testing/test_root.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/testing.hpp"

namespace quinda::app {
namespace {

using testing::FailureOf;

// A file that cannot be opened reads as an empty string instead of failing, and removalLog depends
// on that to tell "not written yet" from a log with text.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FullRemoval : public testing::fullRemovalFixture {
 protected:
  void SetUp() override {
    // One fake tool plays two parts: its bytes are copied to the helper's path here, and the sudo
    // entry below is a symlink to the same binary.
    root_.File(std::string(macnative::kHelperPath), slurp(QUINDA_FAKE_TOOL), 0755);
    root_.Dir("/fakebin", 0755);
    ASSERT_EQ(::symlink(QUINDA_FAKE_TOOL, root_.Real("/fakebin/sudo").c_str()), 0);
    root_.File("/fakebin/codesign", "#!/bin/sh\nexit 0\n", 0755);
    root_.File("/fakebin/lipo", "#!/bin/sh\necho 'x86_64 arm64'\n", 0755);
    settings_.root = root_.Path();
    settings_.sudo = root_.Real("/fakebin/sudo");
    settings_.verify.tools.codesign = root_.Real("/fakebin/codesign");
    settings_.verify.tools.lipo = root_.Real("/fakebin/lipo");
    // The same number appears as owner_uid in the request below and as the uid that setUpUserSide
    // gives the command, so the user side and the machine side name one user.
    settings_.real_uid = [] { return uid_t{501}; };
    settings_.env = httpx::FixedEnvironment({});

    setUpUserSide();
    deps_.removal = [this] {
      removalRuntime r = nativeRemovalRuntimeFor(settings_);
      // Only prepare is replaced, which skips the inspection of an installed release that the
      // native one makes. The native start stays, so the session still goes through the fake sudo
      // in settings_.
      r.prepare = [this](const Context&) -> Result<maintenance::RemovalRequest> {
        maintenance::RemovalRequest req;
        req.operation_id = "0123456789abcdef0123456789abcdef";
        req.owner_uid = 501;
        req.caller = *macnative::Identity(*settings_.processes, ::getpid());
        req.expected_version = "1.4.0";
        req.expected_manifest = std::string(64, 'b');
        return req;
      };
      return r;
    };
  }
  // Writes the same text beside the fake sudo and under the support folder. Each test calls it
  // before running the command.
  void conf(const std::string& text) {
    std::string all = text + "helper=" + settings_.HelperPath() + "\n";
    root_.File("/fakebin/fake.conf", all, 0644);
    root_.File("/Library/Application Support/Quinda/fake.conf", all, 0644);
  }
  std::string removalLog() {
    // Polls up to 300 times, 10 ms apart, so about three seconds, because the log may appear after
    // the command has returned. On a timeout the empty string makes the caller's comparison fail.
    for (int i = 0; i < 300; ++i) {
      std::string log = slurp(root_.Real("/Library/Application Support/Quinda/removal.log"));
      if (!log.empty()) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  quinda::testing::TestRoot root_;
  macnative::LaunchSettings settings_;
};

TEST_F(FullRemoval, ReadyCommitAndFinalStatus) {
  conf("helper_mode=removal\n");
  // Without this the update guard fails in holdUserData, before the cleanup that commits the
  // helper's removal.
  allow_update_guard_ = true;
  expectFullRemoval();
  EXPECT_EQ(removalLog(), "removed\n");
}

TEST_F(FullRemoval, ASessionClosedWithoutCommitRemovesNothing) {
  conf("helper_mode=removal\n");
  // The process check runs after the helper has answered "ready", so this failure leaves an open
  // session that is closed uncommitted when the run ends.
  processes_ = Fail(uninstall::errProcessesActive());
  EXPECT_EQ(FailureOf(exec({"uninstall", "--yes"})).code, "local_state_in_use");
  EXPECT_EQ(removalLog(), "closed without commit\n");
  EXPECT_TRUE(sys::Lstat(home_.Path("config/quinda/config.json")));
  EXPECT_EQ(uninstall::testing::fakeKeychains::Count(keychain_), 1);
}

TEST_F(FullRemoval, ABusyHelperIsReported) {
  // The first state is not "ready", so the run stops in holdInstallation and never reaches the
  // user's data.
  conf("helper_mode=removal\nfirst_state=busy\n");
  Status got = exec({"uninstall", "--yes"});
  const clierr::Error& rec = testsupport::MustRecord(got.error());
  EXPECT_EQ(rec.Code, "installation_in_use");
  EXPECT_EQ(rec.Upstream->Find("uninstall")->Find("installation")->Find("state")->Str(), "busy");
  EXPECT_TRUE(sys::Lstat(home_.Path("config/quinda/config.json")));
}

TEST_F(FullRemoval, RefusedApprovalNeedsTheTerminal) {
  conf("helper_mode=removal\nsudo_nv_exit=1\n");
  Status got = exec({"uninstall", "--yes"});
  const clierr::Error& rec = testsupport::MustRecord(got.error());
  EXPECT_EQ(rec.Code, "uninstall_approval_required");
  EXPECT_EQ(rec.ExitCode, 9);
  EXPECT_EQ(rec.Outcome, "not_sent");
  const json::Value* result = rec.Upstream->Find("uninstall");
  EXPECT_EQ(result->Find("next_action")->Str(), "approve_in_terminal");
  // No session was started, so there is no helper status to report and the field is null.
  EXPECT_TRUE(result->Find("installation")->IsNull());
}

}  // namespace
}  // namespace quinda::app
