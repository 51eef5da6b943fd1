/*
 * Checks the choice of user folders on plain values and the creation of folders on a real
 * temporary tree. The choice tests hand a UserDirEnv to ConfigDir and CacheDir, so the environment
 * of the test process plays no part. The creation tests compare modes and errnos, since callers
 * can depend on both.
 */
#include "internal/sys/dirs.hpp"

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

TEST(UserDirsTest, ChoosesXdgThenHome) {
  using O = std::optional<std::string>;
  struct Case {
    O home, xdg;
    const char* config;  // nullptr: an error
    const char* cache;
  } cases[] = {
      {"/home/u", O(), "/home/u/.config/quinda", "/home/u/.cache/quinda"},
      {"/home/u", "/x", "/x/quinda", "/x/quinda"},
      {"/home/u", "", "/home/u/.config/quinda", "/home/u/.cache/quinda"},
      {"/home/u", "rel/x", "/home/u/.config/quinda", "/home/u/.cache/quinda"},
      {O(), "/x", "/x/quinda", "/x/quinda"},
      {O(), O(), nullptr, nullptr},
      {"", O(), nullptr, nullptr},
      {"home/u", O(), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // One xdg value fills both variables, so each row exercises both functions; the case after the
    // loop gives them different values.
    UserDirEnv env{c.home, c.xdg, c.xdg};
    auto cfg = ConfigDir(env);
    auto cache = CacheDir(env);
    if (c.config == nullptr) {
      ASSERT_FALSE(cfg) << c.home.value_or("<unset>");
      EXPECT_EQ(cfg.error().Message(),
                "neither $XDG_CONFIG_HOME nor $HOME is set to an absolute path");
      EXPECT_FALSE(cache);
      continue;
    }
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg, c.config);
    ASSERT_TRUE(cache);
    EXPECT_EQ(*cache, c.cache);
  }
  // The two variables are independent.
  auto split = CacheDir(UserDirEnv{"/h", "/cfg", O()});
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, "/h/.cache/quinda");
}

TEST(MkdirAllTest, CreatesParentsWithModeAndKeepsExistingModes) {
  TempDir dir;
  // The mask is fixed so the expected modes are exact: 0777 less 022 is 0755, while 0700 and 0750
  // lose nothing to it.
  mode_t old = ::umask(022);
  ASSERT_EQ(::mkdir((dir / "keep").c_str(), 0750), 0);
  ASSERT_TRUE(MkdirAll(dir / "keep/a/b", 0700));
  EXPECT_EQ(testing::ModeOf(dir / "keep"), 0750);
  EXPECT_EQ(testing::ModeOf(dir / "keep/a"), 0700);
  EXPECT_EQ(testing::ModeOf(dir / "keep/a/b"), 0700);
  ASSERT_TRUE(MkdirAll(dir / "keep/a/b", 0755));  // exists: fine, unchanged
  EXPECT_EQ(testing::ModeOf(dir / "keep/a/b"), 0700);
  ASSERT_TRUE(MkdirAll(dir / "m", 0777));
  EXPECT_EQ(testing::ModeOf(dir / "m"), 0755);  // less the mask

  ASSERT_TRUE(testing::WriteFile(dir / "file", "x"));
  // The ENOTDIR comes from the recursive call for the parent: it finds "file" to be a regular
  // file, and mkdir is not reached.
  auto st = MkdirAll(dir / "file/sub", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR);
  ::umask(old);
}

TEST(EnsureDirTest, RefusesALinkInPlaceOfTheFolder) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  // The link leads to a real folder, which MkdirAll alone would accept, so the refusal can only be
  // due to the link itself.
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "quinda").c_str()), 0);
  auto st = EnsureDir(dir / "quinda", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR);
  ASSERT_TRUE(EnsureDir(dir / "new/quinda", 0700));
  EXPECT_EQ(testing::ModeOf(dir / "new/quinda"), 0700);
}

}  // namespace
}  // namespace quinda::sys
