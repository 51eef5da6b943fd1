// Parsing JSON text into a Value, with the limits each caller needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/json/write.hpp"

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

enum class Reformatted { Written, Declined, Stopped };

// Writes JSON text the way Write writes the value Parse makes of it, without
// making the value, its lines indented as a value at `depth` levels: an answer
// passed on whole costs no tree. The text goes to put in pieces of about
// piece_bytes, each cut just before a line break (a compact text is one
// piece), and only once the whole text has been read and found sound.
// Declines, handing nothing on, what only the parsed value is written the
// same way from: a repeated key under Duplicates::LastWins, and sorted keys.
// Errors are Parse's own, with nothing handed on. Stopped when put refused a
// piece.
Result<Reformatted> ReformatPieces(std::string_view text, const ParseOptions& parse,
                                   const WriteOptions& write, int depth, std::size_t piece_bytes,
                                   const PieceWriter& put);

// The text around each line of JSON lines: before goes before each item,
// after(n) after the nth (counting from 1), its line feed last.
struct LineFrame {
  std::string_view before;
  std::function<std::string_view(std::size_t n)> after;
};

// Writes JSON text as JSON lines, as ReformatPieces writes it but compact
// (the indent of write is not used): each item of a top-level array on a
// line of its own in the frame, as Write writes the item's parsed value, and
// any other value as one such line; an empty array gives none. The pieces
// are cut just after a line or just before a comma between two tokens.
// Declines, errs and stops as ReformatPieces does.
Result<Reformatted> ReformatLines(std::string_view text, const ParseOptions& parse,
                                  const WriteOptions& write, const LineFrame& lines,
                                  std::size_t piece_bytes, const PieceWriter& put);

// Parse refuses input longer than ParseOptions::max_bytes with an error that
// wraps this sentinel ("json: input exceeds N bytes").
const Error& ErrInputTooLarge();

}  // namespace quinda::json
