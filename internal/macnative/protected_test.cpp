/*
 * Builds one good path below a test root, then spoils one element at a time and repairs it before
 * the next, so each refusal has a single cause.
 */
#include "internal/macnative/protected.hpp"

#include <gtest/gtest.h>

#include "internal/macnative/errors.hpp"
#include "internal/maintenance/testing/test_root.hpp"

namespace quinda::macnative {
namespace {

TEST(Protected, WalksUpToTheRoot) {
  quinda::testing::TestRoot root;
  root.File("/usr/local/bin/quinda", "x", 0755);
  EXPECT_TRUE(Protected(root.Path(), "/usr/local/bin/quinda"));
  EXPECT_TRUE(Protected(root.Path(), "/"));
  // A folder in the middle is changed, not the file, to show that the elements above are checked
  // too.
  root.Chown("/usr/local", 501);
  EXPECT_TRUE(Protected(root.Path(), "/usr/local/bin/quinda").error().Is(ErrProtection()));
  root.Chown("/usr/local", 0);
  root.Chmod("/usr/local/bin", 0775);
  EXPECT_FALSE(Protected(root.Path(), "/usr/local/bin/quinda"));
  root.Chmod("/usr/local/bin", 0755);
  root.Chmod("/usr/local/bin/quinda", 0757);
  EXPECT_FALSE(Protected(root.Path(), "/usr/local/bin/quinda"));
  root.Chmod("/usr/local/bin/quinda", 0755);
  // The link points to a file that passes by itself, so the link alone is refused.
  root.Symlink("quinda", "/usr/local/bin/alias");
  EXPECT_FALSE(Protected(root.Path(), "/usr/local/bin/alias"));
  EXPECT_FALSE(Protected(root.Path(), "/usr/local/bin/missing"));
  for (const char* p : {"usr/local", "/usr/local/", "/usr/../usr/local", "/usr//local", ""}) {
    EXPECT_FALSE(Protected(root.Path(), p)) << p;
  }
  // Left for last, since a writable "/" spoils every path below it.
  root.Chmod("/", 0775);
  EXPECT_FALSE(Protected(root.Path(), "/usr/local/bin/quinda"));
}

}  // namespace
}  // namespace quinda::macnative
