/*
 * Pins the strict decoder's contract: which inputs fail and with exactly which text, which unusual
 * inputs pass, and where the size cap falls. Failure cases mostly go through Decode, which fills a
 * Record and turns the outcome into a string, so a table row needs only input and wanted text.
 * Tests that look at filled values call StrictDecode directly, and the last one runs the shape
 * check alone.
 */
#include "internal/oauthprotocol/strict.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quinda::oauthprotocol {
namespace {

// Declares a single key, so objects nested inside Record can show that unknown and repeated keys
// are refused below the top level too.
struct Leaf {
  std::string a;
  static constexpr auto json_fields() { return json::Fields(json::Field("a", &Leaf::a)); }
};

// Offers one member for each kind of target: string, nested record, list, map and generic value.
// Only labels and any accept keys that no record declares.
struct Record {
  std::string a;
  Leaf leaf;
  std::vector<Leaf> list;
  std::map<std::string, std::string> labels;
  json::Value any;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("a", &Record::a), json::Field("leaf", &Record::leaf),
                        json::Field("list", &Record::list), json::Field("labels", &Record::labels),
                        json::Field("any", &Record::any));
  }
};

// "ok" or the error text; also checks the sentinel is in every failure's chain.
std::string Decode(std::string_view text) {
  // A new record for each call, so nothing a failed decode left behind reaches the next case.
  Record r;
  Status s = StrictDecode(text, r);
  if (s) return "ok";
  EXPECT_TRUE(s.error().Is(ErrMalformedJSON()) || s.error().Is(ErrJSONTooLarge())) << text;
  return s.error().Message();
}

TEST(StrictDecode, Failures) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string m = "malformed OAuth protocol JSON: ";
  // Where several stages could object, the text shows which spoke first. "[1,2" fails in the shape
  // walk, before the typed decode can find that an array is no Record. "{} x" reports the
  // tokenizer's own error instead of "trailing data", because no token could be read after the
  // value. The last row nests 1001 arrays, one more than kMaxJSONDepth.
  const Case cases[] = {
      {"", m + "EOF"},
      {" \n\t", m + "EOF"},
      {"{\"a\":", m + "EOF"},
      {"\"a\xFF\"", m + "invalid UTF-8"},
      {R"({"a":"x","a":"y"})", m + R"(duplicate object key "a")"},
      {R"({"list":[{"a":"1","a":"2"}]})", m + R"(duplicate object key "a")"},
      {R"({"a":"1","\u0061":"2"})", m + R"(duplicate object key "a")"},
      {"{\"a\\n\":1,\"a\\n\":2}", m + R"(duplicate object key "a\n")"},
      {"{} {}", m + "trailing data"},
      {"{} 1", m + "trailing data"},
      {"{} x", m + "invalid character 'x' looking for beginning of value"},
      {"{}]", m + "invalid character ']' looking for beginning of value"},
      {"[1,2", m + "unterminated array"},
      {"[1,2}", m + "unterminated array"},
      {"[", m + "unterminated array"},
      {R"({"a":"x")", m + "unterminated object"},
      {R"({"a":"x"])", m + "unterminated object"},
      {"[1 2]", m + "invalid character '2' after array element"},
      {"{\"a\" 1}", m + "invalid character '1' after object key"},
      {"{1:2}", m + "invalid character '1' looking for beginning of object key string"},
      {"\xEF\xBB\xBF{}", m + "invalid character '\xC3\xAF' looking for beginning of value"},
      {R"({"nope":1})", m + R"(json: unknown field "nope")"},
      {R"({"leaf":{"b":1}})", m + R"(json: unknown field "b")"},
      {R"({"list":[{"z":1}]})", m + R"(json: unknown field "z")"},
      {R"({"a":1})", m + R"(json: cannot unmarshal number into field "a" of type string)"},
      {std::string(1001, '[') + std::string(1001, ']'), m + "exceeded max depth"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.in), c.want) << c.in;
}

TEST(StrictDecode, Accepts) {
  Record r;
  // Set beforehand to show that a top-level null succeeds without touching the fields.
  r.a = "kept";
  ASSERT_TRUE(StrictDecode("null", r));
  EXPECT_EQ(r.a, "kept");
  // a and A pass the shape check and fill the same field; the later wins.
  ASSERT_TRUE(StrictDecode(R"({"a":"first","A":"second"})", r));
  EXPECT_EQ(r.a, "second");
  // The same key at two depths is no repetition; maps take any key.
  ASSERT_TRUE(StrictDecode(
      " {\"leaf\":{\"a\":\"x\"},\"a\":\"y\",\"labels\":{\"b\":\"c\",\"a\":\"d\"}} \n", r));
  EXPECT_EQ(r.leaf.a, "x");
  EXPECT_EQ(r.labels.at("b"), "c");
  ASSERT_TRUE(StrictDecode(R"({"any":{"n":12345678901234567890123,"f":1.10}})", r));
  // Numbers keep their source text: 23 digits would overflow a 64-bit integer, and 1.10 would lose
  // its final zero as a double.
  EXPECT_EQ(r.any.Find("n")->NumberText(), "12345678901234567890123");
  EXPECT_EQ(r.any.Find("f")->NumberText(), "1.10");
  // The shape walk keeps up with the deepest nesting it admits.
  EXPECT_EQ(Decode("{\"any\":" + std::string(999, '[') + std::string(999, ']') + "}"), "ok");
}

TEST(StrictDecode, OtherTargets) {
  // The target need not be a record. Key case is folded inside list elements as well, so "A" fills
  // a.
  std::vector<Leaf> list;
  ASSERT_TRUE(StrictDecode(R"([{"a":"1"},{"A":"2"}])", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].a, "2");
  std::map<std::string, int> counts;
  ASSERT_TRUE(StrictDecode(R"({"x":1,"y":2})", counts));
  EXPECT_EQ(counts.at("y"), 2);
  json::Value v;
  ASSERT_TRUE(StrictDecode(R"({"k":[1,2.5,"s"]})", v));
  EXPECT_EQ(v.Find("k")->Items()[1].NumberText(), "2.5");
  // The repeat is refused for a generic value too, since the shape check runs before any tree is
  // built.
  EXPECT_FALSE(StrictDecode(R"({"k":1,"k":2})", v));
}

TEST(StrictDecode, SizeCap) {
  // Exactly 65,536 bytes: a string padded to fill the cap.
  std::string fits = "{\"a\":\"" + std::string(kMaxJSONBytes - 8, 'x') + "\"}";
  // The opening text takes 6 bytes and the closing text 2, hence the 8 subtracted from the
  // padding.
  ASSERT_EQ(fits.size(), kMaxJSONBytes);
  EXPECT_EQ(Decode(fits), "ok");
  // A trailing space is legal JSON whitespace, so only the size can cause this refusal.
  std::string over = fits + " ";
  Record r;
  Status s = StrictDecode(over, r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "OAuth protocol JSON exceeds 64 KiB");
  EXPECT_EQ(s.error().Node(), ErrJSONTooLarge().Node());  // itself, not wrapped
  // Size is looked at before anything else.
  std::string bad(kMaxJSONBytes + 1, '\xFF');
  // 0xFF never occurs in UTF-8, so a size check placed later would report "invalid UTF-8" here.
  EXPECT_EQ(Decode(bad), "OAuth protocol JSON exceeds 64 KiB");
}

TEST(ValidateJSONShape, AllowsInvalidUTF8ButNotRepeats) {
  // StrictDecode would refuse this input, because it checks UTF-8 before it calls the shape check.
  EXPECT_TRUE(validateJSONShape("{\"a\":\"\xFF\"}"));
  // Both keys read as U+FFFD, so they are the same key.
  Status s = validateJSONShape("{\"\xFE\":1,\"\xFF\":2}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "malformed OAuth protocol JSON: duplicate object key \"\xEF\xBF\xBD\"");
  EXPECT_TRUE(s.error().Is(ErrMalformedJSON()));
}

}  // namespace
}  // namespace quinda::oauthprotocol
