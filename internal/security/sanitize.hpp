// Guards that keep untrusted text from acting on the user's terminal.
#pragma once

#include <string>
#include <string_view>

namespace quinda::security {

// Whether the code point is a bidirectional formatting character: the Arabic
// letter mark U+061C, the marks U+200E and U+200F, the embeddings and
// overrides U+202A to U+202E and the isolates U+2066 to U+2069. Shown raw,
// one reorders the text around it. SanitizeTerminal marks them, and JSON
// bound for a terminal escapes them.
constexpr bool IsBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}
// The bytes that lead the UTF-8 form of every bidirectional formatting
// character: a text holding none of them holds none of those characters.
inline constexpr std::string_view kBidiControlLeads = "\xD8\xE2";

// Makes any bytes safe to print on a terminal: invalid UTF-8, escape
// sequences, carriage returns, control characters (C0 and C1) and
// bidirectional formatting characters are replaced by visible marks, so they
// cannot move the cursor, recolour or retitle the terminal, or reorder what is
// shown. The result is always valid UTF-8. Pure; never fails.
std::string SanitizeTerminal(std::string_view bytes);

}  // namespace quinda::security
