// UTF-8 helpers shared by the reader and the writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quinda::json::utf8 {

// What a byte says as the first of a multi-byte sequence: the sequence's
// length (0: it begins none) and the bounds of its second byte, narrower
// than a continuation byte's after E0 (no overlong form), ED (no
// surrogate), F0 (no overlong form) and F4 (nothing above U+10FFFF).
struct LeadByte {
  uint8_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
};
constexpr std::array<LeadByte, 256> MakeLeadBytes() {
  std::array<LeadByte, 256> t{};
  for (int c = 0xC2; c < 0xE0; ++c) t[c].length = 2;
  for (int c = 0xE0; c < 0xF0; ++c) t[c].length = 3;
  for (int c = 0xF0; c < 0xF5; ++c) t[c].length = 4;
  t[0xE0].low = 0xA0;
  t[0xED].high = 0x9F;
  t[0xF0].low = 0x90;
  t[0xF4].high = 0x8F;
  return t;
}
inline constexpr std::array<LeadByte, 256> kLeadBytes = MakeLeadBytes();

// The length (2 to 4) of the valid multi-byte sequence starting at p, or 0 when
// the bytes there are not one: overlong forms, surrogates, code points above
// U+10FFFF and truncated sequences are all invalid. p[0] must be >= 0x80.
inline std::size_t SequenceLength(const unsigned char* p, std::size_t n) {
  const LeadByte lead = kLeadBytes[p[0]];
  if (lead.length == 0 || n < lead.length || p[1] < lead.low || p[1] > lead.high) return 0;
  if (lead.length > 2 && (p[2] & 0xC0) != 0x80) return 0;
  if (lead.length > 3 && (p[3] & 0xC0) != 0x80) return 0;
  return lead.length;
}

// Decodes the valid sequence of length len at p.
inline uint32_t Decode(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 2:
      return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3:
      return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
             (p[3] & 0x3Fu);
  }
}

// Writes the UTF-8 form of r at p, which has room for four bytes: its length.
inline std::size_t Encode(uint32_t r, char* p) {
  if (r < 0x80) {
    p[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    p[0] = static_cast<char>(0xC0 | (r >> 6));
    p[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    p[0] = static_cast<char>(0xE0 | (r >> 12));
    p[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    p[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  p[0] = static_cast<char>(0xF0 | (r >> 18));
  p[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  p[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  p[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

inline void Append(std::string& out, uint32_t r) {
  char bytes[4];
  out.append(bytes, Encode(r, bytes));
}

// Decodes the character at s[i] into out: its length (1 to 4), or 0 (and out
// set to 0) when the bytes there are not valid UTF-8.
inline std::size_t DecodeAt(std::string_view s, std::size_t i, char32_t& out) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (p[0] < 0x80) {
    out = p[0];
    return 1;
  }
  std::size_t n = SequenceLength(p, s.size() - i);
  out = n != 0 ? Decode(p, n) : 0;
  return n;
}

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The Unicode White_Space property.
inline bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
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

// The length of the white-space character at s[i], or 0 when there is none
// (also when the bytes there are not valid UTF-8).
inline std::size_t SpaceAt(std::string_view s, std::size_t i) {
  char32_t c;
  std::size_t n = DecodeAt(s, i, c);
  return n != 0 && IsSpace(c) ? n : 0;
}

// The words of s (runs without white space) joined by single blanks.
std::string CollapseSpace(std::string_view s);

// True when every byte sequence in s is valid UTF-8.
bool Valid(const char* s, std::size_t n);

}  // namespace quinda::json::utf8
