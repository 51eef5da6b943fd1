// Credential-free downloads from hosts outside the Bitbucket API, for reads
// that Bitbucket redirects to its file storage.
//
// Only a public HTTPS host name on the default port whose every address is
// public is fetched, directly (never through a proxy), connecting to an
// address checked at connection time, with at most two further redirects that
// are checked the same way. No credential, cookie or program identification
// is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/transport.hpp"
#include "internal/httpx/environment.hpp"
#include "internal/httpx/headers.hpp"
#include "internal/security/guards.hpp"

namespace quinda::bitbucket {

// The network policy of a download. Every member has a production default;
// tests replace the resolver and address policy so loopback can stand in for
// a public host.
struct DownloadOptions {
  // Trust anchors (SSL_CERT_FILE / SSL_CERT_DIR); empty: the process environment.
  // Proxy variables are never used.
  httpx::Environment env;
  // Empty: the system resolver (httpx::ResolveHost), under the call's context.
  security::HostResolver resolve;
  // True for an address that must not be contacted. Empty: security::BlockedIP.
  security::AddressPolicy blocked;
  // Empty: a transport made for the one call.
  Sender send;
};

// What a download gives: on success the body, headers and status (200-399)
// and no error; on an HTTP error status the headers and status together with
// the error and no body; on any other failure only the error.
struct DownloadResult {
  std::string Body;
  httpx::Headers Header;
  int Status = 0;
  quinda::Error Err;
};

// GETs url without credentials, sending range as "Range" when not empty, and
// reading at most limit bytes (limit outside 1..32 MiB means 32 MiB).
DownloadResult Download(const Context& ctx, std::string_view url, std::string_view range,
                        std::int64_t limit, const DownloadOptions& options = {});

// The error-status body kept for display: trimmed, cut to this many bytes and
// made safe for a terminal, since it comes from a host outside Bitbucket.
inline constexpr std::size_t kDownloadErrorBodyCap = 65536;

// Whether a failed download may be tried again: never after a cancellation or
// an exceeded deadline; otherwise exactly when the chain holds a retryable
// error record.
bool retryableExternalDownload(const quinda::Error& err);

// Turns a same-origin redirect Location into an API request path (escaped
// path and query), or fails when the Location leaves the API origin. A single
// carriage return in a diff, diffstat, patch or file-conflicts path stands for
// the ".." of a commit range, as Bitbucket writes it in such redirects.
Result<std::string> exactOriginReadRedirectPath(std::string_view location);

}  // namespace quinda::bitbucket
