/*
 * Binds the members of one parsed JSON object to typed fields and keeps failure in a flag instead
 * of returning it. The typed readers reset their output, then look the key up through member(),
 * which also records it as declared. Finish() compares the object's own members with that record,
 * so it has to follow the last read.
 */
#include "internal/maintenance/strict_fields.hpp"

#include <algorithm>
#include <limits>

namespace quinda::maintenance {

std::optional<int64_t> ExactInt64(std::string_view text) {
  std::size_t i = 0;
  bool neg = false;
  if (i < text.size() && text[i] == '-') {
    neg = true;
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  // Magnitudes up to 2^63 so that the most negative value still parses.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t n = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;  // fractions and exponents are not integers
    auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 922337203685477580 and d = 8, the positive
    // limit gives (limit - 8) / 10 = 922337203685477579 and refuses, while the negative limit, one
    // higher, gives 922337203685477580 and accepts.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (neg) {
    if (n == 0) return 0;
    // Negating as unsigned keeps the magnitude 2^63 from overflowing a signed value.
    return static_cast<int64_t>(0 - n);
  }
  return static_cast<int64_t>(n);
}

StrictFields::StrictFields(const json::Value* v) : obj_(v) {
  if (obj_ != nullptr && obj_->IsNull()) obj_ = nullptr;
  if (obj_ != nullptr && !obj_->IsObject()) {
    ok_ = false;
    obj_ = nullptr;
  }
}

const json::Value* StrictFields::member(std::string_view key) {
  // Recorded before the lookup, so a null member still counts as declared. Only a view is stored:
  // the key's text must live until Finish().
  declared_.push_back(key);
  if (obj_ == nullptr) return nullptr;
  const json::Value* v = obj_->Find(key);
  if (v != nullptr && v->IsNull()) return nullptr;
  return v;
}

void StrictFields::Str(std::string_view key, std::string& out) {
  out.clear();
  const json::Value* v = member(key);
  if (v == nullptr) return;
  if (!v->IsString()) {
    ok_ = false;
    return;
  }
  out = v->Str();
}

void StrictFields::OptStr(std::string_view key, std::optional<std::string>& out) {
  out.reset();
  const json::Value* v = member(key);
  if (v == nullptr) return;
  if (!v->IsString()) {
    ok_ = false;
    return;
  }
  out = v->Str();
}

void StrictFields::Int64(std::string_view key, int64_t& out) {
  out = 0;
  const json::Value* v = member(key);
  if (v == nullptr) return;
  if (!v->IsNumber()) {
    ok_ = false;
    return;
  }
  auto n = ExactInt64(v->NumberText());
  if (!n) {
    ok_ = false;
    return;
  }
  out = *n;
}

void StrictFields::Uint32(std::string_view key, uint32_t& out) {
  out = 0;
  int64_t n = 0;
  // Int64() gives 0 for absent, null and "-0" alike, so the value is fetched here as well to tell
  // them apart.
  const json::Value* v = obj_ == nullptr ? nullptr : obj_->Find(key);
  Int64(key, n);
  if (v == nullptr || v->IsNull() || !ok_) return;
  // "-0" parses to 0 and passes the range test; its sign is what refuses it.
  if (n < 0 || n > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()) ||
      v->NumberText()[0] == '-') {
    ok_ = false;
    return;
  }
  out = static_cast<uint32_t>(n);
}

void StrictFields::Uint64(std::string_view key, uint64_t& out) {
  out = 0;
  const json::Value* v = member(key);
  if (v == nullptr) return;
  if (!v->IsNumber() || v->NumberText().empty()) {
    ok_ = false;
    return;
  }
  uint64_t n = 0;
  for (char c : v->NumberText()) {
    if (c < '0' || c > '9') {
      ok_ = false;
      return;
    }
    auto d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      ok_ = false;
      return;
    }
    n = n * 10 + d;
  }
  out = n;
}

void StrictFields::Bool(std::string_view key, bool& out) {
  out = false;
  const json::Value* v = member(key);
  if (v == nullptr) return;
  if (!v->IsBool()) {
    ok_ = false;
    return;
  }
  out = v->AsBool();
}

void StrictFields::StrList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  out.reset();
  const json::Value* v = member(key);
  if (v == nullptr) return;
  if (!v->IsArray()) {
    ok_ = false;
    return;
  }
  std::vector<std::string> items;
  for (const auto& item : v->Items()) {
    if (!item.IsString()) {
      ok_ = false;
      return;
    }
    items.emplace_back(item.Str());
  }
  // Assigned only after every element passed, so a bad element leaves no partial list.
  out = std::move(items);
}

const json::Value* StrictFields::Nested(std::string_view key) {
  return member(key);
}

bool StrictFields::Finish() {
  if (!ok_ || obj_ == nullptr) return ok_;
  for (const auto& m : obj_->Members()) {
    if (std::find(declared_.begin(), declared_.end(), m.first) == declared_.end()) {
      ok_ = false;
      break;
    }
  }
  return ok_;
}

}  // namespace quinda::maintenance
