/*
 * Runs WriteNoClobber against real temporary folders and checks the bytes, the modes and what is
 * left in the folder afterwards. Most tests use the real file operations; the failure test passes
 * in a table that makes one chosen operation fail. A fixture fixes the creation mask so that
 * expected modes do not depend on the caller's shell, and the last test forks processes that
 * compete for one name.
 */
#include "internal/filex/no_clobber.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::filex {
namespace {

using sys::testing::ListDir;
using sys::testing::ModeOf;
using sys::testing::ReadFile;
using testsupport::TempDir;
using Op = sys::InjectFileOps::Op;

// The prefix repeats kStagedPrefix from no_clobber.cpp. If the two drift apart, this returns true
// even with a temporary left behind.
bool NoTemporaryLeft(const std::string& dir) {
  for (const auto& n : ListDir(dir)) {
    if (n.starts_with(".quinda-output-")) return false;
  }
  return true;
}

class NoClobberTest : public ::testing::Test {
 protected:
  // The mask belongs to the whole process, so the old one is kept and put back; this also undoes
  // the 027 that one test sets for itself.
  void SetUp() override { old_ = ::umask(022); }
  void TearDown() override { ::umask(old_); }
  TempDir dir_;
  mode_t old_ = 0;
};

TEST_F(NoClobberTest, WritesANewFileWithPrivateMode) {
  std::string target = dir_ / "out.json";
  ASSERT_TRUE(WriteNoClobber(Context::Background(), target, "{\"a\":1}\n"));
  EXPECT_EQ(ReadFile(target), "{\"a\":1}\n");
  EXPECT_EQ(ModeOf(target), 0600);
  EXPECT_EQ(ListDir(dir_.Path()), std::vector<std::string>{"out.json"});

  // Zero bytes still have to produce a file, not be taken as nothing to write.
  ASSERT_TRUE(WriteNoClobber(Context::Background(), dir_ / "empty", ""));
  EXPECT_EQ(ReadFile(dir_ / "empty"), "");
}

TEST_F(NoClobberTest, TakesAwayTheTemporaryAKilledWriterLeft) {
  const std::string stale = dir_ / ".quinda-output-123";
  const std::string fresh = dir_ / ".quinda-output-456";
  ASSERT_TRUE(sys::testing::WriteFile(stale, "half", 0600));
  ASSERT_TRUE(sys::testing::WriteFile(fresh, "half", 0600));
  // Access and modification times both go back one hour. The two leftovers otherwise differ only
  // in name, so age decides that 123 is swept and 456, perhaps a live writer's, stays.
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  ASSERT_TRUE(WriteNoClobber(Context::Background(), dir_ / "out.json", "{}\n"));
  EXPECT_EQ(ListDir(dir_.Path()), (std::vector<std::string>{".quinda-output-456", "out.json"}));
}

TEST_F(NoClobberTest, CreatesMissingFoldersWith0755LessTheMask) {
  ::umask(027);
  // Two levels are missing, and each gets 0755 less 027, which is 0750. The file's 0600 has no
  // bits in that mask and stays as it is.
  std::string target = dir_ / "a/b/out.txt";
  ASSERT_TRUE(WriteNoClobber(Context::Background(), target, "x"));
  EXPECT_EQ(ModeOf(dir_ / "a"), 0750);
  EXPECT_EQ(ModeOf(dir_ / "a/b"), 0750);
  EXPECT_EQ(ModeOf(target), 0600);
}

TEST_F(NoClobberTest, ExistingTargetIsNeverReplaced) {
  std::string target = dir_ / "conn.json";
  ASSERT_TRUE(sys::testing::WriteFile(target, "original", 0644));
  // 0644 differs from the writer's own 0600, so a replaced target would show in its mode as well
  // as its bytes.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  auto st = WriteNoClobber(Context::Background(), target, "replacement");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsAlreadyExists(st.error()));
  const auto* node = st.error().As<sys::SysErrorNode>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Op(), "link");
  EXPECT_EQ(node->Path2(), target);
  EXPECT_TRUE(sys::Base(node->Path()).starts_with(".quinda-output-"));
  EXPECT_EQ(st.error().Message(), "link " + node->Path() + " " + target + ": File exists");
  EXPECT_EQ(ReadFile(target), "original");
  EXPECT_EQ(ModeOf(target), 0644);
  EXPECT_TRUE(NoTemporaryLeft(dir_.Path()));

  // A dangling link in the target's place counts as existing too.
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (dir_ / "link").c_str()), 0);
  auto via_link = WriteNoClobber(Context::Background(), dir_ / "link", "x");
  ASSERT_FALSE(via_link);
  EXPECT_TRUE(IsAlreadyExists(via_link.error()));
  // A mode of -1 means nothing is there: the write did not follow the link and create the file it
  // points to.
  EXPECT_EQ(ModeOf(dir_ / "nowhere"), -1);
  EXPECT_TRUE(NoTemporaryLeft(dir_.Path()));
}

TEST_F(NoClobberTest, EveryFailureLeavesNoTargetAndNoTemporary) {
  struct Case {
    Op op;
    const char* prefix;  // the only wrapped failure is the write
  } cases[] = {
      {Op::kWrite, "write temporary output: "},
      {Op::kSync, ""},
      {Op::kClose, ""},
      {Op::kLink, ""},
  };
  for (const auto& c : cases) {
    // A new table for each case, so that exactly one operation fails at a time. The target name is
    // shared, so a file left by one case would upset the next.
    sys::InjectFileOps ops;
    Error injected = sys::ErrnoError("op", "x", EIO);
    ops.fail[c.op] = injected;
    std::string target = dir_ / "out";
    auto st = WriteNoClobber(Context::Background(), target, "data", ops);
    ASSERT_FALSE(st) << static_cast<int>(c.op);
    EXPECT_TRUE(st.error().Is(injected));
    // For the write case this reads "write temporary output: op x: Input/output error"; the other
    // cases have no prefix.
    EXPECT_EQ(st.error().Message(), std::string(c.prefix) + "op x: Input/output error");
    EXPECT_EQ(ModeOf(target), -1);
    EXPECT_TRUE(NoTemporaryLeft(dir_.Path())) << static_cast<int>(c.op);
  }
  // A temporary that cannot be created is reported as it is.
  sys::InjectFileOps denied;
  denied.fail[Op::kCreate] = sys::ErrnoError("open", "x", EACCES);
  auto st = WriteNoClobber(Context::Background(), dir_ / "out", "data", denied);
  ASSERT_FALSE(st);
  EXPECT_TRUE(sys::IsPermission(st.error()));
}

TEST_F(NoClobberTest, MissingFolderThatCannotBeMadeIsReturned) {
  // A regular file stands where the folder should be, so the call fails while making folders,
  // before anything is staged.
  ASSERT_TRUE(sys::testing::WriteFile(dir_ / "file", "x"));
  auto st = WriteNoClobber(Context::Background(), dir_ / "file/out", "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(sys::ErrnoOf(st.error()), ENOTDIR);
}

TEST_F(NoClobberTest, OfTwoRacingWritersExactlyOneWins) {
  std::string target = dir_ / "race";
  constexpr int kWriters = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The exit code carries the result to the parent: 0 won, 1 found the target existing, 2
      // failed otherwise. _exit skips the destructors and exit handlers the child inherited, which
      // are the parent's to run.
      auto st = WriteNoClobber(Context::Background(), target, "writer " + std::to_string(i));
      ::_exit(st ? 0 : (IsAlreadyExists(st.error()) ? 1 : 2));
    }
    pids.push_back(pid);
  }
  // A code of 2 is counted in neither, so an unexpected error leaves the sum below the eight that
  // one winner and seven losers make.
  int won = 0, exists = 0;
  for (pid_t p : pids) {
    int w = 0;
    ::waitpid(p, &w, 0);
    ASSERT_TRUE(WIFEXITED(w));
    if (WEXITSTATUS(w) == 0) ++won;
    if (WEXITSTATUS(w) == 1) ++exists;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(exists, kWriters - 1);
  EXPECT_TRUE(ReadFile(target).starts_with("writer "));
  EXPECT_TRUE(NoTemporaryLeft(dir_.Path()));
}

}  // namespace
}  // namespace quinda::filex
