// The proxy rules: which proxy, if any, a request goes through.
//
// Requests in environment mode follow HTTPS_PROXY / https_proxy (then ALL_PROXY /
// all_proxy) for https URLs and http_proxy (then ALL_PROXY / all_proxy) for http
// URLs, minus the hosts NO_PROXY / no_proxy names. Loopback hosts are never
// proxied, and direct mode never uses a proxy. The decision is ours, not
// libcurl's, so it is the same whatever libcurl's own environment handling does.
#pragma once

#include <string>
#include <string_view>

#include "internal/httpx/environment.hpp"

namespace quinda::httpx {

enum class ProxyMode {
  kEnvironment,  // the proxy settings of the environment
  kDirect,       // connect to the host itself, whatever the environment says
};

// True for "localhost" (any letter case, optional trailing dot), 127.0.0.0/8 and ::1
// (with or without brackets).
bool IsLoopbackHost(std::string_view host);

// True when a NO_PROXY list exempts host (and port, 0 when unknown). Entries are
// separated by commas or blanks: "*" matches everything; an IP address or CIDR
// block matches addresses; a name matches itself and its subdomains (a leading dot
// is ignored); an entry with ":port" matches only that port.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port);

// The proxy URL to use for a request to scheme://host:port, or "" for none.
std::string ProxyFor(ProxyMode mode, std::string_view scheme, std::string_view host, int port,
                     const Environment& env);

}  // namespace quinda::httpx
