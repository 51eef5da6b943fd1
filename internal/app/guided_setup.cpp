/*
 * Two checks read the writer's effective output mode: one also needs all three streams on
 * terminals and answers yes or no, the other admits the JSON modes too and fails with a field
 * error. Label text is sanitised first, then walked by code point to fold its white space. Nothing
 * here keeps state between calls.
 */
#include "internal/app/guided_setup.hpp"

#include "internal/clierr/error.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {
namespace {

// The code point at text[i] and its length; an invalid byte counts as itself
// (the sanitiser leaves none).
std::pair<char32_t, size_t> decodeAt(std::string_view text, size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text yields its lead byte with length 1, so nothing is
  // read past the end and the caller still advances.
  if (i + n > text.size()) return {b, 1};
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, n};
}

// Unicode white space (the White_Space property).
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool guidedSetup(const App& app) {
  std::string mode = app.writer().EffectiveMode(false);
  if (mode != "text" && mode != "table") return false;
  if (!app.In || !isTerminalReader(*app.In)) return false;
  if (!app.Out || !isTerminalWriter(*app.Out)) return false;
  if (!app.Err || !isTerminalWriter(*app.Err)) return false;
  return true;
}

Status setupOutputCheck(const App& app) {
  std::string mode = app.writer().EffectiveMode(false);
  if (mode == "json" || mode == "jsonl" || mode == "text" || mode == "table") return {};
  return clierr::Fail(
      clierr::Field("output", "expected auto, text, table, json, or jsonl for setup"));
}

std::string setupLabel(std::string_view text) {
  std::string clean = security::SanitizeTerminal(text);
  std::string out;
  bool pending_blank = false;
  for (size_t i = 0; i < clean.size();) {
    auto [cp, n] = decodeAt(clean, i);
    if (isUnicodeSpace(cp)) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing ones vanish and runs become one space: " a \t b " gives "a b".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(clean, i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace quinda::app
