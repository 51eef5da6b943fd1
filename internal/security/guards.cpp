/*
 * Decides whether a path, URL, header or address may be used, through functions that keep no state
 * between calls. ValidateAPIPath looks at the raw text, parses it, then looks at the decoded and
 * escaped forms and returns the pieces from which the request target is built. The header checks
 * share one token alphabet. PublicDestination resolves a host and puts the addresses to a policy
 * until one is blocked; the default, BlockedIP, parses the text and picks the IPv4 or IPv6 rules.
 */
#include "internal/security/guards.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "internal/base/ascii.hpp"
#include "internal/base/hex.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::security {

namespace {

// True when the text, read as UTF-8, holds a C0 or C1 control character or
// DEL. Bytes that are not valid UTF-8 are not controls in themselves.
bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t n = json::utf8::DecodeAt(s, i, c);
    // Skip a single byte after a failed decode, so that the loop advances and a control character
    // right after the bad byte is still found.
    if (n == 0) {
      ++i;
      continue;
    }
    // The test is on code points, not bytes: C2 85 decodes to U+0085 and is refused, while the
    // 0x80 byte inside C3 80 (U+00C0) is not mistaken for a control.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    i += n;
  }
  return false;
}

bool HasBackslash(std::string_view s) {
  return s.find('\\') != std::string_view::npos;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The version must be a whole segment: "/2.0" and "/2.0/x" match, "/2.0x" does not.
bool VersionRoute(std::string_view escaped, std::string_view version) {
  return escaped == version || StartsWith(escaped, std::string(version) + "/");
}

// Resolves the escapes of one segment; an undecodable segment is kept as written
// (the parser has already refused bad escapes).
std::string DecodeSegment(std::string_view seg) {
  std::string out;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '%' && i + 2 < seg.size()) {
      int hi = hex::Value(seg[i + 1]);
      int lo = hex::Value(seg[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += seg[i];
  }
  return out;
}

bool HasDotSegment(std::string_view escaped) {
  std::size_t start = 0;
  // Splits at literal slashes before decoding, so "/2.0/%2e%2E/x" yields the segment "..". In
  // "..%2Fx" the segment decodes to "../x" and passes here; HasEscapedSlash catches that form, so
  // both checks are needed.
  while (start <= escaped.size()) {
    std::size_t slash = escaped.find('/', start);
    std::string_view seg = escaped.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string decoded = DecodeSegment(seg);
    if (decoded == "." || decoded == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

bool HasEscapedSlash(std::string_view escaped) {
  for (std::size_t i = 0; i + 2 < escaped.size(); ++i) {
    if (escaped[i] == '%' && escaped[i + 1] == '2' &&
        (escaped[i + 2] == 'f' || escaped[i + 2] == 'F')) {
      return true;
    }
  }
  return false;
}

bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool InV4(const std::array<std::uint8_t, 4>& a, std::uint8_t b0, std::uint8_t b1, int bits) {
  std::uint32_t addr =
      (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  std::uint32_t net = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

bool BlockedV4(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 127) return true;                                   // loopback
  if (a[0] == 10) return true;                                    // private
  if (InV4(a, 172, 16, 12)) return true;                          // private
  if (InV4(a, 192, 168, 16)) return true;                         // private
  if (a == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return true;  // unspecified
  if (InV4(a, 169, 254, 16)) return true;                         // link-local unicast, metadata
  if (a[0] >= 224 && a[0] <= 239) return true;                    // multicast, link-local multicast
  if (a == std::array<std::uint8_t, 4>{100, 100, 100, 200}) return true;  // metadata
  return false;
}

bool BlockedV6(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 16> kZero{};
  std::array<std::uint8_t, 16> loop{};
  loop[15] = 1;
  if (a == loop || a == kZero) return true;                // loopback, unspecified
  // Masking off the lowest bit makes one test cover both fc and fd as first byte.
  if ((a[0] & 0xFE) == 0xFC) return true;                  // unique local fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
  if (a[0] == 0xFF) return true;                           // multicast (ff02::/16 included)
  return false;
}

}  // namespace

Result<APIPath> ValidateAPIPath(std::string_view path, bool allow_v1) {
  // A leading "//" would introduce an authority in a URL reference, so it is refused before
  // parsing.
  if (path.empty() || path.front() != '/' || StartsWith(path, "//")) {
    return Fail("API path must be an absolute-origin path beginning with /2.0/");
  }
  if (HasBackslash(path) || HasControl(path))
    return Fail("API path contains a forbidden character");
  auto u = ParseURL(path);
  if (!u || !u->scheme.empty() || u->has_authority || u->has_userinfo || !u->host.empty()) {
    return Fail("invalid same-origin API path");
  }
  // Escapes hide characters from the raw check: "%0A" and "%5C" become a line feed and a backslash
  // only in the decoded path.
  if (HasBackslash(u->path) || HasControl(u->path)) {
    return Fail("decoded API path contains a forbidden character");
  }
  const std::string& escaped = u->raw_path;
  // A space cannot be sent in a request line; the query is encoded again
  // before sending, but the path goes out as written.
  if (escaped.find(' ') != std::string::npos)
    return Fail("API path contains a forbidden character");
  // The route is matched on the escaped text, so "/%32.0/x" is refused although it decodes to
  // "/2.0/x".
  if (!VersionRoute(escaped, "/2.0") && !(allow_v1 && VersionRoute(escaped, "/1.0"))) {
    return Fail(
        "only /2.0 routes are supported; use --allow-removed-v1 for the unsupported escape hatch");
  }
  if (HasDotSegment(escaped)) return Fail("API path must not contain dot segments");
  if (HasEscapedSlash(escaped)) return Fail("API path must not contain an escaped slash");
  APIPath out;
  out.path = escaped;
  out.decoded_path = u->path;
  out.raw_query = u->raw_query;
  return out;
}

Result<URLRef> ValidateExactOrigin(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  // The last two checks run on the whole input, so they cover the query and fragment as well as
  // the parsed parts compared before them.
  bool ok = u->scheme == "https" && u->host == kAPIHost && !u->has_userinfo && !HasControl(url) &&
            !HasBackslash(url);
  if (!ok) return Fail("authenticated requests are pinned to " + std::string(kAPIOrigin));
  return std::move(*u);
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), TokenChar)) return std::string(name);
  std::string out(name);
  // Letters are raised at the start and after each hyphen and lowered elsewhere: "x-FORWARDED-for"
  // becomes "X-Forwarded-For".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool ForbiddenHeader(std::string_view name) {
  // Entries must be spelled as CanonicalHeaderKey writes them, because the lookup is an exact
  // comparison; "TE" here would never match, as the key for it is "Te".
  static constexpr std::array<std::string_view, 15> kForbidden = {
      "Te",
      "Host",
      "Cookie",
      "Trailer",
      "Upgrade",
      "Forwarded",
      "Connection",
      "Keep-Alive",
      "Authorization",
      "X-Forwarded-For",
      "X-Forwarded-Host",
      "Transfer-Encoding",
      "X-Forwarded-Proto",
      "Proxy-Authenticate",
      "Proxy-Authorization",
  };
  std::string key = CanonicalHeaderKey(ascii::TrimSpace(name));
  return std::find(kForbidden.begin(), kForbidden.end(), key) != kForbidden.end();
}

bool ValidHeader(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), TokenChar)) return false;
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20; as unsigned
    // values they are accepted.
    auto b = static_cast<unsigned char>(c);
    if (b == '\t') continue;
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

bool BlockedIP(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(address);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return BlockedV4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1)
    return true;  // not an address: fail closed
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMapped.begin(), kMapped.end(), v6.begin())) {
    return BlockedV4({v6[12], v6[13], v6[14], v6[15]});
  }
  return BlockedV6(v6);
}

Status PublicDestination(std::string_view host, const HostResolver& resolve,
                         const AddressPolicy& blocked) {
  std::string name(host);
  // A URL writes an IPv6 literal in brackets; the resolver gets "::1" for "[::1]".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  auto addresses = resolve(name);
  if (!addresses) return Fail(addresses.error());
  if (addresses->empty()) return Fail("lookup " + name + ": no such host");
  // One blocked address rejects the host even when the others are public, since a connection might
  // use any of them. A policy passed by the caller replaces BlockedIP rather than adding to it.
  for (const std::string& a : *addresses) {
    if (blocked ? blocked(a) : BlockedIP(a)) {
      return Fail("download redirect resolved to a blocked address");
    }
  }
  return {};
}

}  // namespace quinda::security
