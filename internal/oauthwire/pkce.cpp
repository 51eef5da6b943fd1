#include "internal/oauthwire/pkce.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "internal/base/base64.hpp"

namespace quinda::oauthwire {

namespace {
constexpr std::size_t kNonceBytes = 32;
constexpr std::size_t kNonceChars = 43;
}  // namespace

std::string Challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // SHA-256 over memory cannot fail short of an allocation failure inside
  // OpenSSL; an empty digest then gives a challenge no server accepts.
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
    return "";
  return base64::UrlEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

bool ValidNonce(std::string_view text) {
  if (text.size() != kNonceChars) return false;
  auto decoded = base64::UrlDecode(text);
  return decoded.has_value() && decoded->size() == kNonceBytes;
}

Result<std::string> NewNonce() {
  std::array<unsigned char, kNonceBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail("cryptographic random source is unavailable");
  }
  return base64::UrlEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quinda::oauthwire
