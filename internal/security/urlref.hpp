// Splitting a URL or URL reference into its parts, with the acceptance rules of
// the common Go-style parser (RFC 3986 shaped, lenient about characters in the
// path and query, strict about escapes, ports and host characters), so every
// guard that reads a URL sees the same parts.
//
// Header-only: several small packages need exactly this split and nothing else
// of the guard library.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/hex.hpp"
#include "internal/json/quote.hpp"

namespace quinda::security {

struct URLRef {
  std::string scheme;          // lower case; empty for a reference without one
  std::string opaque;          // the rest after "scheme:" when it does not begin with "/"
  bool has_authority = false;  // "//" followed
  bool has_userinfo = false;   // an "@" in the authority
  std::string userinfo;        // as written
  std::string host;            // host and optional ":port", escapes resolved
  std::string raw_path;        // as written (escaped form)
  std::string path;            // escapes resolved
  bool force_query = false;    // a "?" with nothing after it
  std::string raw_query;       // as written, without the "?"
  bool has_fragment = false;   // a "#" was present
  std::string fragment;        // escapes resolved

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const {
    std::string_view h = host;
    if (!h.empty() && h.front() == '[') {
      auto close = h.find(']');
      return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
    }
    auto colon = h.rfind(':');
    return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
  }
  // The digits after the host's port colon; empty when none.
  std::string Port() const {
    std::string_view h = host;
    std::size_t start = 0;
    if (!h.empty() && h.front() == '[') {
      auto close = h.find(']');
      if (close == std::string_view::npos) return "";
      start = close + 1;
    }
    auto colon = h.find(':', start);
    if (colon == std::string_view::npos) return "";
    return std::string(h.substr(colon + 1));
  }
};

namespace urlref_detail {

enum class Mode { Path, Host, Userinfo, Fragment };

inline bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII characters allowed unescaped in a host (reg-name, IP literal, port).
inline bool HostChar(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    default:
      return false;
  }
}

inline bool UserinfoChar(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

inline Error ParseError(std::string_view raw, std::string detail) {
  return Error::Msg("parse " + json::Quote(raw) + ": " + detail);
}

// Resolves %XX escapes. A "%" not followed by two hexadecimal digits is an
// error; in a host only escapes of non-ASCII bytes (and "%25") are accepted and
// any ASCII character outside the host set is refused.
inline Result<std::string> Unescape(std::string_view raw, std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hex::Value(s[i + 1]) < 0 || hex::Value(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail(ParseError(raw, "invalid URL escape " + json::Quote(bad)));
      }
      int v = hex::Value(s[i + 1]) * 16 + hex::Value(s[i + 2]);
      if (mode == Mode::Host && v < 0x80 && s.substr(i, 3) != "%25") {
        return Fail(ParseError(raw, "invalid URL escape " + json::Quote(s.substr(i, 3))));
      }
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      return Fail(
          ParseError(raw, "invalid character " + json::Quote(s.substr(i, 1)) + " in host name"));
    }
    out += c;
  }
  return out;
}

inline bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

inline Result<std::string> ParseHost(std::string_view raw, std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(ParseError(raw, "missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return Fail(ParseError(raw, "invalid port " + json::Quote(port) + " after host"));
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return Fail(ParseError(raw, "invalid port " + json::Quote(port) + " after host"));
    }
  }
  return Unescape(raw, host, Mode::Host);
}

// The steps of ParseURL, in the order it takes the parts off the text: each
// takes its part from the front or the back of `rest` into `u`.

inline Status RefuseControlBytes(std::string_view raw) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      return Fail(ParseError(raw, "net/url: invalid control character in URL"));
    }
  }
  return {};
}

inline Status TakeFragment(std::string_view raw, std::string_view& rest, URLRef& u) {
  auto hash = rest.find('#');
  if (hash == std::string_view::npos) return {};
  u.has_fragment = true;
  auto frag = Unescape(raw, rest.substr(hash + 1), Mode::Fragment);
  if (!frag) return Fail(frag.error());
  u.fragment = std::move(*frag);
  rest = rest.substr(0, hash);
  return {};
}

// Scheme: a letter, then letters, digits, "+", "-" or "."; anything else
// before the first ":" means there is no scheme.
inline Status TakeScheme(std::string_view raw, std::string_view& rest, URLRef& u) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(ParseError(raw, "missing protocol scheme"));
      for (char s : rest.substr(0, i)) {
        u.scheme += (s >= 'A' && s <= 'Z') ? static_cast<char>(s - 'A' + 'a') : s;
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  return {};
}

inline void TakeQuery(std::string_view& rest, URLRef& u) {
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
}

// The "//" authority: user information, then the host and its port.
inline Status TakeAuthority(std::string_view raw, std::string_view& rest, URLRef& u) {
  std::string_view authority = rest.substr(2);
  std::string_view after;
  if (auto slash = authority.find('/'); slash != std::string_view::npos) {
    after = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  u.has_authority = true;
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    for (char c : info) {
      if (!UserinfoChar(c)) return Fail(ParseError(raw, "net/url: invalid userinfo"));
    }
    auto decoded = Unescape(raw, info, Mode::Userinfo);
    if (!decoded) return Fail(decoded.error());
    u.has_userinfo = true;
    u.userinfo = std::string(info);
    host = authority.substr(at + 1);
  }
  auto h = ParseHost(raw, host);
  if (!h) return Fail(h.error());
  u.host = std::move(*h);
  rest = after;
  return {};
}

}  // namespace urlref_detail

// Parses an absolute URL or a reference. Fails on control bytes, a missing
// scheme before ":", bad escapes, a bad port, a bad host character, a colon in
// the first segment of a relative path, and bad user information.
inline Result<URLRef> ParseURL(std::string_view raw) {
  using namespace urlref_detail;
  if (auto st = RefuseControlBytes(raw); !st) return Fail(st.error());
  URLRef u;
  std::string_view rest = raw;
  if (auto st = TakeFragment(raw, rest, u); !st) return Fail(st.error());
  if (auto st = TakeScheme(raw, rest, u); !st) return Fail(st.error());
  TakeQuery(rest, u);
  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail(ParseError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    if (auto st = TakeAuthority(raw, rest, u); !st) return Fail(st.error());
  }
  auto path = Unescape(raw, rest, Mode::Path);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  u.raw_path = std::string(rest);
  return u;
}

}  // namespace quinda::security
