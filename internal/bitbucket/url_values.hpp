// URL parts the client builds and reads: query parameters, path escaping and
// header-name canonical form, with the exact rules the request paths need.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace quinda::bitbucket {

// Query parameters: each key with its values in order; keys kept in byte
// order, which is the order they are encoded in.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Reads a raw query string ("a=1&b=x+y"). "+" is a space and %XX an escaped
// byte. A malformed escape or a ";" (which servers disagree on) is refused
// rather than dropped, so no parameter the caller wrote silently disappears.
Result<QueryValues> ParseQuery(std::string_view raw);

// "k=v&k=w&z=1": keys in byte order, each key's values in their order, both
// escaped as query components (space as "+").
std::string EncodeQuery(const QueryValues& values);

// Escapes one path segment: ASCII letters, digits and "-_.~$&+:=@" stay,
// every other byte (the "/" included) becomes %XX in upper case.
std::string EscapePathSegment(std::string_view segment);

// Escapes a decoded path as a whole: "/" and the characters a path may hold
// unescaped stay, everything else becomes %XX.
std::string EscapePath(std::string_view decoded);

// Resolves the %XX escapes of a path segment ("+" stays itself).
Result<std::string> UnescapePathSegment(std::string_view segment);

}  // namespace quinda::bitbucket
