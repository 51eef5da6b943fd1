// The JSON value of the whole program: numbers keep their exact text and
// object members keep their order, so records round-trip byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quinda::json {

class ValueBuilder;

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // in document or record order

  Value() = default;  // null
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes nested containers apart without recursion, so a deeply nested value
  // cannot exhaust the stack when it goes. (Copying, comparing and writing do
  // recurse: they are meant for the depths a parse admits, up to some thousands.)
  ~Value() {
    if (v_.index() >= 4) ReleaseChildren();
  }
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // text must be a JSON number as written (not checked here).
  static Value Number(std::string text);
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  static Value String(std::string s);
  static Value MakeArray(Array items = {});
  static Value MakeObject(Object members = {});

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  // Accessors; calling one for the wrong kind is a programming error (asserts).
  bool AsBool() const;
  const std::string& NumberText() const;
  const std::string& Str() const;
  const Array& Items() const;
  Array& Items();
  const Object& Members() const;
  Object& Members();

  // The number as an exact integer, when its text is one that fits.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;

  // Object lookup: the last member with this exact key (last wins, as a
  // lenient reader would see it), or nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the member with this key in place, or appends it.
  void Set(std::string key, Value v);
  // Appends to an array.
  void Push(Value v);

  // Deep equality: numbers by text, object members in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class ValueBuilder;  // the parser fills values in their place
  struct NumberText_ {
    std::string text;
    friend bool operator==(const NumberText_&, const NumberText_&) = default;
  };
  void ReleaseChildren() noexcept;
  std::variant<std::monostate, bool, NumberText_, std::string, Array, Object> v_;
};

}  // namespace quinda::json
