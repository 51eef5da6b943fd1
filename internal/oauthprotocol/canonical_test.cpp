/*
 * Pins the canonical form byte for byte, along with the exact error texts. Most checks go through
 * Canon, which folds success and failure into one string so that a single table can hold both.
 * Separate tests cover key order, records encoded from C++ types, and the promise that canonical
 * text maps to itself.
 */
#include "internal/oauthprotocol/canonical.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/oauthprotocol/strict.hpp"

namespace quinda::oauthprotocol {
namespace {

// The "error: " prefix keeps a failure from matching expected JSON, since no canonical text begins
// with that word.
std::string Canon(std::string_view text) {
  auto r = Canonicalize(text);
  return r ? *r : "error: " + r.error().Message();
}

TEST(Canonicalize, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The limits come in pairs: 9007199254740991 passes and 9007199254740992 fails, with the same
  // step on the negative side. In the second case the keys are U+E000 and U+1F600, which must swap
  // places because D83D is below E000.
  const Case cases[] = {
      {R"({"b":1,"a":2,"aa":3})", R"({"a":2,"aa":3,"b":1})"},
      {"{\"\xEE\x80\x80\":1,\"\xF0\x9F\x98\x80\":2}",
       "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
      {" {\n \"z\" : [ 1 , {\"y\":true, \"x\":null} ],\t\"a\":\"s\" }\n",
       R"({"a":"s","z":[1,{"x":null,"y":true}]})"},
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"9007199254740992",
       R"(error: JCS protocol integer "9007199254740992" is outside the safe range)"},
      {"-9007199254740992",
       R"(error: JCS protocol integer "-9007199254740992" is outside the safe range)"},
      {"12345678901234567890",
       R"(error: JCS protocol integer "12345678901234567890" is outside the safe range)"},
      {"1.5", R"(error: JCS protocol subset forbids floating-point number "1.5")"},
      {"[2.0]", R"(error: JCS protocol subset forbids floating-point number "2.0")"},
      {"1e3", R"(error: JCS protocol subset forbids floating-point number "1e3")"},
      {"1E3", R"(error: JCS protocol subset forbids floating-point number "1E3")"},
      {"-0", "0"},
      {"[-0,0,-12]", "[0,0,-12]"},
      {"\"\\u001f\\t\\u007f/\\/\xF0\x9F\x98\x80\"", "\"\\u001f\\t\x7f//\xF0\x9F\x98\x80\""},
      {R"("\b\f\n\r\"\\\u0000")", R"("\b\f\n\r\"\\\u0000")"},
      {R"("\ud83d")", "\"\xEF\xBF\xBD\""},
      {"\"\xE2\x80\xA8<&>\"", "\"\xE2\x80\xA8<&>\""},
      {"\"a\xFF\"", "\"a\xEF\xBF\xBD\""},  // not checked for UTF-8: read as U+FFFD
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":1,"a":1})", R"(error: malformed OAuth protocol JSON: duplicate object key "a")"},
      {"[1] [2]", "error: malformed OAuth protocol JSON: trailing data"},
      {"", "error: malformed OAuth protocol JSON: EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Canon(c.in), c.want) << c.in;
}

TEST(Canonicalize, UTF16Order) {
  EXPECT_TRUE(utf16Less("a", "aa"));
  EXPECT_FALSE(utf16Less("aa", "a"));
  EXPECT_FALSE(utf16Less("a", "a"));
  EXPECT_TRUE(utf16Less("\xF0\x9F\x98\x80", "\xEE\x80\x80"));  // D83D before E000
  EXPECT_FALSE(utf16Less("\xEE\x80\x80", "\xF0\x9F\x98\x80"));
  EXPECT_TRUE(utf16Less("\xC3\xA9", "\xEE\x80\x80"));
  EXPECT_TRUE(utf16Less("B", "a"));
}

// Declares name before n, so the expected output shows that keys are sorted and not left in field
// order.
struct Profile {
  std::string name;
  std::string note;
  int64_t n = 0;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("name", &Profile::name),
                        json::Field("note", &Profile::note, json::kOmitEmpty),
                        json::Field("n", &Profile::n));
  }
};

TEST(Canonicalize, Records) {
  // The empty note is omitted, and the angle brackets and ampersand must come through without HTML
  // escapes.
  Profile p{"<a&b>", "", 3};
  auto r = Canonicalize(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"n":3,"name":"<a&b>"})");
  // The note alone fills the limit, so the quotes, keys and other fields push the encoded record
  // over it.
  p.note = std::string(kMaxJSONBytes, 'x');
  auto big = Canonicalize(p);
  ASSERT_FALSE(big);
  // Compares the error node itself, not its text, so callers can recognise the failure by
  // identity.
  EXPECT_EQ(big.error().Node(), ErrJSONTooLarge().Node());
  // Blank text would otherwise fail as EOF; getting the size message shows that the length is
  // checked before parsing.
  std::string over(kMaxJSONBytes + 1, ' ');
  EXPECT_EQ(Canon(over), "error: OAuth protocol JSON exceeds 64 KiB");
}

TEST(Canonicalize, IsIdempotentAndIgnoresLayout) {
  const std::string a = Canon(R"({"k":{"y":[1,2],"x":"\u00e9"},"b":false})");
  const std::string b =
      Canon("{ \"b\" : false , \"k\" : { \"x\" : \"\xC3\xA9\", \"y\" : [1, 2] } }");
  EXPECT_EQ(a, b);
  EXPECT_EQ(Canon(a), a);
}

}  // namespace
}  // namespace quinda::oauthprotocol
