/*
 * These tests read real files from a temporary folder and compare the bytes, or the kind of the
 * refusal, with what is expected. The hook between look and open makes races repeatable: it swaps,
 * grows or changes the file at the one moment that matters, on the same thread. Other cases count
 * the calls of the caller's check or read through an open folder.
 */
#include "internal/sys/read_checked.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "internal/sys/error.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::sys {
namespace {

using testing::WriteFile;
using testsupport::TempDir;

// The cap is inclusive: 32 bytes pass under a cap of 32.
TEST(ReadFileCheckedTest, ReadsARegularFileUpToTheCap) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "exact", std::string(32, 'a')));
  ASSERT_TRUE(WriteFile(dir / "empty", ""));
  auto exact = ReadFileChecked(dir / "exact", 32);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->bytes, std::string(32, 'a'));
  EXPECT_EQ(exact->info.size, 32);
  EXPECT_TRUE(exact->info.IsRegular());
  // With a cap of 0 the reader still asks for one byte, meets the end of the file at once and
  // returns empty content.
  auto empty = ReadFileChecked(dir / "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, "");
}

TEST(ReadFileCheckedTest, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "target", "secret"));
  ASSERT_TRUE(WriteFile(dir / "big", std::string(33, 'b')));
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  // The dangling link counts as not regular and not as missing, because the look describes the
  // link itself. "target/below" passes through a regular file, which gives ENOTDIR and so counts
  // as not found. "big" is one byte over the cap of 32.
  struct Case {
    const char* name;
    CheckedReadFailure kind;
  } cases[] = {
      {"link", CheckedReadFailure::kNotRegular},
      {"dangling", CheckedReadFailure::kNotRegular},
      {"fifo", CheckedReadFailure::kNotRegular},
      {"folder", CheckedReadFailure::kNotRegular},
      {"big", CheckedReadFailure::kTooLarge},
      {"missing", CheckedReadFailure::kNotFound},
      {"target/below", CheckedReadFailure::kNotFound},
  };
  for (const auto& c : cases) {
    auto r = ReadFileChecked(dir / c.name, 32);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(CheckedReadKind(r.error()), c.kind) << c.name << ": " << r.error().Message();
  }
  auto missing = ReadFileChecked(dir / "missing", 32);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));  // the look's own error stays reachable
  EXPECT_EQ(missing.error().Message(),
            "lstat " + (dir / "missing") + ": No such file or directory");
  auto big = ReadFileChecked(dir / "big", 32);
  EXPECT_EQ(big.error().Message(), "read " + (dir / "big") + ": file is too large");
}

TEST(ReadFileCheckedTest, RefusesAFileSwappedBetweenLookAndOpen) {
  TempDir dir;
  std::string path = dir / "state.json";
  ASSERT_TRUE(WriteFile(path, "{}"));
  ASSERT_TRUE(WriteFile(dir / "other", "{\"evil\":1}"));
  ASSERT_TRUE(WriteFile(dir / "elsewhere", "x"));
  struct Case {
    const char* what;
    std::function<void()> swap;
    // The file system may hand the freed inode number straight to the new
    // object; the type check on the opened file refuses it then.
    bool may_reuse_inode = false;
  } cases[] = {
      {"another file renamed over it",
       [&] {
         ASSERT_TRUE(WriteFile(dir / "other", "{\"evil\":1}"));
         // Both files exist until the rename, so their inode numbers differ for certain and the
         // identity check has to notice.
         ASSERT_EQ(::rename((dir / "other").c_str(), path.c_str()), 0);
       }},
      {"a symbolic link put in its place",
       [&] {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         // The open does not follow the link, so "elsewhere" is never read and the failed open
         // itself is reported as a change.
         ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.c_str()), 0);
       }},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }},
      {"a fifo put in its place",
       [&] {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    // Each round starts from a fresh regular file, since the swap before it left another file, a
    // link, nothing or a fifo under the name.
    ASSERT_TRUE(WriteFile(path, "{}"));
    auto r = ReadFileChecked(path, 1024, {.between_look_and_open = c.swap});
    ASSERT_FALSE(r) << c.what;
    auto kind = CheckedReadKind(r.error());
    // With a reused inode number the identity check passes, and the second type check then reports
    // the fifo as not regular. Both outcomes are refusals, so either is accepted for this case.
    if (c.may_reuse_inode && kind == CheckedReadFailure::kNotRegular) continue;
    EXPECT_EQ(kind, CheckedReadFailure::kChanged) << c.what << ": " << r.error().Message();
  }
}

TEST(ReadFileCheckedTest, FileThatGrowsPastTheCapIsRefused) {
  TempDir dir;
  std::string path = dir / "grows";
  ASSERT_TRUE(WriteFile(path, "1234"));
  // The look sees 4 bytes, under the cap of 8. The hook appends 5, and fclose flushes them before
  // the open, so the opened file shows 9 bytes and is refused by its size before any read.
  auto r = ReadFileChecked(path, 8, {.between_look_and_open = [&] {
                             FILE* f = std::fopen(path.c_str(), "a");
                             std::fputs("56789", f);
                             std::fclose(f);
                           }});
  ASSERT_FALSE(r);
  EXPECT_EQ(CheckedReadKind(r.error()), CheckedReadFailure::kTooLarge);
}

TEST(ReadFileCheckedTest, CallerCheckRunsOnTheLookAndOnTheOpenedFile) {
  TempDir dir;
  std::string path = dir / "status.json";
  ASSERT_TRUE(WriteFile(path, "{}", 0644));
  // Setting the mode explicitly makes it exact, whatever creation mask the tests run under.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  int calls = 0;
  auto want0600 = [&](const FileInfo& fi) {
    ++calls;
    return fi.Perm() == 0600;
  };
  auto refused = ReadFileChecked(path, 64, {.accept = want0600});
  ASSERT_FALSE(refused);
  EXPECT_EQ(CheckedReadKind(refused.error()), CheckedReadFailure::kRejected);
  // A refusal at the look ends the call, so the file is not opened and the check does not run a
  // second time.
  EXPECT_EQ(calls, 1);

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  calls = 0;
  auto ok = ReadFileChecked(path, 64, {.accept = want0600});
  ASSERT_TRUE(ok);
  // One call is for the look and one for the opened file.
  EXPECT_EQ(calls, 2);

  // The mode changes after the look: the check on the opened file catches it.
  calls = 0;
  // The look sees 0600 and passes. The inode stays the same after the chmod, so only the second
  // run of the check can refuse.
  auto changed = ReadFileChecked(path, 64, {.accept = want0600, .between_look_and_open = [&] {
                                              ::chmod(path.c_str(), 0666);
                                            }});
  ASSERT_FALSE(changed);
  EXPECT_EQ(CheckedReadKind(changed.error()), CheckedReadFailure::kRejected);
}

TEST(ReadFileCheckedTest, ReadsRelativeToAFolderHandle) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "f", "data"));
  int dfd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  // The bare name is resolved against the folder handle, not the working folder. The result holds
  // its own bytes, so the handle can be closed before they are compared.
  auto r = ReadFileCheckedAt(dfd, "f", 16);
  ::close(dfd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, "data");
}

}  // namespace
}  // namespace quinda::sys
