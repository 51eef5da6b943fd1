// The byte encoding the configuration rules need: unpadded URL-safe base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quinda::config {

std::string base64URLEncode(std::string_view bytes);
// Strict unpadded URL-safe base64: only the alphabet, no padding, no length
// of 1 modulo 4, unused trailing bits zero. nullopt when the text breaks a rule.
std::optional<std::string> base64URLDecodeStrict(std::string_view text);

}  // namespace quinda::config
