#include "internal/app/mcp/tools/list_pages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quinda::app {
namespace {

// Page 2 of 3 items at most, as each paged tool asks for it: the record's
// members against the page asked for, under the check of the lists and review
// pages and under the check of the steps and discovery lists.
TEST(CheckPageBounds, Table) {
  struct Row {
    const char* name;
    const char* body;
    pageBoundFault whole, counted;
  };
  using F = pageBoundFault;
  const Row rows[] = {
      {"full page with more", R"({"values":[1,2,3],"next":"n","page":2,"pagelen":3,"size":9})",
       F::none, F::none},
      {"last page short", R"({"values":[1],"page":2,"pagelen":3,"size":4})", F::none, F::none},
      {"members left out", R"({"values":[1,2]})", F::none, F::none},
      {"another page", R"({"values":[1],"page":3})", F::otherPage, F::otherPage},
      {"another page and too many", R"({"values":[1,2,3,4],"page":1})", F::otherPage,
       F::otherPage},
      {"more items than asked", R"({"values":[1,2,3,4]})", F::outOfBounds, F::outOfBounds},
      {"negative size", R"({"values":[1],"size":-1})", F::outOfBounds, F::outOfBounds},
      {"last page short of its size", R"({"values":[1],"size":5})", F::outOfBounds,
       F::outOfBounds},
      {"size beyond a page with more", R"({"values":[1],"next":"n","size":50})", F::none,
       F::none},
      {"another page length", R"({"values":[1],"pagelen":10})", F::outOfBounds, F::none},
      {"empty page with more", R"({"values":[],"next":"n"})", F::outOfBounds, F::none},
      {"empty last page", R"({"values":[],"size":3})", F::none, F::none},
  };
  for (const Row& row : rows) {
    auto record = readUpstreamPage(row.body);
    ASSERT_TRUE(record) << row.name;
    EXPECT_EQ(checkPageBounds(*record, 2, 3, kWholePageBounds), row.whole) << row.name;
    EXPECT_EQ(checkPageBounds(*record, 2, 3, kCountedPageBounds), row.counted) << row.name;
  }
}

// The page record of a parsed answer is the one read from its text.
TEST(UpstreamPageOf, ReadsTheRecordOfAParsedAnswer) {
  for (const char* body :
       {R"({"values":[{"a":1}],"next":"n","page":1,"pagelen":2,"size":3})", R"({"values":null})",
        R"({"values":[],"next":7})", R"({"values":[],"page":1.5})", "[]"}) {
    auto parsed = readUpstreamJSON(body);
    ASSERT_TRUE(parsed) << body;
    auto fromValue = upstreamPageOf(std::move(*parsed));
    auto fromText = readUpstreamPage(body);
    ASSERT_EQ(fromValue.has_value(), fromText.has_value()) << body;
    if (!fromText) continue;
    EXPECT_EQ(fromValue->values.size(), fromText->values.size()) << body;
    EXPECT_EQ(fromValue->next, fromText->next) << body;
    EXPECT_EQ(fromValue->page, fromText->page) << body;
    EXPECT_EQ(fromValue->pagelen, fromText->pagelen) << body;
    EXPECT_EQ(fromValue->size, fromText->size) << body;
  }
}

}  // namespace
}  // namespace quinda::app
