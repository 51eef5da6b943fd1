/*
 * Decides whether a URL may serve as an OAuth endpoint by splitting it by hand into scheme, host
 * and port and refusing at the first part that does not fit.
 */
#include "internal/config/endpoints.hpp"

#include <string>

#include "internal/base/ascii.hpp"

namespace quinda::config {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool safeOAuthEndpoint(std::string_view url) {
  // A URL parser refuses control characters anywhere; so do we.
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(url[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!IsAlpha(c) && !ascii::IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  if (!ascii::EqualFold(url.substr(0, colon), "https")) return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information would stand before the host, and the text compared below would no longer be
  // the host alone.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority, port;
  // A bracketed host may contain colons, so its port is looked for after the closing bracket.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    host = host.substr(1, close - 1);
  } else if (auto pc = host.rfind(':'); pc != std::string_view::npos) {
    port = host.substr(pc + 1);
    host = host.substr(0, pc);
  }
  for (char c : port) {
    if (!ascii::IsDigit(c)) return false;
  }
  if (!ascii::EqualFold(host, kBitbucketWebHost)) return false;
  // A bare colon leaves port empty and passes; 0443 is refused, because the text is compared and
  // not the number.
  return port.empty() || port == "443";
}

}  // namespace quinda::config
