/*
 * Pins the human layout to exact expected strings, from whole JSON texts down to single helpers.
 * The JSON cases mostly go through generic, which parses a literal with parseLastWins and hands
 * the value to genericHuman, so that column choice, cell text and padding are compared in one
 * string. Other cases call renderTable, layTable, alignColumns, singleLine, preview and wrapText
 * directly. The cases share no state and can run in any order.
 */
#include "internal/output/layout.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/parse.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::output {
namespace {

// A failed parse is reported with its text and then gives a default Value, so the calling test
// goes on without dereferencing an empty result.
json::Value parseLastWins(std::string_view text) {
  json::ParseOptions opts;
  opts.duplicates = json::Duplicates::LastWins;
  auto v = json::Parse(text, opts);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Gives an empty string when genericHuman gives no value; the EXPECT_TRUE keeps that apart from a
// case that rightly expects empty text.
std::string generic(std::string_view json, bool table) {
  auto r = genericHuman(parseLastWins(json), table);
  EXPECT_TRUE(r.has_value());
  return r ? *r : "";
}

// Values start two columns after the longest key: WEB_URL has seven characters, so ID is followed
// by seven spaces and NAME by five.
TEST(GenericHuman, ObjectInTableIsAKeyValueTable) {
  EXPECT_EQ(generic(R"({"name":"repo","id":7,"web_url":"https://x"})", true),
            "ID       7\n"
            "NAME     repo\n"
            "WEB_URL  https://x\n");
  // An object without keys has no rows and gives an empty body, unlike the empty list, which falls
  // back to its JSON.
  EXPECT_EQ(generic("{}", true), "");
}

// Keys come out sorted, not in input order, and 1.50 keeps its final zero, so a number must be
// carried as it was written.
TEST(GenericHuman, ObjectInTextIsIndentedSortedEscapedJSON) {
  EXPECT_EQ(generic(R"({"z":1.50,"a":{"t":"<b>&"},"l":[]})", false),
            "{\n"
            "  \"a\": {\n"
            "    \"t\": \"\\u003cb\\u003e\\u0026\"\n"
            "  },\n"
            "  \"l\": [],\n"
            "  \"z\": 1.50\n"
            "}\n");
}

// A list stays JSON when it is empty, when an element is no object, or when its only key holds an
// object, since nothing is then left to make a column of.
TEST(GenericHuman, FallbacksToIndentedJSON) {
  struct Case {
    const char* json;
    bool table;
    const char* want;
  };
  const Case cases[] = {
      {"[]", false, "[]\n"},
      {"[]", true, "[]\n"},
      {R"([{"only":{"nested":1}}])", false,
       "[\n  {\n    \"only\": {\n      \"nested\": 1\n    }\n  }\n]\n"},
      {R"([{"only":{"nested":1}}])", true,
       "[\n  {\n    \"only\": {\n      \"nested\": 1\n    }\n  }\n]\n"},
      {R"([{"a":1},2])", false, "[\n  {\n    \"a\": 1\n  },\n  2\n]\n"},
      {"null", true, "null\n"},
      {"\"text\"", false, "\"text\"\n"},
      {"42", true, "42\n"},
      {"true", false, "true\n"},
  };
  // The flag prints as 0 or 1 after the text, which tells apart the pairs that share the same
  // JSON.
  for (const auto& c : cases) EXPECT_EQ(generic(c.json, c.table), c.want) << c.json << c.table;
}

// The keys uuid and title go ahead in a fixed order; the rest follow sorted, so alpha precedes
// zeta although the input has them the other way round.
TEST(RenderTable, PreferredColumnsFirstThenByteOrder) {
  EXPECT_EQ(generic(R"([{"zeta":"z","alpha":"a","title":"t","uuid":"{u}"}])", false),
            "UUID  TITLE  ALPHA  ZETA\n"
            "{u}   t      a      z\n");
}

// The loop makes twelve keys, ka to kl. The last four are left out with no mark in the output.
TEST(RenderTable, AtMostEightColumns) {
  std::string rec = "{";
  for (char c = 'a'; c < 'a' + 12; ++c) {
    if (c != 'a') rec += ",";
    rec += std::string("\"k") + c + "\":1";
  }
  rec += "}";
  EXPECT_EQ(generic("[" + rec + "]", true),
            "KA  KB  KC  KD  KE  KF  KG  KH\n"
            "1   1   1   1   1   1   1   1\n");
}

// The compact object is 31 characters wide, so with the gap of two its column takes 33: MIXED is
// followed by 28 spaces and the 3 by 32. The second record has no t, but its null cell is still
// padded, so that row ends in spaces.
TEST(RenderTable, CellsAndColumnCandidates) {
  // null everywhere still makes a column; an object cell is compact JSON
  // with sorted keys and escaping; an absent key gives an empty cell; a
  // text keeps < and > but loses tabs and line feeds.
  EXPECT_EQ(
      generic(
          R"([{"id":1,"n":null,"mixed":{"b":"<x>","a":[1,2]},"t":"a\tb\nc"},{"id":22,"mixed":3,"n":null}])",
          false),
      "ID  MIXED" + std::string(28, ' ') + "N  T\n" +
          "1   {\"a\":[1,2],\"b\":\"\\u003cx\\u003e\"}  " + "   " + "a b c\n" + "22  3" +
          std::string(32, ' ') + "   " + "\n");
  EXPECT_EQ(generic(R"([{"t":"<a&b>"}])", true), "T\n<a&b>\n");
}

// The second member of the result says whether a table was made.
TEST(RenderTable, DeclinesWhenAnElementIsNoObject) {
  EXPECT_EQ(renderTable(parseLastWins(R"([{"a":1},"x"])")).second, false);
  EXPECT_EQ(renderTable(parseLastWins(R"([])")).second, false);
  EXPECT_EQ(renderTable(parseLastWins(R"([{"a":{}}])")).second, false);
  EXPECT_EQ(renderTable(parseLastWins(R"([{"a":1}])")).second, true);
}

// Padding counts characters, not bytes: ä is two bytes but one character, so three spaces bring it
// to the four columns of ID and its gap.
TEST(RenderTable, UnicodeWidthsAndUpperCaseHeaders) {
  EXPECT_EQ(generic(R"([{"émoji":"日本","id":"ä"}])", false),
            "ID  ÉMOJI\n"
            "ä   日本\n");
}

// The first cell shows five characters: x, the carriage return sign, a space, the escape sign and
// y. With the gap, column B therefore starts after seven.
TEST(RenderTable, ControlCharactersInCellsCannotBreakRows) {
  // A carriage return or an escape sequence in a cell stays on its row and
  // counts by what is shown.
  EXPECT_EQ(generic(R"([{"a":"x\r\u001b[31my","b":"z"},{"a":"w","b":"v"}])", false),
            "A      B\n"
            "x\xE2\x90\x8D \xE2\x90\x9By  z\n"
            "w      v\n");
}

// The table laid out from its cells is the text the cells give joined by
// tabs and line feeds, aligned by alignColumns and sanitised, byte for byte,
// at once or in runs of lines.
TEST(RenderTable, LaysOutTheCellsAsAlignColumnsAlignsTheirText) {
  // Between them the lists hold empty, null and absent cells, tabs, wide and control characters,
  // nested values and, in the last, ten keys, which is more than a table shows.
  const std::vector<std::string_view> lists = {
      R"([{"a":1}])",
      R"([{"a":""},{"a":null},{"a":"x"}])",
      R"([{"id":1,"title":"a\tb\nc"},{"id":22,"state":"OPEN"},{"title":"no id"}])",
      R"([{"id":"\u00e9\u65e5\u672c","t":"x\r\u001b[31my\u202e\u0085z"},{"id":"","t":""}])",
      R"([{"b":true,"a":false,"c":-1.5e3,"d":"\ud83d\ude00","e":"<&>"},{"m":{"y":[1]}}])",
      R"([{"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"id":0}])",
  };
  for (std::string_view text : lists) {
    SCOPED_TRACE(text);
    const json::Value list = parseLastWins(text);
    // Passes a refusal by visit back to the caller and stops there.
    const auto walk = [&](const std::function<bool(const json::Value&)>& visit) {
      for (const json::Value& rec : list.Items()) {
        if (!visit(rec)) return false;
      }
      return true;
    };
    std::optional<Table> table = tableOf(walk);
    ASSERT_TRUE(table.has_value());
    std::string cells;
    for (const std::string& block : table->cells) cells += block;
    const std::string laid = security::SanitizeTerminal(alignColumns(cells));
    EXPECT_EQ(renderTable(list).first, laid);
    EXPECT_EQ(table->aligned, laid.size());
    for (std::size_t chunk : {std::size_t{1}, std::size_t{16}}) {
      // Text already in the buffer has to stay ahead of the table, whether it leaves with the
      // first run or remains.
      std::string out = "head\n";
      std::string given;
      ASSERT_TRUE(layTable(*table, out, chunk, [&](std::string_view lines) {
        EXPECT_TRUE(lines.ends_with('\n'));
        given += lines;
        return true;
      }));
      // Lines not handed on are left in out, so both parts in this order make the whole text.
      EXPECT_EQ(given + out, "head\n" + laid);
    }
    // A refused run stops the layout: the header's line and the first row.
    std::size_t handed = 0;
    std::string out;
    // Accepts the first run and refuses the second. Each list has at least one record, so there is
    // a second line to refuse.
    EXPECT_FALSE(layTable(*table, out, 1, [&](std::string_view) { return ++handed < 2; }));
    EXPECT_EQ(handed, 2U);
  }
}

// Text after a line's last tab is neither padded nor counted for a width. In the second case the
// line without a tab ends the block, so c is padded to three columns and not to the six of aaaa.
TEST(AlignColumns, BlocksAndLastCell) {
  EXPECT_EQ(alignColumns("a\tbb\tc\naaa\tb\n"), "a    bb  c\naaa  b\n");
  // Columns form blocks of consecutive lines that have a cell in them.
  EXPECT_EQ(alignColumns("aaaa\tb\nno tabs\nc\td\n"), "aaaa  b\nno tabs\nc  d\n");
  EXPECT_EQ(alignColumns(""), "");
}

TEST(SingleLine, JoinsWhiteSpaceRuns) {
  EXPECT_EQ(singleLine("  two\n\t  words  "), "two words");
  EXPECT_EQ(singleLine("a\rb"), "a\xE2\x90\x8D b");
  // U+00A0 and U+3000 in a row become one space, and U+2028 counts as white space too. The literal
  // is split because b and c are hex digits and would be read into the escape before them.
  EXPECT_EQ(singleLine("a\xC2\xA0\xE3\x80\x80"
                       "b\xE2\x80\xA8"
                       "c"),
            "a b c");
  EXPECT_EQ(singleLine(" \t\n "), "");
  EXPECT_EQ(singleLine("x\x1B[2Jy"), "x\xE2\x90\x9By");
}

TEST(Preview, CutsByCharacters) {
  const std::string hundred(100, 'a');
  EXPECT_EQ(preview(hundred, 100), hundred);
  // The ellipsis counts towards the limit: 101 characters become 99 and the ellipsis.
  EXPECT_EQ(preview(hundred + "b", 100), std::string(99, 'a') + "\xE2\x80\xA6");
  std::string multi;
  for (int i = 0; i < 30; ++i) multi += "\xC3\xA9";  // é
  std::string want;
  for (int i = 0; i < 23; ++i) want += "\xC3\xA9";
  EXPECT_EQ(preview(multi, 24), want + "\xE2\x80\xA6");
  EXPECT_EQ(preview("a\n\nb", 40), "a b");
}

TEST(WrapText, Cases) {
  struct Case {
    const char* name;
    std::string in;
    int width;
    std::string want;
  };
  // A line breaks at the last space that fits, which may be the one just after a full line, and
  // that one space is dropped. With width 10, four spaces after eight letters leave two on the
  // first line and one on the next. In "ab cdefghijkl" the only space is in the first half, so the
  // line is cut after ten characters instead.
  const Case cases[] = {
      {"space_break", "aaaa bbbb cccc", 10, "aaaa bbbb\ncccc"},
      {"long_word", std::string(25, 'x'), 10,
       std::string(10, 'x') + "\n" + std::string(10, 'x') + "\n" + std::string(5, 'x')},
      {"space_at_eleventh", "aaaaaaaaaa bbb", 10, "aaaaaaaaaa\nbbb"},
      {"keeps_lines", "a\n\nb\n", 10, "a\n\nb\n"},
      {"width_zero_is_80", std::string(85, 'y'), 0,
       std::string(80, 'y') + "\n" + std::string(5, 'y')},
      {"no_space_in_second_half", "ab cdefghijkl", 10, "ab cdefghi\njkl"},
      {"run_of_spaces_loses_one", "aaaaaaaa    bbbb", 10, "aaaaaaaa  \n bbbb"},
      {"characters_not_bytes", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9", 6,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n\xC3\xA9\xC3\xA9"},
      {"exact_width", "abcdefghij", 10, "abcdefghij"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapText(c.in, c.width), c.want) << c.name;
}

TEST(WrapText, NoLineLongerThanWidth) {
  std::string text;
  // Every seventh piece starts with two spaces after the one that ended the piece before, so
  // breaks also meet runs of three.
  for (int i = 0; i < 200; ++i) text += (i % 7 == 0 ? "  " : "word") + std::to_string(i) + " ";
  for (int width : {20, 33, 80, 100}) {
    std::string out = wrapText(text, width);
    std::size_t start = 0;
    while (start <= out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      // The text is ASCII, so this distance in bytes is also the number of characters.
      EXPECT_LE(end - start, static_cast<std::size_t>(width));
      start = end + 1;
    }
  }
}

}  // namespace
}  // namespace quinda::output
