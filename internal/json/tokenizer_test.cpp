#include "internal/json/tokenizer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/json/quote.hpp"

namespace quinda::json {
namespace {

TEST(Tokenizer, YieldsTokensAndPeeks) {
  Tokenizer tz(R"( {"k\n":[1.5,"s",null]} 7)");
  Token t;
  std::string seen;
  EXPECT_EQ(tz.PeekByte(), '{');
  for (;;) {
    ASSERT_TRUE(tz.Next(t));
    if (t.kind == TokenKind::End) break;
    seen += std::to_string(static_cast<int>(t.kind)) + "@" + std::to_string(t.offset) + ":" +
            std::string(t.text) + " ";
  }
  // Begin object, key, begin array, number, string, null, end array, end object,
  // then a second top-level value: the caller decides whether that is allowed.
  EXPECT_EQ(seen, "3@1: 5@2:k\n 1@8: 7@9:1.5 6@13:s 10@17: 2@21: 4@22: 7@24:7 ");
  EXPECT_EQ(tz.PeekByte(), -1);
}

// Runs of plain integers in a list are passed at once, many bytes at a time
// where no space stands about their commas: what is passed, counted and read
// next is what Next reads, wherever the run's items and its end fall.
TEST(Tokenizer, IntegerRunsArePassedAsNextReadsThem) {
  const char* odd[] = {"0",  "01",  "00", "-1", "1.5", "2e3", " 3",
                       "4 ", "\n5", "",   "x",  "]",   "{}",  "123456789012345678901234567890"};
  // A token Next reads as one of the run: digits that no digit follows.
  auto plain = [](std::string_view text, const Token& t) {
    if (t.kind != TokenKind::Number) return false;
    for (char c : t.text) {
      if (c < '0' || c > '9') return false;
    }
    const std::size_t after = t.offset + t.text.size();
    return after >= text.size() || text[after] < '0' || text[after] > '9';
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text = "[1";
    for (int k = static_cast<int>(rng() % 48); k > 0; --k) {
      text += ',';
      text += rng() % 6 == 0 ? odd[rng() % std::size(odd)] : std::to_string(rng() % 1000);
    }
    if (rng() % 2 == 0) text += ']';
    Tokenizer ref(text);
    Tokenizer skip(text);
    Tokenizer count(text);
    Token t;
    for (Tokenizer* tz : {&ref, &skip, &count}) {
      ASSERT_TRUE(tz->Next(t));
      ASSERT_TRUE(tz->Next(t));  // the list and its first item
    }
    std::size_t want = 0;
    Token at_ref;
    Status read_ref;
    while ((read_ref = ref.Next(at_ref)) && plain(text, at_ref)) ++want;
    EXPECT_EQ(count.CountIntegerItems(), want) << text;
    ASSERT_EQ(skip.SkipIntegerItems(), want) << text;
    Token at_skip;
    const Status read_skip = skip.Next(at_skip);
    ASSERT_EQ(static_cast<bool>(read_skip), static_cast<bool>(read_ref)) << text;
    if (read_ref) {
      EXPECT_EQ(at_skip.kind, at_ref.kind) << text;
      EXPECT_EQ(at_skip.offset, at_ref.offset) << text;
    } else {
      EXPECT_EQ(read_skip.error().Message(), read_ref.error().Message()) << text;
    }
  }
}

// A value passed over ends where Next would have finished reading it, with
// its errors, and the end of input where a value goes on is an error of the
// tokenizer's own.
TEST(Tokenizer, SkipsAValueAndRefusesAnEndWithinOne) {
  struct Case {
    std::string text;  // a list whose first item is passed over
    std::string want;  // the rest after it, or the error
  } cases[] = {
      {"[7, 8]", ", 8]"},
      {"[7,8,9]", ",8,9]"},  // an item alone, not the run after it
      {R"([{"a":[1,2,3,{"b":"]"}],"c":{}} ,1])", " ,1]"},
      {R"(["s\"x",1])", ",1]"},
      {"[[1,2,[3]]]", "]"},
      {"[[1,2", "error: unexpected end of JSON input"},
      {R"([{"a" 1}])", "error: invalid character '1' after object key"},
  };
  for (const Case& c : cases) {
    Tokenizer tz(c.text);
    Token t;
    ASSERT_TRUE(tz.Need(t));
    ASSERT_TRUE(tz.Need(t));
    Status s = tz.SkipValue(t);
    EXPECT_EQ(s ? c.text.substr(tz.Offset()) : "error: " + s.error().Message(), c.want) << c.text;
  }
  Tokenizer tz("[1, ");
  Token t;
  ASSERT_TRUE(tz.Need(t));
  ASSERT_TRUE(tz.Need(t));
  Status end = tz.Need(t);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "unexpected end of JSON input");
  ASSERT_NE(end.error().As<SyntaxError>(), nullptr);
  EXPECT_EQ(end.error().As<SyntaxError>()->Offset(), 4u);
}

// The reading of a string's text, strict and lenient about UTF-8: what a
// fragment of it decodes to, or where and why it is refused, wherever the
// fragment stands (before, within and after sixteen-byte blocks) and whether
// much or nothing follows it.
struct StringRead {
  std::string text;  // the decoded string, or "!" and the refusal
  std::size_t at;    // the refusal's offset
};

StringRead ReadOneString(std::string_view text, bool require_utf8) {
  Tokenizer tz(text, {.require_utf8 = require_utf8});
  Token t;
  Status s = tz.Next(t);
  if (s) return {std::string(t.text), 0};
  return {"!" + s.error().Message(), s.error().As<SyntaxError>()->Offset()};
}

TEST(Tokenizer, StringTextReadsAlikeWhereverItStands) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string bad_utf8 = "!invalid UTF-8 in string literal";
  // Seven characters of three bytes each.
  const std::string japanese =
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86\xE3\x82\xAD"
      "\xE3\x82\xB9\xE3\x83\x88";
  struct Case {
    std::string fragment;
    std::string
        strict;  // decoded (empty: the fragment itself), or "!" and the refusal at byte `at`
    std::string lenient;  // the same with U+FFFD for bytes that are not UTF-8 (empty: as strict)
    std::size_t at = 0;
  };
  const Case cases[] = {
      {"\xC3\xA9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC"},
      {"\xF0\x9F\x98\x80"},
      // The edges of each lead's second byte.
      {"\xC2\x80"},
      {"\xDF\xBF"},
      {"\xE0\xA0\x80"},
      {"\xED\x9F\xBF"},
      {"\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80"},
      {"\xF4\x8F\xBF\xBF"},
      // Overlong forms, surrogates, above U+10FFFF, leads that never are.
      {"\xC0\xAF", bad_utf8, fffd + fffd},
      {"\xC1\xBF", bad_utf8, fffd + fffd},
      {"\xE0\x9F\xBF", bad_utf8, fffd + fffd + fffd},
      {"\xED\xA0\x80", bad_utf8, fffd + fffd + fffd},
      {"\xF0\x8F\xBF\xBF", bad_utf8, fffd + fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", bad_utf8, fffd + fffd + fffd + fffd},
      {"\xF5\x80\x80\x80", bad_utf8, fffd + fffd + fffd + fffd},
      {"\xFF", bad_utf8, fffd},
      // A stray continuation byte, and sequences a plain byte cuts short.
      {"\x80", bad_utf8, fffd},
      {"\xC3\xA9\xBF", bad_utf8, "\xC3\xA9" + fffd, 2},
      {"\xE6\x97z", bad_utf8, fffd + fffd + "z"},
      {"\xF0\x9F\x98z", bad_utf8, fffd + fffd + fffd + "z"},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98", bad_utf8, "\xC3\xA9\xE6\x97\xA5" + fffd + fffd + fffd,
       5},
      {"\x1F", "!invalid character '\\x1f' in string literal", "", 0},
      // Runs of characters longer than a block, whole and with a fault at
      // their end.
      {japanese + japanese},
      {japanese + "\xF0\x9F\x98\x80" + japanese},
      {japanese + "\xED\xA0\x80", bad_utf8, japanese + fffd + fffd + fffd, 21},
      {japanese + "\xE6\x97", bad_utf8, japanese + fffd + fffd, 21},
      {japanese + "\xBF" + japanese, bad_utf8, japanese + fffd + japanese, 21},
      // Escapes: each short one, \u, pairs and lone surrogates.
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u00e9\u0041\uFFFF)", "\xC3\xA9\x41\xEF\xBF\xBF"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800)", fffd},
      {R"(\udc00)", fffd},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\ud800)", fffd + fffd},
      {R"(\ud800\u00zz)", "!invalid character 'z' in \\u hexadecimal character escape", "", 10},
      {R"(\u12g4)", "!invalid character 'g' in \\u hexadecimal character escape", "", 4},
      {R"(\x)", "!invalid character 'x' in string escape code", "", 1},
      {"\xC3\xA9\\n\xFF\\t", bad_utf8, "\xC3\xA9\n" + fffd + "\t", 4},
  };
  for (const Case& c : cases) {
    const std::string strict = c.strict.empty() ? c.fragment : c.strict;
    const std::string lenient = c.lenient.empty() ? strict : c.lenient;
    // Plain bytes before the fragment, or a character and plain bytes: the
    // fragment at every place of a block that starts at the string or at the
    // character.
    for (const std::string lead : {"", "\xC3\xA9"}) {
      for (std::size_t before = 0; before < 40; ++before) {
        const std::string head = "\"" + lead + std::string(before, 'a');
        // Much after the fragment, and nothing but the closing quote.
        for (const std::string& tail :
             {std::string(20, 'b') + "\"" + std::string(20, ' '), std::string("\"")}) {
          const std::string text = head + c.fragment + tail;
          const std::string rest = tail.substr(0, tail.find('"'));
          for (bool require_utf8 : {true, false}) {
            const std::string& want = require_utf8 ? strict : lenient;
            const StringRead got = ReadOneString(text, require_utf8);
            if (want[0] == '!') {
              EXPECT_EQ(got.text, want) << text << " " << require_utf8;
              EXPECT_EQ(got.at, head.size() + c.at) << text << " " << require_utf8;
            } else {
              EXPECT_EQ(got.text, head.substr(1) + want + rest) << text << " " << require_utf8;
            }
          }
        }
      }
    }
  }
}

// A string the end of input cuts: within a character, an escape or its
// digits, and just after them.
TEST(Tokenizer, StringCutByTheEndOfInput) {
  const std::string end = "!unexpected end of JSON input";
  // Refused as the end of input, strict about UTF-8 or not.
  const std::string_view ended[] = {
      "\xC3\xA9", "\\",        "\\u",        "\\u00e",        "\\u00e9",
      "\\ud800",  "\\ud800\\", "\\ud800\\u", "\\ud800\\udc0", "\\ud800\\udc00"};
  // A character the end cuts: strict, invalid UTF-8 where it starts;
  // lenient, its bytes read on to the end.
  const std::string_view cut[] = {"\xC3", "\xE6\x97", "\xF0\x9F\x98"};
  for (const auto& [fragments, strict_refusal] :
       {std::pair{std::span<const std::string_view>(ended), end},
        std::pair{std::span<const std::string_view>(cut),
                  std::string("!invalid UTF-8 in string literal")}}) {
    for (const std::string_view fragment : fragments) {
      for (std::size_t before = 0; before < 40; ++before) {
        const std::string text = "\"" + std::string(before, 'a') + std::string(fragment);
        for (bool strict : {true, false}) {
          const StringRead got = ReadOneString(text, strict);
          const std::string& want = strict ? strict_refusal : end;
          EXPECT_EQ(got.text, want) << fragment << " " << before;
          EXPECT_EQ(got.at, want == end ? text.size() : 1 + before) << fragment << " " << before;
        }
      }
    }
  }
}

// Numbers of every length in their integer, fraction and exponent, read
// whole where more follows them and where the input ends, and cut where
// digits are missing.
TEST(Tokenizer, NumbersOfEveryLengthReadWhole) {
  const std::string digits = "98765432109876543210";
  std::vector<std::string> numbers;
  for (std::size_t k = 1; k <= digits.size(); ++k) {
    const std::string d = digits.substr(0, k);
    for (const std::string& n :
         {d, "-" + d, "0." + d, "-1." + d + "e+" + d, "7E" + d, "-0e-" + d}) {
      numbers.push_back(n);
    }
  }
  for (const std::string& n : numbers) {
    // The bytes either side of the digits end a number too.
    for (const std::string& after :
         {std::string(""), std::string(" "), std::string("]"), std::string(",\"xxxxxxxxxxxxxxx\"]"),
          ":" + std::string(16, ' '), "/" + std::string(16, ' ')}) {
      const std::string text = after.empty() ? n : "[" + n + after;
      Tokenizer tz(text);
      Token t;
      if (!after.empty()) {
        ASSERT_TRUE(tz.Next(t));
      }
      ASSERT_TRUE(tz.Next(t)) << text;
      EXPECT_EQ(t.kind, TokenKind::Number) << text;
      EXPECT_EQ(t.text, n) << text;
    }
  }
  for (const std::string_view cut : {"-", "12345678.", "1.5e", "123456789e+", "-0.1234567890E-"}) {
    Tokenizer tz(cut);
    Token t;
    Status s = tz.Next(t);
    ASSERT_FALSE(s) << cut;
    EXPECT_EQ(s.error().Message(), "unexpected end of JSON input") << cut;
    EXPECT_EQ(s.error().As<SyntaxError>()->Offset(), cut.size()) << cut;
  }
}

TEST(Tokenizer, NothingButSpaceMayFollowTheValue) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"{} \n", ""},
           {"1 2", "invalid character '2' after top-level value"},
           {"[]x", "invalid character 'x' after top-level value"}}) {
    Tokenizer tz(text);
    Token t;
    do {
      ASSERT_TRUE(tz.Need(t));
    } while (tz.Depth() > 0);
    Status s = tz.ExpectEnd();
    EXPECT_EQ(s ? "" : s.error().Message(), want) << text;
  }
}

// The quoting of bytes in error texts and of texts as Go quotes them: each
// kind of byte, both quotes, the short escapes, controls, and code points
// printable, not printable and not UTF-8 at all.
TEST(Quote, QuotesEachKindOfByteAsGoDoes) {
  const std::pair<unsigned char, std::string> chars[] = {
      {'\'', R"('\'')"}, {'"', R"('"')"},      {'\\', R"('\\')"}, {'\a', R"('\a')"},
      {'\v', R"('\v')"}, {'\n', R"('\n')"},    {0x01, R"('\x01')"}, {0x7F, R"('\x7f')"},
      {'x', "'x'"},       {0x85, R"('\u0085')"}, {0xA0, R"('\u00a0')"}, {0xE9, "'\xC3\xA9'"},
  };
  for (const auto& [c, want] : chars) EXPECT_EQ(QuoteChar(c), want) << int{c};
  const std::pair<std::string, std::string> texts[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\f\b\a\v\x01\x7f", R"("\t\r\f\b\a\v\x01\x7f")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xFFok", R"("\xffok")"},
  };
  for (const auto& [text, want] : texts) EXPECT_EQ(Quote(text), want) << text;
}

}  // namespace
}  // namespace quinda::json
