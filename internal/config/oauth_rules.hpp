// The OAuth origin and canonical-JSON rules that version 2 validation and the
// profile hash rely on, taken from the packages that own them. One place, so
// the configuration rules name them in their own words.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::config {

// The canonical form of a "quinda.oauth.v1" broker origin (HTTPS, lower-case
// DNS host, no port 443), or its refusal.
Result<std::string> brokerCanonicalOrigin(std::string_view raw);
// The origin a "quinda.oauth.simple.v1" broker is reached at (HTTPS, or HTTP
// on literal loopback), or its refusal.
Result<std::string> simpleBrokerOrigin(std::string_view raw);
// RFC 8785 canonical bytes of a JSON text (integers only).
Result<std::string> canonicalJSON(std::string_view json_text);

}  // namespace quinda::config
