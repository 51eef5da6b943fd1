/*
 * Table-driven checks of the name, policy, UUID, repository and OAuth endpoint rules, followed by
 * the path helpers. The tables put accepted inputs next to near misses, and error texts are
 * compared whole. Path() depends on environment variables, so its test changes the real process
 * environment and relies on EnvGuard to put it back for the tests that follow.
 */
#include "internal/config/names.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/config/endpoints.hpp"
#include "internal/config/path.hpp"

namespace quinda::config {
namespace {

// Compared whole with the validator's message, so a rewording there must be repeated here.
constexpr const char* kLengthMsg = "profile name must contain 1 to 64 safe characters";
constexpr const char* kCharMsg =
    "profile name may contain only letters, numbers, dot, dash, and underscore";

// A count of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit counts bytes, not letters: 32 two-byte letters make 64 bytes and pass, 33 make 66 and
// get the length message. "." and ".." get that message too, although they are short, while "..."
// passes.
TEST(ValidateProfileName, Table) {
  struct Case {
    std::string name;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"work", nullptr},
      {Repeat("a", 64), nullptr},
      {Repeat("a", 65), kLengthMsg},
      {Repeat("\xc3\xa9", 32), nullptr},  // 32 two-byte letters: 64 bytes
      {Repeat("\xc3\xa9", 33), kLengthMsg},
      {"caf\xc3\xa9_2.dev-x", nullptr},
      {"\xd9\xa3\xe0\xa5\xac", nullptr},      // Arabic-Indic and Devanagari digits
      {"\xe6\x97\xa5\xe6\x9c\xac", nullptr},  // CJK letters
      {"", kLengthMsg},
      {".", kLengthMsg},
      {"..", kLengthMsg},
      {"...", nullptr},
      {".hidden.", nullptr},
      {"my profile", kCharMsg},
      {"a/b", kCharMsg},
      {"a:b", kCharMsg},
      {"e\xcc\x81", kCharMsg},     // combining acute accent (a mark)
      {"\xe2\x85\xa0", kCharMsg},  // Roman numeral one (Nl)
      {"x\xc2\xb2", kCharMsg},     // superscript two (No)
      {"bad\xff", kCharMsg},       // invalid UTF-8
      {"\xef\xbf\xbd", kCharMsg},  // the replacement character itself
  };
  for (const auto& c : cases) {
    auto s = ValidateProfileName(c.name);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      // ASSERT leaves the test here if the name was accepted, because the next line reads an error
      // that would not exist.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
    }
  }
}

TEST(ValidatePolicy, ExactNamesOnly) {
  for (const char* ok : {"read-only", "review-write", "automation", "admin"}) {
    EXPECT_TRUE(ValidatePolicy(ok)) << ok;
  }
  // Policy names are case-sensitive.
  auto s = ValidatePolicy("Admin");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "invalid profile policy \"Admin\"");
  // The refused value is quoted with its newline escaped, which keeps the message on one line.
  EXPECT_EQ(ValidatePolicy("a\nb").error().Message(), "invalid profile policy \"a\\nb\"");
}

TEST(ValidUUID, Table) {
  // Hex digits of either case pass, even mixed within one UUID.
  EXPECT_TRUE(validUUID("{12345678-abcd-ABCD-0000-0123456789ef}"));
  EXPECT_FALSE(validUUID("12345678-abcd-abcd-0000-0123456789ef"));
  // The last group has 11 digits instead of 12.
  EXPECT_FALSE(validUUID("{12345678-abcd-abcd-0000-0123456789e}"));
  // The length is still 38, so only a check of the hyphen positions catches this one.
  EXPECT_FALSE(validUUID("{123456789abcd-abcd-0000-0123456789ef}"));  // hyphen out of place
  EXPECT_FALSE(validUUID("{12345678-abcd-abcd-0000-0123456789eg}"));
  EXPECT_FALSE(validUUID("[12345678-abcd-abcd-0000-0123456789ef]"));
  EXPECT_FALSE(validUUID("nope"));
  EXPECT_TRUE(validUUID("{12345678-abcd-abcd-0000-0123456789ef}"));
}

// Exactly one slash is needed, with a non-empty part on each side that is neither "." nor "..".
// The last two rows fix the length limit: 2 + 509 = 511 bytes pass, 2 + 510 = 512 do not.
TEST(ValidRepositoryName, Table) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"acme/widgets", true},
      {"Acme/Wid.gets-2", true},
      {"acme/w\xc3\xa9", true},
      {"acme", false},
      {"a/b/c", false},
      {"/b", false},
      {"a/", false},
      {"./b", false},
      {"a/..", false},
      {"a\\b/c", false},
      {"a b/c", false},
      {"a/b\x01", false},
      {"a/b\x7f", false},
      {"a/\xef\xbf\xbd", false},
      {"a/\xff", false},
      {"a/" + std::string(509, 'x'), true},  // 511 bytes
      {"a/" + std::string(510, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validRepositoryName(c.name), c.ok) << c.name;
}

// Scheme and host match in any case and an explicit port 443 equals none. User info, another port,
// or a host that merely begins with the expected name is refused, while path, query and fragment
// are free.
TEST(SafeOAuthEndpoint, Table) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://bitbucket.org/site/oauth2/authorize", true},
      {"HTTPS://BITBUCKET.ORG:443/site/oauth2/access_token", true},
      {"https://bitbucket.org", true},
      {"https://bitbucket.org/any?path=1#frag", true},
      {"https://bitbucket.org:8443/site/oauth2/authorize", false},
      {"http://bitbucket.org/site/oauth2/authorize", false},
      {"https://user@bitbucket.org/site/oauth2/authorize", false},
      {"https://user:pw@bitbucket.org/", false},
      {"https://evil.example/site/oauth2/authorize", false},
      {"https://bitbucket.org.evil.example/", false},
      {"https:bitbucket.org/x", false},
      {"https://bitbucket.org:44a/", false},
      {"https://bitbucket.org/\n", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeOAuthEndpoint(c.url), c.ok) << c.url;
}

// Saves one environment variable and restores it on scope exit, also when an ASSERT returns early.
// The name is kept as a pointer, so it must outlive the guard, as a string literal does.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  // Tells a variable that was unset from one that was set but empty, so each is restored as it
  // was.
  bool had_ = false;
};

TEST(Path, FollowsUserConfigFolder) {
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/tmp/somebody//", 1);
  EXPECT_EQ(Path().value(), "/tmp/somebody/.config/quinda/config.json");

  setenv("XDG_CONFIG_HOME", "/x/conf/", 1);
  EXPECT_EQ(Path().value(), "/x/conf/quinda/config.json");

  setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored, as the convention asks
  EXPECT_EQ(Path().value(), "/tmp/somebody/.config/quinda/config.json");

  // With XDG_CONFIG_HOME gone, an empty HOME counts as no HOME at all.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "", 1);
  auto p = Path();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "$HOME is not defined");
}

// In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
// stays; at the root, as in "/../a", it is dropped.
TEST(CleanPath, Table) {
  EXPECT_EQ(CleanPath("/a//b/"), "/a/b");
  EXPECT_EQ(CleanPath("/a/./b/../c"), "/a/c");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(DirName("/x/y/config.json"), "/x/y");
  EXPECT_EQ(DirName("config.json"), ".");
}

}  // namespace
}  // namespace quinda::config
