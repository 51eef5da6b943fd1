// YAML request bodies turned into the JSON that is sent. The document is
// converted while it is parsed, straight into JSON text: no node tree is
// built, every node (also each one an alias repeats) is counted against a
// node bound, and the text against a byte bound, so a small document whose
// aliases expand without end stops early instead of exhausting memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::app {

struct yamlLimits {
  std::size_t maxBytes = 33554432;  // of the JSON text
  std::size_t maxNodes = 1 << 22;   // values written, alias repetitions included
};

// The JSON text of the first YAML document (the text "null" when there is
// none). Mappings become objects with their keys sorted; their keys must be
// text and unique. Scalars follow the YAML core schema (null, booleans,
// integers, floats; everything else, and every quoted scalar, is text).
// Going past a bound is "request_body_too_large"; YAML errors and values that
// have no JSON form (keys that are not text, infinities, NaN) are plain errors.
Result<std::string> yamlToJSON(std::string_view document, const yamlLimits& limits = {});

}  // namespace quinda::app
