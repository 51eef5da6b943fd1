// The PKCE code challenge and the form of the protocol's random identifiers
// (login identifiers and PKCE verifiers): 32 random bytes in unpadded
// URL-safe base64, 43 characters.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::oauthwire {

// The S256 code challenge (RFC 7636): SHA-256 of the verifier's bytes in
// unpadded URL-safe base64, 43 characters.
std::string Challenge(std::string_view verifier);

// True only for exactly 43 characters of the URL-safe alphabet that decode
// strictly (no padding, unused low bits zero) to 32 bytes.
bool ValidNonce(std::string_view text);

// A fresh nonce from the cryptographic random source; fails only when the
// source cannot deliver.
Result<std::string> NewNonce();

}  // namespace quinda::oauthwire
