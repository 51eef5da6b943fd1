/*
 * Decides whether a request goes through a proxy, from the mode, the URL's parts and the
 * environment. ProxyFor first rules out direct mode and loopback hosts, then picks a proxy
 * variable by scheme, and last lets the no-proxy list veto it. Each list entry other than "*" is
 * split into host and port, then tried as an address block, a single address or a name. Addresses
 * are compared as parsed bytes, so different spellings of one address agree.
 */
#include "internal/httpx/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "internal/base/ascii.hpp"
#include "internal/httpx/headers.hpp"

namespace quinda::httpx {
namespace {

std::string_view StripHostBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 in its own 4 leading bytes) and its length.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;  // 32 or 128
};

std::optional<Address> ParseAddress(std::string_view text) {
  std::string s(StripHostBrackets(text));
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.bits = 32;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.bits = 128;
    return a;
  }
  return std::nullopt;
}

// Compares the leading bits, highest bit of each byte first; a prefix of 0 matches any address of
// the same family. The prefix must not exceed the address length, or the index would run past the
// 16 bytes.
bool PrefixEqual(const Address& a, const Address& b, int prefix) {
  if (a.bits != b.bits) return false;
  for (int i = 0; i < prefix; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a.bytes[byte] >> bit) & 1) != ((b.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

std::optional<std::string> Lookup(const Environment& env, std::string_view name) {
  // Calling an empty std::function throws, so a missing environment reads as having nothing set.
  // An empty value also counts as unset, which lets the caller go on to the next variable name.
  if (!env) return std::nullopt;
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare name; port 0 when absent.
void SplitEntry(std::string_view entry, std::string_view& host, int& port) {
  host = entry;
  port = 0;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    auto rest = entry.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':') {
      std::from_chars(rest.data() + 1, rest.data() + rest.size(), port);
    }
    return;
  }
  auto colon = entry.rfind(':');
  // More than one colon without brackets is a bare IPv6 address (perhaps with /bits).
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    // The port is parsed into a local and taken only if the whole tail is a number. Otherwise the
    // entry stays whole as the host, with port 0.
    int p = 0;
    auto tail = entry.substr(colon + 1);
    auto [ptr, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), p);
    if (ec == std::errc() && ptr == tail.data() + tail.size()) {
      host = entry.substr(0, colon);
      port = p;
    }
  }
}

bool EntryMatches(std::string_view entry, std::string_view host, int port) {
  if (entry == "*") return true;
  std::string_view ehost;
  int eport = 0;
  SplitEntry(entry, ehost, eport);
  if (eport != 0 && port != 0 && eport != port) return false;
  // An entry that names a port cannot match while the request's port is unknown.
  if (eport != 0 && port == 0) return false;

  std::string_view bare = StripHostBrackets(host);
  if (auto slash = ehost.find('/'); slash != std::string_view::npos) {
    auto net = ParseAddress(ehost.substr(0, slash));
    auto addr = ParseAddress(bare);
    int prefix = -1;
    auto bits = ehost.substr(slash + 1);
    auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (!net || !addr || ec != std::errc() || ptr != bits.data() + bits.size() || prefix < 0 ||
        prefix > net->bits) {
      return false;
    }
    return PrefixEqual(*net, *addr, prefix);
  }
  // Once the entry parses as an address the answer is final, so an address is never tried as a
  // domain suffix.
  if (auto eaddr = ParseAddress(ehost)) {
    auto addr = ParseAddress(bare);
    return addr && PrefixEqual(*eaddr, *addr, eaddr->bits);
  }
  std::string name = ascii::Lower(ehost);
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  // An entry of dots alone ends up empty here, and an empty suffix would otherwise match any host
  // ending in a dot.
  if (name.empty()) return false;
  std::string h = ascii::Lower(bare);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == name) return true;
  // The character before the suffix must be a dot. For "notbitbucket.org" against "bitbucket.org"
  // that is index 16 - 13 - 1 = 2, a 't', so it does not match.
  return h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.';
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = ascii::Lower(StripHostBrackets(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  auto addr = ParseAddress(h);
  if (!addr) return false;
  if (addr->bits == 32) return addr->bytes[0] == 127;
  static const std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  return addr->bytes == kV6Loopback;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port) {
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    std::size_t j = no_proxy.find_first_of(", \t", i);
    if (j == std::string_view::npos) j = no_proxy.size();
    std::string_view entry = no_proxy.substr(i, j - i);
    if (!entry.empty() && EntryMatches(entry, host, port)) return true;
    // Steps over one separator; a run such as ", " yields an empty entry, which the check above
    // skips.
    i = j + 1;
  }
  return false;
}

std::string ProxyFor(ProxyMode mode, std::string_view scheme, std::string_view host, int port,
                     const Environment& env) {
  if (mode == ProxyMode::kDirect || IsLoopbackHost(host)) return "";
  std::optional<std::string> proxy;
  if (ascii::EqualFold(scheme, "https")) {
    proxy = Lookup(env, "HTTPS_PROXY");
    if (!proxy) proxy = Lookup(env, "https_proxy");
  } else if (ascii::EqualFold(scheme, "http")) {
    // Only the lower-case name: under CGI, HTTP_PROXY can come from a request header.
    proxy = Lookup(env, "http_proxy");
  } else {
    return "";
  }
  if (!proxy) proxy = Lookup(env, "ALL_PROXY");
  if (!proxy) proxy = Lookup(env, "all_proxy");
  if (!proxy) return "";
  auto no_proxy = Lookup(env, "NO_PROXY");
  if (!no_proxy) no_proxy = Lookup(env, "no_proxy");
  // The two spellings of the list are not merged: no_proxy is read only when NO_PROXY is unset or
  // empty.
  if (no_proxy && NoProxyMatches(*no_proxy, host, port)) return "";
  return *proxy;
}

}  // namespace quinda::httpx
