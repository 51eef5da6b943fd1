// Percent-escaping as a URL query or form body carries a value: letters,
// digits and "-._~" as they are, every other byte as %XX (upper case), so a
// test can spell what a request must hold.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "internal/base/hex.hpp"

namespace quinda::testsupport {

inline std::string PercentEscaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      hex::AppendPercentEscape(out, c);
    }
  }
  return out;
}

}  // namespace quinda::testsupport
