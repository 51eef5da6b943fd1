/*
 * Derives challenges and creates and checks nonces; what NewNonce returns has the form ValidNonce
 * accepts.
 */
#include "internal/oauthwire/pkce.hpp"

#include <array>

#include "internal/base/base64.hpp"
#include "internal/base/secure.hpp"
#include "internal/base/sha256.hpp"

namespace quinda::oauthwire {

namespace {
constexpr std::size_t kNonceBytes = 32;
// 32 bytes are 256 bits; at 6 bits a character that needs 43, leaving 2 bits spare.
constexpr std::size_t kNonceChars = 43;
}  // namespace

std::string Challenge(std::string_view verifier) {
  return base64::UrlEncode(sha256::Digest(verifier));
}

bool ValidNonce(std::string_view text) {
  if (text.size() != kNonceChars) return false;
  auto decoded = base64::UrlDecode(text);
  return decoded.has_value() && decoded->size() == kNonceBytes;
}

Result<std::string> NewNonce() {
  std::array<unsigned char, kNonceBytes> bytes{};
  // On failure the buffer may still be all zeros, so it must not be encoded.
  if (!secure::RandomBytes(bytes.data(), bytes.size())) {
    return Fail("cryptographic random source is unavailable");
  }
  return base64::UrlEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quinda::oauthwire
