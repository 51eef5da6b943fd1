// Strict text checks on the OAuth paths: the canonical form of an
// organisation's broker origin, and the query of the browser's redirect to the
// loopback callback.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::oauthprotocol {

// Turns a broker origin as a user types it into "https://host[:port]" with a
// lower-case ASCII DNS host and no port when it is 443. Anything that is not a
// plain HTTPS origin on a DNS name (an address, a path, a query, a fragment,
// user information, unsafe text) is refused.
Result<std::string> CanonicalOrigin(std::string_view raw);

// The host-name rule behind CanonicalOrigin, for an already lower-case name:
// at most 253 bytes, no trailing dot, labels of 1 to 63 of a-z, 0-9 and "-",
// never beginning or ending with "-". A single label is valid.
bool validDNSName(std::string_view name);

using FieldSet = std::set<std::string, std::less<>>;

// Reads a raw callback query (without "?", at most 8,192 bytes): only names in
// allowed, each at most once, each with a non-empty safe value, and every
// name in required present. No partial result on failure.
Result<std::map<std::string, std::string>> ParseExactQuery(std::string_view raw,
                                                           const FieldSet& allowed,
                                                           const FieldSet& required);

}  // namespace quinda::oauthprotocol
