// The command-line program's full uninstall against the built helper: the
// uninstall command runs in process over a temporary home, the helper is
// started through a fake sudo (which sets SUDO_UID and execs it) from a
// temporary root-owned installation, and the machine files go only after the
// user's data is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/quinda-maintenance/installation_testing.hpp"
#include "internal/app/uninstall/full_removal_testing.hpp"
#include "internal/json/parse.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/uninstall/errors.hpp"

namespace quinda::app {
namespace {

class UninstallE2E : public testing::fullRemovalFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs only as root; these tests need root";
    install_ = std::make_unique<quinda::testing::Installation>(QUINDA_HELPER_BINARY, 501);
    settings_ = install_->Launch();

    setUpUserSide();
    allow_update_guard_ = true;
    // The standard steps: the installed release inspected, this process
    // named as the caller, the helper started through sudo.
    deps_.removal = [this] { return nativeRemovalRuntimeFor(settings_); };
  }
  std::unique_ptr<quinda::testing::Installation> install_;
  macnative::LaunchSettings settings_;
};

TEST_F(UninstallE2E, FullUninstallRemovesUserDataThenTheInstallation) {
  expectFullRemoval();
  for (std::string_view gone : {"/usr/local/bin/quinda", "/usr/local/share/quinda",
                                "/Library/Application Support/Quinda"}) {
    EXPECT_FALSE(install_->Exists(gone)) << gone;
  }
}

TEST_F(UninstallE2E, UserCleanupRefusedLeavesTheInstallation) {
  processes_ = Fail(uninstall::errProcessesActive());
  EXPECT_FALSE(exec({"uninstall", "--yes"}));
  EXPECT_TRUE(sys::Lstat(home_.Path("config/quinda/config.json")));
  EXPECT_TRUE(install_->Exists("/usr/local/bin/quinda"));
  EXPECT_TRUE(install_->Exists("/Library/Application Support/Quinda/release.json"));
  EXPECT_FALSE(install_->Exists("/Library/Application Support/Quinda/maintenance/removal.json"));
}

}  // namespace
}  // namespace quinda::app
