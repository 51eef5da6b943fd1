/*
 * Reduces a URL to its scheme and host, with one error for a wrong shape and another for a scheme
 * or host that is not allowed.
 */
#include "internal/oauthwire/origin.hpp"

#include "internal/security/urlref.hpp"

namespace quinda::oauthwire {

Result<std::string> Origin(std::string_view raw) {
  constexpr const char* kShape =
      "OAuth origin must be an HTTPS origin without a path, credentials, query or fragment";
  if (raw.find_first_of("\\\r\n\t ") != std::string_view::npos) return Fail(kShape);
  auto u = security::ParseURL(raw);
  if (!u || u->host.empty() || u->has_userinfo || !u->raw_query.empty() || u->force_query ||
      raw.find('?') != std::string_view::npos || !u->fragment.empty() || !u->opaque.empty() ||
      !(u->path.empty() || u->path == "/")) {
    return Fail(kShape);
  }
  if (u->scheme == "https") return "https://" + u->host;
  if (u->scheme == "http") {
    // Compared without brackets or port, so "[::1]:8080" matches "::1"; the returned origin uses
    // u->host, which keeps both.
    std::string host = u->Hostname();
    if (host == "127.0.0.1" || host == "::1") return "http://" + u->host;
  }
  return Fail("OAuth origin requires HTTPS; HTTP is allowed only on literal loopback");
}

}  // namespace quinda::oauthwire
