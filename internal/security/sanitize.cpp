#include "internal/security/sanitize.hpp"

#include <cstdint>

#include "internal/base/hex.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::security {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";   // U+FFFD
constexpr std::string_view kEscapeMark = "\xE2\x90\x9B";    // U+241B
constexpr std::string_view kCRMark = "\xE2\x90\x8D";        // U+240D
constexpr std::string_view kLeftBracket = "\xE2\x9F\xA6";   // U+27E6
constexpr std::string_view kRightBracket = "\xE2\x9F\xA7";  // U+27E7

size_t decodeUTF8(std::string_view s, size_t i, uint32_t& code) {
  char32_t c = 0;
  size_t n = json::utf8::DecodeAt(s, i, c);
  code = c;
  return n;
}

// Every run of bytes that starts no valid sequence becomes one U+FFFD.
std::string validUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool invalid = false;
  for (size_t i = 0; i < in.size();) {
    uint32_t code = 0;
    size_t n = decodeUTF8(in, i, code);
    if (n == 0) {
      if (!invalid) out.append(kReplacement);
      invalid = true;
      ++i;
      continue;
    }
    invalid = false;
    out.append(in.substr(i, n));
    i += n;
  }
  return out;
}

// The index just past the escape that starts at s[i] (ESC): a control
// sequence through its final byte, an operating-system command through BEL
// or ESC backslash, else the ESC alone.
size_t skipEscapeSequence(std::string_view s, size_t i) {
  if (i + 1 < s.size() && s[i + 1] == '[') {
    i += 2;
    while (i < s.size()) {
      const uint8_t f = static_cast<uint8_t>(s[i++]);
      if (f >= 0x40 && f <= 0x7E) break;
    }
    return i;
  }
  if (i + 1 < s.size() && s[i + 1] == ']') {
    i += 2;
    while (i < s.size()) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1B' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
      ++i;
    }
    return i;
  }
  return i + 1;
}

// Appends the character at s[i] as shown, a bidirectional control named in
// brackets, and gives its length.
size_t appendShownCharacter(std::string& out, std::string_view s, size_t i) {
  uint32_t code = 0;
  size_t n = decodeUTF8(s, i, code);
  if (n == 0) n = 1;  // cannot happen after validUTF8; keeps the walk moving
  if (IsBidiControl(code)) {
    out.append(kLeftBracket);
    out.append("U+");
    hex::AppendDigits(out, code, 4, hex::Case::upper);
    out.append(kRightBracket);
  } else if (code >= 0x80 && code <= 0x9F) {
    // C1 controls: U+009B (CSI) and U+009D (OSC) start escape sequences on
    // terminals that honour 8-bit controls, so none of them passes.
    out.append(kReplacement);
  } else {
    out.append(s.substr(i, n));
  }
  return n;
}

}  // namespace

std::string SanitizeTerminal(std::string_view bytes) {
  const std::string text = validUTF8(bytes);
  const std::string_view s(text);
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c == 0x1B) {
      out.append(kEscapeMark);
      i = skipEscapeSequence(s, i);
      continue;
    }
    if (c == '\r') {
      // A bare carriage return would let later text overwrite what came
      // before it on the same line.
      out.append(kCRMark);
      out.push_back('\n');
      ++i;
      continue;
    }
    if (c < 0x20 && c != '\t' && c != '\n') {
      out.append(kReplacement);
      ++i;
      continue;
    }
    i += appendShownCharacter(out, s, i);
  }
  return out;
}

}  // namespace quinda::security
