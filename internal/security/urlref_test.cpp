/*
 * Checks ParseURL on whole URLs, on references and on inputs it must refuse, and checks how Quote
 * escapes text. The cases pin both halves of the split: parts kept as written beside parts with
 * their escapes resolved.
 */
#include "internal/security/urlref.hpp"

#include <gtest/gtest.h>

#include "internal/security/quote.hpp"

namespace quinda::security {
namespace {

TEST(ParseURL, SplitsAbsoluteURL) {
  auto u = ParseURL("HTTPS://user:pw@Example.COM:8443/a%20b/c?x=1&y=%2F#frag%21");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  // Only the scheme is lowered; the host keeps its letter case, so a caller comparing hosts has to
  // fold case itself.
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_authority);
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "Example.COM:8443");
  EXPECT_EQ(u->Hostname(), "Example.COM");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->raw_path, "/a%20b/c");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->raw_query, "x=1&y=%2F");
  EXPECT_TRUE(u->has_fragment);
  EXPECT_EQ(u->fragment, "frag!");
}

TEST(ParseURL, ReferencesAndOpaqueForms) {
  auto ref = ParseURL("/2.0/user?");
  ASSERT_TRUE(ref.has_value());
  EXPECT_TRUE(ref->scheme.empty());
  EXPECT_FALSE(ref->has_authority);
  EXPECT_TRUE(ref->force_query);
  EXPECT_EQ(ref->raw_path, "/2.0/user");

  // With a scheme and no "/" after the colon, ParseURL returns early: the rest goes into opaque,
  // and host and path stay empty.
  auto opaque = ParseURL("https:example.com");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->opaque, "example.com");

  auto v6 = ParseURL("http://[::1]:53682/callback");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "53682");
}

TEST(ParseURL, Refusals) {
  // "h%41st" fails because a host may escape only non-ASCII bytes and "%25"; "1b:c/d" fails
  // because a scheme cannot start with a digit, which leaves a colon in the first path segment.
  for (const char* raw :
       {"https://host:abc/", "https://host:44a", "https://[::1/", "https://ho st/",
        "https://h%41st/", "/a%zz", "/a%4", "://x", "https://us er@host/", "/a\n", "1b:c/d"}) {
    EXPECT_FALSE(ParseURL(raw).has_value()) << raw;
  }
  // "a:b/c/d:e" passes as scheme "a" with an opaque rest, and "host:/" because a port may be
  // empty.
  for (const char* raw : {"a:b/c/d:e", "x/y", "/x:y", "https://h%C3%A9st/", "https://host:/"}) {
    EXPECT_TRUE(ParseURL(raw).has_value()) << raw;
  }
}

TEST(Quote, EscapesLikeAGoQuotedString) {
  EXPECT_EQ(Quote("review-write"), "\"review-write\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\xe2\x80\xae"), "\"\\u202e\"");  // right-to-left override
  EXPECT_EQ(Quote("\xc2\x85"), "\"\\u0085\"");
}

}  // namespace
}  // namespace quinda::security
