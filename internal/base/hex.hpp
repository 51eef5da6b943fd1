// Hexadecimal digits, as every writer of bytes, escapes and code points spells
// them: one table of each letter case, two digits a byte, high half first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quinda::hex {

inline constexpr char kLower[] = "0123456789abcdef";
inline constexpr char kUpper[] = "0123456789ABCDEF";

// Which table the digits come from.
enum class Case { lower, upper };

inline constexpr const char* Digits(Case c) {
  return c == Case::upper ? kUpper : kLower;
}

// The value of a hexadecimal digit of either case, or -1 for any other byte.
inline constexpr int Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The last `digits` hexadecimal digits of v, most significant first.
inline void AppendDigits(std::string& out, uint32_t v, int digits, Case c = Case::lower) {
  const char* table = Digits(c);
  for (int k = digits - 1; k >= 0; --k) out += table[(v >> (4 * k)) & 15];
}

// The two digits of a byte.
inline void AppendByte(std::string& out, unsigned char b, Case c = Case::lower) {
  const char* table = Digits(c);
  out += table[b >> 4];
  out += table[b & 15];
}

// Every byte as its two digits.
inline std::string Encode(std::string_view bytes, Case c = Case::lower) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) AppendByte(out, static_cast<unsigned char>(b), c);
  return out;
}
inline std::string Encode(const unsigned char* bytes, std::size_t n, Case c = Case::lower) {
  return Encode(std::string_view(reinterpret_cast<const char*>(bytes), n), c);
}

// "%" and the byte's two digits, as a URL or a form escapes it (upper case,
// as RFC 3986 recommends, unless the caller's format says otherwise).
inline void AppendPercentEscape(std::string& out, unsigned char b, Case c = Case::upper) {
  out += '%';
  AppendByte(out, b, c);
}

}  // namespace quinda::hex
