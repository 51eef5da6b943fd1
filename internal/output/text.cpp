/*
 * Reads UTF-8 text one code point at a time. decodeAt is the shared decoder: it returns a code
 * point and its byte length, and the offset, count, trim and case functions step by that length,
 * so they agree on where characters start. A byte that begins no well-formed sequence is consumed
 * alone, so the loops always advance.
 */
#include "internal/output/text.hpp"

#include <locale.h>
#include <wctype.h>

#include "internal/json/utf8.hpp"

namespace quinda::output {

// The caller must pass i < s.size(): the lead byte is read unchecked, while cont checks the bound
// of each later byte.
uint32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80 in overlong
  // form.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    len = 2;
    return ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // The lead alone does not rule out bad values: E0 80 80 would give 0 (overlong) and ED A0 80
    // would give 0xD800 (a surrogate). Both fall through to the single-byte case.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      len = 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t r =
        ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      len = 4;
      return r;
    }
  }
  // A cut-off sequence such as E2 82 therefore counts as two characters, one per byte.
  len = 1;
  return 0xFFFD;
}

std::vector<std::size_t> characterOffsets(std::string_view s) {
  std::vector<std::size_t> out;
  out.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(i);
    std::size_t len = 1;
    decodeAt(s, i, len);
    i += len;
  }
  out.push_back(s.size());
  return out;
}

std::size_t characterCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = 1;
    decodeAt(s, i, len);
    i += len;
  }
  return n;
}

bool isWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trimWhiteSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    if (!isWhiteSpace(decodeAt(s, start, len))) break;
    start += len;
  }
  // Scans forward, since decoding needs a lead byte; end stays just past the last character that
  // is not white space. For "a b " it stops at 3, and for all-blank text it equals start, giving
  // an empty view.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    std::size_t len = 1;
    bool ws = isWhiteSpace(decodeAt(s, i, len));
    i += len;
    if (!ws) end = i;
  }
  return s.substr(start, end - start);
}

namespace {

// A UTF-8 locale of its own, so case mapping never depends on the process's
// global locale; none means ASCII mapping only.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0))
      l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string upperCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    uint32_t c = decodeAt(s, i, len);
    // A real U+FFFD in the text takes three bytes, so length 1 tells a bad byte apart; that byte
    // is copied unchanged.
    bool valid = !(c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80);
    if (!valid) {
      out.append(s.substr(i, len));
    } else if (c < 0x80) {
      out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c));
    } else if (loc != static_cast<locale_t>(0)) {
      json::utf8::Append(out, static_cast<uint32_t>(towupper_l(static_cast<wint_t>(c), loc)));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace quinda::output
