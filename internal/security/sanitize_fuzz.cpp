// Checks that the terminal sanitiser's output can never act on a terminal:
// valid UTF-8, no C0 control other than TAB and LF, no ESC, no C1 control and
// no bidirectional formatting character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/security/sanitize.hpp"

namespace {

// Decodes one character of text already known to be valid, or returns 0 when
// the sequence at i is malformed.
size_t decode(std::string_view s, size_t i, uint32_t& code) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80;
  };
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    code = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    code = ((b0 & 0x1Fu) << 6) | b(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    code = ((b0 & 0x0Fu) << 12) | (b(1) << 6) | b(2);
    if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    code = ((b0 & 0x07u) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
    if (code < 0x10000 || code > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool bidi(uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out = quinda::security::SanitizeTerminal(
      std::string_view(reinterpret_cast<const char*>(data), size));
  for (size_t i = 0; i < out.size();) {
    uint32_t code = 0;
    size_t n = decode(out, i, code);
    if (n == 0) std::abort();                                       // invalid UTF-8
    if (code < 0x20 && code != '\t' && code != '\n') std::abort();  // C0 control or ESC
    if (code >= 0x80 && code <= 0x9F) std::abort();                 // C1 control
    if (bidi(code)) std::abort();
    i += n;
  }
  if (size == 0 && !out.empty()) std::abort();
  return 0;
}
