/*
 * Runs ReadOwnedWithInfo and CheckDirectory against real files in a temporary root, then checks
 * two path helpers on plain strings. Each state test sets up an entry with an exact mode and
 * owner, asks for it with an expected pair, and uses ErrState() to tell a refusal from the
 * platform's own error. The expected owner is mostly 0, so the tests have to run as a user that
 * may create root-owned files and change owners.
 */
#include "internal/maintenance/statefile.hpp"

#include <gtest/gtest.h>

#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/machine_fs.hpp"
#include "internal/maintenance/testing/test_root.hpp"
#include "internal/sys/error.hpp"

namespace quinda::maintenance {
namespace {

class StateFile : public ::testing::Test {
 protected:
  quinda::testing::TestRoot root;
  std::string path(std::string_view logical) { return root.Real(logical); }
};

TEST_F(StateFile, ReadsExactModeAndSizeCap) {
  // A file of exactly 32,768 bytes passes and the one of 32,769 below is refused, so the cap is
  // inclusive.
  root.File("/state/op.json", std::string(kStateFileCap, 'x'), 0600);
  auto r = ReadOwnedWithInfo(path("/state/op.json"), 0600, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bytes.size(), kStateFileCap);
  EXPECT_EQ(r->info.Perm(), 0600u);

  root.File("/state/big.json", std::string(kStateFileCap + 1, 'x'), 0600);
  auto big = ReadOwnedWithInfo(path("/state/big.json"), 0600, 0);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrState()));
}

TEST_F(StateFile, RefusesWrongModeOwnerAndLinks) {
  root.File("/state/a", "{}", 0644);
  EXPECT_TRUE(ReadOwnedWithInfo(path("/state/a"), 0600, 0).error().Is(ErrState()));
  root.File("/state/b", "{}", 0600);
  // The match is exact in both directions: 0600 is refused where 0644 is expected, although it
  // grants less.
  EXPECT_TRUE(ReadOwnedWithInfo(path("/state/b"), 0644, 0).error().Is(ErrState()));
  EXPECT_TRUE(ReadOwnedWithInfo(path("/state/b"), 0600, 1234).error().Is(ErrState()));
  root.Chown("/state/b", 1234);
  EXPECT_TRUE(ReadOwnedWithInfo(path("/state/b"), 0600, 1234));
  root.File("/state/good", "{}", 0600);
  // The link's target would pass with this mode and owner, so only the link itself can cause the
  // refusal.
  root.Symlink(path("/state/good"), "/state/link");
  EXPECT_TRUE(ReadOwnedWithInfo(path("/state/link"), 0600, 0).error().Is(ErrState()));
  // Mode and owner are as expected here, which leaves the kind of entry as the reason to refuse.
  root.Dir("/state/dir", 0600);
  EXPECT_TRUE(ReadOwnedWithInfo(path("/state/dir"), 0600, 0).error().Is(ErrState()));
}

TEST_F(StateFile, MissingFilePassesThePlatformError) {
  root.Dir("/state");
  auto r = ReadOwnedWithInfo(path("/state/none"), 0600, 0);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrState()));
  EXPECT_TRUE(sys::IsNotExist(r.error()));
}

TEST_F(StateFile, CheckDirectory) {
  root.Dir("/m", 0755);
  EXPECT_TRUE(CheckDirectory(path("/m"), 0755, 0));
  EXPECT_FALSE(CheckDirectory(path("/m"), 0700, 0));
  root.Chmod("/m", 0775);
  EXPECT_TRUE(CheckDirectory(path("/m"), 0755, 0).error().Is(ErrState()));
  root.Chmod("/m", 0755);
  root.Chown("/m", 4321);
  EXPECT_FALSE(CheckDirectory(path("/m"), 0755, 0));
  root.Dir("/real", 0755);
  root.Symlink(path("/real"), "/alias");
  EXPECT_FALSE(CheckDirectory(path("/alias"), 0755, 0));
  EXPECT_FALSE(CheckDirectory(path("/none"), 0755, 0));
  root.File("/file", "", 0755);
  EXPECT_FALSE(CheckDirectory(path("/file"), 0755, 0));
}

TEST(MachinePaths, CleanAbsoluteAndRoot) {
  EXPECT_TRUE(IsCleanAbsolute("/"));
  EXPECT_TRUE(IsCleanAbsolute("/usr/local/bin/quinda"));
  EXPECT_FALSE(IsCleanAbsolute("usr/local"));
  EXPECT_FALSE(IsCleanAbsolute("/usr/local/"));
  EXPECT_FALSE(IsCleanAbsolute("/usr//local"));
  EXPECT_FALSE(IsCleanAbsolute("/usr/./local"));
  EXPECT_FALSE(IsCleanAbsolute("/usr/../local"));
  EXPECT_FALSE(IsCleanAbsolute(""));
  EXPECT_EQ(UnderRoot("/", "/Library"), "/Library");
  EXPECT_EQ(UnderRoot("/x/y/", "/Library"), "/x/y/Library");
  EXPECT_EQ(UnderRoot("/x/y", "/"), "/x/y");
}

}  // namespace
}  // namespace quinda::maintenance
