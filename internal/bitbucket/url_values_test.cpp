/*
 * Checks query parsing and encoding, and the escaping of paths and segments, including the
 * malformed input that must fail.
 */
#include "internal/bitbucket/url_values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quinda::bitbucket {
namespace {

using ::testing::ElementsAre;

TEST(Query, ParsesRepeatedKeysPlusAndEscapes) {
  // The empty pair between "&&" is skipped, while "flag" and "e=" both give one empty value, so
  // encoding writes them alike.
  auto q = ParseQuery("b=2&a=1&a=x+y%21&&flag&e=");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_THAT((*q)["a"], ElementsAre("1", "x y!"));
  EXPECT_THAT((*q)["b"], ElementsAre("2"));
  EXPECT_THAT((*q)["flag"], ElementsAre(""));
  EXPECT_THAT((*q)["e"], ElementsAre(""));
  EXPECT_EQ(EncodeQuery(*q), "a=1&a=x+y%21&b=2&e=&flag=");
}

TEST(Query, RefusesWhatItCannotReadInsteadOfDroppingIt) {
  EXPECT_FALSE(ParseQuery("a=%zz"));
  EXPECT_FALSE(ParseQuery("a=%2"));
  EXPECT_FALSE(ParseQuery("a=1;b=2"));
}

TEST(Query, EncodesComponents) {
  // Keys sort by unsigned byte: é starts with 0xC3 and so follows "q", 0x71.
  QueryValues q{{"q", {"state = \"OPEN\" & x/y~"}}, {"é", {"ü"}}};
  EXPECT_EQ(EncodeQuery(q), "q=state+%3D+%22OPEN%22+%26+x%2Fy~&%C3%A9=%C3%BC");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(Path, EscapesAWholePath) {
  EXPECT_EQ(EscapePath("/2.0/repositories/a b/diff/x..y?#%"),
            "/2.0/repositories/a%20b/diff/x..y%3F%23%25");
  // "/", ";" and "," stay here, although EscapePathSegment escapes them.
  EXPECT_EQ(EscapePath("/a:b@c;d,e=f&g+h$i"), "/a:b@c;d,e=f&g+h$i");
}

TEST(Path, UnescapesSegmentsStrictly) {
  EXPECT_EQ(*UnescapePathSegment("a%20b+c"), "a b+c");
  EXPECT_FALSE(UnescapePathSegment("a%g0"));
}

}  // namespace
}  // namespace quinda::bitbucket
