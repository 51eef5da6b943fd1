// Parsing JSON text into a Value, with the limits each caller needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"

namespace quinda::json {

enum class Duplicates {
  Refuse,    // a repeated key in one object is an error
  LastWins,  // keep one member, holding the last value, at the first position
  Keep,      // keep every member as written
};

struct ParseOptions {
  std::size_t max_bytes = 0;  // 0: no cap; otherwise longer input is refused
  bool require_utf8 = true;   // false: invalid UTF-8 in strings reads as U+FFFD
  Duplicates duplicates = Duplicates::Refuse;
  std::size_t max_depth = 512;  // nested arrays/objects beyond this are refused
  bool allow_trailing = false;  // true: stop after the first value
};

// Parses exactly one value (surrounding whitespace allowed). Errors read like
// Go's encoding/json and carry their byte offset as a SyntaxError node
// (tokenizer.hpp); a repeated key under Duplicates::Refuse gives
// "duplicate object key %q".
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// The parts of a value that a reader takes, for reading a large answer into
// a record without building what the record leaves out. A shape is static
// data made once per record type (json::ShapeOf in bind.hpp); null stands for
// the whole value.
struct Shape {
  // The shape of a member's or item's value; a function, so that shapes can
  // name each other, and their own type, without an order of making.
  using Ref = const Shape* (*)();
  enum class Of : uint8_t {
    Record,  // an object: the members that fields names, each with its shape
    List,    // an array: every item has the shape inner
    Map,     // an object: every member's value has the shape inner
  };
  Of of = Of::Record;
  std::vector<std::pair<std::string_view, Ref>> fields;
  Ref inner = nullptr;

  // The shape a reference names; null (the whole value) for none.
  static const Shape* Deref(Ref ref) { return ref == nullptr ? nullptr : ref(); }

  // The field that takes key as the record binding matches it: an exact key
  // first, then the first that equals it ignoring ASCII letter case; null
  // when none does.
  const std::pair<std::string_view, Ref>* Field(std::string_view key) const;
};

// Parses as Parse does, building of the objects that shape describes only the
// members its fields name: the value of any other member is read and checked
// (the grammar, the depth, UTF-8 as the options ask) but stands as null. A
// value whose kind is not the one its shape describes is built whole. The
// same text gives the same errors as Parse, and so a shape is kept only where
// repeated keys are not refused: under Duplicates::Refuse (a repeat inside a
// value left out would go unseen) the whole value is built.
Result<Value> Parse(std::string_view text, const ParseOptions& options, const Shape* shape);

namespace detail {
// The reader Parse falls back to where its quick read stops, alone: it reads
// the text token by token. For the tests that hold the two to one result.
Result<Value> ParseTokens(std::string_view text, const ParseOptions& options, const Shape* shape);
}  // namespace detail

// Parse refuses input longer than ParseOptions::max_bytes with an error that
// wraps this sentinel ("json: input exceeds N bytes").
const Error& ErrInputTooLarge();

// The check of ParseOptions::max_bytes that every reading of a text makes
// first, with the error above.
Status CheckInputSize(std::string_view text, const ParseOptions& options);

// An upper bound of the memory that Parse takes beside the text, from its
// start until the value it made is gone, for a text of `bytes` bytes holding
// at most `values` values and members (a member and its value may count as
// one or as two): for a reader that prices a parse before it lets it run.
std::size_t ParseCost(std::size_t bytes, std::size_t values);

}  // namespace quinda::json
