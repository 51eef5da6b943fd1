/*
 * Tests the binding between JSON text and C++ values in both directions. The sample records name
 * their members in json_fields, and an enum goes through its own Codec specialization instead.
 * Decoding tests feed text to DecodeText and check the filled members or the exact error message;
 * encoding tests compare EncodeText output byte for byte, so field order and omission matter. One
 * test also parses by a record's shape and checks that decoding the result matches decoding the
 * full parse.
 */
#include "internal/json/bind.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quinda::json {
namespace {

enum class Color { Red, Blue };

// Here name is written even when empty, while a zero count is left out: Inner{"b", 0} encodes as
// {"name":"b"}.
struct Inner {
  std::string name;
  int64_t count = 0;
  static constexpr auto json_fields() {
    return Fields(Field("name", &Inner::name), Field("count", &Inner::count, kOmitEmpty));
  }
};

struct Identity {
  std::string account;
  static constexpr auto json_fields() { return Fields(Field("account", &Identity::account)); }
};

// The order inside json_fields, not that of the JSON input, is the order EncodeText writes, so
// moving a Field changes the expected texts below. The who member has an empty name because
// kInline puts its fields directly into the outer object: the text holds "account", with no nested
// object around it.
struct Outer {
  std::string id;
  bool flag = false;
  uint8_t small = 0;
  int32_t mid = 0;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, Inner> by_name;
  Value extra;
  Identity who;
  Color color = Color::Red;
  static constexpr auto json_fields() {
    return Fields(Field("id", &Outer::id), Field("flag", &Outer::flag, kOmitEmpty),
                  Field("small", &Outer::small, kOmitEmpty), Field("mid", &Outer::mid, kOmitEmpty),
                  Field("note", &Outer::note, kOmitEmpty), Field("items", &Outer::items),
                  Field("tags", &Outer::tags, kOmitEmpty),
                  Field("by_name", &Outer::by_name, kOmitEmpty),
                  Field("extra", &Outer::extra, kOmitEmpty), Field("", &Outer::who, kInline),
                  Field("color", &Outer::color, kOmitEmpty));
  }
};

}  // namespace

// A specialization has to sit in the namespace of its template and be declared before the first
// use that would instantiate it, so the unnamed namespace is closed here and reopened before the
// tests.
template <>
struct Codec<Color> {
  static Value Encode(const Color& c) { return Value::String(c == Color::Red ? "red" : "blue"); }
  // Assigns out only once the string is recognized, so a failure leaves the old color. Null is not
  // a string and would fail here, yet NullRules expects a null color to be accepted and Blue kept,
  // which relies on null being handled before this is called.
  static Status Decode(const Value& v, Color& out) {
    if (!v.IsString()) return Fail(TypeMismatch(v, "color"));
    if (v.Str() == "red") {
      out = Color::Red;
    } else if (v.Str() == "blue") {
      out = Color::Blue;
    } else {
      // This message reaches the caller as it stands, without a "json:" prefix or a field path,
      // and DecodeRefusals expects exactly that.
      return Fail("unknown color " + std::string(v.Str()));
    }
    return {};
  }
  // Red counts as empty, so under kOmitEmpty it disappears from the output; decoding then restores
  // it from the member's default.
  static bool IsEmpty(const Color& c) { return c == Color::Red; }
};

namespace {

// Starts from a fresh Outer each time, so no case sees members set by another. Success becomes
// "ok", which makes an input that is wrongly accepted show up as a plain text mismatch.
std::string DecodeError(std::string_view text) {
  Outer o;
  Status s = DecodeText(text, o);
  return s ? std::string("ok") : s.error().Message();
}

TEST(Bind, DecodesEveryMemberKind) {
  Outer o;
  ASSERT_TRUE(DecodeText(R"({"id":"x","flag":true,"small":255,"mid":-5,"note":"n",
    "items":[{"name":"a","count":2}],"tags":[],"by_name":{"z":{"name":"zz"},"a":{"name":"aa"}},
    "extra":{"n":1.50},"account":"acc","color":"blue"})",
                         o));
  EXPECT_EQ(o.id, "x");
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.small, 255);
  EXPECT_EQ(o.mid, -5);
  EXPECT_EQ(o.note, "n");
  ASSERT_EQ(o.items.size(), 1u);
  EXPECT_EQ(o.items[0].count, 2);
  // An empty array must give an optional that holds an empty vector, which is distinct from the
  // nullopt an absent key leaves.
  ASSERT_TRUE(o.tags.has_value());
  EXPECT_TRUE(o.tags->empty());
  EXPECT_EQ(o.by_name.at("z").name, "zz");
  EXPECT_EQ(o.extra.Find("n")->NumberText(), "1.50");  // numbers keep their text
  EXPECT_EQ(o.who.account, "acc");
  EXPECT_EQ(o.color, Color::Blue);
}

TEST(Bind, DecodeRefusals) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The paths in the messages name map keys but not array positions: "by_name.k.count" against
  // "items.count". An unknown key is reported by its own name alone. Integer fields go by spelling
  // as well as range, so 1.0 and 1e2 are refused although both are whole numbers, and 256 is one
  // past what uint8_t holds.
  const Case cases[] = {
      {R"({"nope":1})", R"(json: unknown field "nope")"},
      {R"({"items":[{"name":"a","deep":1}]})", R"(json: unknown field "deep")"},
      {R"({"id":1})", R"(json: cannot unmarshal number into field "id" of type string)"},
      {R"({"flag":"yes"})", R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"small":256})", R"(json: cannot unmarshal number 256 into field "small" of type uint8)"},
      {R"({"small":-1})", R"(json: cannot unmarshal number -1 into field "small" of type uint8)"},
      {R"({"mid":2147483648})",
       R"(json: cannot unmarshal number 2147483648 into field "mid" of type int32)"},
      {R"({"mid":1.0})", R"(json: cannot unmarshal number 1.0 into field "mid" of type int32)"},
      {R"({"mid":1e2})", R"(json: cannot unmarshal number 1e2 into field "mid" of type int32)"},
      {R"({"items":[{"count":"3"}]})",
       R"(json: cannot unmarshal string into field "items.count" of type int64)"},
      {R"({"items":{}})", R"(json: cannot unmarshal object into field "items" of type array)"},
      {R"({"by_name":{"k":{"count":true}}})",
       R"(json: cannot unmarshal bool into field "by_name.k.count" of type int64)"},
      {R"({"by_name":[]})", R"(json: cannot unmarshal array into field "by_name" of type object)"},
      {R"({"color":"green"})", "unknown color green"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.text), c.want) << c.text;
}

TEST(Bind, IntegerLimitsOfEachWidth) {
  struct Ints {
    int8_t i8 = 0;
    uint16_t u16 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    static constexpr auto json_fields() {
      return Fields(Field("i8", &Ints::i8), Field("u16", &Ints::u16), Field("i64", &Ints::i64),
                    Field("u64", &Ints::u64));
    }
  };
  Ints v;
  // The 64-bit limits show that integers don't pass through a double, which would round
  // 18446744073709551615 up to 2^64. The two literals join into one text, hence the comma that
  // ends the first.
  ASSERT_TRUE(DecodeText(R"({"i8":-128,"u16":65535,"i64":-9223372036854775808,)"
                         R"("u64":18446744073709551615})",
                         v));
  EXPECT_EQ(v.i8, -128);
  EXPECT_EQ(v.u16, 65535);
  EXPECT_EQ(v.i64, INT64_MIN);
  EXPECT_EQ(v.u64, UINT64_MAX);
  EXPECT_FALSE(DecodeText(R"({"i8":-129})", v));
  EXPECT_FALSE(DecodeText(R"({"u16":65536})", v));
  EXPECT_FALSE(DecodeText(R"({"i64":9223372036854775808})", v));
  EXPECT_FALSE(DecodeText(R"({"u64":18446744073709551616})", v));
  // A minus sign is refused for an unsigned field even on zero, while the signed field below takes
  // -0 as 0.
  EXPECT_FALSE(DecodeText(R"({"u64":-0})", v));
  ASSERT_TRUE(DecodeText(R"({"i64":-0})", v));
  EXPECT_EQ(v.i64, 0);
}

TEST(Bind, KeysMatchExactlyThenIgnoringCaseAndTheLaterWins) {
  struct Keys {
    std::string a;
    std::string A;
    std::string name;
    static constexpr auto json_fields() {
      return Fields(Field("a", &Keys::a), Field("A", &Keys::A), Field("name", &Keys::name));
    }
  };
  Keys k;
  // "A" comes first and would also match field a if case were ignored, so the result shows the
  // exact match being preferred. "NAME" and "Name" are different keys that both fall back to name,
  // and the second leaves "2".
  ASSERT_TRUE(DecodeText(R"({"A":"upper","a":"lower","NAME":"1","Name":"2"})", k));
  EXPECT_EQ(k.a, "lower");
  EXPECT_EQ(k.A, "upper");
  EXPECT_EQ(k.name, "2");
  // Case folding is ASCII only: the Kelvin sign does not match k.
  EXPECT_FALSE(DecodeText("{\"n\xE2\x84\xAAme\":\"x\"}", k));
}

TEST(Bind, NullRules) {
  Outer o;
  // Each member starts with a non-default value, so that kept and cleared can be told apart after
  // the nulls.
  o.id = "keep";
  o.mid = 7;
  o.flag = true;
  o.note = "gone";
  o.items = {Inner{"x", 1}};
  o.tags = std::vector<std::string>{"t"};
  o.by_name["k"] = Inner{};
  o.extra = Value::Int(3);
  o.who.account = "kept";
  o.color = Color::Blue;
  ASSERT_TRUE(DecodeText(R"({"id":null,"mid":null,"flag":null,"note":null,"items":null,
    "tags":null,"by_name":null,"extra":null,"account":null,"color":null})",
                         o));
  // Null leaves strings, numbers, bools, the enum and the inlined account alone, but clears
  // optionals, vectors, maps and a raw Value.
  EXPECT_EQ(o.id, "keep");
  EXPECT_EQ(o.mid, 7);
  EXPECT_TRUE(o.flag);
  EXPECT_FALSE(o.note.has_value());
  EXPECT_TRUE(o.items.empty());
  EXPECT_FALSE(o.tags.has_value());
  EXPECT_TRUE(o.by_name.empty());
  EXPECT_TRUE(o.extra.IsNull());
  EXPECT_EQ(o.who.account, "kept");
  EXPECT_EQ(o.color, Color::Blue);
  Inner top{"t", 1};
  ASSERT_TRUE(DecodeText("null", top));
  EXPECT_EQ(top.name, "t");
}

TEST(Bind, EncodeOrderOmitEmptyAndSortedMaps) {
  Outer o;
  // Just the fields without kOmitEmpty survive in a default record; the inlined account stands
  // where who is listed.
  EXPECT_EQ(EncodeText(o), R"({"id":"","items":[],"account":""})");
  o.id = "i";
  o.flag = true;
  o.small = 1;
  o.note = "";  // present though empty: only nullopt is omitted
  o.tags = std::vector<std::string>{};
  // Inserted as b then a, but std::map iterates in key order, so a is written first.
  o.by_name["b"] = Inner{"b", 0};
  o.by_name["a"] = Inner{"a", 9};
  o.extra = Value::Number("1.0");
  o.color = Color::Blue;
  EXPECT_EQ(EncodeText(o), R"({"id":"i","flag":true,"small":1,"note":"","items":[],"tags":[],)"
                           R"("by_name":{"a":{"name":"a","count":9},"b":{"name":"b"}},"extra":1.0,)"
                           R"("account":"","color":"blue"})");
}

TEST(Bind, RoundTripAndContainersAtTheTop) {
  std::map<std::string, std::vector<int>> m{{"z", {1}}, {"a", {}}};
  std::string text = EncodeText(m);
  EXPECT_EQ(text, R"({"a":[],"z":[1]})");
  std::map<std::string, std::vector<int>> back;
  ASSERT_TRUE(DecodeText(text, back));
  EXPECT_EQ(back, m);
  // Map targets take any key, and the later of two equal keys wins.
  std::map<std::string, int> dup;
  ParseOptions keep;
  // Keep lets both members reach the map, where the second value replaces the first.
  keep.duplicates = Duplicates::Keep;
  ASSERT_TRUE(DecodeText(R"({"k":1,"k":2})", dup, keep));
  EXPECT_EQ(dup.at("k"), 2);
  std::vector<std::optional<int>> list;
  ASSERT_TRUE(DecodeText("[1,null,3]", list));
  ASSERT_EQ(list.size(), 3u);
  // A null item still takes its place in the list, and is written back as null, so the later items
  // don't shift.
  EXPECT_FALSE(list[1].has_value());
  EXPECT_EQ(EncodeText(list), "[1,null,3]");
}

TEST(Bind, LenientDecodeIgnoresUnknownFields) {
  Inner in;
  DecodeOptions lenient;
  lenient.allow_unknown_fields = true;
  ASSERT_TRUE(DecodeText(R"({"name":"n","other":{"x":1}})", in, {}, lenient));
  EXPECT_EQ(in.name, "n");
}

// Decoding what a parse by the record's shape builds fills the record as
// decoding the whole value does, strict or lenient, and leaves out of the
// value what no field takes, at every depth.
TEST(Bind, TheRecordsShapeBuildsWhatDecodingTakes) {
  ParseOptions last;
  last.duplicates = Duplicates::LastWins;
  // Shows what a parse by shape retains; the "error: " prefix makes a failed parse visible in the
  // comparison.
  auto shaped = [&](std::string_view text) {
    auto v = Parse(text, last, ShapeOf<Outer>());
    return v ? Write(*v) : "error: " + v.error().Message();
  };
  // An untaken member keeps its key and has its value replaced by null, so a strict decode can
  // still name the unknown field. Everything under extra stays, since a raw Value takes any
  // content, and "NAME" keeps its spelling.
  EXPECT_EQ(shaped(R"({"id":"x","big":[1,{"a":2}],"items":[{"name":"a","deep":{"b":1}}],)"
                   R"("by_name":{"k":{"NAME":"n","zz":[1]}},"extra":{"q":[1]},"Account":"a",)"
                   R"("tags":["t"],"color":"red"})"),
            R"({"id":"x","big":null,"items":[{"name":"a","deep":null}],)"
            R"("by_name":{"k":{"NAME":"n","zz":null}},"extra":{"q":[1]},"Account":"a",)"
            R"("tags":["t"],"color":"red"})");

  // The first text repeats id, so it depends on LastWins; the last is cut short, so that both
  // parses must fail alike.
  const char* texts[] = {
      R"({"id":"x","flag":true,"small":255,"mid":-5,"note":"n","unknown":{"id":1},
        "items":[{"name":"a","count":2,"more":[1,2]}],"tags":[],"by_name":{"z":{"name":"zz"}},
        "extra":{"n":1.50},"ACCOUNT":"acc","color":"blue","id":"y"})",
      R"({"nope":1})",
      R"({"items":[{"name":"a","deep":1}]})",
      R"({"id":1,"other":[]})",
      R"({"items":{},"x":1})",
      R"({"items":[{"count":"3","x":{}}]})",
      R"({"by_name":{"k":{"count":true}}})",
      R"({"by_name":[{"x":1}]})",
      R"({"color":"green","c":{}})",
      R"({"id":null,"items":null,"extra":null,"x":null})",
      R"([{"id":"x"}])",
      R"({"big":[1,)",
  };
  DecodeOptions lenient;
  lenient.allow_unknown_fields = true;
  for (const char* text : texts) {
    auto whole = Parse(text, last);
    auto part = Parse(text, last, ShapeOf<Outer>());
    // Must stop the test on a mismatch, because the branch below reads part.error() on the
    // strength of whole having failed.
    ASSERT_EQ(static_cast<bool>(whole), static_cast<bool>(part)) << text;
    if (!whole) {
      EXPECT_EQ(part.error().Message(), whole.error().Message()) << text;
      continue;
    }
    for (const DecodeOptions& o : {DecodeOptions{}, lenient}) {
      Outer a;
      Outer b;
      const Status sa = Decode(*whole, a, o);
      const Status sb = Decode(*part, b, o);
      ASSERT_EQ(static_cast<bool>(sa), static_cast<bool>(sb)) << text;
      if (!sa) {
        EXPECT_EQ(sb.error().Message(), sa.error().Message()) << text;
      }
      // Compared after failures too, so members filled before the error must agree as well. Outer
      // has no operator==, hence the comparison by encoded text.
      EXPECT_EQ(EncodeText(b), EncodeText(a)) << text;
    }
  }
}

TEST(Bind, DoubleFields) {
  struct D {
    double d = 0;
    static constexpr auto json_fields() { return Fields(Field("d", &D::d, kOmitEmpty)); }
  };
  D d;
  // An exponent is fine for a double, unlike for the integer fields, and 1500 is written back
  // without exponent or fraction.
  ASSERT_TRUE(DecodeText(R"({"d":1.5e3})", d));
  EXPECT_EQ(d.d, 1500.0);
  EXPECT_EQ(EncodeText(d), R"({"d":1500})");
  d.d = 0;
  EXPECT_EQ(EncodeText(d), "{}");
}

}  // namespace
}  // namespace quinda::json
