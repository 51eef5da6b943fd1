/*
 * Exercises the number, query, page and path helpers on literal values, so no session or client is
 * set up. Most cases sit right at a boundary or differ from an accepted value in one respect, so a
 * failure points to the single rule that changed.
 */
#include "internal/app/mcp/records/continuation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quinda::app {
namespace {

using ::testing::ElementsAre;

// "02" and "+2" both mean 2 but aren't canonical, and the key "two" fails for holding its value
// twice. "page" fails only once the minimum rises to 3.
TEST(ContinuationTest, NumbersAndQueriesCompareExactly) {
  const bitbucket::QueryValues q{
      {"page", {"2"}}, {"zero", {"02"}}, {"plus", {"+2"}}, {"two", {"2", "2"}}};
  EXPECT_EQ(listNumber(q, "page", 2, 10), 2);
  EXPECT_EQ(listNumber(q, "page", 3, 10), std::nullopt);
  EXPECT_EQ(listNumber(q, "zero", 1, 10), std::nullopt);
  EXPECT_EQ(listNumber(q, "plus", 1, 10), std::nullopt);
  EXPECT_EQ(listNumber(q, "two", 1, 10), std::nullopt);
  EXPECT_TRUE(listQueryEqual({{"s", {"a", "b"}}}, {{"s", {"b", "a"}}}));
  EXPECT_FALSE(listQueryEqual({{"s", {"a", "a"}}}, {{"s", {"a"}}}));
  EXPECT_FALSE(listQueryEqual({{"s", {"a"}}}, {{"t", {"a"}}}));
}

// A next link may leave out what was sent, never add to it or change it.
TEST(ContinuationTest, ALinkQueryHoldsOnlyWhatWasSent) {
  const bitbucket::QueryValues sent{{"page", {"3"}}, {"state", {"OPEN", "MERGED"}}};
  struct Case {
    bitbucket::QueryValues link;
    bool within;
  } cases[] = {
      {{}, true},
      {{{"page", {"3"}}}, true},
      {{{"state", {"MERGED", "OPEN"}}, {"page", {"3"}}}, true},
      {{{"state", {"OPEN"}}}, false},
      {{{"page", {"4"}}}, false},
      {{{"page", {"3"}}, {"pagelen", {"10"}}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linkQueryWithin(c.link, sent), c.within) << bitbucket::EncodeQuery(c.link);
  }
}

// Both upper bounds are tried at the limit and one above: 2147483646 and 2147483647 for the page,
// 100 and 101 for the length.
TEST(ContinuationTest, APageAndItsLengthAreReadOnceEachWithinBounds) {
  struct Case {
    bitbucket::QueryValues q;
    std::optional<std::pair<int64_t, int64_t>> want;
  } cases[] = {
      {{{"page", {"2"}}, {"pagelen", {"100"}}}, std::pair<int64_t, int64_t>{2, 100}},
      {{{"page", {"2147483646"}}, {"pagelen", {"1"}}}, std::pair<int64_t, int64_t>{2147483646, 1}},
      {{{"page", {"1"}}, {"pagelen", {"10"}}}, std::nullopt},
      {{{"page", {"2147483647"}}, {"pagelen", {"10"}}}, std::nullopt},
      {{{"page", {"2"}}, {"pagelen", {"101"}}}, std::nullopt},
      {{{"page", {"2"}}}, std::nullopt},
      {{{"page", {"2", "2"}}, {"pagelen", {"10"}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(bitbucket::EncodeQuery(c.q));
    auto got = continuationPageOf(c.q, 100);
    // Presence is settled first, so the expected pair is read only when there is one.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::make_pair(got->page, got->pageSize), *c.want);
    }
  }
}

// A bare repository path gives an empty suffix, while a path that stops at the workspace gives
// nothing; callers can tell the two apart.
TEST(ContinuationTest, TheCollectionSuffixFollowsTheRepository) {
  EXPECT_THAT(*collectionSuffix("/2.0/repositories/ws/repo/pullrequests/1/comments/"),
              ElementsAre("pullrequests", "1", "comments"));
  EXPECT_THAT(*collectionSuffix("/2.0/repositories/ws/repo"), ElementsAre());
  EXPECT_EQ(collectionSuffix("/2.0/repositories/ws"), std::nullopt);
  EXPECT_EQ(collectionSuffix(""), std::nullopt);
}

}  // namespace
}  // namespace quinda::app
