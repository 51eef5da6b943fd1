/*
 * Words the errors of JSON decoding and converts numbers to and from text, the parts of the
 * binding that need no template. The decode templates pass in the failing value, the C++ type's
 * name and the chain of keys leading to it. The parsers report failure as nullopt, so the caller
 * can add that context to the message.
 */
#include "internal/json/bind.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/json/quote.hpp"

namespace quinda::json {
namespace {

std::string PathText(const detail::Path* path) {
  std::vector<std::string_view> keys;
  // The chain runs from the innermost key outwards, so the keys are gathered backwards and then
  // reversed: b with parent a gives a.b.
  for (const detail::Path* p = path; p != nullptr; p = p->parent) keys.push_back(p->key);
  std::reverse(keys.begin(), keys.end());
  return fmt::format("{}", fmt::join(keys, "."));
}

std::string Target(std::string_view type_name, const detail::Path* path) {
  if (path == nullptr) return fmt::format("value of type {}", type_name);
  return fmt::format("field {} of type {}", Quote(PathText(path)), type_name);
}

bool IsIntegerText(std::string_view s, bool allow_minus) {
  if (allow_minus && !s.empty() && s.front() == '-') s.remove_prefix(1);
  // all_of is true for an empty range, so without this line an empty text or a lone minus would
  // count as an integer.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

Error TypeMismatch(const Value& got, std::string_view type_name) {
  return detail::Mismatch(got, type_name, nullptr);
}

namespace detail {

Error UnknownField(std::string_view key) {
  return Error::Msg(fmt::format("json: unknown field {}", Quote(key)));
}

Error Mismatch(const Value& got, std::string_view type_name, const Path* path) {
  return Error::Msg(fmt::format("json: cannot unmarshal {} into {}", KindName(got.kind()),
                                Target(type_name, path)));
}

Error NumberMismatch(std::string_view text, std::string_view type_name, const Path* path) {
  return Error::Msg(
      fmt::format("json: cannot unmarshal number {} into {}", text, Target(type_name, path)));
}

// Refuses 1.0 and 1e3 although their values are whole, and also anything beyond 64 bits, such as
// 9223372036854775808, one above the maximum. Narrower types are range-checked by DecodeInteger.
std::optional<int64_t> ParseSigned(std::string_view text) {
  if (!IsIntegerText(text, true)) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  if (!IsIntegerText(text, false)) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view text) {
  double v = 0;
  // from_chars also reads words such as inf and nan, so callers must first make sure that the text
  // is a JSON number. A magnitude too large for a double, such as 1e400, gives nullopt.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// JSON has no NaN or infinity; such a double is written as null.
Value DoubleValue(double d) {
  if (!std::isfinite(d)) return Value();
  char buf[32];
  // Writes the shortest text that reads back as the same double. That is at most 24 characters, as
  // in -1.7976931348623157e+308, so it fits the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return Value::Number(std::string(buf, r.ptr));
}

}  // namespace detail
}  // namespace quinda::json
