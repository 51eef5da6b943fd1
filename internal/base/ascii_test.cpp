#include "internal/base/ascii.hpp"

#include <gtest/gtest.h>

namespace quinda::ascii {
namespace {

TEST(ASCII, TrimSpaceTakesTheSixCLocaleSpacesOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t a b \r\n", "a b"},
      {"\fx\v", "x"},
      // NUL, NEL and NO-BREAK SPACE are not white space here.
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
      {"\xc2\x85x\xc2\xa0", "\xc2\x85x\xc2\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
  for (char c : kSpace) EXPECT_TRUE(IsSpace(c)) << int(c);
  EXPECT_FALSE(IsSpace('\0'));
  EXPECT_FALSE(IsSpace('\xa0'));
}

TEST(ASCII, TrimTakesOnlyTheGivenBytes) {
  EXPECT_EQ(Trim(" \tv\r\n", " \t"), "v\r\n");
  EXPECT_EQ(Trim("\r\n v \r", " \t\r"), "\n v");
  EXPECT_EQ(Trim("  ", " "), "");
  EXPECT_EQ(Trim(" v ", ""), " v ");
}

TEST(ASCII, LowerAndEqualFoldTouchOnlyAToZ) {
  EXPECT_EQ(Lower("Content-TYPE 09@[`{"), "content-type 09@[`{");
  EXPECT_EQ(Lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // É stays, é stays
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFold("a", "\xc1"));
  EXPECT_FALSE(EqualFold("@", "`"));  // one apart from A and a, but not letters
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));
}

// Upper is Lower's mirror: `, { and bytes past ASCII, one apart from the
// letters or UTF-8, stay.
TEST(ASCII, UpperTouchesOnlyAToZ) {
  EXPECT_EQ(Upper("Content-type 09@[`{"), "CONTENT-TYPE 09@[`{");
  EXPECT_EQ(Upper("\xc3\xa9t\xc3\x89"), "\xc3\xa9T\xc3\x89");  // é stays, É stays
  EXPECT_EQ(Upper(""), "");
}

// Every separator cuts, at either end and twice in a row too, so the parts
// and the separators between them give the text back.
TEST(ASCII, SplitKeepsEveryPart) {
  using parts = std::vector<std::string_view>;
  struct splitCase {
    std::string_view text;
    char sep;
    parts want;
  };
  const splitCase cases[] = {
      {"", '/', {""}},
      {"a", '/', {"a"}},
      {"a/b", '/', {"a", "b"}},
      {"/a//b/", '/', {"", "a", "", "b", ""}},
      {"x\ty\n", '\n', {"x\ty", ""}},
      {"x\ty", '\t', {"x", "y"}},
  };
  for (const splitCase& c : cases) EXPECT_EQ(Split(c.text, c.sep), c.want) << c.text;
}

}  // namespace
}  // namespace quinda::ascii
