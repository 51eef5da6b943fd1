#include "internal/json/parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/json/tokenizer.hpp"
#include "internal/json/write.hpp"
#include "tests/support/heap_use.hpp"
#include "tests/support/json_texts.hpp"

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
      // Literals are compared four bytes at once where they are whole: each
      // byte of each word, and a word cut short, still says where it went wrong.
      {"[falsE]", "error: invalid character 'E' in literal false (expecting 'e')"},
      {"[fAlse]", "error: invalid character 'A' in literal false (expecting 'a')"},
      {"[nulL]", "error: invalid character 'L' in literal null (expecting 'l')"},
      {"{\"a\":nUll}", "error: invalid character 'U' in literal null (expecting 'u')"},
      {"[true,truE]", "error: invalid character 'E' in literal true (expecting 'e')"},
      {"fals", "error: unexpected end of JSON input"},
      {"[nul", "error: unexpected end of JSON input"},
      {"[true,false,null]", "ok: [true,false,null]"},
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

// An object of n keys whose key at position `at` comes again at its end:
// refused at the offset of the repeat, or under LastWins taking the later
// value in its first place, wherever it stands among the first keys or in
// the index of a large object.
TEST(Parse, ARepeatedKeyIsFoundAtEveryPosition) {
  struct Case {
    std::size_t n;
    std::size_t at;
  };
  const Case cases[] = {{1, 0},  {31, 0},  {31, 30}, {32, 0},   {32, 31},
                        {33, 0}, {33, 32}, {34, 33}, {5000, 0}, {5000, 4999}};
  // An empty key among them, and keys that differ only where a key's tag
  // does not look.
  const auto key = [](std::size_t i) {
    return i == 1 ? std::string() : "a" + std::to_string(i) + "b" + std::to_string(i % 7);
  };
  ParseOptions last;
  last.duplicates = Duplicates::LastWins;
  for (const Case& c : cases) {
    std::string text = "{";
    for (std::size_t i = 0; i < c.n; ++i) {
      text += "\"" + key(i) + "\":" + std::to_string(i) + ",";
    }
    const std::size_t offset = text.size();
    text += "\"" + key(c.at) + "\":\"again\"}";
    const std::string name = std::to_string(c.at) + " of " + std::to_string(c.n);

    auto refused = Parse(text);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().Message(), "duplicate object key \"" + key(c.at) + "\"") << name;
    ASSERT_NE(refused.error().As<SyntaxError>(), nullptr) << name;
    EXPECT_EQ(refused.error().As<SyntaxError>()->Offset(), offset) << name;

    auto v = Parse(text, last);
    ASSERT_TRUE(v) << name;
    ASSERT_EQ(v->Members().size(), c.n) << name;
    for (std::size_t i = 0; i < c.n; ++i) {
      const Value::Member& m = v->Members()[i];
      ASSERT_EQ(m.first, key(i)) << name;
      ASSERT_EQ(Write(m.second), i == c.at ? "\"again\"" : std::to_string(i)) << name;
    }
  }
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

// A text is read straight from its bytes, and a text with anything out of
// place is read again token by token: by any shape, the two must build the
// same value, and fail alike.
TEST(Parse, TheQuickReadAndTheTokenReadAgree) {
  static const Shape kWhole{Shape::Of::Map, {}, nullptr};
  const std::vector<std::string> texts = testsupport::QuickReadTexts();
  const std::vector<ParseOptions> sets = testsupport::QuickReadOptions();
  const Shape* shapes[] = {nullptr, &kWhole, &Top()};
  for (const std::string& text : texts) {
    for (const ParseOptions& o : sets) {
      for (const Shape* shape : shapes) {
        auto quick = Parse(text, o, shape);
        auto tokens = detail::ParseTokens(text, o, shape);
        if (!tokens) {
          ASSERT_FALSE(quick) << text;
          EXPECT_EQ(quick.error().Message(), tokens.error().Message()) << text;
          const auto* a = quick.error().As<SyntaxError>();
          const auto* b = tokens.error().As<SyntaxError>();
          ASSERT_EQ(a == nullptr, b == nullptr) << text;
          if (a != nullptr) {
            EXPECT_EQ(a->Offset(), b->Offset()) << text;
          }
          continue;
        }
        ASSERT_TRUE(quick) << text << ": " << quick.error().Message();
        EXPECT_EQ(Write(*quick), Write(*tokens)) << text;
        EXPECT_TRUE(*quick == *tokens) << text;
      }
    }
  }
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

// What the parse takes at its peak, beside its text, stays within ParseCost
// of the text's bytes and its values and members, for the shapes that cost
// the most: many small values, long strings, escapes, objects with many
// members (their key index), deep nesting, lists long enough to be handed
// over whole, and many objects at one depth after a large one.
TEST(Parse, TheCostBoundsWhatTheParseTakes) {
  auto repeat = [](const std::string& item, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
  };
  std::string members;
  for (int i = 0; i < 20000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  const std::string cases[] = {
      "[" + repeat("0", 200000) + "]",
      "[" + repeat("-1.5", 100000) + "]",
      "[" + repeat("[]", 100000) + "]",
      "[" + repeat("{}", 100000) + "]",
      R"({"s":")" + std::string(1 << 20, 'x') + R"("})",
      R"({"s":")" + repeat("\\u00e9", 100000) + R"("})",
      "[" + repeat(R"("abcdefghijklmnopq")", 50000) + "]",
      "{" + members + "}",
      "[{" + members + "}," + repeat(R"({"a":1,"b":[2,3]})", 20000) + "]",
      "[" + repeat("[" + repeat("1", 1500) + "]", 60) + "]",
      std::string(500, '[') + std::string(500, ']'),
  };
  // Every value and every member counts once.
  auto values = [](std::string_view text) {
    Tokenizer tz(text);
    Token t;
    std::size_t n = 0;
    while (tz.Next(t) && t.kind != TokenKind::End) {
      if (t.kind != TokenKind::EndArray && t.kind != TokenKind::EndObject) ++n;
    }
    return n;
  };
  for (const std::string& text : cases) {
    for (Duplicates d : {Duplicates::Refuse, Duplicates::LastWins, Duplicates::Keep}) {
      ParseOptions po;
      po.duplicates = d;
      testsupport::HeapPeak peak;
      {
        auto v = Parse(text, po);
        ASSERT_TRUE(v) << text.substr(0, 40);
        peak.Sample();
      }
      EXPECT_LE(peak.Bytes(), ParseCost(text.size(), values(text))) << text.substr(0, 40);
    }
  }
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

// A parse keeps its texts and lists in one arena, which goes with the last
// value that holds a share of it: whatever is moved, copied, swapped or
// grown out of a parsed value, or into it, must read the same after the
// parsed value is gone (and nothing may be left behind: the sanitizer build
// checks for leaks).
TEST(Parse, WhatLeavesAParsedValueOutlivesIt) {
  const std::string long_text = "a text longer than any kept in a value";
  const std::string doc_text =
      R"({"name":"a string longer than fourteen bytes","list":[1,"another long string of text",)"
      R"({"k":"yet another long text in here"}],"obj":{"a key longer than fifteen":[[]],)"
      R"("n":12345678901234567890}})";
  struct Case {
    const char* name;
    // Takes something out of (or changes) the parsed value, which then goes.
    Value (*take)(Value& doc, const std::string& long_text);
    std::string want;
  };
  const Case cases[] = {
      {"a long string moved out",
       [](Value& doc, const std::string&) { return std::move(*doc.Find("name")); },
       R"("a string longer than fourteen bytes")"},
      {"a container moved out of an object's members",
       [](Value& doc, const std::string&) { return std::move(doc.Members()[1].second); },
       R"([1,"another long string of text",{"k":"yet another long text in here"}])"},
      {"a list moved out whole",
       [](Value& doc, const std::string&) {
         return Value::MakeArray(std::move(doc.Find("list")->ItemList()));
       },
       R"([1,"another long string of text",{"k":"yet another long text in here"}])"},
      {"lists swapped with one built by hand",
       [](Value& doc, const std::string& text) {
         Value mine = Value::MakeArray({Value::String(text)});
         std::swap(mine.ItemList(), doc.Find("list")->ItemList());
         Value kept = Value::MakeArray();
         kept.Push(std::move(mine));
         kept.Push(std::move(*doc.Find("list")));
         return kept;
       },
       R"([[1,"another long string of text",{"k":"yet another long text in here"}],)"
       R"(["a text longer than any kept in a value"]])"},
      {"a list moved into a parsed one, which is then moved out",
       [](Value& doc, const std::string& text) {
         Value mine = Value::MakeArray({Value::String(text)});
         doc.Find("list")->ItemList() = std::move(mine.ItemList());
         return std::move(*doc.Find("list"));
       },
       R"(["a text longer than any kept in a value"])"},
      {"a copy", [](Value& doc, const std::string&) { return Value(*doc.Find("obj")); },
       R"({"a key longer than fifteen":[[]],"n":12345678901234567890})"},
      {"a parsed list grown after the parse",
       [](Value& doc, const std::string& text) {
         for (int i = 0; i < 40; ++i)
           doc.Find("obj")->Find("a key longer than fifteen")->Push(Value::String(text));
         Value& grown = *doc.Find("obj")->Find("a key longer than fifteen");
         Value out = Value::MakeArray();
         out.Push(Value::Int(static_cast<int64_t>(grown.Items().size())));
         out.Push(std::move(grown.Items().back()));
         out.Push(std::move(grown.Items().front()));
         return out;
       },
       R"([41,"a text longer than any kept in a value",[]])"},
      {"items moved within their list",
       [](Value& doc, const std::string& text) {
         Value::Array& items = doc.Find("list")->ItemList();
         items.insert(items.begin(), Value::String(text));
         Value last = std::move(items.back());
         items.erase(items.begin(), items.begin() + 2);
         return Value::MakeArray({std::move(last), std::move(doc)});
       },
       R"([{"k":"yet another long text in here"},{"name":"a string longer than fourteen bytes",)"
       R"("list":["another long string of text",null],"obj":{"a key longer than fifteen":[[]],)"
       R"("n":12345678901234567890}}])"},
      {"a member replaced through Find",
       [](Value& doc, const std::string& text) {
         *doc.Find("obj")->Find("n") = Value::String(text);
         return std::move(*doc.Find("obj"));
       },
       R"({"a key longer than fifteen":[[]],"n":"a text longer than any kept in a value"})"},
      {"a member with a long key moved out whole",
       [](Value& doc, const std::string&) {
         Value::Member member = std::move(doc.Find("obj")->Members()[0]);
         return Value::MakeObject({std::move(member)});
       },
       R"({"a key longer than fifteen":[[]]})"},
      {"a key renamed in place",
       [](Value& doc, const std::string& text) {
         doc.Find("obj")->Members()[0].first = text;
         return std::move(*doc.Find("obj"));
       },
       R"({"a text longer than any kept in a value":[[]],"n":12345678901234567890})"},
      {"members sorted by their keys",
       [](Value& doc, const std::string&) {
         const std::span<Value::Member> members = doc.Find("obj")->Members();
         std::sort(members.begin(), members.end(),
                   [](const Value::Member& a, const Value::Member& b) { return a.first > b.first; });
         return std::move(*doc.Find("obj"));
       },
       R"({"n":12345678901234567890,"a key longer than fifteen":[[]]})"},
      {"a key kept as a string",
       [](Value& doc, const std::string&) {
         const std::string key = doc.Find("obj")->Members()[0].first;
         return Value::String(key);
       },
       R"("a key longer than fifteen")"},
      {"moved into another parsed value",
       [](Value& doc, const std::string&) {
         auto other = Parse(R"([{"x":"a long string of the other parse"}])");
         if (!other) return Value();
         other->Items().front().Set("from", std::move(*doc.Find("list")));
         other->ItemList().push_back(std::move(*doc.Find("name")));
         return std::move(*other);
       },
       R"([{"x":"a long string of the other parse","from":[1,"another long string of text",)"
       R"({"k":"yet another long text in here"}]},"a string longer than fourteen bytes"])"},
  };
  for (const Case& c : cases) {
    for (Duplicates d : {Duplicates::Refuse, Duplicates::LastWins, Duplicates::Keep}) {
      ParseOptions po;
      po.duplicates = d;
      Value taken;
      {
        auto doc = Parse(doc_text, po);
        ASSERT_TRUE(doc) << c.name;
        Value root = std::move(*doc);
        taken = c.take(root, long_text);
      }
      EXPECT_EQ(Write(taken), c.want) << c.name;
      const Value copy = taken;  // a copy holds nothing of the arena
      taken = Value();
      EXPECT_EQ(Write(copy), c.want) << c.name;
    }
  }
}

// Lists long enough to be handed over whole, and empty items read at once,
// read as every other list does, and what is taken from them outlives them.
// Runs of empty items and of plain integers are read a few at a time and
// then counted before the rest is read: runs on both sides of that point, in
// every spelling, broken by other items, read as written, and the depth
// limit still refuses an empty item that would open beyond it.
TEST(Parse, RunsOfItemsOfEveryLengthReadAsWritten) {
  struct Form {
    const char* written;
    const char* compact;
  };
  const Form forms[] = {{"{}", "{}"}, {"[]", "[]"}, {" [ ] ", "[]"}, {"{ }", "{}"},
                        {"7", "7"},   {"12 ", "12"}, {" 0", "0"}};
  for (std::size_t n : {1u, 15u, 16u, 17u, 18u, 33u, 1000u}) {
    for (std::size_t f = 0; f < std::size(forms); ++f) {
      std::string text = "[\"first\"";
      std::string want = "[\"first\"";
      for (std::size_t i = 0; i < n; ++i) {
        // Mostly one form, now and then the next one and, once, a string.
        const Form& form = i % 7 == 6 ? forms[(f + 1) % std::size(forms)] : forms[f];
        const bool other = i == n / 2 && n > 2;
        text += ",";
        text += other ? "\"in between\"" : form.written;
        want += ",";
        want += other ? "\"in between\"" : form.compact;
      }
      text += "]";
      want += "]";
      auto v = Parse(text);
      ASSERT_TRUE(v) << text.substr(0, 60);
      EXPECT_EQ(v->Items().size(), n + 1) << n << " " << forms[f].written;
      EXPECT_EQ(Write(*v), want) << n << " " << forms[f].written;
    }
  }
  ParseOptions shallow;
  shallow.max_depth = 1;
  std::string empties = "[" + std::string("{},") + std::string("[],");
  for (int i = 0; i < 40; ++i) empties += "[],";
  empties += "[]]";
  auto refused = Parse(empties, shallow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "exceeded max depth");
  shallow.max_depth = 2;
  EXPECT_TRUE(Parse(empties, shallow));
}

TEST(Parse, LongListsAndEmptyItemsKeepTheirItems) {
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) {
    text += i ? "," : "";
    text += i % 3 == 0 ? "{}" : i % 3 == 1 ? "[ ]" : "\"item text that is long enough\"";
  }
  text += "]";
  Value last;
  Value grown;
  {
    auto v = Parse(text);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->Items().size(), 3000u);
    EXPECT_TRUE(v->Items()[0].IsObject() && v->Items()[0].Members().empty());
    EXPECT_TRUE(v->Items()[1].IsArray() && v->Items()[1].Items().empty());
    EXPECT_EQ(v->Items()[2].Str(), "item text that is long enough");
    last = std::move(v->Items().back());
    grown = std::move(*v);
  }
  grown.Push(Value::String(std::string(40, 'z')));
  EXPECT_EQ(grown.Items().size(), 3001u);
  EXPECT_EQ(grown.Items()[2999], Value());
  EXPECT_EQ(Write(last), R"("item text that is long enough")");
  EXPECT_EQ(grown.Items()[3000].Str(), std::string(40, 'z'));
}


// A run that makes its list 1024 items long or longer has the list built in
// place in the arena from then on: lists on both sides of that count, with
// items before the run and after it (containers, strings, a second run that
// outgrows the room the first took), a list built so within another, and
// lists of members' values, read as written; an item taken from such a
// list and the list itself grown outlive the parse.
TEST(Parse, ListsThatARunMakesLongReadAsWritten) {
  const auto ints = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i % 100);
    return out;
  };
  const auto empties = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? (i % 2 ? ",[]" : ",{}") : "{}";
    return out;
  };
  const std::string before[] = {"", R"("first",)", R"("a string long enough to be kept apart",{"k":[1,{}]},[2],)"};
  const std::string after[] = {"", R"(,{"a":[1,2],"b":"a string long enough to be kept apart"},[3],"t")",
                               R"(,"t",)" + ints(2500)};
  for (std::size_t n : {1000u, 1007u, 1008u, 1009u, 1023u, 1024u, 1025u, 3000u}) {
    for (const std::string& b : before) {
      for (const std::string& a : after) {
        for (const std::string& run : {ints(n), empties(n)}) {
          const std::string list = "[" + b + run + a + "]";
          const std::string texts[] = {list, R"({"k":)" + list + R"(,"z":0})",
                                       "[" + ints(1500) + "," + list + "," + ints(30) + "]"};
          for (const std::string& text : texts) {
            auto v = Parse(text);
            ASSERT_TRUE(v) << n << " " << text.substr(0, 60);
            ASSERT_EQ(Write(*v), text) << n << " " << text.substr(0, 60);
          }
        }
      }
    }
  }
  Value item;
  Value grown;
  {
    auto v = Parse(R"(["s",)" + ints(2000) + R"(,{"a":"a string long enough to be kept apart"}])");
    ASSERT_TRUE(v);
    item = std::move(v->Items().back());
    grown = std::move(*v);
  }
  grown.Push(Value::Int(7));
  EXPECT_EQ(grown.Items().size(), 2003u);
  EXPECT_EQ(grown.Items()[2000].NumberText(), "99");
  EXPECT_EQ(grown.Items()[2002].NumberText(), "7");
  EXPECT_EQ(Write(item), R"({"a":"a string long enough to be kept apart"})");
}

// An object's keys are compared as they stand, short ones all of their 16
// bytes, long ones by their size first: keys alike in their first bytes,
// or in all but their size, stay apart, and a key spelled with escapes
// repeats the key it decodes to, short or long.
TEST(Parse, KeysAlikeInTheirFirstBytesStayApart) {
  struct Case {
    const char* text;
    const char* refused;     // "" when Duplicates::Refuse takes it
    const char* last_wins;  // as written back under Duplicates::LastWins
  };
  const Case cases[] = {
      {R"({"abcdefX":1,"abcdefY":2})", "", R"({"abcdefX":1,"abcdefY":2})"},
      {R"({"abcdefghijklmX":1,"abcdefghijklmY":2})", "",
       R"({"abcdefghijklmX":1,"abcdefghijklmY":2})"},
      {R"({"abcdefghijklmnX":1,"abcdefghijklmnY":2})", "",
       R"({"abcdefghijklmnX":1,"abcdefghijklmnY":2})"},
      {R"({"abcdefghijklmnopq":1,"abcdefghijklmnop":2})", "",
       R"({"abcdefghijklmnopq":1,"abcdefghijklmnop":2})"},
      {R"({"":1,"\u0000":2,"a":3,"a\u0000":4})", "", R"({"":1,"\u0000":2,"a":3,"a\u0000":4})"},
      {R"({"a":1,"b":2,"\u0061":3})", R"(duplicate object key "a")", R"({"a":3,"b":2})"},
      {R"({"abcdefghijklmnopq":1,"x":2,"abcdefghijklmnop\u0071":3})",
       R"(duplicate object key "abcdefghijklmnopq")", R"({"abcdefghijklmnopq":3,"x":2})"},
      {R"({"abcdefghijklmn":1,"abcdefghijklm\u006e":[2]})",
       R"(duplicate object key "abcdefghijklmn")", R"({"abcdefghijklmn":[2]})"},
  };
  ParseOptions last;
  last.duplicates = Duplicates::LastWins;
  for (const Case& c : cases) {
    auto refused = Parse(c.text);
    if (*c.refused == '\0') {
      ASSERT_TRUE(refused) << c.text << ": " << refused.error().Message();
      EXPECT_EQ(Write(*refused), c.last_wins) << c.text;
    } else {
      ASSERT_FALSE(refused) << c.text;
      EXPECT_EQ(refused.error().Message(), c.refused) << c.text;
    }
    auto v = Parse(c.text, last);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(Write(*v), c.last_wins) << c.text;
  }
}

}  // namespace
}  // namespace quinda::json
