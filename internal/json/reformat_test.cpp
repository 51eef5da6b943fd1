#include "internal/json/reformat.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "tests/support/json_texts.hpp"

namespace quinda::json {
namespace {

// "ok: <compact text>" or "error: <message>", as the parse gives it.
std::string ParsedText(std::string_view text, const ParseOptions& o = {}) {
  auto v = Parse(text, o);
  if (!v) return "error: " + v.error().Message();
  return "ok: " + Write(*v);
}

// What ReformatPieces hands on, joined, or "error: ..." / "declined".
std::string Reformatted_(std::string_view text, const ParseOptions& p, const WriteOptions& w,
                         int depth = 0) {
  std::string out;
  auto r = ReformatPieces(text, p, w, depth, SIZE_MAX, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  if (!r) return out.empty() ? "error: " + r.error().Message() : "error left output: " + out;
  if (*r == Reformatted::Declined) return out.empty() ? "declined" : "declined with output";
  return out;
}

class Stars final : public StringFilter {
 public:
  std::optional<std::string> Rewrite(std::string_view s) const override {
    if (s.find("secret") == std::string_view::npos) return std::nullopt;
    return std::string("***");
  }
};

TEST(Reformat, WritesWhatWritingTheParsedValueWrites) {
  const std::string docs[] = {
      R"([{"a":[1,{"b":[2,3]}],"c":{}},[],{"a":[4],"d":{"e":[5,[6]]}},[[7],[8,9]],"s",-0.5e+3])",
      R"({"e":"\u00e9\ud83d\ude00\/\b\n\u2028<&>","k\"q":"\ud800x","secret key":"my secret"})",
      "\"a\xFF\xC3\"",
      " [ [ ] , { } , [ { } ] , null , true , false , 0 , 1e9 ] ",
      "[{},{}, {} ,[],[ ],{\n},1,{},2,[[],[]],{\"a\":[{},{}]},[{}] ,{ }]",
      "17",
      "\"\"",
      std::string(300, '[') + std::string(300, ']'),
  };
  ParseOptions lenient;
  lenient.require_utf8 = false;
  lenient.duplicates = Duplicates::LastWins;
  const Stars stars;
  const WriteOptions layouts[] = {
      {}, {.indent = 2}, {.indent = 1, .escape_html = true}, {.indent = 2, .filter = &stars}};
  for (const std::string& doc : docs) {
    auto v = Parse(doc, lenient);
    ASSERT_TRUE(v) << doc;
    for (const WriteOptions& w : layouts) {
      EXPECT_EQ(Reformatted_(doc, lenient, w), Write(*v, w)) << doc;
      // At depth 1, as a member's value: the layout of the value inside a list.
      const std::string nested = Write(Value::MakeArray({*v}), w);
      const std::size_t lead = w.indent > 0 ? 2 + static_cast<std::size_t>(w.indent) : 1;
      const std::size_t tail = w.indent > 0 ? 2 : 1;
      EXPECT_EQ(Reformatted_(doc, lenient, w, 1), nested.substr(lead, nested.size() - lead - tail))
          << doc;
    }
  }
}

TEST(Reformat, DeclinesOrFailsAsTheParseWould) {
  ParseOptions last;
  last.duplicates = Duplicates::LastWins;
  EXPECT_EQ(Reformatted_(R"([{"a":1},{"b":2,"b":3}])", last, {}), "declined");
  EXPECT_EQ(Reformatted_(R"({"b":1})", last, {.sort_keys = true}), "declined");
  ParseOptions keep;
  keep.duplicates = Duplicates::Keep;
  EXPECT_EQ(Reformatted_(R"({"a":1,"a":2})", keep, {}), R"({"a":1,"a":2})");
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i) + "\":0,";
  EXPECT_EQ(Reformatted_(many + "\"k42\":1}", {}, {}), R"(error: duplicate object key "k42")");
  EXPECT_EQ(Reformatted_(many + "\"k42\":1}", last, {}), "declined");
  EXPECT_EQ(Reformatted_(many + R"("k\u00342":1})", last, {}), "declined");
  EXPECT_EQ(Reformatted_(R"({"\u006b":1,"k":2})", last, {}), "declined");
  // An escaped key of an object stays known while deeper objects open.
  const std::string around = R"({"\u0061":1,"b":{"c":{"d":{"e":{"f":{}}}}},"\u0061":2})";
  EXPECT_EQ(Reformatted_(around, {}, {}), R"(error: duplicate object key "a")");
  EXPECT_EQ(Reformatted_(around, last, {}), "declined");
  EXPECT_EQ(Reformatted_(many + "\"k100\":1}", last, {}),
            ParsedText(many + "\"k100\":1}").substr(4));

  ParseOptions cap;
  cap.max_bytes = 4;
  ParseOptions trailing;
  trailing.allow_trailing = true;
  ParseOptions shallow;
  shallow.max_depth = 2;
  struct Case {
    std::string in;
    ParseOptions options;
  };
  const Case cases[] = {
      {"", {}},
      {"[1,2", {}},
      {"[1 2]", {}},
      {"{\"a\" 1}", {}},
      {"[1]x", {}},
      {"[123]", cap},
      {"[[[1]]]", shallow},
      {"\"a\xFF\"", {}},
      {R"({"a":1,"\u0061":2})", {}},
      {"{} {", trailing},
      {"nul", {}},
      {"[{},{},[},{}]", {}},
      {"[{},{},]", {}},
      {"[{},{}", {}},
      {"[[{},{}]]", shallow},
      {"[[1,{}]]", shallow},
      {"[[1, [ ] ]]", shallow},
      {R"([{},{},{"a":1,"a":2}])", {}},
  };
  for (const Case& c : cases) {
    const std::string parsed = ParsedText(c.in, c.options);
    const std::string want = parsed.rfind("ok: ", 0) == 0 ? parsed.substr(4) : parsed;
    EXPECT_EQ(Reformatted_(c.in, c.options, {}), want) << c.in;
  }
}

TEST(Reformat, HandsOnPiecesCutBeforeLineBreaksOnlyOnceTheTextIsSound) {
  const std::string doc = R"({"a":[1,2,{"b":"x","c":[]}],"d":"long enough to cut","e":[[3],{}]})";
  ParseOptions last;
  last.duplicates = Duplicates::LastWins;
  for (int indent : {0, 2}) {
    const WriteOptions w{.indent = indent};
    std::vector<std::string> pieces;
    auto r = ReformatPieces(doc, last, w, 1, 16, [&](std::string_view p) {
      pieces.emplace_back(p);
      return true;
    });
    ASSERT_TRUE(r && *r == Reformatted::Written);
    std::string whole;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i + 1 < pieces.size()) {
        EXPECT_GE(pieces[i].size(), 16u);
      }
      if (i > 0) {
        EXPECT_EQ(pieces[i][0], '\n');
      }
      whole += pieces[i];
    }
    EXPECT_EQ(whole, Reformatted_(doc, last, w, 1));
    EXPECT_EQ(pieces.size() > 1, indent > 0) << pieces.size();
  }
  // Nothing is handed on for a text that is declined or fails late.
  int calls = 0;
  auto count = [&](std::string_view) { return ++calls, true; };
  std::string late = "[" + std::string(1000, '1') + ",2]";
  EXPECT_EQ(*ReformatPieces(R"([{"k":1,"k":2}])", last, {.indent = 2}, 1, 1, count),
            Reformatted::Declined);
  EXPECT_FALSE(ReformatPieces(late.substr(0, late.size() - 1), last, {.indent = 2}, 1, 1, count));
  EXPECT_EQ(calls, 0);
  // Lists of integers are checked the quick way: as the parse checks them.
  for (const char* list :
       {"[1,2,01]", "[1,2 , 3,4x]", "[7, 8,\n9,10.5,11e2,12]", "[1,2,", "[0,0]"}) {
    std::string whole;
    auto r = ReformatPieces(list, last, {.indent = 2}, 1, 4, [&](std::string_view p) {
      whole += p;
      return true;
    });
    EXPECT_EQ(r ? whole : "error: " + r.error().Message(),
              Reformatted_(list, last, {.indent = 2}, 1))
        << list;
  }
  // A refused piece stops the writing.
  EXPECT_EQ(*ReformatPieces(late, last, {.indent = 2}, 1, 1,
                            [&](std::string_view) { return ++calls, false; }),
            Reformatted::Stopped);
  EXPECT_EQ(calls, 1);
}

// The check before a text is written walks it quickly, and where that walk
// stops reads it token by token, which gives the error: the two must take
// and refuse the same texts, and the error is the parse's.
TEST(Reformat, TheQuickCheckAndTheTokenCheckAgree) {
  std::vector<std::string> texts = testsupport::QuickReadTexts();
  // Runs of compact empty items, passed a few at a time, with a byte out of
  // place at each place of such a few.
  std::string empties = "[[]";
  for (int i = 0; i < 30; ++i) empties += i % 4 == 1 ? ",[]" : ",{}";
  texts.push_back(empties + "]");
  for (std::size_t at = 3; at < 40; ++at) {
    for (const char c : {'{', '[', ']', '}', '\f', ' ', ','}) {
      std::string t = empties + "]";
      t[at] = c;
      texts.push_back(t);
    }
  }
  texts.insert(texts.end(), {
                                "[{},{},{},{},{},{},{}, {},{},{},{},{},{},{},[ ]]",
                                "[0,{},{},{},{},{},[],[],{},{},{},{},{},1,{},{},{}]",
                                "[{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}",
                                R"({"a":1,"\u0061":2})",
                                R"({"a":{"a":{"a":1}},"b":{"a":2,"b":3,"a":4}})",
                                "[[[[[[1,2,3]]]]]]",
                                "[[[[[[{},{}]]]]]]",
                                "[[[[[{},{},{},{},{},{},{},{},{},{},{},{},{},{}]]]]]",
                                "1 2",
                                "  ",
                                "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,01]",
                            });
  const std::vector<ParseOptions> sets = testsupport::QuickReadOptions();
  for (const std::string& text : texts) {
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const ParseOptions& o = sets[i];
      SCOPED_TRACE("options " + std::to_string(i) + ": " + text);
      const auto tokens = detail::CheckByTokens(text, o);
      EXPECT_EQ(detail::CheckQuickly(text, o), tokens && *tokens == Reformatted::Written);
      const std::string parsed = ParsedText(text, o);
      if (!tokens) {
        EXPECT_EQ("error: " + tokens.error().Message(), parsed);
      } else if (*tokens == Reformatted::Declined) {
        EXPECT_EQ(o.duplicates, Duplicates::LastWins);
        EXPECT_EQ(parsed.rfind("ok: ", 0), 0u) << parsed;
      } else {
        EXPECT_EQ("ok: " + Reformatted_(text, o, {}), parsed);
      }
    }
  }
}

// What ReformatLines hands on, joined, in pieces of piece_bytes, with each
// line framed "<" ... ">n\n"; or "error: ..." / "declined". Each piece after
// the first starts a line or a comma.
std::string Lines_(std::string_view text, const ParseOptions& p, const WriteOptions& w,
                   std::size_t piece_bytes = SIZE_MAX) {
  std::string after;
  const LineFrame frame{"<", [&](std::size_t n) -> std::string_view {
                          after = ">" + std::to_string(n) + "\n";
                          return after;
                        }};
  std::string out;
  auto r = ReformatLines(text, p, w, frame, piece_bytes, [&](std::string_view piece) {
    if (!out.empty()) {
      EXPECT_TRUE(out.back() == '\n' || piece.front() == ',') << piece;
    }
    out += piece;
    return true;
  });
  if (!r) return out.empty() ? "error: " + r.error().Message() : "error left output: " + out;
  if (*r == Reformatted::Declined) return out.empty() ? "declined" : "declined with output";
  return out;
}

// The same lines made from the parsed value: each item of a list, or the
// value, written compact.
std::string TreeLines(const Value& v, const WriteOptions& w) {
  WriteOptions compact = w;
  compact.indent = 0;
  std::string out;
  std::size_t n = 0;
  auto line = [&](const Value& item) {
    out += "<" + Write(item, compact) + ">" + std::to_string(++n) + "\n";
  };
  if (v.IsArray()) {
    for (const Value& item : v.Items()) line(item);
  } else {
    line(v);
  }
  return out;
}

// The lines of doc, whole and in pieces of each size, are those of v, its
// parsed value.
void ExpectTheParsedLines(const std::string& doc, const Value& v, const ParseOptions& o,
                          const WriteOptions& w, std::initializer_list<std::size_t> pieces) {
  const std::string want = TreeLines(v, w);
  EXPECT_EQ(Lines_(doc, o, w), want) << doc;
  for (std::size_t piece : pieces) {
    EXPECT_EQ(Lines_(doc, o, w, piece), want) << doc << " in pieces of " << piece;
  }
}

TEST(ReformatLines, WritesTheLinesOfTheParsedValue) {
  const std::string docs[] = {
      R"([{"a":[1,{"b":[2,3]}],"c":{}},[],{"a":[4],"d":{"e":[5,[6]]}},[[7],[8,9]],"s",-0.5e+3])",
      R"([1,2,3,-4,5.5,6,7e2,8,[9,10,11],12,13])",
      "[ 1 , 2 ,\n3 , 4 ]",
      "[]",
      " [ ] ",
      "[[]]",
      "[[[]],{},[{}],null,true,false,0,1e9]",
      R"({"values":[0,0,0,{"x":[1,2]},[],"t"],"next":"n"})",
      "[{},{}, {} ,[],[ ],{\n},1,{},2,[[],[]],{\"a\":[{},{}]},[{}] ,{ }]",
      R"({"values":[{},{},{}],"next":[[],[]]})",
      R"({"e":"\u00e9\ud83d\ude00\/\b\n\u2028<&>","k\"q":"\ud800x","secret key":"my secret"})",
      R"(["\"\\\/\b\f\n\r\t\u0001\u001f","my secret",{"secret":1}])",
      "[\"a\xFF\xC3\",\"\xE2\x80\xA9\"]",
      "17",
      "\"\"",
      "null",
      std::string(300, '[') + std::string(300, ']'),
      "[" + std::string(299, '[') + "1" + std::string(299, ']') + ",2]",
  };
  ParseOptions lenient;
  lenient.require_utf8 = false;
  lenient.duplicates = Duplicates::LastWins;
  const Stars stars;
  const WriteOptions layouts[] = {{}, {.indent = 2, .escape_html = true}, {.filter = &stars}};
  for (const std::string& doc : docs) {
    auto v = Parse(doc, lenient);
    ASSERT_TRUE(v) << doc;
    for (const WriteOptions& w : layouts) ExpectTheParsedLines(doc, *v, lenient, w, {1, 7, 64});
  }
}

TEST(ReformatLines, DeclinesOrFailsAsTheParseWouldAndHandsOnNothingThen) {
  ParseOptions last;
  last.duplicates = Duplicates::LastWins;
  EXPECT_EQ(Lines_(R"([{"a":1},{"b":2,"b":3}])", last, {}, 1), "declined");
  EXPECT_EQ(Lines_(R"({"b":1})", last, {.sort_keys = true}), "declined");
  ParseOptions shallow;
  shallow.max_depth = 2;
  ParseOptions cap;
  cap.max_bytes = 4;
  struct Case {
    std::string in;
    ParseOptions options;
  };
  const Case cases[] = {
      {"", last},
      {"[1,2", last},
      {"[1,2,", last},
      {"[1 2]", last},
      {"[1]x", last},
      {"[123]", cap},
      {"[[[1]]]", shallow},
      {"\"a\xFF\"", {}},
      {"[1,2,01]", last},
      {"nul", last},
      {std::string(600, '['), last},
      {"[{},{},[},{}]", last},
      {"[{},{},]", last},
      {"[{},{}", last},
      {"[[{},{}]]", shallow},
      {"[[1,{}]]", shallow},
      {"[[1, [ ] ]]", shallow},
      {R"([{},{},{"a":1,"a":2}])", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lines_(c.in, c.options, {}, 1), ParsedText(c.in, c.options)) << c.in;
  }
  // A refused piece stops the writing.
  int calls = 0;
  const LineFrame frame{"", [](std::size_t) -> std::string_view { return "\n"; }};
  EXPECT_EQ(*ReformatLines("[1,2,3]", last, {}, frame, 1,
                           [&](std::string_view) { return ++calls, false; }),
            Reformatted::Stopped);
  EXPECT_EQ(calls, 1);
}

// Rewrites the numbers that hold "123" and are at least that long.
class LongNumbers final : public StringFilter {
 public:
  std::optional<std::string> Rewrite(std::string_view s) const override {
    if (s.find("123") == std::string_view::npos) return std::nullopt;
    return std::string("n");
  }
  std::size_t ShortestRewritten() const override { return 3; }
};

// The long runs of plain integers and of empty arrays and objects in a list
// are copied as they stand where they are written so already: the lines are
// still the parsed value's, and the pieces are cut before the first comma
// past their size, as item by item.
TEST(ReformatLines, WritesRunsOfIntegersAndEmptyItemsAsTheParsedValue) {
  std::string ones = "{\"v\":[0";
  for (int i = 1; i < 300; ++i) ones += "," + std::to_string(i % 50);
  ones += "]}";
  const std::string docs[] = {
      ones,
      R"({"v":[1,2,3,12,1234,5,123,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,123456,23]})",
      R"({"v":[1,2 ,3, 4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21 , 22,23,24,25,26]})",
      R"({"v":[{},{},[],{},[],[],{},{}, {},{ },[],[ ] ,{},{}],"w":[[],{}]})",
      R"({"v":[0,{},1,[],2,3,4,{},{},{},5,6,[],[],{}, 7 ,{} ,8]})",
      R"([[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20],[{},{},{},[],[],{},{}]])",
  };
  ParseOptions options;
  const LongNumbers numbers;
  const WriteOptions layouts[] = {{}, {.filter = &numbers}, {.indent = 2}};
  for (const std::string& doc : docs) {
    auto v = Parse(doc, options);
    ASSERT_TRUE(v) << doc;
    for (const WriteOptions& w : layouts) {
      const std::string want = TreeLines(*v, w);
      for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{16}, SIZE_MAX}) {
        SCOPED_TRACE(doc + " in pieces of " + std::to_string(piece));
        std::vector<std::string> pieces;
        std::string after;
        const LineFrame frame{"<", [&](std::size_t n) -> std::string_view {
                                after = ">" + std::to_string(n) + "\n";
                                return after;
                              }};
        auto r = ReformatLines(doc, options, w, frame, piece, [&](std::string_view p) {
          pieces.emplace_back(p);
          return true;
        });
        ASSERT_TRUE(r && *r == Reformatted::Written);
        std::string whole;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          whole += pieces[i];
          // no comma after the size that could have ended the piece sooner
          EXPECT_EQ(pieces[i].find(',', std::max<std::size_t>(piece, 1)), std::string::npos)
              << pieces[i];
          if (i + 1 == pieces.size() || pieces[i].back() == '\n') continue;
          EXPECT_GE(pieces[i].size(), piece) << pieces[i];
          EXPECT_EQ(pieces[i + 1].front(), ',') << pieces[i + 1];
        }
        EXPECT_EQ(whole, want);
      }
    }
  }
}

// A compact line of an array or object is its text as it stands, copied
// in runs, but for the whitespace between tokens, the strings written
// otherwise than they stand and the numbers and strings the filter
// rewrites: the line is still the parsed value's, in pieces or whole.
TEST(ReformatLines, CopiesWhatStandsAsWrittenAndWritesTheRestAsTheParsedValue) {
  std::vector<std::string> docs = {
      R"({"a":"plain","b":"x\"y","c":"\u00e9t\u00e9","d":"\/","e":"<b>&amp;</b>"})",
      "{\"u\":\"caf\xC3\xA9\",\"sep\":\"a\xE2\x80\xA8" "b\",\"bad\":\"\xFF\xC3\"}",
      " { \"k\" : [ 1 , -2.5e+3 , true , false , null , { } , [ ] ] ,\n\t\"s\" : \"t\" } ",
      R"({"secret":"my secret","n":1234567,"m":"123","list":["secret",12345,"a,b",",",""]})",
      R"([{"id":1,"v":"x"},{"id":2,"v":"y,z"}])",
      R"({"deep":[[[{"a":[{"b":"c"}]}]]],"after":"\\","z":-0})",
      R"({"a":1} {"b":2})",
      R"([1,2] 3)",
      R"([true,false,null,[true],{"t":null,"f":false}, 1,2 ,3,[ ],{},{ }])",
  };
  // A byte written otherwise than it stands at each place of the words the
  // copy reads strings by, and after a run of plain ones.
  for (const std::string special : {"\\\"", "\\n", "\xC3\xA9", "<", "&"}) {
    std::string doc = "[";
    for (std::size_t k = 0; k < 18; ++k) {
      doc += "\"" + std::string(k, 'a') + special + std::string(17 - k, 'b') + "\",";
    }
    docs.push_back(doc + "\"" + special + "\"]");
  }
  ParseOptions lenient;
  lenient.require_utf8 = false;
  lenient.duplicates = Duplicates::LastWins;
  lenient.allow_trailing = true;
  const Stars stars;
  const LongNumbers numbers;
  const WriteOptions layouts[] = {
      {}, {.escape_html = true}, {.filter = &stars}, {.filter = &numbers}};
  for (const std::string& doc : docs) {
    auto v = Parse(doc, lenient);
    ASSERT_TRUE(v) << doc;
    for (const WriteOptions& w : layouts) {
      ExpectTheParsedLines(doc, *v, lenient, w, {1, 6, 20});
      // The items of a paged answer, each the text of one: their lines too.
      std::string after;
      const LineFrame frame{"<", [&](std::size_t n) -> std::string_view {
                              after = ">" + std::to_string(n) + "\n";
                              return after;
                            }};
      std::string lines;
      ParseOptions one = lenient;
      one.allow_trailing = false;
      const std::string text = Write(*v);
      auto r = ReformatItemLines({text, text}, one, w, frame, 8, [&](std::string_view p) {
        lines += p;
        return true;
      });
      ASSERT_TRUE(r && *r == Reformatted::Written);
      EXPECT_EQ(lines, TreeLines(Value::MakeArray({*v, *v}), w)) << doc;
    }
  }
}

// The items of a paged answer written from their texts, as the list of their
// parsed values is written: indented at a depth, and as JSON lines.
TEST(ReformatItems, WritesWhatWritingTheListOfTheParsedItemsWrites) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"1"},
      {R"({"a":[1,{"b":[2,3]}],"c":{}})", "[]", " [ [ ] , { } , 7 ] ", R"("s")", "-0.5e+3", "null",
       "{}", "true"},
      {R"({"e":"\u00e9\ud83d\ude00\/\b\n\u2028<&>","k\"q":"\ud800x"})",
       R"({"secret key":"my secret"})", "\"a\xFF\xC3\"", "[0,1,2,{},[],3]"},
      {std::string(200, '[') + std::string(200, ']'), R"([{"x":[{},{}]},[[],[1]]])"},
  };
  ParseOptions lenient;
  lenient.require_utf8 = false;
  lenient.duplicates = Duplicates::LastWins;
  const Stars stars;
  const WriteOptions layouts[] = {
      {}, {.indent = 2}, {.indent = 1, .escape_html = true}, {.indent = 2, .filter = &stars}};
  std::string after;
  const LineFrame frame{"<", [&](std::size_t n) -> std::string_view {
                          after = ">" + std::to_string(n) + "\n";
                          return after;
                        }};
  for (const std::vector<std::string>& texts : lists) {
    Value list = Value::MakeArray();
    for (const std::string& text : texts) list.Push(*Parse(text, lenient));
    for (const WriteOptions& w : layouts) {
      for (std::size_t piece : {std::size_t{1}, std::size_t{16}, SIZE_MAX}) {
        for (int depth : {0, 1, 3}) {
          std::string out;
          auto r = ReformatItemPieces(texts, lenient, w, depth, piece, [&](std::string_view p) {
            if (!out.empty() && w.indent > 0) {
              EXPECT_EQ(p.front(), '\n') << p;
            }
            out += p;
            return true;
          });
          ASSERT_TRUE(r && *r == Reformatted::Written);
          EXPECT_EQ(out, Reformatted_(Write(list), lenient, w, depth)) << Write(list);
        }
        std::string lines;
        auto r = ReformatItemLines(texts, lenient, w, frame, piece, [&](std::string_view p) {
          if (!lines.empty()) {
            EXPECT_TRUE(lines.back() == '\n' || p.front() == ',') << p;
          }
          lines += p;
          return true;
        });
        ASSERT_TRUE(r && *r == Reformatted::Written);
        EXPECT_EQ(lines, TreeLines(list, w)) << Write(list);
      }
    }
  }
}

// Each text is read alone, as the parse of an item reads it, and all of them
// before anything is handed on.
TEST(ReformatItems, DeclinesOrFailsAsTheParseOfAnItemWouldAndHandsOnNothingThen) {
  ParseOptions last;
  last.duplicates = Duplicates::LastWins;
  ParseOptions shallow;
  shallow.max_depth = 2;
  ParseOptions cap;
  cap.max_bytes = 4;
  struct Case {
    std::vector<std::string> texts;
    ParseOptions options;
    std::string want;
  };
  const std::string many(600, '[');
  const Case cases[] = {
      {{"{}", R"({"b":2,"b":3})"}, last, "declined"},
      {{"{}", R"({"b":2,"b":3})"}, {}, R"(error: duplicate object key "b")"},
      {{"[1]", "[1,2"}, last, ParsedText("[1,2", last)},
      {{"1 2"}, last, ParsedText("1 2", last)},
      {{""}, last, ParsedText("", last)},
      {{"[123]", "1"}, cap, ParsedText("[123]", cap)},
      {{"[[1]]", "[[[1]]]"}, shallow, ParsedText("[[[1]]]", shallow)},
      {{"\"a\xFF\""}, {}, ParsedText("\"a\xFF\"", {})},
      {{many}, last, ParsedText(many, last)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    int pieces = 0;
    auto put = [&](std::string_view) { return ++pieces, true; };
    auto said = [](const Result<Reformatted>& r) -> std::string {
      if (!r) return "error: " + r.error().Message();
      return *r == Reformatted::Declined ? "declined" : "written";
    };
    EXPECT_EQ(said(ReformatItemPieces(c.texts, c.options, {.indent = 2}, 1, 1, put)), c.want);
    const LineFrame frame{"", [](std::size_t) -> std::string_view { return "\n"; }};
    EXPECT_EQ(said(ReformatItemLines(c.texts, c.options, {}, frame, 1, put)), c.want);
    EXPECT_EQ(pieces, 0);
  }
  // Sorted keys are only the parsed value's; a refused piece stops the writing.
  EXPECT_EQ(*ReformatItemPieces({"{}"}, last, {.sort_keys = true}, 0, 1,
                                [](std::string_view) { return true; }),
            Reformatted::Declined);
  int calls = 0;
  EXPECT_EQ(*ReformatItemPieces({"1", "2", "3"}, last, {.indent = 2}, 0, 1,
                                [&](std::string_view) { return ++calls, false; }),
            Reformatted::Stopped);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quinda::json
