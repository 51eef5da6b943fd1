// One HTTP request as the transport sends it, and the response it hands back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/headers.hpp"
#include "internal/httpx/proxy.hpp"
#include "internal/httpx/trace.hpp"

namespace quinda::httpx {

// The body cap when a request names none (32 MiB).
inline constexpr std::int64_t kDefaultMaxBodyBytes = 32 * 1024 * 1024;

// Chooses the single numeric address (IPv4 or IPv6 text) a request to host:port
// may connect to. An error stops the request before any connection is made.
using AddressApprover =
    std::function<Result<std::string>(const Context& ctx, const std::string& host, int port)>;

struct Request {
  // An HTTP token, sent as given ("GET", "POST", ...).
  std::string method = "GET";
  // An absolute http or https URL. The path goes out byte for byte: no dot
  // segments are removed and no escape is decoded or added.
  std::string url;
  // Sent in order. An empty value is sent as an empty field. libcurl's own
  // defaults (Accept: */*, a form Content-Type for bodies, Expect) are not sent.
  Headers headers;
  // Sent with a Content-Length for any method other than GET and HEAD, and for
  // GET when not empty.
  std::string body;
  // The most body bytes kept; one more arriving stops the transfer and sets
  // Response::body_over_cap. Values below 1 mean kDefaultMaxBodyBytes.
  std::int64_t max_body_bytes = kDefaultMaxBodyBytes;
  // The most bytes the final response's head may take (status line and header
  // lines with their line ends, the closing blank line not counted); a larger
  // head fails the request as a receive error. Zero for libcurl's own limit.
  std::int64_t max_header_bytes = 0;
  // Limit of the whole exchange besides the context's deadline; zero for none.
  // Running out counts as an exceeded deadline.
  std::chrono::milliseconds timeout{0};
  // Limit of getting a TCP connection (each address); zero for libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Limit of waiting for the response head once a connection carries the
  // request; zero for none. A server that accepts and stays silent otherwise
  // holds the request until the overall limit or the context ends. Running
  // out counts as an exceeded deadline.
  std::chrono::milliseconds header_timeout{0};
  ProxyMode proxy = ProxyMode::kEnvironment;
  // libcurl sends a GET or HEAD again on a fresh connection when a reused one
  // closed without an answer. false refuses that resend as for any other
  // method, for callers that count and repeat their attempts themselves.
  bool allow_resend = true;
  // When set, the request connects directly (never through a proxy) and only to the
  // address this returns; TLS still sends and verifies the URL's host name. Such a
  // request uses a connection of its own that is closed afterwards.
  AddressApprover approve_address;
  ConnectionHooks hooks;
};

struct Response {
  int status = 0;
  // The final response's header fields in order (interim 1xx and proxy answers dropped).
  Headers headers;
  // At most the request's max_body_bytes.
  std::string body;
  // More than max_body_bytes arrived; body holds the first max_body_bytes and the
  // rest was not read.
  bool body_over_cap = false;
  ConnectionTrace trace;
};

}  // namespace quinda::httpx
