#include "internal/sys/stale_staged.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "internal/sys/fd.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::sys {
namespace {

using testing::ListDir;
using testsupport::TempDir;

// Dated before this process started, as a killed earlier writer leaves it.
void Age(const std::string& path) {
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Only the writer's own names, plain files of its user, older than the
// process, go; the folder's other files, what another writer still at work
// staged since this process started, and what is no plain file of the user
// are left.
TEST(RemoveStaleTemporaries, TakesOnlyTheWritersOwnStaleFiles) {
  TempDir dir;
  const std::string d = dir.Path();
  struct Entry {
    std::string name;
    bool old;
    bool gone;
  };
  const std::vector<Entry> files = {
      {".config-v2-123", true, true},       {".config-v2-456", false, false},
      {".config-v2-12x", true, false},      {".config-v2-", true, false},
      {".account-labels-789", true, false}, {"config.json", true, false},
  };
  for (const auto& f : files) {
    ASSERT_TRUE(testing::WriteFile(d + "/" + f.name, "x", 0600));
    if (f.old) Age(d + "/" + f.name);
  }
  ASSERT_EQ(::mkdir((d + "/.config-v2-999").c_str(), 0700), 0);
  Age(d + "/.config-v2-999");
  ASSERT_EQ(::symlink("config.json", (d + "/.config-v2-777").c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_TRUE(testing::WriteFile(d + "/.config-v2-555", "x", 0600));
    ASSERT_EQ(::chown((d + "/.config-v2-555").c_str(), 4242, 4242), 0);
    Age(d + "/.config-v2-555");
  }

  ASSERT_TRUE(RemoveStaleTemporaries(d, ".config-v2-"));
  const auto left = ListDir(d);
  for (const auto& f : files) {
    EXPECT_EQ(std::find(left.begin(), left.end(), f.name) == left.end(), f.gone) << f.name;
  }
  for (const char* kept : {".config-v2-999", ".config-v2-777"}) {
    EXPECT_NE(std::find(left.begin(), left.end(), kept), left.end()) << kept;
  }
  if (::geteuid() == 0) {
    EXPECT_NE(std::find(left.begin(), left.end(), ".config-v2-555"), left.end());
  }
  EXPECT_TRUE(RemoveStaleTemporaries(d + "/missing", ".config-v2-"));
}

TEST(RemoveStaleStagedAt, ReportsForeignNamesOfItsKind) {
  TempDir dir;
  const std::string d = dir.Path();
  ASSERT_EQ(::mkdir((d + "/.cleanup-1").c_str(), 0700), 0);
  ASSERT_TRUE(testing::WriteFile(d + "/.cleanup-2", "x", 0600));
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  StaleStagedFiles which;
  which.ours = [](std::string_view n) { return n.starts_with(".cleanup-"); };
  which.owner = ::geteuid();
  auto swept = RemoveStaleStagedAt(fd.Get(), d, which);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->removed, 1);
  EXPECT_EQ(swept->foreign, std::vector<std::string>{".cleanup-1"});
}

// While one writer is inside the folder no other writer sweeps it, so the
// first one's staged file stays however old it is; the first writer alone
// takes what a dead one left.
TEST(EnterStagingFolder, SweepsOnlyWhenNoOtherWriterIsInside) {
  TempDir dir;
  const std::string d = dir.Path();
  const std::string left = d + "/.quinda-output-1", live = d + "/.quinda-output-2";
  ASSERT_TRUE(testing::WriteFile(left, "x", 0600));
  Age(left);
  StagingFolder first = EnterStagingFolder(d, ".quinda-output-");
  EXPECT_TRUE(first.Held());
  EXPECT_NE(::access(left.c_str(), F_OK), 0);

  ASSERT_TRUE(testing::WriteFile(live, "x", 0600));
  Age(live);
  StagingFolder second = EnterStagingFolder(d, ".quinda-output-");
  EXPECT_TRUE(second.Held());
  EXPECT_EQ(::access(live.c_str(), F_OK), 0);
  second.Leave();
  EXPECT_EQ(::access(live.c_str(), F_OK), 0);

  first.Leave();
  StagingFolder third = EnterStagingFolder(d, ".quinda-output-");
  EXPECT_NE(::access(live.c_str(), F_OK), 0);
  EXPECT_FALSE(EnterStagingFolder(d + "/missing", ".quinda-output-").Held());
}

}  // namespace
}  // namespace quinda::sys
