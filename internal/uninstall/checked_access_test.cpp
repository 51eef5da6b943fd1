/*
 * Runs the checked open, read and snapshot functions on real files in a temporary home. Each test
 * sets up one kind of trouble, such as an unclean path, a link, a pipe, another owner, an
 * oversized file or a replaced file, and checks the error or the state and reason that result. The
 * owner cases need root and are skipped otherwise.
 */
#include "internal/uninstall/checked_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/testing.hpp"

namespace quinda::uninstall {
namespace {

using testing::fixtureHome;

TEST(CheckedAccess, RefusesPathsThatAreNotCleanAndAbsolute) {
  fixtureHome home;
  home.Write("f", "x");
  const std::string f = home.Path("f");
  // Most of these spellings lead to the existing file f, so it is the text of the path that gets
  // them refused, not a missing file.
  for (const std::string& path :
       {std::string("/"), std::string(), std::string("relative/f"), home.Home() + "//f",
        home.Home() + "/./f", home.Home() + "/../" + sys::Base(home.Home()) + "/f", f + "/"}) {
    auto opened = checkedOpen(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_TRUE(opened.error().Is(errUnsafeInventoryPath())) << path;
  }
  EXPECT_TRUE(checkedOpen(f));
}

TEST(CheckedAccess, LinksPipesAndForeignOwnersAreUnsafe) {
  fixtureHome home;
  home.Dir("d");
  home.Write("d/f", "x");
  ASSERT_EQ(::symlink(home.Path("d/f").c_str(), home.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(home.Path("d").c_str(), home.Path("dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo(home.Path("pipe").c_str(), 0600), 0);
  home.Write("plain", "x");
  // Covers a link as the last element, a link on the way, an object that is neither file nor
  // folder, and a file standing where a folder belongs.
  for (const char* rel : {"link", "dirlink/f", "pipe", "plain/below"}) {
    auto opened = checkedOpen(home.Path(rel));
    ASSERT_FALSE(opened) << rel;
    EXPECT_TRUE(opened.error().Is(errUnsafeInventoryPath())) << rel;
  }
  // Comes after the link and pipe checks, so those still run for an ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  home.Dir("foreign");
  home.Write("foreign/f", "x");
  home.Write("theirs", "x");
  ASSERT_EQ(::chown(home.Path("foreign").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(home.Path("theirs").c_str(), 4242, 4242), 0);
  // The file itself still belongs to the user here; the folder above it, owned by neither the user
  // nor root, is enough for a refusal.
  EXPECT_TRUE(checkedOpen(home.Path("foreign/f")).error().Is(errUnsafeInventoryPath()));
  EXPECT_TRUE(checkedOpen(home.Path("theirs")).error().Is(errUnsafeInventoryPath()));
}

TEST(CheckedAccess, ReadFileOutcomes) {
  fixtureHome home;
  home.Write("exact", std::string(10, 'a'));
  home.Write("over", std::string(11, 'a'));
  home.Dir("folder");
  struct Case {
    std::string rel, state, reason;
  };
  // With the limit of 10 below, the 10-byte file is just allowed and the 11-byte one is not. A
  // missing folder on the way counts as absent, like a missing file.
  for (const Case& c : std::vector<Case>{{"exact", "present", "verified"},
                                         {"over", "truncated", "file_limit"},
                                         {"folder", "unsafe", "not_regular"},
                                         {"missing", "absent", "missing"},
                                         {"missing/below", "absent", "missing"}}) {
    auto [bytes, rec] = readFile(home.Path(c.rel), 10);
    EXPECT_EQ(rec.State, c.state) << c.rel;
    EXPECT_EQ(rec.Reason, c.reason) << c.rel;
    EXPECT_EQ(rec.identity.has_value(), c.state == "present") << c.rel;
  }
  auto [bytes, rec] = readFile(home.Path("exact"), 10);
  EXPECT_EQ(bytes, std::string(10, 'a'));
  EXPECT_EQ(rec.SHA256.size(), 64u);
}

TEST(CheckedAccess, AReplacedFileIsChanged) {
  fixtureHome home;
  home.Write("f", "one");
  auto opened = checkedOpen(home.Path("f"));
  ASSERT_TRUE(opened);
  // The new file has the same size as the old one, and the open descriptor still refers to the old
  // object. Only the second walk along the path can notice the swap.
  home.Write("g", "two");
  ASSERT_EQ(::rename(home.Path("g").c_str(), home.Path("f").c_str()), 0);
  EXPECT_TRUE(verifySnapshot(home.Path("f"), opened->fd.Get(), opened->identity)
                  .error()
                  .Is(errInventoryPathChanged()));
  // These errors are mapped directly, without a file that causes them; an error of no known kind
  // must fall through to "unknown".
  EXPECT_EQ(fileFailure(errInventoryPathChanged()).first, "changed");
  EXPECT_EQ(fileFailure(errInventoryLimit()).second, "inventory_limit");
  EXPECT_EQ(fileFailure(Error::Msg("other")).first, "unknown");
}

}  // namespace
}  // namespace quinda::uninstall
