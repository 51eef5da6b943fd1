#include "internal/json/quote.hpp"

#include <cstdint>

#include "internal/base/hex.hpp"
#include "internal/json/escape.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::json {
namespace {

// Not printable in Go's sense: controls, separators other than the ASCII
// space, format characters, private use, noncharacters. Unassigned code points
// are treated as printable: there is no Unicode table here.
bool NotPrintable(uint32_t r) {
  if (r < 0xA0) return r >= 0x7F;
  if (r == 0xA0 || r == 0xAD) return true;
  if (r >= 0x600 && r <= 0x605) return true;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202F) return true;
  if (r >= 0x205F && r <= 0x206F) return true;
  if (r == 0x3000 || r == 0xFEFF) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  if ((r & 0xFFFE) == 0xFFFE) return true;
  if (r >= 0xFDD0 && r <= 0xFDEF) return true;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x1D173 && r <= 0x1D17A)) return true;
  if (r >= 0xE0000 && r <= 0xE007F) return true;
  if (r >= 0xF0000) return true;
  return false;
}

// Appends the UTF-8 sequence at p[i] (n bytes in all), a code point that
// is not printable as its escape, or the lone byte of no sequence as \x..;
// gives the bytes read.
inline std::size_t AppendQuotedRune(std::string& out, const unsigned char* p, std::size_t i,
                                    std::size_t n) {
  const std::size_t len = utf8::SequenceLength(p + i, n - i);
  if (len == 0) {
    out += "\\x";
    hex::AppendDigits(out, p[i], 2);
    return 1;
  }
  const uint32_t r = utf8::Decode(p + i, len);
  if (!NotPrintable(r)) {
    out.append(reinterpret_cast<const char*>(p + i), len);
  } else if (r < 0x10000) {
    out += "\\u";
    hex::AppendDigits(out, r, 4);
  } else {
    out += "\\U";
    hex::AppendDigits(out, r, 8);
  }
  return len;
}

// Appends an ASCII byte as Go quotes it.
inline void AppendQuotedAscii(std::string& out, unsigned char c) {
  if (c == '"') {
    out += "\\\"";
  } else if (const char e = GoShortEscape(c); e != 0) {
    out += '\\';
    out += e;
  } else if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    hex::AppendDigits(out, c, 2);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] >= 0x80) {
      i += AppendQuotedRune(out, p, i, n);
    } else {
      AppendQuotedAscii(out, p[i]);
      ++i;
    }
  }
  out += '"';
  return out;
}

}  // namespace quinda::json
