/*
 * Lets guards go out of scope over a real staged file and checks both the folder's listing and the
 * unlink calls recorded by the fixture. The two together tell a removal that was never tried from
 * one that was tried and failed.
 */
#include "internal/sys/staged_file_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::sys {
namespace {

using testing::ListDir;
using testsupport::TempDir;
using FileOp = InjectFileOps::Op;

class StagedFileGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    staged_ = dir_ / ".staged-1";
    ASSERT_TRUE(testing::WriteFile(staged_, "new\n", 0600));
    // Records the attempt, whether or not the unlink then succeeds.
    ops_.before = [this](FileOp op, const std::string& path) {
      if (op == FileOp::kUnlink) unlinked_.push_back(path);
    };
  }

  TempDir dir_;
  std::string staged_;
  InjectFileOps ops_;
  std::vector<std::string> unlinked_;
};

TEST_F(StagedFileGuardTest, RemovesTheStagedFileOnTheWayOut) {
  { StagedFileGuard guard(staged_, ops_); }
  EXPECT_EQ(unlinked_, std::vector<std::string>{staged_});
  EXPECT_TRUE(ListDir(dir_.Path()).empty());
}

TEST_F(StagedFileGuardTest, ReleasedLeavesTheFileAndTouchesNothing) {
  {
    StagedFileGuard guard(staged_, ops_);
    guard.Release();
  }
  EXPECT_TRUE(unlinked_.empty());
  EXPECT_EQ(ListDir(dir_.Path()), std::vector<std::string>{".staged-1"});
}

TEST_F(StagedFileGuardTest, AFailedOrNeedlessRemovalIsDropped) {
  // The destructor has nobody to return this error to, so the file simply stays.
  ops_.fail[FileOp::kUnlink] = Error::Msg("unlink refused");
  { StagedFileGuard guard(staged_, ops_); }
  EXPECT_EQ(ListDir(dir_.Path()), std::vector<std::string>{".staged-1"});

  // A rename that was reported as failed but happened leaves no name behind.
  ops_.fail.clear();
  { StagedFileGuard guard(dir_ / ".staged-gone", ops_); }
  // Both attempts are listed: the refused one, and the one for a name that never existed.
  EXPECT_EQ(unlinked_, (std::vector<std::string>{staged_, dir_ / ".staged-gone"}));
  EXPECT_EQ(ListDir(dir_.Path()), std::vector<std::string>{".staged-1"});
}

}  // namespace
}  // namespace quinda::sys
