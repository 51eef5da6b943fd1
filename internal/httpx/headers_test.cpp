/*
 * Checks that the field list keeps order and duplicates while matching names in any letter case,
 * and which texts pass as tokens.
 */
#include "internal/httpx/headers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/ascii.hpp"

namespace quinda::httpx {
namespace {

using ::testing::ElementsAre;

TEST(HeadersTest, KeepsOrderAndEveryValue) {
  Headers h;
  h.Add("Link", "a");
  h.Add("X-Other", "o");
  h.Add("link", "b");
  EXPECT_THAT(h.Values("LINK"), ElementsAre("a", "b"));
  EXPECT_EQ(h.Get("link"), "a");
  EXPECT_EQ(h.Get("Missing"), std::nullopt);
  EXPECT_TRUE(h.Has("x-other"));

  h.Set("LINK", "c");  // replaces both, at the first one's place
  ASSERT_EQ(h.Size(), 2u);
  EXPECT_EQ(h.Fields()[0], (Headers::Field{"LINK", "c"}));
  EXPECT_EQ(h.Fields()[1], (Headers::Field{"X-Other", "o"}));

  // Set on an absent name appends, so once X-Other is removed the two fields left are LINK and
  // New.
  h.Set("New", "n");
  EXPECT_EQ(h.Fields().back(), (Headers::Field{"New", "n"}));
  h.Remove("x-OTHER");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Size(), 2u);
}

TEST(HeadersTest, TokensAndCaseFolding) {
  EXPECT_TRUE(IsToken("X-Request-Id"));
  EXPECT_TRUE(IsToken("PROPFIND"));
  EXPECT_TRUE(IsToken("!#$%&'*+-.^_`|~09azAZ"));
  for (const char* bad : {"", "a b", "a:b", "a\r", "é", "a(b", "a\"b"}) {
    EXPECT_FALSE(IsToken(bad)) << bad;
  }
  EXPECT_TRUE(ascii::EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii::EqualFold("Content-Type", "Content-Typ"));
  // 0xC1 is 'A' (0x41) with the top bit set; case folding must not drop that bit and take the byte
  // for a letter.
  EXPECT_FALSE(ascii::EqualFold("a", "\xc1"));
}

}  // namespace
}  // namespace quinda::httpx
