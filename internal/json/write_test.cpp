/*
 * Checks the JSON writer through the text it puts out. Escapes, layouts and key order are compared
 * with texts spelled out by hand. The counting functions are held against the lengths of what
 * Write gives, and the joined pieces of WritePieces against Write's whole text, so those
 * comparisons rest on Write itself being right. Nested values come from Parse, which must succeed
 * before a test goes on.
 */
#include "internal/json/write.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/parse.hpp"

namespace quinda::json {
namespace {

TEST(Write, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  // The text of control bytes starts with a NUL, so it is built with its length, 4; from the
  // literal alone it would be empty. The byte 0x7f is not below 0x20 and comes out unescaped. The
  // literal with \xFF is split before the b because a hex escape takes in every hex digit that
  // follows it.
  const Case cases[] = {
      {"plain", false, R"("plain")"},
      {"q\"b\\s/", false, R"("q\"b\\s/")"},
      {"\b\f\n\r\t", false, R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), false, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a&b>", false, R"("<a&b>")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", false, R"("\u2028\u2029")"},
      {"a\xFF"
       "b\xC3",
       false, R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", false, R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate, byte by byte
      {"\xC3\xA9\xF0\x9F\x98\x80", false, "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(Value::String(c.in), {.escape_html = c.html}), c.want) << c.in;
  }
}

// The counts of a string's written length are what Write writes, once and
// written again, on every kind of byte: plain runs, escapes, HTML bytes,
// line separators, characters of several bytes and invalid ones.
TEST(Write, EscapedSizeAndPrefixAreWhatWriteWrites) {
  std::vector<std::string> texts = {
      "",
      "plain text long enough for the runs of eight",
      "q\"b\\s/\b\f\n\r\t",
      std::string("\x00\x01\x1f\x7f", 4),
      "<a&b> and <<<<>>>>&&&&",
      "\xE2\x80\xA8\xE2\x80\xA9 x",
      "a\xFF"
      "b\xC3",
      "\xED\xA0\x80\xC3\xA9\xF0\x9F\x98\x80",
  };
  // Bytes drawn mostly from the ones that are escaped, by a fixed sequence.
  const std::string alphabet =
      std::string("ab\"\\\n\x01\x1f<&\xC3\xA9\xE2\x80\xA8\xFF\xF0\x9F", 18);
  // Unsigned arithmetic wraps modulo 2^32, so the same texts come up on each run and a failure can
  // be repeated.
  uint32_t state = 12345;
  for (int t = 0; t < 120; ++t) {
    std::string s;
    // Lengths go from 0 to 23, each five times over, so a text can hold up to two runs of eight
    // and a tail of seven.
    const int n = t % 24;
    for (int i = 0; i < n; ++i) {
      state = state * 1103515245 + 12345;
      // About one byte in four is a plain x. The rest come from the 18 bytes of the alphabet, the
      // last of which is the literal's closing NUL. Bytes of longer characters are drawn singly,
      // so broken sequences turn up as well as whole ones.
      s.push_back((state >> 16) % 4 == 0 ? 'x' : alphabet[(state >> 8) % alphabet.size()]);
    }
    texts.push_back(std::move(s));
  }
  // Gives the written text without its two quotes, the part that EscapedSize counts.
  auto inner = [](std::string_view s, bool html) {
    std::string w = Write(Value::String(std::string(s)), {.escape_html = html});
    return w.substr(1, w.size() - 2);
  };
  for (const std::string& s : texts) {
    for (bool html : {false, true}) {
      const std::string once = inner(s, html);
      // Writing the escaped text again gives the second share of a twice count. A lone double
      // quote takes 2 bytes once and 4 again, so its count is 6.
      const std::string again = inner(once, html);
      EXPECT_EQ(EscapedSize(s, {.escape_html = html}), once.size()) << s;
      EXPECT_EQ(EscapedSize(s, {.escape_html = html, .twice = true}), once.size() + again.size())
          << s;
      for (bool twice : {false, true}) {
        const EscapeCount how{.escape_html = html, .twice = twice};
        // Budgets run from nothing to one more than the full twice count, so every possible cut is
        // tried and so is the whole text with room to spare.
        for (std::size_t budget = 0; budget <= once.size() + again.size() + 1; ++budget) {
          const std::size_t k = EscapedPrefix(s, budget, how);
          // Must stop the test on failure, since substr throws when it starts past the end.
          ASSERT_LE(k, s.size());
          // Cut between characters: the two parts write what the whole does.
          EXPECT_EQ(inner(s.substr(0, k), html) + inner(s.substr(k), html), once) << s << " " << k;
          EXPECT_LE(EscapedSize(s.substr(0, k), how), budget) << s;
          // The next character would not fit.
          if (k < s.size()) {
            std::size_t next = k + 1;
            while (next < s.size() &&
                   inner(s.substr(0, next), html) + inner(s.substr(next), html) != once) {
              ++next;
            }
            EXPECT_GT(EscapedSize(s.substr(0, next), how), budget) << s << " " << k;
          }
        }
      }
    }
  }
}

TEST(Write, IndentLayout) {
  // Empty containers inside filled ones are there to show that they stay on one line at any depth.
  auto v = Parse(R"({"b":[1,{"x":[]},{}],"a":"s","<":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(*v, {.indent = 2}),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"a\": \"s\",\n"
            "  \"<\": null\n"
            "}");
  // The member named < moves to the front, as its byte 0x3c is below that of a, 0x61.
  EXPECT_EQ(Write(*v, {.indent = 1, .escape_html = true, .sort_keys = true}),
            "{\n \"\\u003c\": null,\n \"a\": \"s\",\n \"b\": [\n  1,\n  {\n   \"x\": []\n  },\n"
            "  {}\n ]\n}");
  EXPECT_EQ(Write(Value::MakeArray(), {.indent = 2}), "[]");
}

TEST(Write, SortsKeysByBytes) {
  // The key \xC3\xA9 must come after b, which holds only if bytes compare as unsigned; as signed
  // ones they would be negative and sort first. The inner object shows that sorting reaches every
  // level.
  auto v = Parse("{\"b\":1,\"\xC3\xA9\":2,\"B\":3,\"a\":{\"z\":1,\"y\":2}}");
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(*v, {.sort_keys = true}),
            "{\"B\":3,\"a\":{\"y\":2,\"z\":1},\"b\":1,\"\xC3\xA9\":2}");
  EXPECT_EQ(Write(*v), "{\"b\":1,\"\xC3\xA9\":2,\"B\":3,\"a\":{\"z\":1,\"y\":2}}");
}

// Rewrites every string "s" to a text that needs escapes.
class quotingFilter final : public StringFilter {
 public:
  std::optional<std::string> Rewrite(std::string_view s) const override {
    if (s != "s") return std::nullopt;
    return std::string("\"q\"\n");
  }
};

TEST(Write, PiecesJoinToTheWholeTextCutBeforeLineFeeds) {
  // Nested deeper than one block of indent spaces, with escapes, a filtered
  // string and a long one.
  std::string doc = R"({"a":[1,"s",{"k":"\u2028<&>\u0001"}],"long":")" + std::string(3000, 'x') +
                    R"(\"\u00e9","deep":)";
  // The object and the 40 arrays put true at depth 41, which at two spaces per level is the 82
  // spaces looked for below.
  for (int i = 0; i < 40; ++i) doc += "[";
  doc += "true";
  for (int i = 0; i < 40; ++i) doc += "]";
  doc += "}";
  auto v = Parse(doc);
  ASSERT_TRUE(v);
  const quotingFilter filter;
  for (int indent : {0, 2, 3}) {
    const WriteOptions options{
        .indent = indent, .escape_html = true, .filter = &filter, .final_newline = true};
    const std::string whole = Write(*v, options);
    ASSERT_EQ(whole.back(), '\n');
    // A size of 1 allows a cut at every line feed, 100 makes the writer gather several lines, and
    // 1 << 20 is more than the whole text, which then comes as one piece.
    for (std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
      std::vector<std::string> pieces;
      ASSERT_TRUE(WritePieces(*v, options, piece, [&](std::string_view p) {
        pieces.emplace_back(p);
        return true;
      }));
      std::string joined;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        joined += pieces[i];
        // The last piece holds what is left over and may be shorter than asked.
        if (i + 1 < pieces.size()) {
          EXPECT_GE(pieces[i].size(), piece);
        }
        if (i > 0) {
          EXPECT_EQ(pieces[i][0], '\n') << indent << " " << piece;
        }
      }
      EXPECT_EQ(joined, whole) << indent << " " << piece;
      if (indent == 0 || piece == std::size_t{1} << 20) {
        EXPECT_EQ(pieces.size(), 1u);
      }
    }
  }
  // The text as the indent makes it, past one block of spaces too.
  EXPECT_NE(Write(*v, {.indent = 2}).find("\n" + std::string(82, ' ') + "true\n"),
            std::string::npos);

  int calls = 0;
  // With a size of 1 this indented text has many pieces to offer, so a count of one shows that the
  // refusal ended the writing.
  EXPECT_FALSE(WritePieces(*v, {.indent = 2}, 1, [&calls](std::string_view) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);  // nothing more after a refused piece
}

TEST(Write, AppendsAfterWhatTheTextHeld) {
  std::string out = "x";
  // The line feed belongs to this value alone: it lands between the array and the string appended
  // next, and the x already held stays in front.
  Append(out, Value::MakeArray({Value::Null(), Value::Bool(false)}), {.final_newline = true});
  AppendString(out, "\"");
  EXPECT_EQ(out, "x[null,false]\n\"\\\"\"");
}

}  // namespace
}  // namespace quinda::json
