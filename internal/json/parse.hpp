// Parsing JSON text into a Value, with the limits each caller needs.
#pragma once

#include <cstddef>
#include <string_view>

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

// Parse refuses input longer than ParseOptions::max_bytes with an error that
// wraps this sentinel ("json: input exceeds N bytes").
const Error& ErrInputTooLarge();

}  // namespace quinda::json
