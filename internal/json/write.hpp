// Writing a Value as JSON text.
#pragma once

#include <string>

#include "internal/json/value.hpp"

namespace quinda::json {

struct WriteOptions {
  int indent = 0;            // 0: compact; n: n spaces per level, one member per line
  bool escape_html = false;  // write <, > and & as \u003c, \u003e, \u0026
  bool sort_keys = false;    // object members by key bytes instead of their order
};

// U+2028 and U+2029 are always escaped; invalid UTF-8 in strings is written as
// U+FFFD. No trailing newline is added.
std::string Write(const Value& v, const WriteOptions& options = {});
void AppendString(std::string& out, std::string_view s, bool escape_html = false);

}  // namespace quinda::json
