// Checks that keep credentialed requests on the Bitbucket Cloud API and keep
// credential-free downloads off the local network. Each returns a verdict or a
// plain error with a fixed English message; callers turn a failure into their
// own error record (the Bitbucket client reports a refused path as the field
// error for "path").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/security/urlref.hpp"

namespace quinda::security {

// The one origin that receives credentials.
inline constexpr std::string_view kAPIHost = "api.bitbucket.org";
inline constexpr std::string_view kAPIOrigin = "https://api.bitbucket.org";

// An accepted request path, split so the client sends exactly what was checked.
struct APIPath {
  std::string path;          // escaped form, byte for byte as given
  std::string decoded_path;  // escapes resolved
  std::string raw_query;     // as given, without "?"; empty when none
  // The path and, when present, "?" and the query: the request target to send.
  std::string RequestURI() const { return raw_query.empty() ? path : path + "?" + raw_query; }
};

// Accepts an absolute-origin path under /2.0 (and /1.0 when allow_v1), with an
// optional query. Control characters and backslashes are refused raw and
// decoded, and a raw space in the path; dot segments ("." or "..", also escaped, any case) and
// escaped slashes are refused, because a hop that normalises the path would send the request
// somewhere other than the route that was classified. A fragment is never part of the result.
Result<APIPath> ValidateAPIPath(std::string_view path, bool allow_v1);

// Accepts only an https URL on exactly the API host: no port, no address
// literal, no user information, no control character and no backslash.
// The path is not checked here (see ValidateAPIPath).
Result<URLRef> ValidateExactOrigin(std::string_view url);

// "content-type" -> "Content-Type"; a name with a byte outside the token set
// is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when a caller may not set the header (hop-by-hop, routing and
// credential headers), whatever its letter case and surrounding white space.
bool ForbiddenHeader(std::string_view name);

// True when the name is an HTTP token and the value has no CR, LF, DEL or
// other control character but TAB.
bool ValidHeader(std::string_view name, std::string_view value);

// True when the address (IPv4 or IPv6 text) is not a public destination:
// loopback, private, unspecified, link-local, multicast, or a cloud metadata
// address. IPv4-mapped IPv6 addresses are judged as IPv4. Text that is not an
// address counts as blocked.
bool BlockedIP(std::string_view address);

// Resolves a host name to all its addresses (numeric text).
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// Whether an address (numeric text) may not be reached.
using AddressPolicy = std::function<bool(std::string_view address)>;

// Fails when host resolves to no address or any of its addresses is blocked
// (by blocked, BlockedIP when empty); a resolver failure is returned as it
// is. The system resolver is httpx::ResolveHost, which takes the call's
// context.
Status PublicDestination(std::string_view host, const HostResolver& resolve,
                         const AddressPolicy& blocked = {});

}  // namespace quinda::security
