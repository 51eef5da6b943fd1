#include "internal/json/raw_items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quinda::json {
namespace {

// The items stand as they are written, spaces between them left out; the
// member is counted in the order of the text, a repeated key included.
TEST(RawItems, GivesTheTextOfEachItemOfTheMember) {
  struct Case {
    std::string text;
    std::size_t member;
    std::string want;  // the items joined by "|", or the error
  } cases[] = {
      {R"({"values":[1, "a\"b" ,{"k":[2,3]}, [ ],null,-1.5e3]})", 0,
       R"(1|"a\"b"|{"k":[2,3]}|[ ]|null|-1.5e3)"},
      {R"({"size":{"v":[9]},"values":[7,8,9],"next":"n"})", 1, "7|8|9"},
      {R"({"values":[1],"values":[2,3]})", 1, "2|3"},
      {R"({"values":[]})", 0, ""},
      {R"({"values":[1]})", 1, "error: json: the object has no member 1"},
      {R"({"values":{"a":1}})", 0, "error: json: member 0 of the object is not an array"},
      {R"([1,2])", 0, "error: json: the text is not an object"},
      {R"({"values":[1,{"a":)", 0, "error: unexpected end of JSON input"},
      {"{\"values\":[\"\xFF\"]}", 0, "error: invalid UTF-8 in string literal"},
  };
  for (const Case& c : cases) {
    auto items = RawItems(c.text, c.member);
    std::string got;
    if (!items) {
      got = "error: " + items.error().Message();
    } else {
      for (std::size_t i = 0; i < items->size(); ++i)
        got += (i ? "|" : "") + std::string((*items)[i]);
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  ParseOptions lenient;
  lenient.require_utf8 = false;
  auto items = RawItems("{\"values\":[\"\xFF\"]}", 0, lenient);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, std::vector<std::string_view>{"\"\xFF\""});
}

}  // namespace
}  // namespace quinda::json
