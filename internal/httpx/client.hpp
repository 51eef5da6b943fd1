// The HTTP client every outside request of the program goes through (libcurl).
//
// Fixed rules, whatever the request: TLS 1.2 or later with peer and host-name
// verification (trust anchors from SSL_CERT_FILE / SSL_CERT_DIR when set, else
// the system's); redirects are never followed (a 3xx is an ordinary response);
// the URL's path is sent byte for byte; no cookies, no automatic decompression;
// the proxy rules of proxy.hpp.
//
// A Client keeps idle connections for reuse and may serve many requests at the
// same time from different threads. Each Do runs on the calling thread and
// returns within a few tens of milliseconds of the context ending.
#pragma once

#include <cstddef>
#include <memory>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/environment.hpp"
#include "internal/httpx/request.hpp"
#include "internal/httpx/transport_error.hpp"

namespace quinda::httpx {

struct ClientOptions {
  // Source of the proxy variables and of SSL_CERT_FILE / SSL_CERT_DIR, read per request.
  Environment env = ProcessEnvironment();
  // Most libcurl handles (each with its idle connections) kept between requests.
  std::size_t max_idle_handles = 8;
};

class Client {
 public:
  Client();
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and reads its response. Any complete HTTP response is a
  // success, whatever its status (a body over the cap included, see
  // Response::body_over_cap). Every failure is a chain whose outermost node is a
  // TransportError; a cancelled context makes it Is(Canceled()), an exceeded
  // deadline or request timeout Is(DeadlineExceeded()). A request that is not
  // a GET or HEAD, or one without Request::allow_resend, is never sent twice:
  // when libcurl would silently resend it on a fresh connection after a
  // reused one died, the request fails instead (as maybe sent).
  Result<Response> Do(const Context& ctx, const Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quinda::httpx
