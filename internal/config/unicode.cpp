/*
 * Looks code points up in range tables by binary search, and reads them one at a time from UTF-8
 * text, leaving longer sequences to json::utf8.
 */
#include <algorithm>

#include "internal/config/unicode_tables.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::config::unicode {
namespace {

bool InRanges(const Range* table, std::size_t n, uint32_t r) {
  const Range* end = table + n;
  // Finds the first range that starts above r. Only the range before it can hold r, which requires
  // a table sorted by lo without overlaps.
  const Range* it =
      std::upper_bound(table, end, r, [](uint32_t v, const Range& x) { return v < x.lo; });
  if (it == table) return false;
  --it;
  return r >= it->lo && r <= it->hi;
}

}  // namespace

bool IsLetter(uint32_t r) {
  return InRanges(kLetters, kLettersSize, r);
}
bool IsDecimalDigit(uint32_t r) {
  return InRanges(kDecimalDigits, kDecimalDigitsSize, r);
}

// Needs i below s.size(), because p[0] is read at once.
uint32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (p[0] < 0x80) {
    len = 1;
    return p[0];
  }
  std::size_t n = json::utf8::SequenceLength(p, s.size() - i);
  if (n == 0) {
    len = 1;
    return 0xFFFD;
  }
  len = n;
  return json::utf8::Decode(p, n);
}

}  // namespace quinda::config::unicode
