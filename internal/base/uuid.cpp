/*
 * Strips a matched pair of braces, then checks and lower-cases the 36 characters in one pass.
 */
#include "internal/base/uuid.hpp"

namespace quinda {

std::optional<std::string> ParseUUID(std::string_view text) {
  // A lone brace is left in place, so the text has 37 characters and fails the length check.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  std::string out = "{";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
    out.push_back(c);
  }
  out.push_back('}');
  return out;
}

}  // namespace quinda
