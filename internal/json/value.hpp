// The JSON value of the whole program: numbers keep their exact text and
// object members keep their order, so records round-trip byte for byte.
//
// A value takes 16 bytes: strings and number texts of up to 14 bytes are kept
// in the value itself, longer ones in one block of their own; arrays and
// objects own their list, which an empty container need not have.
//
// ValueBuilder, below, fills values in their place for a reader that builds
// them as it reads their text (Parse).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quinda::json {

class ValueBuilder;

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // in document or record order

  Value() noexcept = default;  // null
  Value(const Value& other);
  Value(Value&& other) noexcept : s_(other.s_) { other.s_.small = Small{}; }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  // Takes nested containers apart without recursion, so a deeply nested value
  // cannot exhaust the stack when it goes. (Copying, comparing and writing do
  // recurse: they are meant for the depths a parse admits, up to some thousands.)
  ~Value() {
    if (s_.small.kind >= static_cast<uint8_t>(Kind::Array) || s_.small.len >= kOwnedString) {
      Release();
    }
  }
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // text must be a JSON number as written (not checked here).
  static Value Number(std::string_view text);
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  static Value String(std::string_view s);
  // Takes the text over without copying it when it is long.
  static Value String(std::string&& s);
  static Value String(const char* s) { return String(std::string_view(s)); }
  static Value MakeArray(Array items = {});
  static Value MakeObject(Object members = {});

  Kind kind() const { return static_cast<Kind>(s_.small.kind); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  // Accessors; calling one for the wrong kind is a programming error (asserts).
  // The text views stay valid while the value is neither changed nor moved.
  bool AsBool() const;
  std::string_view NumberText() const {
    assert(IsNumber());
    return TextView();
  }
  std::string_view Str() const {
    assert(IsString());
    return TextView();
  }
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
  friend class ValueBuilder;

  static constexpr std::size_t kSmallTextMax = 14;
  // len of a text kept outside the value: a block of the value's own (its
  // size first), or a string handed over whole.
  static constexpr uint8_t kTextInBlock = 0xFF;
  static constexpr uint8_t kOwnedString = 0xFE;

  // kind and len are the common start of both layouts, readable in either.
  // len: the inline length of a text, a kTextInBlock/kOwnedString mark, or a bool.
  struct Small {
    uint8_t kind = 0;
    uint8_t len = 0;
    char text[kSmallTextMax] = {};
  };
  struct Big {
    uint8_t kind;
    uint8_t len;
    uint8_t pad[6];
    void* ptr;  // the text's block or string, the list, or null for an empty container
  };
  union Storage {
    Small small;
    Big big;
    Storage() : small() {}
  };
  static_assert(sizeof(Small) == 16 && sizeof(Big) == 16);

  std::string_view TextView() const {
    if (s_.small.len <= kSmallTextMax) return {s_.small.text, s_.small.len};
    if (s_.small.len == kTextInBlock) return BlockText(s_.big.ptr);
    return *static_cast<const std::string*>(s_.big.ptr);
  }
  static std::string_view BlockText(const void* block) {
    std::size_t n;
    std::memcpy(&n, block, sizeof n);
    return {static_cast<const char*>(block) + sizeof n, n};
  }
  void SetText(Kind kind, std::string_view text);
  void SetBool(bool b) {
    s_.small.kind = static_cast<uint8_t>(Kind::Bool);
    s_.small.len = b ? 1 : 0;
  }
  void SetContainer(Kind kind, void* list) {
    s_.big.kind = static_cast<uint8_t>(kind);
    s_.big.len = 0;
    s_.big.ptr = list;
  }
  void Release() noexcept;

  Storage s_;
};

static_assert(sizeof(Value) == 16);

// Makes a null value into what a token of its text says, where it stands: a
// reader builds no temporary value to move into a container. A container is
// opened empty and given its list at its end, when its size is known.
class ValueBuilder {
 public:
  static void Text(Value& at, std::string_view s) { at.SetText(Kind::String, s); }
  static void Number(Value& at, std::string_view s) { at.SetText(Kind::Number, s); }
  static void Bool(Value& at, bool b) { at.SetBool(b); }
  static void Array(Value& at) { at.SetContainer(Kind::Array, nullptr); }
  static void Object(Value& at) { at.SetContainer(Kind::Object, nullptr); }
  // Gives the container opened at `at` its list, which it owns from now on;
  // null leaves it empty.
  static void Close(Value& at, Value::Array* items) { at.SetContainer(Kind::Array, items); }
  static void Close(Value& at, Value::Object* members) { at.SetContainer(Kind::Object, members); }
};

}  // namespace quinda::json
