/*
 * Runs the no-follow opens on real folders, files and links in a temporary directory, and the path
 * helpers on a table of cases. The walk tests use the check callback to record or refuse folders,
 * and read the path held in an error to see where the walk stopped. Failures are told apart by
 * errno, since a link, a missing folder and a malformed path must each be recognisable.
 */
#include "internal/sys/open.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/sys/error.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::sys {
namespace {

using testsupport::TempDir;

TEST(OpenDirNoFollowTest, WalksRealFoldersAndReportsEach) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "a/b").c_str(), 0700), 0);
  std::vector<std::string> seen;
  auto fd = OpenDirNoFollow(dir / "a/b", [&](const std::string& p, const FileInfo& fi) -> Status {
    seen.push_back(p);
    EXPECT_TRUE(fi.IsDir());
    return {};
  });
  ASSERT_TRUE(fd) << fd.error().Message();
  // The walk also reports the folders above the temporary directory, so just the last two entries
  // are compared.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], dir / "a");
  EXPECT_EQ(seen.back(), dir / "a/b");
  auto info = Fstat(fd->Get());
  auto direct = Lstat(dir / "a/b");
  ASSERT_TRUE(info && direct);
  // Compares the descriptor with the folder found by name, to show that the walk ended at the
  // right place.
  EXPECT_TRUE(info->SameFile(*direct));
}

TEST(OpenDirNoFollowTest, RefusesALinkAnywhereOnThePath) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "real/inner").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // The link is the last element of the first path and a middle one of the second; both must fail
  // at the link itself.
  for (std::string p : {dir / "link", dir / "link/inner"}) {
    auto fd = OpenDirNoFollow(p);
    ASSERT_FALSE(fd) << p;
    int e = ErrnoOf(fd.error());
    // O_DIRECTORY together with O_NOFOLLOW may report a link with either errno, depending on the
    // system.
    EXPECT_TRUE(e == ELOOP || e == ENOTDIR) << fd.error().Message();
    EXPECT_EQ(fd.error().As<SysErrorNode>()->Path(), dir / "link");
  }
  auto missing = OpenDirNoFollow(dir / "real/none/deeper");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The error names the first element that could not be opened, not the full path asked for.
  EXPECT_EQ(missing.error().As<SysErrorNode>()->Path(), dir / "real/none");
}

TEST(OpenDirNoFollowTest, CheckFailureStopsTheWalk) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0777), 0);
  // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), so chmod sets the write bits.
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / "a/b").c_str(), 0755), 0);
  Error refused = Error::Msg("group or other may write");
  int after = 0;
  auto fd = OpenDirNoFollow(dir / "a/b", [&](const std::string& p, const FileInfo& fi) -> Status {
    if (p == dir / "a/b") ++after;
    // 0777 & 022 is 022 and is refused; 0755 & 022 is 0 and passes.
    if ((fi.mode & 022) != 0) return Fail(refused);
    return {};
  });
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().Is(refused));
  EXPECT_EQ(after, 0);
}

TEST(OpenParentNoFollowTest, GivesTheFolderAndTheLastName) {
  TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir / "usage.lock", "x"));
  auto parent = OpenParentNoFollow(dir / "usage.lock");
  ASSERT_TRUE(parent) << parent.error().Message();
  EXPECT_EQ(parent->name, "usage.lock");
  auto f = OpenAt(parent->dir.Get(), parent->name, O_RDONLY);
  ASSERT_TRUE(f);
  // "/" and "" have no last name, and the others end in ".." or "."; each is refused before
  // anything is opened, so no folder "a" is needed.
  for (std::string bad : {"/", "", "a/..", "a/."}) {
    auto r = OpenParentNoFollow(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(ErrnoOf(r.error()), EINVAL) << bad;
  }
}

TEST(OpenAtTest, NeverFollowsTheFinalLink) {
  TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir / "t", "x"));
  ASSERT_EQ(::symlink((dir / "t").c_str(), (dir / "l").c_str()), 0);
  auto fd = OpenNoFollow(dir / "l", O_RDONLY);
  ASSERT_FALSE(fd);
  EXPECT_EQ(ErrnoOf(fd.error()), ELOOP);
  auto ok = OpenNoFollow(dir / "t", O_RDONLY);
  ASSERT_TRUE(ok);
  // The caller passed O_RDONLY alone; OpenAt adds the close-on-exec flag.
  EXPECT_NE(::fcntl(ok->Get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(PathTest, DirBaseJoin) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"a/b", "a", "b"},  {"b", ".", "b"}, {"/b", "/", "b"}, {"/a/b/", "/a", "b"},
      {"a//b", "a", "b"}, {"/", "/", "/"}, {"", ".", "."},   {"./x", ".", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Base(c.path), c.base) << c.path;
  }
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("/", "b"), "/b");
  EXPECT_EQ(Join("a/", "b"), "a/b");
}

}  // namespace
}  // namespace quinda::sys
