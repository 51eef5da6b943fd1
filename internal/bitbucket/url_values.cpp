/*
 * Reads and writes query strings and escapes URL paths, one byte at a time. ParseQuery and
 * UnescapePathSegment share one decoder and differ in whether "+" means a space. The encoders
 * differ in the bytes they leave alone, so they are not interchangeable.
 */
#include "internal/bitbucket/url_values.hpp"

#include <string_view>

#include "internal/base/hex.hpp"

namespace quinda::bitbucket {
namespace {

bool AlnumASCII(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first and keeps both digit reads in bounds: for "%2", i + 2 is 2,
      // which equals the size, and the escape is refused.
      if (i + 2 >= s.size() || hex::Value(s[i + 1]) < 0 || hex::Value(s[i + 2]) < 0) {
        return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      // "%21" gives 2 * 16 + 1 = 33, which is "!".
      out += static_cast<char>(hex::Value(s[i + 1]) * 16 + hex::Value(s[i + 2]));
      // Skips the two digits; the loop's own step passes the "%". Decoded bytes are not read
      // again, so "%2541" yields "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (AlnumASCII(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      hex::AppendPercentEscape(out, c);
    }
  }
  return out;
}

}  // namespace

Result<QueryValues> ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    // Drops the pair and its "&". The last pair has no "&" after it, and removing more than the
    // view holds would be undefined.
    raw.remove_prefix(pair.size() < raw.size() ? pair.size() + 1 : pair.size());
    // Tested before decoding, so an escaped semicolon, %3B, is still accepted inside a key or
    // value.
    if (pair.find(';') != std::string_view::npos) {
      return Fail("invalid semicolon separator in query");
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Split at the first "=" and only then decoded, so "a=b=c" has the value "b=c" and an escaped
    // %3D never splits. Without "=", eq is npos and the whole pair is the key.
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key) return Fail(key.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = Unescape(pair.substr(eq + 1), true);
      if (!v) return Fail(v.error());
      value = std::move(*v);
    }
    out[std::move(*key)].push_back(std::move(value));
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  // A key with an empty list writes nothing.
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string EscapePathSegment(std::string_view segment) {
  std::string out;
  for (char ch : segment) {
    if (AlnumASCII(ch) || std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      hex::AppendPercentEscape(out, static_cast<unsigned char>(ch));
    }
  }
  return out;
}

// Expects decoded input: an existing "%20" would come out as "%2520".
std::string EscapePath(std::string_view decoded) {
  std::string out;
  for (char ch : decoded) {
    if (AlnumASCII(ch) || std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      hex::AppendPercentEscape(out, static_cast<unsigned char>(ch));
    }
  }
  return out;
}

Result<std::string> UnescapePathSegment(std::string_view segment) {
  return Unescape(segment, false);
}

}  // namespace quinda::bitbucket
