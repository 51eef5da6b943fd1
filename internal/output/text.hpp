// Character-level helpers of the human renderer. Text reaching them has
// passed the terminal sanitiser or the JSON writer, so it is valid UTF-8;
// a stray invalid byte still counts as one character and is never split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quinda::output {

// Byte offsets where each character starts, plus a final entry for the end.
std::vector<std::size_t> characterOffsets(std::string_view s);
// The number of characters (code points).
std::size_t characterCount(std::string_view s);
// The character starting at byte i and its length in bytes.
uint32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len);

// The Unicode White_Space property.
bool isWhiteSpace(uint32_t c);
// s without leading and trailing white space.
std::string_view trimWhiteSpace(std::string_view s);
// Each character mapped to its Unicode upper case.
std::string upperCase(std::string_view s);

}  // namespace quinda::output
