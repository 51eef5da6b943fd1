#include "internal/macnative/removal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "internal/macpackage/testing/package_fixture.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/machine_fs.hpp"

namespace quinda::macnative {
namespace {

// The prefix alone does not decide: "quinda-" with nothing after it counts as a product name,
// while "quinda-oauth" does not, and "quindax" fails for want of a separator.
TEST(RemovalRules, ProductProcessNames) {
  struct Case {
    std::string_view name;
    bool product;
  } cases[] = {
      {"quinda", true},        {"quinda-maintenance", true},
      {"quinda-mcp", true},    {"quinda_app_test", true},
      {"quinda-oauth", false}, {"quindax", false},
      {"installer", false},    {"quinda-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(productProcessName(c.name), c.product) << c.name;
}

TEST(RemovalRules, ProcessStartTimes) {
  // The day of the month carries no padding, but the hour must have two digits and the year four;
  // the refused lines below each break one of these.
  EXPECT_TRUE(validStartText("Wed Dec 16 00:36:11 2026"));
  EXPECT_TRUE(validStartText("Mon Jan 5 09:00:00 2026"));
  EXPECT_FALSE(validStartText("Mon Jan 05 09:00:00 2026")) << "leading zero";
  EXPECT_FALSE(validStartText("Mon Foo 5 09:00:00 2026"));
  EXPECT_FALSE(validStartText("Mon Jan 5 9:00:00 2026"));
  EXPECT_FALSE(validStartText("Mon Jan 5 09:00:00 26"));
}

TEST(RemovalRules, ReceiptFields) {
  const std::string good =
      "package-id: software.tarnwick.quinda.cli\nversion: 1.2.3\nvolume: /\nlocation: /\n";
  EXPECT_TRUE(validRemovalReceipt(good, "1.2.3"));
  EXPECT_FALSE(validRemovalReceipt(good, "1.2.4"));
  // A receipt without a location line is still accepted; only a location other than the expected
  // one is refused.
  EXPECT_TRUE(validRemovalReceipt(
      "package-id: software.tarnwick.quinda.cli\nversion: 1.2.3\nvolume: /\n", "1.2.3"));
  EXPECT_FALSE(validRemovalReceipt(good + "location: /opt\n", "1.2.3")) << "a later key wins";
  EXPECT_FALSE(validRemovalReceipt(
      "package-id: software.tarnwick.quinda.cli\nversion: 1.2.3\nvolume: /Volumes/x\n", "1.2.3"));
}

TEST(RemovalRules, EntryPaths) {
  for (std::string_view ok :
       {"/usr/local/bin/quinda", "/usr/local/share/quinda", "/usr/local/share/quinda/a/b",
        "/Library/Application Support/Quinda/release.json"}) {
    EXPECT_TRUE(allowedRemovalEntryPath(ok)) << ok;
  }
  // The first path is the directory that holds release.json: the file in it may be an entry, the
  // directory itself may not. The others cover a parent step, a foreign path, a doubled slash and
  // a relative path.
  for (std::string_view bad :
       {"/Library/Application Support/Quinda", "/usr/local/share/quinda/../x", "/etc/passwd",
        "/usr/local/share/quinda//x", "usr/local/bin/quinda"}) {
    EXPECT_FALSE(allowedRemovalEntryPath(bad)) << bad;
  }
}

// The intake of a removal: the snapshot of the installed release, taken
// while nothing has been removed. An entry the removal could not take away
// (one root does not own) stops it here rather than when its turn comes.
class RemovalIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the body can rely on everything
    // prepared below.
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    s.root = root.Path();
    s.verify.tools = fixture.InstallTools();
    fixture.SetOutput("pkgutil-pkginfo",
                      "package-id: software.tarnwick.quinda.cli\nversion: 1.2.3\nvolume: /\n"
                      "location: /\n");
    for (const auto& f : fixture.files) root.File("/" + f.path, f.content, f.mode);
    root.File(maintenance::kMachineManifest, fixture.manifest, 0644);
    // The caller is this test's parent, a process of its own; ps shows it
    // as the requesting user's and this process as the root helper.
    auto parent = Identity(*s.processes, ::getppid());
    ASSERT_TRUE(parent);
    caller = *parent;
    const std::string start = "Wed Dec 16 00:00:00 2026";
    // The script prints two fixed rows of process id, user id, start time and command: the caller
    // as user 501 and this process as user 0.
    root.File("/fixture/bin/ps",
              "#!/bin/sh\necho '" + std::to_string(caller.pid) + " 501 " + start +
                  " /usr/local/bin/quinda'\necho '" + std::to_string(::getpid()) + " 0 " + start +
                  " /Library/Application Support/Quinda/quinda-maintenance'\n",
              0755);
    s.ps = root.Real("/fixture/bin/ps");
  }
  Result<maintenance::RemovalSnapshot> inspect() {
    RemovalNative native(s);
    return native.InspectRemoval(Context::Background(), 501, caller);
  }

  // The order of these members matters: fixture is built from root, so root must be declared
  // first.
  quinda::testing::TestRoot root;
  quinda::testing::PackageFixture fixture{root};
  RemovalSettings s;
  ProcessIdentity caller;
};

TEST_F(RemovalIntake, AProductFileAnotherUserOwnsStopsTheSnapshot) {
  auto intact = inspect();
  ASSERT_TRUE(intact) << intact.error().Message();
  std::set<std::string> paths;
  for (const auto& e : intact->entries) paths.insert(e.path);
  for (const auto& f : fixture.files) EXPECT_TRUE(paths.contains("/" + f.path)) << f.path;

  // Only the owner of this one file changes after the successful inspection, so the refusal below
  // can be put down to that change.
  root.Chown("/usr/local/share/quinda/NOTICE", 501);
  auto foreign = inspect();
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(maintenance::ErrUnverified())) << foreign.error().Message();
}

}  // namespace
}  // namespace quinda::macnative
