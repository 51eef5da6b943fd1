#include "internal/json/value.hpp"

#include <cassert>
#include <charconv>
#include <type_traits>

namespace quinda::json {

// Containers of values grow by moving their elements, never by copying them.
static_assert(std::is_nothrow_move_constructible_v<Value> &&
              std::is_nothrow_move_assignable_v<Value>);

namespace {

// Only plain integers count: a fraction or exponent is refused even when the
// value is whole, since the text is what we keep and compare.
bool IsIntegerText(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
std::optional<T> ParseInt(std::string_view s) {
  if (!IsIntegerText(s)) return std::nullopt;
  T out{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.v_ = NumberText_{std::move(text)};
  return v;
}

Value Value::Int(int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return Number(std::string(buf, r.ptr));
}

Value Value::Uint(uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return Number(std::string(buf, r.ptr));
}

Value Value::String(std::string s) {
  Value v;
  v.v_.emplace<std::string>(std::move(s));
  return v;
}

Value Value::MakeArray(Array items) {
  Value v;
  v.v_.emplace<Array>(std::move(items));
  return v;
}

Value Value::MakeObject(Object members) {
  Value v;
  v.v_.emplace<Object>(std::move(members));
  return v;
}

bool Value::AsBool() const {
  assert(IsBool());
  return std::get<bool>(v_);
}

const std::string& Value::NumberText() const {
  assert(IsNumber());
  return std::get<NumberText_>(v_).text;
}

const std::string& Value::Str() const {
  assert(IsString());
  return std::get<std::string>(v_);
}

const Value::Array& Value::Items() const {
  assert(IsArray());
  return std::get<Array>(v_);
}

Value::Array& Value::Items() {
  assert(IsArray());
  return std::get<Array>(v_);
}

const Value::Object& Value::Members() const {
  assert(IsObject());
  return std::get<Object>(v_);
}

Value::Object& Value::Members() {
  assert(IsObject());
  return std::get<Object>(v_);
}

std::optional<int64_t> Value::AsInt64() const {
  if (!IsNumber()) return std::nullopt;
  return ParseInt<int64_t>(NumberText());
}

std::optional<uint64_t> Value::AsUint64() const {
  if (!IsNumber()) return std::nullopt;
  return ParseInt<uint64_t>(NumberText());
}

const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const Object& m = std::get<Object>(v_);
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

void Value::Set(std::string key, Value v) {
  assert(IsObject());
  if (Value* old = Find(key)) {
    *old = std::move(v);
    return;
  }
  std::get<Object>(v_).emplace_back(std::move(key), std::move(v));
}

void Value::Push(Value v) {
  assert(IsArray());
  std::get<Array>(v_).push_back(std::move(v));
}

bool operator==(const Value& a, const Value& b) {
  return a.v_ == b.v_;
}

namespace {

bool HasChildren(const Value& v) {
  return (v.IsArray() && !v.Items().empty()) || (v.IsObject() && !v.Members().empty());
}

}  // namespace

void Value::ReleaseChildren() noexcept {
  // Shallow trees, the usual case, go the plain recursive way, which is the
  // fastest; only below this depth are children flattened.
  static thread_local unsigned depth = 0;
  if (depth < 128) {
    ++depth;
    v_.emplace<std::monostate>();
    --depth;
    return;
  }
  // Children that hold containers of their own are moved to a flat work list
  // and emptied one at a time; each destructor then sees only empty children.
  std::vector<Value> pending;
  auto collect = [&pending](Value& v) {
    if (v.IsArray()) {
      for (Value& c : v.Items()) {
        if (HasChildren(c)) pending.push_back(std::move(c));
      }
    } else if (v.IsObject()) {
      for (Member& m : v.Members()) {
        if (HasChildren(m.second)) pending.push_back(std::move(m.second));
      }
    }
  };
  collect(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    collect(v);
  }
}

}  // namespace quinda::json
