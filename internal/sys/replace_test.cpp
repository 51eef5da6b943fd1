/*
 * Runs ReplaceFile, StageFile and CreateTemp on a real temporary folder, with InjectFileOps making
 * a chosen step fail or recording the steps taken. The fixture starts each case with one file of
 * old content, so a case can check both what the target holds afterwards and whether a staged name
 * was left beside it. The rename is the dividing line: an error before it keeps the old bytes, an
 * error after it is returned with the new bytes already in place.
 */
#include "internal/sys/replace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/sys/durability.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::sys {
namespace {

using testing::ListDir;
using testing::ReadFile;
using testsupport::TempDir;
using Op = InjectFileOps::Op;

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mask belongs to the whole process, so the previous one is kept for TearDown. Under 077 a
    // file created as 0644 comes out as 0600.
    old_umask_ = ::umask(077);
    target_ = dir_ / "config.json";
    ASSERT_TRUE(testing::WriteFile(target_, "old\n", 0600));
  }
  void TearDown() override { ::umask(old_umask_); }

  TempDir dir_;
  std::string target_;
  mode_t old_umask_ = 0;
};

TEST_F(ReplaceFileTest, ReplacesWholeFileWithModeAndLeavesNothingBehind) {
  ::umask(0);  // the mode is set explicitly, whatever the mask
  ReplaceOptions opts{.temp_prefix = ".config-v2-", .mode = 0600, .read_back = true};
  ASSERT_TRUE(ReplaceFile(target_, "new\n", opts));
  EXPECT_EQ(ReadFile(target_), "new\n");
  EXPECT_EQ(testing::ModeOf(target_), 0600);
  EXPECT_EQ(ListDir(dir_.Path()), std::vector<std::string>{"config.json"});

  // The target need not exist beforehand, and empty content is written like any other.
  ASSERT_TRUE(ReplaceFile(dir_ / "fresh", "", {.mode = 0644}));
  EXPECT_EQ(testing::ModeOf(dir_ / "fresh"), 0644);
}

TEST_F(ReplaceFileTest, EveryFailureBeforeTheRenameKeepsTheOldFile) {
  Error injected = ErrnoError("write", "x", ENOSPC);
  for (Op op :
       {Op::kCreate, Op::kChmod, Op::kWrite, Op::kSync, Op::kClose, Op::kReadBack, Op::kRename}) {
    // Fresh ops in each round, so exactly one step fails at a time. The rounds can share one
    // target because each of them must leave it as it was.
    InjectFileOps ops;
    ops.fail[op] = injected;
    auto st = ReplaceFile(target_, "new\n",
                          {.temp_prefix = ".config-v2-", .read_back = true, .ops = &ops});
    ASSERT_FALSE(st) << static_cast<int>(op);
    EXPECT_TRUE(st.error().Is(injected)) << "returned unchanged";
    EXPECT_EQ(ReadFile(target_), "old\n") << static_cast<int>(op);
    EXPECT_EQ(ListDir(dir_.Path()), std::vector<std::string>{"config.json"})
        << static_cast<int>(op);
  }
}

TEST_F(ReplaceFileTest, ReadBackThatDiffersIsRefused) {
  // Against the four bytes written, these are one byte short, one byte long, equal in length with
  // one byte changed, and empty, so comparing only lengths or a common prefix would not pass.
  for (std::string other : {"new", "new\n\n", "nex\n", ""}) {
    InjectFileOps ops;
    ops.read_back_override = other;
    auto st = ReplaceFile(target_, "new\n", {.read_back = true, .ops = &ops});
    ASSERT_FALSE(st) << other;
    EXPECT_TRUE(st.error().Is(ReadBackDiffers()));
    EXPECT_EQ(ReadFile(target_), "old\n");
    EXPECT_EQ(ListDir(dir_.Path()).size(), 1u);
  }
}

TEST_F(ReplaceFileTest, VerifierSeesTheBytesReadBackAndCanRefuse) {
  Error bad = Error::Msg("staged config schema does not match the requested version");
  std::string seen;
  auto st = ReplaceFile(target_, "new\n",
                        {.read_back = true, .verify = [&](std::string_view b) -> Status {
                           // Copied, because the view does not own its bytes and seen is read
                           // after ReplaceFile has returned.
                           seen = b;
                           return Fail(bad);
                         }});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(bad));
  EXPECT_EQ(seen, "new\n");
  EXPECT_EQ(ReadFile(target_), "old\n");
  EXPECT_EQ(ListDir(dir_.Path()).size(), 1u);
}

TEST_F(ReplaceFileTest, FolderSyncFailureAfterTheRenameIsReturnedWithTheNewFileInPlace) {
  InjectFileOps ops;
  Error sync_failed = ErrnoError("sync", dir_.Path(), EIO);
  ops.fail[Op::kSyncDir] = sync_failed;
  std::vector<Op> steps;
  ops.before = [&](Op op, const std::string&) { steps.push_back(op); };
  auto st = ReplaceFile(target_, "new\n", {.read_back = true, .ops = &ops});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sync_failed));
  EXPECT_TRUE(IsDurabilityUnknown(st.error()));
  EXPECT_EQ(ReadFile(target_), "new\n");
  EXPECT_EQ(ListDir(dir_.Path()), std::vector<std::string>{"config.json"});
  // The order matters: content is synced and read back before the rename, so a refusal can still
  // keep the old file, and the folder is synced last, since it is the rename that has to be made
  // durable. No unlink follows, as the staged name is gone by then.
  std::vector<Op> want = {Op::kCreate, Op::kChmod,    Op::kWrite,  Op::kSync,
                          Op::kClose,  Op::kReadBack, Op::kRename, Op::kSyncDir};
  EXPECT_EQ(steps, want);
}

TEST_F(ReplaceFileTest, RenameReportedFailedAfterItHappened) {
  InjectFileOps ops;
  Error lost = ErrnoError2("rename", "a", "b", EIO);
  // Unlike a failure set for kRename, this one is reported once the rename has taken place, so the
  // caller gets an error although the target already holds the new bytes.
  ops.fail_after_rename = lost;
  auto st = ReplaceFile(target_, "new\n", {.ops = &ops});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(lost));
  EXPECT_EQ(ReadFile(target_), "new\n");
  EXPECT_EQ(ListDir(dir_.Path()).size(), 1u);
}

TEST_F(ReplaceFileTest, StageFileHandsTheTemporaryToTheCaller) {
  auto staged = StageFile(target_, "staged", {.temp_prefix = ".config-v2-"});
  ASSERT_TRUE(staged) << staged.error().Message();
  // The staged file lies in the target's own folder, which keeps a later rename within one file
  // system. That rename is left to the caller, so the target is still old here.
  EXPECT_EQ(Dir(*staged), dir_.Path());
  EXPECT_TRUE(Base(*staged).starts_with(".config-v2-"));
  EXPECT_EQ(ReadFile(*staged), "staged");
  EXPECT_EQ(ReadFile(target_), "old\n");
}

TEST(CreateTempTest, DrawsAnotherNameWhenOneExists) {
  TempDir dir;
  InjectFileOps ops;
  int creates = 0;
  ops.before = [&](Op op, const std::string&) {
    // The first create meets EEXIST; the hook runs ahead of the second and clears the failure, so
    // that one succeeds and the count ends at 2.
    if (op == Op::kCreate && ++creates == 2) ops.fail.erase(Op::kCreate);
  };
  ops.fail[Op::kCreate] = ErrnoError("open", "x", EEXIST);
  auto t = CreateTemp(dir.Path(), ".p-", 0600, ops);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(creates, 2);

  InjectFileOps denied;
  // An error other than EEXIST is no name collision, so it is returned instead of another name
  // being drawn.
  denied.fail[Op::kCreate] = ErrnoError("open", "x", EACCES);
  auto d = CreateTemp(dir.Path(), ".p-", 0600, denied);
  ASSERT_FALSE(d);
  EXPECT_TRUE(IsPermission(d.error()));
}

}  // namespace
}  // namespace quinda::sys
