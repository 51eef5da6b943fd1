// Base64 in the two alphabets the program speaks: URL-safe without padding
// (everything the program makes itself) and standard with padding (HTTP Basic
// authorisation, the keychain's stored values, the administrator-prompt route).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quinda::base64 {

std::string StdEncode(std::string_view bytes);
std::string UrlEncode(std::string_view bytes);  // no padding

// Strict decoders: refuse characters outside the alphabet, wrong padding,
// and non-canonical trailing bits, so each text has exactly one meaning.
std::optional<std::string> StdDecode(std::string_view text);
std::optional<std::string> UrlDecode(std::string_view text);  // padding refused

}  // namespace quinda::base64
