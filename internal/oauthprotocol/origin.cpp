/*
 * Validates two pieces of outside text, a broker origin and a callback query, and returns a
 * normalised value or an error. Both entry points first refuse control characters, malformed UTF-8
 * and backslashes in the raw text, and only then take it apart. CanonicalOrigin rebuilds the
 * result from the checked host and port instead of editing the input. ParseExactQuery repeats the
 * text checks after unescaping, because percent escapes can bring back what the raw check kept
 * out.
 */
#include "internal/oauthprotocol/origin.hpp"

#include <arpa/inet.h>

#include "internal/base/ascii.hpp"
#include "internal/base/hex.hpp"
#include "internal/json/quote.hpp"
#include "internal/json/utf8.hpp"
#include "internal/security/urlref.hpp"

namespace quinda::oauthprotocol {

namespace {

constexpr std::size_t kMaxQueryBytes = 8192;

// Control characters (C0, DEL, C1), U+FFFD, or bytes that are not UTF-8.
bool Unsafe(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t n = json::utf8::DecodeAt(s, i, c);
    if (n == 0) return true;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD) return true;
    i += n;
  }
  return false;
}

bool HasBackslash(std::string_view s) {
  return s.find('\\') != std::string_view::npos;
}

// Four dot-separated decimal numbers 0-255 without leading zeros.
bool DottedQuad(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9') ++i;
    std::size_t len = i - start;
    // Rejects empty parts and leading zeros; the three-digit cap also keeps v at 999 or less, so
    // the sum below can't overflow.
    if (len == 0 || len > 3 || (len > 1 && host[start] == '0')) return false;
    int v = 0;
    for (std::size_t k = start; k < i; ++k) v = v * 10 + (host[k] - '0');
    if (v > 255) return false;
    ++parts;
    if (i == host.size()) return parts == 4;
    // A dot after the fourth number means a fifth part, so 1.2.3.4.5 is not a quad.
    if (host[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool IPAddress(const std::string& host) {
  if (DottedQuad(host) || host.find(':') != std::string::npos) return true;
  // Numeric forms that resolvers still read as an IPv4 address (leading
  // zeros, hexadecimal, fewer than four parts) name an address, not a host.
  in_addr a{};
  // Catches names that pass the DNS rule: 2130706433 is a valid all-digit label, yet it reads as
  // 127.0.0.1.
  return inet_aton(host.c_str(), &a) != 0;
}

// Query unescaping: "+" is a space, "%XX" a byte, any other "%" an error.
bool QueryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must lie inside s: "%41" passes with i = 0 and size 3, while "%4" is
      // refused.
      if (i + 2 >= s.size()) return false;
      int hi = hex::Value(s[i + 1]);
      int lo = hex::Value(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

// Expects lower-case input: an upper-case letter is refused, not folded, so CanonicalOrigin lowers
// the host before calling. Numeric names such as "0" pass here, and telling them from addresses is
// left to IPAddress.
bool validDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.back() == '.') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    // The last label has no dot after it, so it takes the rest of the name.
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<std::string> CanonicalOrigin(std::string_view raw) {
  if (raw.empty() || HasBackslash(raw) || Unsafe(raw)) return Fail("invalid broker origin");
  auto u = security::ParseURL(raw);
  // A bare "/", "?" or "#" is tolerated because the part after it is empty; none of them reaches
  // the result.
  if (!u || u->scheme != "https" || u->has_userinfo || !u->raw_query.empty() ||
      !u->fragment.empty() || !(u->path.empty() || u->path == "/")) {
    return Fail("broker origin must be an HTTPS origin without path, query, fragment, or userinfo");
  }
  std::string host = ascii::Lower(u->Hostname());
  if (!validDNSName(host) || IPAddress(host))
    return Fail("broker origin host must be an ASCII DNS name");
  std::string port = u->Port();
  if (!port.empty()) {
    // The parser has already insisted on digits; only the range is left.
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Stopping at the first value above the range prevents overflow however many digits follow:
      // a long run of nines ends at 99999.
      if (value > 65535) break;
    }
    if (value < 1 || value > 65535) return Fail("broker origin has an invalid port");
  }
  std::string out = "https://" + host;
  if (!port.empty() && port != "443") out += ":" + port;
  return out;
}

Result<std::map<std::string, std::string>> ParseExactQuery(std::string_view raw,
                                                           const FieldSet& allowed,
                                                           const FieldSet& required) {
  if (raw.size() > kMaxQueryBytes || Unsafe(raw) || HasBackslash(raw)) {
    return Fail("query is unsafe or exceeds 8 KiB");
  }
  std::map<std::string, std::string> fields;
  // An empty query skips the loop, where its one empty part would be an error, and goes straight
  // to the required check.
  if (!raw.empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t amp = raw.find('&', start);
      std::string_view part =
          raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (part.empty()) return Fail("query contains an empty field");
      // Splits at the first "=" before unescaping, so a=b stays whole as a value, and an escaped
      // "&" or "=" is data and not a separator.
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0)
        return Fail("query field is missing a name or value separator");
      std::string name, value;
      // The allowed list is matched against the decoded name, so an escaped spelling of a listed
      // name counts as that name.
      if (!QueryUnescape(part.substr(0, eq), name) || name.empty() || !allowed.contains(name) ||
          Unsafe(name)) {
        return Fail("query contains an invalid or unlisted field");
      }
      if (!QueryUnescape(part.substr(eq + 1), value) || value.empty() || Unsafe(value) ||
          HasBackslash(value)) {
        return Fail("query field " + json::Quote(name) + " has an invalid value");
      }
      // Needed before emplace, which would silently keep the first value and drop the second.
      // Names are compared decoded, so st%61te=a&state=b is a duplicate.
      if (fields.contains(name)) return Fail("query field " + json::Quote(name) + " is duplicated");
      fields.emplace(std::move(name), std::move(value));
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  // Runs last, so a malformed or unlisted field is reported ahead of a missing one.
  for (const std::string& name : required) {
    if (!fields.contains(name))
      return Fail("required query field " + json::Quote(name) + " is missing");
  }
  return fields;
}

}  // namespace quinda::oauthprotocol
