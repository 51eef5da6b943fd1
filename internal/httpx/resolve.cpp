/*
 * Turns a host name into unique numeric address texts through the system resolver, checking the
 * context on both sides of the blocking call.
 */
#include "internal/httpx/resolve.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace quinda::httpx {

Result<std::vector<std::string>> ResolveHost(const Context& ctx, const std::string& host) {
  if (Error e = ctx.Err()) return Fail(e);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may return each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, src, buf, sizeof buf) == nullptr) continue;
    std::string a(buf);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  // Freed before any of the returns below, which is possible because the addresses have been
  // copied out as text.
  freeaddrinfo(res);
  // The lookup may have outlasted the deadline, so an ended context wins over addresses already
  // found.
  if (Error e = ctx.Err()) return Fail(e);
  if (out.empty()) return Fail(fmt::format("lookup {}: no such host", host));
  return out;
}

}  // namespace quinda::httpx
