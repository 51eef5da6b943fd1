#include "internal/json/parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "internal/json/tokenizer.hpp"
#include "internal/json/write.hpp"

namespace quinda::json {
namespace {

// "ok: <compact text>" or "error: <message>".
std::string ParseResult(std::string_view text, const ParseOptions& o = {}) {
  auto v = Parse(text, o);
  if (!v) return "error: " + v.error().Message();
  return "ok: " + Write(*v);
}

TEST(Parse, AcceptsAndRefuses) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {" {\"a\" : [1, -0, 2.50e+3, true, false, null, \"s\"]}\n",
       R"(ok: {"a":[1,-0,2.50e+3,true,false,null,"s"]})"},
      {R"("\u00e9\ud83d\ude00\/\b")", "ok: \"\xC3\xA9\xF0\x9F\x98\x80/\\b\""},
      {R"("\ud800x")", "ok: \"\xEF\xBF\xBDx\""},  // lone high surrogate
      {R"("\udc00\ud800")", "ok: \"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"", "error: unexpected end of JSON input"},
      {"   ", "error: unexpected end of JSON input"},
      {"[1,2", "error: unexpected end of JSON input"},
      {"\"abc", "error: unexpected end of JSON input"},
      {"tru", "error: unexpected end of JSON input"},
      {"x", "error: invalid character 'x' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "error: invalid character '\xC3\xAF' looking for beginning of value"},
      {"[1 2]", "error: invalid character '2' after array element"},
      {"[1,]", "error: invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "error: invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "error: invalid character '\"' after object key:value pair"},
      {"{1:2}", "error: invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "error: invalid character '}' looking for beginning of object key string"},
      {"[}", "error: invalid character '}' looking for beginning of value"},
      {"trUe", "error: invalid character 'U' in literal true (expecting 'u')"},
      {"-x", "error: invalid character 'x' in numeric literal"},
      {"1.x", "error: invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "error: unexpected end of JSON input"},
      {"1ex", "error: invalid character 'x' in exponent of numeric literal"},
      {"01", "error: invalid character '1' after top-level value"},
      {"{} {}", "error: invalid character '{' after top-level value"},
      {"\"a\nb\"", "error: invalid character '\\n' in string literal"},
      {"\"\\x\"", "error: invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "error: invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\xFF\"", "error: invalid UTF-8 in string literal"},
      {"\"\xED\xA0\x80\"", "error: invalid UTF-8 in string literal"},  // encoded surrogate
      {"\"\xC0\xAF\"", "error: invalid UTF-8 in string literal"},      // overlong
      {R"({"a":1,"a":2})", R"(error: duplicate object key "a")"},
      {R"([{"x":{"a":1,"b":{"a":2}}},{"k":1,"k":1}])", R"(error: duplicate object key "k")"},
      {R"({"a":1,"\u0061":2})", R"(error: duplicate object key "a")"},
      // Items of lists of numbers, read the quick way where they are plain
      // integers and the general way otherwise.
      {"[0,10 , 2,\n3,-4,5.5,6e1,70E+1,0.0]", "ok: [0,10,2,3,-4,5.5,6e1,70E+1,0.0]"},
      {"[[1,2,\"a\",3,4],[5, 6,7.5,8],9,{\"k\":[10,11]},12,-13,14]",
       R"(ok: [[1,2,"a",3,4],[5,6,7.5,8],9,{"k":[10,11]},12,-13,14])"},
      {"[1,01]", "error: invalid character '1' after array element"},
      {"[1,2x]", "error: invalid character 'x' after array element"},
      {"[1,2.]", "error: invalid character ']' after decimal point in numeric literal"},
      {"[1,,2]", "error: invalid character ',' looking for beginning of value"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseResult(c.in), c.want) << c.in;
}

TEST(Parse, Options) {
  ParseOptions lenient;
  lenient.require_utf8 = false;
  EXPECT_EQ(ParseResult("\"a\xFF\xC3\"", lenient), "ok: \"a\xEF\xBF\xBD\xEF\xBF\xBD\"");

  ParseOptions last;
  last.duplicates = Duplicates::LastWins;
  EXPECT_EQ(ParseResult(R"({"a":1,"b":2,"a":[3]})", last), R"(ok: {"a":[3],"b":2})");
  ParseOptions keep;
  keep.duplicates = Duplicates::Keep;
  EXPECT_EQ(ParseResult(R"({"a":1,"b":2,"a":3})", keep), R"(ok: {"a":1,"b":2,"a":3})");

  ParseOptions trailing;
  trailing.allow_trailing = true;
  EXPECT_EQ(ParseResult("{} {", trailing), "ok: {}");
  EXPECT_EQ(ParseResult("1x", trailing), "ok: 1");

  ParseOptions cap;
  cap.max_bytes = 4;
  EXPECT_EQ(ParseResult("[12]", cap), "ok: [12]");
  auto big = Parse("[123]", cap);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "json: input exceeds 4 bytes");
  EXPECT_TRUE(big.error().Is(ErrInputTooLarge()));
}

TEST(Parse, DuplicatesInLargeObjectsUseTheIndex) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string refused = text + "\"k42\":0}";
  EXPECT_EQ(ParseResult(refused), R"(error: duplicate object key "k42")");
  ParseOptions last;
  last.duplicates = Duplicates::LastWins;
  auto v = Parse(text + "\"k42\":\"x\",\"k99\":\"y\"}", last);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Members().size(), 100u);
  EXPECT_EQ(v->Members()[42].second.Str(), "x");
  EXPECT_EQ(v->Members()[99].second.Str(), "y");
}

TEST(Parse, ContainersAtOneDepthKeepTheirOwnValues) {
  // Siblings and cousins at the same depth, a list long enough to hand its
  // storage over, repeated keys in a later sibling: written back unchanged.
  std::string big = "[";
  for (int i = 0; i < 1500; ++i) big += (i ? "," : "") + std::to_string(i % 10);
  big += "]";
  const std::string text = R"([{"a":[1,{"b":[2,3]}],"c":{}},)" + big +
                           R"(,[],{"a":[4],"d":{"e":[5,[6]]}},[[7],[8,9]],"s",-0.5e+3])";
  auto v = Parse(text);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(Write(*v), text);
  EXPECT_EQ(v->Items()[1].Items().size(), 1500u);
  ParseOptions last;
  last.duplicates = Duplicates::LastWins;
  EXPECT_EQ(ParseResult(R"([{"a":1,"b":2},{"b":3,"a":4,"b":5},{"a":6}])", last),
            R"(ok: [{"a":1,"b":2},{"b":5,"a":4},{"a":6}])");
  EXPECT_EQ(ParseResult(R"([{"a":1},{"b":2,"b":3}])"), R"(error: duplicate object key "b")");
}

// A record shape: id, items (a list of records that take k) and tags (a map
// of records that take x) by their shapes, Name whole.
const Shape* TakesK() {
  static const Shape s{Shape::Of::Record, {{"k", nullptr}}, nullptr};
  return &s;
}
const Shape* TakesX() {
  static const Shape s{Shape::Of::Record, {{"x", nullptr}}, nullptr};
  return &s;
}
const Shape* ListOfK() {
  static const Shape s{Shape::Of::List, {}, &TakesK};
  return &s;
}
const Shape* MapOfX() {
  static const Shape s{Shape::Of::Map, {}, &TakesX};
  return &s;
}
const Shape& Top() {
  static const Shape s{Shape::Of::Record,
                       {{"id", nullptr}, {"items", &ListOfK}, {"tags", &MapOfX}, {"Name", nullptr}},
                       nullptr};
  return s;
}

std::string ShapedResult(std::string_view text, const ParseOptions& o) {
  auto v = Parse(text, o, &Top());
  if (!v) return "error: " + v.error().Message();
  return "ok: " + Write(*v);
}

TEST(Parse, AShapeBuildsOnlyTheMembersItNames) {
  ParseOptions last;
  last.duplicates = Duplicates::LastWins;
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Members left out keep their place and key, as null; keys match as
      // the binding matches them, ignoring ASCII case.
      {R"({"id":1,"big":[1,2,{"a":[3]}],"items":[{"k":1,"z":[2]},{"K":[1]}],)"
       R"("tags":{"t":{"x":{"y":1},"y":2}},"name":"n","s":"é"})",
       R"(ok: {"id":1,"big":null,"items":[{"k":1,"z":null},{"K":[1]}],)"
       R"("tags":{"t":{"x":{"y":1},"y":null}},"name":"n","s":null})"},
      // A value of another kind than its shape describes is built whole.
      {R"({"items":{"k":1,"z":2},"tags":[{"y":1}]})",
       R"(ok: {"items":{"k":1,"z":2},"tags":[{"y":1}]})"},
      {R"([{"big":1}])", R"(ok: [{"big":1}])"},
      {"7", "ok: 7"},
      // A repeated member keeps its first place and its last value.
      {R"({"big":1,"id":2,"big":[3],"id":4})", R"(ok: {"big":null,"id":4})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShapedResult(c.in, last), c.want) << c.in;

  // What is left out is still read as the parse reads it: the same errors,
  // wherever they stand.
  ParseOptions shallow = last;
  shallow.max_depth = 3;
  const std::pair<const char*, const ParseOptions*> broken[] = {
      {R"({"big":[1,2)", &last},     {R"({"big":{"a" 1}})", &last},
      {R"({"big":[1,01]})", &last},  {R"({"big":[1,2.]})", &last},
      {"{\"big\":\"\xFF\"}", &last}, {R"({"big":[[[[1]]]]})", &shallow},
      {R"({"big":1} x)", &last},     {R"({"big":tru})", &last},
  };
  for (const auto& [in, o] : broken) {
    const std::string whole = ParseResult(in, *o);
    EXPECT_TRUE(whole.starts_with("error: ")) << in;
    EXPECT_EQ(ShapedResult(in, *o), whole) << in;
  }

  // Where repeated keys are refused, a repeat inside a part left out would go
  // unseen: the value is built whole.
  EXPECT_EQ(ShapedResult(R"({"big":{"a":1,"a":2}})", {}), R"(error: duplicate object key "a")");
  EXPECT_EQ(ShapedResult(R"({"big":[1]})", {}), R"(ok: {"big":[1]})");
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
            ParseResult(many + "\"k100\":1}").substr(4));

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
  };
  for (const Case& c : cases) {
    const std::string parsed = ParseResult(c.in, c.options);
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
    for (const WriteOptions& w : layouts) {
      const std::string want = TreeLines(*v, w);
      EXPECT_EQ(Lines_(doc, lenient, w), want) << doc;
      for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
        EXPECT_EQ(Lines_(doc, lenient, w, piece), want) << doc << " in pieces of " << piece;
      }
    }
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lines_(c.in, c.options, {}, 1), ParseResult(c.in, c.options)) << c.in;
  }
  // A refused piece stops the writing.
  int calls = 0;
  const LineFrame frame{"", [](std::size_t) -> std::string_view { return "\n"; }};
  EXPECT_EQ(*ReformatLines("[1,2,3]", last, {}, frame, 1,
                           [&](std::string_view) { return ++calls, false; }),
            Reformatted::Stopped);
  EXPECT_EQ(calls, 1);
}

TEST(Parse, DepthLimitWithoutStackExhaustion) {
  ParseOptions o;
  o.max_depth = 3;
  EXPECT_EQ(ParseResult("[[[1]]]", o), "ok: [[[1]]]");
  EXPECT_EQ(ParseResult("[[[[1]]]]", o), "error: exceeded max depth");
  EXPECT_EQ(ParseResult("[{\"a\":[{}]}]", o), "error: exceeded max depth");
  // Far deeper than any stack would take recursively.
  std::string deep(1'000'000, '[');
  EXPECT_EQ(ParseResult(deep), "error: exceeded max depth");
  o.max_depth = 100'000;
  std::string nested = std::string(20'000, '[') + std::string(20'000, ']');
  EXPECT_TRUE(Parse(nested, o));
}

// Long runs of plain bytes are read a word at a time: a byte that ends the
// run must be seen at any position within a word.
TEST(Parse, EveryByteOfAStringCountsWhereverItStands) {
  struct Case {
    std::string byte;
    std::string decoded;  // empty: an error, whose message is want_error
    std::string want_error;
  };
  const Case cases[] = {
      {"\\n", "\n", ""},
      {"\x7F", "\x7F", ""},
      {" ", " ", ""},
      {"\xC3\xA9", "\xC3\xA9", ""},
      {"\x1F", "", "invalid character '\\x1f' in string literal"},
      {"\xFF", "", "invalid UTF-8 in string literal"},
      {"\"", "", "invalid character 'b' after top-level value"},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before < 40; ++before) {
      const std::string head(before, 'a');
      const std::string tail(9, 'b');
      auto v = Parse("\"" + head + c.byte + tail + "\"");
      if (c.decoded.empty()) {
        ASSERT_FALSE(v) << before << " " << c.want_error;
        EXPECT_EQ(v.error().Message(), c.want_error) << before;
      } else {
        ASSERT_TRUE(v) << before << " " << v.error().Message();
        EXPECT_EQ(v->Str(), head + c.decoded + tail) << before;
      }
    }
  }
}

TEST(Parse, SyntaxErrorsCarryTheirOffset) {
  auto v = Parse("[1, 2,\n x]");
  ASSERT_FALSE(v);
  const auto* se = v.error().As<SyntaxError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Offset(), 8u);
}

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

}  // namespace
}  // namespace quinda::json
