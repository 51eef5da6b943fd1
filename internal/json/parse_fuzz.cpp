// Parses arbitrary bytes under several option sets; whatever parses must
// write and parse back to the same value, in every layout. Reformatting the
// bytes must write what writing their parsed value writes, or fail as the
// parse fails. Parsing them by a shape must build the parsed value with what
// the shape leaves out as null, or fail as the parse fails; and the parse's
// quick read must build what its token reader builds; the check before
// reformatting must take what its token check takes, and the JSON lines
// must be the parsed value's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/json/parse.hpp"
#include "internal/json/reformat.hpp"
#include "internal/json/tokenizer.hpp"
#include "internal/json/write.hpp"

using namespace quinda::json;

namespace {

void RoundTrip(const Value& v, const ParseOptions& o) {
  const WriteOptions layouts[] = {{}, {.indent = 2}, {.indent = 1, .escape_html = true}};
  for (const WriteOptions& w : layouts) {
    std::string text = Write(v, w);
    ParseOptions back = o;
    back.max_bytes = 0;
    back.allow_trailing = false;
    auto again = Parse(text, back);
    if (!again || !(*again == v)) std::abort();
  }
}

void SameAsParsed(std::string_view text, const ParseOptions& o) {
  const WriteOptions layouts[] = {{}, {.indent = 2}, {.indent = 1, .escape_html = true}};
  auto v = Parse(text, o);
  for (const WriteOptions& w : layouts) {
    // Small pieces, so that the cuts are exercised too.
    std::string out = "prefix";
    auto r = ReformatPieces(text, o, w, 1, 64, [&](std::string_view piece) {
      out += piece;
      return true;
    });
    if (!r) {
      if (v || v.error().Message() != r.error().Message() || out != "prefix") std::abort();
      continue;
    }
    if (*r == Reformatted::Declined) {
      if (out != "prefix" || o.duplicates != Duplicates::LastWins) std::abort();
      continue;
    }
    if (!v) std::abort();
    std::string want = "prefix";
    std::string nested = Write(Value::MakeArray({*v}), w);  // the value one level in
    if (w.indent > 0) {
      // "[\n" + indent + value + "\n]" around the value written at depth 1
      want += nested.substr(2 + static_cast<std::size_t>(w.indent),
                            nested.size() - 4 - static_cast<std::size_t>(w.indent));
    } else {
      want += nested.substr(1, nested.size() - 2);
    }
    if (out != want) std::abort();
  }
}

// A record shape: "a" whole, "b" a list of records that take "c", "d" a map
// of records that take "a".
const Shape* TakesC() {
  static const Shape s{Shape::Of::Record, {{"c", nullptr}}, nullptr};
  return &s;
}
const Shape* TakesA() {
  static const Shape s{Shape::Of::Record, {{"a", nullptr}}, nullptr};
  return &s;
}
const Shape* ListOfC() {
  static const Shape s{Shape::Of::List, {}, &TakesC};
  return &s;
}
const Shape* MapOfA() {
  static const Shape s{Shape::Of::Map, {}, &TakesA};
  return &s;
}
const Shape kTop{Shape::Of::Record, {{"a", nullptr}, {"b", &ListOfC}, {"d", &MapOfA}}, nullptr};

// The parsed value with what shape leaves out as null, walking the tree.
Value Pruned(const Value& v, const Shape* shape) {
  if (shape == nullptr) return v;
  if (shape->of == Shape::Of::List) {
    if (!v.IsArray()) return v;
    Value out = Value::MakeArray();
    for (const Value& item : v.Items()) out.Push(Pruned(item, Shape::Deref(shape->inner)));
    return out;
  }
  if (!v.IsObject()) return v;
  Value::Object members;
  for (const auto& [key, member] : v.Members()) {
    if (shape->of == Shape::Of::Map) {
      members.emplace_back(key, Pruned(member, Shape::Deref(shape->inner)));
    } else if (const auto* field = shape->Field(key)) {
      members.emplace_back(key, Pruned(member, Shape::Deref(field->second)));
    } else {
      members.emplace_back(key, Value());
    }
  }
  return Value::MakeObject(std::move(members));
}

void SameAsPruned(std::string_view text, const ParseOptions& o) {
  auto whole = Parse(text, o);
  auto part = Parse(text, o, &kTop);
  if (!whole) {
    if (part || part.error().Message() != whole.error().Message()) std::abort();
    return;
  }
  if (!part) std::abort();
  // Where repeated keys are refused, the whole value is built.
  const Value want = o.duplicates == Duplicates::Refuse ? *whole : Pruned(*whole, &kTop);
  if (!(*part == want)) std::abort();
}

// The quick read, which every parse tries first, and the token reader it
// falls back to must build the same value by any shape, or fail alike.
void SameAsTokens(std::string_view text, const ParseOptions& o) {
  for (const Shape* shape : {static_cast<const Shape*>(nullptr), &kTop}) {
    auto quick = Parse(text, o, shape);
    auto tokens = detail::ParseTokens(text, o, shape);
    if (!tokens) {
      if (quick || quick.error().Message() != tokens.error().Message()) std::abort();
      continue;
    }
    if (!quick || !(*quick == *tokens)) std::abort();
  }
}

// The check before a text is written walks it quickly and, where that walk
// stops, token by token: the two must take the same texts. The compact
// lines, copied as they stand where they can be, must be those of the
// parsed value, or fail as the parse fails.
void SameChecks(std::string_view text, const ParseOptions& o) {
  auto tokens = detail::CheckByTokens(text, o);
  if (detail::CheckQuickly(text, o) != (tokens && *tokens == Reformatted::Written)) std::abort();
  auto v = Parse(text, o);
  std::string after;
  const LineFrame frame{"<", [&](std::size_t n) -> std::string_view {
                          after = ">" + std::to_string(n) + "\n";
                          return after;
                        }};
  std::string out;
  auto r = ReformatLines(text, o, {}, frame, 16, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  if (!r) {
    if (v || v.error().Message() != r.error().Message() || !out.empty()) std::abort();
    return;
  }
  if (*r == Reformatted::Declined) {
    if (!out.empty() || o.duplicates != Duplicates::LastWins) std::abort();
    return;
  }
  if (!v) std::abort();
  std::string want;
  std::size_t n = 0;
  auto line = [&](const Value& item) {
    want += "<" + Write(item) + ">" + std::to_string(++n) + "\n";
  };
  if (v->IsArray()) {
    for (const Value& item : v->Items()) line(item);
  } else {
    line(*v);
  }
  if (out != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseOptions sets[4];
  sets[1].require_utf8 = false;
  sets[1].duplicates = Duplicates::Keep;
  sets[2].duplicates = Duplicates::LastWins;
  sets[2].max_depth = 8;
  sets[2].allow_trailing = true;
  sets[3].max_bytes = 64;
  sets[3].max_depth = 100000;
  for (const ParseOptions& o : sets) {
    auto v = Parse(text, o);
    if (v) RoundTrip(*v, o);
    SameAsParsed(text, o);
    SameAsPruned(text, o);
    SameAsTokens(text, o);
    SameChecks(text, o);
  }
  // The tokenizer alone must end, by End or by an error, within the input.
  Tokenizer tz(text, {.require_utf8 = false, .max_depth = 64});
  Token t;
  for (std::size_t steps = 0; steps <= size + 1; ++steps) {
    if (!tz.Next(t) || t.kind == TokenKind::End) return 0;
  }
  std::abort();
}
