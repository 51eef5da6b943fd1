// The one reader of small JSON records that come from outside the process:
// at most 64 KiB, valid UTF-8, no key repeated in any object, no key the
// target does not declare, nothing but whitespace after the value.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/tokenizer.hpp"
#include "internal/json/value.hpp"

namespace quinda::oauthprotocol {

// Input cap of the strict decoder and of canonical JSON. Callers may check a
// smaller limit themselves; none can raise this one.
inline constexpr std::size_t kMaxJSONBytes = 65536;

// Nesting beyond this is refused as malformed. Records use a few levels; the
// byte cap alone would admit 32,768, which no walk needs to follow.
inline constexpr std::size_t kMaxJSONDepth = 1000;

// "OAuth protocol JSON exceeds 64 KiB"; returned itself, never wrapped.
const Error& ErrJSONTooLarge();
// "malformed OAuth protocol JSON"; every other failure wraps it.
const Error& ErrMalformedJSON();

// "malformed OAuth protocol JSON: <detail>", with ErrMalformedJSON in the chain.
Error MalformedJSON(std::string_view detail);

// The shape check alone: one value, no key repeated within an object, nothing
// after it but whitespace. Errors are already wrapped around ErrMalformedJSON.
// UTF-8 is not checked here (invalid bytes in strings read as U+FFFD).
Status validateJSONShape(std::string_view data);

// The two halves of the shape check, over one tokenizer.
Status walkJSONValue(json::Tokenizer& tokens);
Status requireEOF(json::Tokenizer& tokens);

namespace detail {
// Steps before the typed decode: size, UTF-8, shape; then the generic tree.
Status StrictPrepare(std::string_view data, json::Value& out);
}  // namespace detail

// Fills target (a record, list, map or json::Value) from data under the rules
// above and json::Decode's strict field rules. On failure target may be partly
// filled and must not be used.
template <class T>
Status StrictDecode(std::string_view data, T& target) {
  json::Value v;
  if (Status s = detail::StrictPrepare(data, v); !s) return s;
  if constexpr (std::is_same_v<T, json::Value>) {
    target = std::move(v);
    return {};
  } else {
    if (Status s = json::Decode(v, target); !s) return Fail(MalformedJSON(s.error().Message()));
    return {};
  }
}

}  // namespace quinda::oauthprotocol
