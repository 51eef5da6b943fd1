// Small text helpers of the OAuth checks: UTF-8 decoding one scalar at a
// time and the Unicode white-space property.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/json/utf8.hpp"

namespace quinda::auth {

// Decodes the scalar at s[i] into out and returns its length in bytes, or 0
// when the bytes there are not valid UTF-8.
inline std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& out) {
  return json::utf8::DecodeAt(s, i, out);
}

// The Unicode White_Space property.
inline bool isUnicodeSpace(char32_t c) {
  return json::utf8::IsSpace(c);
}

}  // namespace quinda::auth
