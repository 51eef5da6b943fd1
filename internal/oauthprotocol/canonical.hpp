// Canonical JSON (RFC 8785) for a subset without floating point: every number
// must be an integer that a double holds exactly. Equal content gives equal
// bytes, which are then hashed or stored.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/value.hpp"

namespace quinda::oauthprotocol {

// Canonical bytes of JSON text, used as given: at most 64 KiB (else
// ErrJSONTooLarge), the strict decoder's shape check, numbers in the safe
// integer range. Invalid UTF-8 in strings reads as U+FFFD.
Result<std::string> Canonicalize(std::string_view data);

// A record (or anything json::Encode takes) is first written as compact JSON
// with HTML escaping off, then canonicalised as text.
template <class T>
requires(!std::is_convertible_v<const T&, std::string_view>) Result<std::string> Canonicalize(
    const T& record) {
  return Canonicalize(std::string_view(json::EncodeText(record)));
}

// Writes one tree node and its children in canonical form.
Status appendCanonical(std::string& out, const json::Value& node);

// One string or object key in canonical form (RFC 8785's string rules).
std::string marshalJSONString(std::string_view text);

// The canonical key order: by UTF-16 code units, unsigned, shorter prefix first.
bool utf16Less(std::string_view a, std::string_view b);

}  // namespace quinda::oauthprotocol
