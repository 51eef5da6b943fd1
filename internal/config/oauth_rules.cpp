/*
 * Forwards each OAuth origin and JSON rule to the package that owns it, so values and errors reach
 * the caller just as that package returns them.
 */
#include "internal/config/oauth_rules.hpp"

#include "internal/oauthprotocol/canonical.hpp"
#include "internal/oauthprotocol/origin.hpp"
#include "internal/oauthwire/origin.hpp"

namespace quinda::config {

Result<std::string> brokerCanonicalOrigin(std::string_view raw) {
  return oauthprotocol::CanonicalOrigin(raw);
}

Result<std::string> simpleBrokerOrigin(std::string_view raw) { return oauthwire::Origin(raw); }

Result<std::string> canonicalJSON(std::string_view json_text) {
  return oauthprotocol::Canonicalize(json_text);
}

}  // namespace quinda::config
