#include "internal/json/tokenizer.hpp"

#include <gtest/gtest.h>

#include <random>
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
