// Typed reading of one JSON object into a record, the way a strict decoder
// binds it: a member the record does not declare is refused, a member of the
// wrong type is refused, a null member leaves the field at its zero value (the
// frame layer refuses top-level nulls on its own), integers must be exact.
//
// Usage: read every declared member, then call Finish(); any failure sticks.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/value.hpp"

namespace quinda::maintenance {

class StrictFields {
 public:
  // v may be null (an absent or null nested object reads as all zero values);
  // any other non-object kind fails.
  explicit StrictFields(const json::Value* v);

  void Str(std::string_view key, std::string& out);
  // null or absent gives nothing.
  void OptStr(std::string_view key, std::optional<std::string>& out);
  void Int64(std::string_view key, int64_t& out);
  void Uint32(std::string_view key, uint32_t& out);
  // Decimal digits only, up to 2^64 - 1.
  void Uint64(std::string_view key, uint64_t& out);
  void Bool(std::string_view key, bool& out);
  // null or absent gives nothing; every element must be a string.
  void StrList(std::string_view key, std::optional<std::vector<std::string>>& out);
  // The nested member (object, array or null) for a nested binder; absent or
  // null gives nullptr. The key counts as declared.
  const json::Value* Nested(std::string_view key);

  // True when nothing failed and no undeclared member exists.
  bool Finish();
  bool Ok() const { return ok_; }

 private:
  const json::Value* member(std::string_view key);

  const json::Value* obj_;
  std::vector<std::string_view> declared_;
  bool ok_ = true;
};

// Whether v is one of the words of a closed set.
template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Exact decimal integer text of a JSON number ("-0" reads as 0).
std::optional<int64_t> ExactInt64(std::string_view text);

}  // namespace quinda::maintenance
