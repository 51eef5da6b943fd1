// Character classes from the Unicode Character Database, for the rules that
// must accept letters and digits of every script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quinda::config::unicode {

struct Range {
  uint32_t lo, hi;
};

extern const Range kLetters[];  // general category L
extern const std::size_t kLettersSize;
extern const Range kDecimalDigits[];  // general category Nd
extern const std::size_t kDecimalDigitsSize;

bool IsLetter(uint32_t r);
bool IsDecimalDigit(uint32_t r);

// Reads one character at s[i]: sets len to the bytes it takes and returns its
// code point; a byte sequence that is not valid UTF-8 reads as U+FFFD, one byte long.
uint32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);

}  // namespace quinda::config::unicode
