// ASCII case and white space, as protocols, stored records and our own
// prompts define them: byte for byte, whatever the locale, and with every
// byte outside ASCII (UTF-8 included) left as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quinda::ascii {

// The white space of the C locale: space, tab, line feed, vertical tab, form
// feed and carriage return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

bool IsSpace(char c);

inline constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// s without the bytes of chars at either end.
std::string_view Trim(std::string_view s, std::string_view chars);
// s without kSpace at either end.
std::string_view TrimSpace(std::string_view s);

// A to Z become a to z; every other byte stays.
std::string Lower(std::string_view s);
// a to z become A to Z; every other byte stays.
std::string Upper(std::string_view s);

// The parts of s between each sep, empty ones kept: one part more than s
// has separators ("" is one empty part).
std::vector<std::string_view> Split(std::string_view s, char sep);

// True when a and b are the same once both are lower-cased as above.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace quinda::ascii
