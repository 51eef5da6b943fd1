// The valijson adapter over json::Value, so schemas and the values they check
// stay in the program's own JSON form (numbers keep their text). Only the
// schema code of this package includes it.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <valijson/exceptions.hpp>
#include <valijson/internal/adapter.hpp>
#include <valijson/internal/basic_adapter.hpp>
#include <valijson/internal/frozen_value.hpp>

#include "internal/json/bind.hpp"
#include "internal/json/value.hpp"

namespace quinda::mcp::schemadetail {

// Both views declare functions returning these iterators, and the iterators in turn yield
// ValueAdapter, which needs the finished views as its base arguments. Forward declarations break
// the circle; the bodies that need complete types stand at the end of the header.
class ValueAdapter;
class ArrayIterator;
class MemberIterator;
using Member = std::pair<std::string, ValueAdapter>;

// A number counts as an integer only when its text is a whole number without
// fraction or exponent, the form the record decoder accepts for integer fields.
inline bool integerText(const json::Value& v) {
  // The text is read only after the kind check. "10" passes, while "10.0" and "1e1" do not,
  // although they name whole values. Range is not tested here.
  if (!v.IsNumber()) return false;
  const std::string_view t = v.NumberText();
  return t.find_first_of(".eE") == std::string_view::npos;
}

// Holds a pointer and owns nothing, so the json::Value must outlive the view and the iterators
// taken from it.
class ArrayView {
 public:
  using const_iterator = ArrayIterator;
  using iterator = ArrayIterator;
  // Pointing at a shared empty array keeps v_ non-null, so size() and the iterators need no null
  // test.
  ArrayView() : v_(&empty()) {}
  explicit ArrayView(const json::Value& v) : v_(&v) {
    // size(), begin() and end() call Items() without a kind check, so a wrong kind has to stop
    // here.
    if (!v.IsArray()) valijson::throwRuntimeError("Value is not an array.");
  }
  ArrayIterator begin() const;
  ArrayIterator end() const;
  size_t size() const { return v_->Items().size(); }

 private:
  static const json::Value& empty() {
    // A function-local static is built once, on first use, and its address stays the same for
    // later default views.
    static const json::Value e = json::Value::MakeArray();
    return e;
  }
  const json::Value* v_;
};

// The object counterpart of ArrayView, with the same lifetime rule and the same shared empty value
// for the default constructor.
class ObjectView {
 public:
  using const_iterator = MemberIterator;
  using iterator = MemberIterator;
  ObjectView() : v_(&empty()) {}
  explicit ObjectView(const json::Value& v) : v_(&v) {
    if (!v.IsObject()) valijson::throwRuntimeError("Value is not an object.");
  }
  MemberIterator begin() const;
  MemberIterator end() const;
  // Scans the members in order and returns end() on a miss. If a name occurs twice, the first
  // occurrence wins.
  MemberIterator find(const std::string& name) const;
  size_t size() const { return v_->Members().size(); }

 private:
  static const json::Value& empty() {
    static const json::Value e = json::Value::MakeObject();
    return e;
  }
  const json::Value* v_;
};

// Unlike the views, this owns its json::Value, so it stays usable after the document it was taken
// from is gone.
class FrozenValue final : public valijson::adapters::FrozenValue {
 public:
  explicit FrozenValue(json::Value v) : v_(std::move(v)) {}
  // Hands out a newly allocated object that the caller must delete.
  valijson::adapters::FrozenValue* clone() const override { return new FrozenValue(v_); }
  bool equalTo(const valijson::adapters::Adapter& other, bool strict) const override;

 private:
  json::Value v_;
};

// The read layer that BasicAdapter calls. A getter with an out parameter returns false on a kind
// mismatch and leaves that parameter untouched, so the caller must test the result before reading
// it.
class ValueView {
 public:
  ValueView() : v_(&empty()) {}
  explicit ValueView(const json::Value& v) : v_(&v) {}

  // Passes the value itself rather than the pointer, which gives the frozen object its own copy.
  // Ownership of the result goes to the caller.
  valijson::adapters::FrozenValue* freeze() const { return new FrozenValue(*v_); }
  std::optional<ArrayView> getArrayOptional() const {
    // Testing the kind first means the throwing branch of the ArrayView constructor is not reached
    // from here.
    if (v_->IsArray()) return std::make_optional(ArrayView(*v_));
    return {};
  }
  bool getArraySize(size_t& n) const {
    if (!v_->IsArray()) return false;
    n = v_->Items().size();
    return true;
  }
  bool getBool(bool& b) const {
    if (!v_->IsBool()) return false;
    b = v_->AsBool();
    return true;
  }
  // Takes numbers of either form, so "3" yields 3.0 as well as "3.5" yielding 3.5. Text that
  // ParseDouble cannot turn into a double gives false.
  bool getDouble(double& d) const {
    if (!v_->IsNumber()) return false;
    auto parsed = json::detail::ParseDouble(v_->NumberText());
    if (!parsed) return false;
    d = *parsed;
    return true;
  }
  bool getInteger(int64_t& n) const {
    // Two gates: the text must be whole, then AsInt64 must produce a value. "1e3" fails at the
    // first, and a whole number AsInt64 has no result for fails at the second.
    if (!integerText(*v_)) return false;
    auto parsed = v_->AsInt64();
    if (!parsed) return false;
    n = *parsed;
    return true;
  }
  std::optional<ObjectView> getObjectOptional() const {
    if (v_->IsObject()) return std::make_optional(ObjectView(*v_));
    return {};
  }
  bool getObjectSize(size_t& n) const {
    if (!v_->IsObject()) return false;
    n = v_->Members().size();
    return true;
  }
  bool getString(std::string& s) const {
    if (!v_->IsString()) return false;
    s = v_->Str();
    return true;
  }
  static bool hasStrictTypes() { return true; }
  bool isArray() const { return v_->IsArray(); }
  bool isBool() const { return v_->IsBool(); }
  // Integers too: valijson asks isInteger first where the difference matters.
  bool isDouble() const { return v_->IsNumber() && !integerText(*v_); }
  // Uses the same two gates as getInteger, so a true answer here means getInteger succeeds on the
  // same value.
  bool isInteger() const { return integerText(*v_) && v_->AsInt64().has_value(); }
  bool isNull() const { return v_->IsNull(); }
  bool isNumber() const { return v_->IsNumber(); }
  bool isObject() const { return v_->IsObject(); }
  bool isString() const { return v_->IsString(); }

 private:
  static const json::Value& empty() {
    // A default view reads as {} and not as null: isObject() is true and isNull() is false.
    static const json::Value e = json::Value::MakeObject();
    return e;
  }
  const json::Value* v_;
};

// BasicAdapter builds valijson's adapter interface from these view types; this class adds only the
// constructors.
class ValueAdapter : public valijson::adapters::BasicAdapter<ValueAdapter, ArrayView, Member,
                                                             ObjectView, ValueView> {
 public:
  ValueAdapter() : BasicAdapter() {}
  // Stores a view of v, not a copy, so v must outlive the adapter.
  explicit ValueAdapter(const json::Value& v) : BasicAdapter(ValueView(v)) {}
};

// Walks the stored elements and builds an adapter for each on dereference. No ValueAdapter exists
// in the array itself, which is why operator* returns by value.
class ArrayIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = ValueAdapter;
  using difference_type = ValueAdapter;
  using pointer = ValueAdapter*;
  using reference = ValueAdapter&;
  explicit ArrayIterator(std::span<const json::Value>::iterator it) : it_(it) {}
  ValueAdapter operator*() const { return ValueAdapter(*it_); }
  valijson::adapters::DerefProxy<ValueAdapter> operator->() const {
    // The arrow operator needs something with an address, so the proxy keeps the temporary adapter
    // alive until the full expression ends.
    return valijson::adapters::DerefProxy<ValueAdapter>(**this);
  }
  bool operator==(const ArrayIterator& o) const { return it_ == o.it_; }
  bool operator!=(const ArrayIterator& o) const { return it_ != o.it_; }
  const ArrayIterator& operator++() {
    ++it_;
    return *this;
  }
  ArrayIterator operator++(int) {
    ArrayIterator pre(it_);
    ++it_;
    return pre;
  }
  const ArrayIterator& operator--() {
    --it_;
    return *this;
  }
  // Jumps n elements, backwards if n is negative, without a bounds check; the caller must stay
  // between begin() and end().
  void advance(std::ptrdiff_t n) { it_ += n; }

 private:
  std::span<const json::Value>::iterator it_;
};

class MemberIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = Member;
  using difference_type = Member;
  using pointer = Member*;
  using reference = Member&;
  explicit MemberIterator(std::span<const json::Value::Member>::iterator it) : it_(it) {}
  // The name is copied into the pair, but the adapter beside it still points into the original
  // object.
  Member operator*() const { return Member(it_->first, ValueAdapter(it_->second)); }
  valijson::adapters::DerefProxy<Member> operator->() const {
    return valijson::adapters::DerefProxy<Member>(**this);
  }
  bool operator==(const MemberIterator& o) const { return it_ == o.it_; }
  bool operator!=(const MemberIterator& o) const { return it_ != o.it_; }
  const MemberIterator& operator++() {
    ++it_;
    return *this;
  }
  MemberIterator operator++(int) {
    MemberIterator pre(it_);
    ++it_;
    return pre;
  }
  const MemberIterator& operator--() {
    --it_;
    return *this;
  }

 private:
  std::span<const json::Value::Member>::iterator it_;
};

// Wraps the owned value in a temporary adapter and lets the adapter's comparison decide. It is
// defined here because ValueAdapter was incomplete inside the class.
inline bool FrozenValue::equalTo(const valijson::adapters::Adapter& other, bool strict) const {
  return ValueAdapter(v_).equalTo(other, strict);
}
inline ArrayIterator ArrayView::begin() const {
  return ArrayIterator(v_->Items().begin());
}
inline ArrayIterator ArrayView::end() const {
  return ArrayIterator(v_->Items().end());
}
inline MemberIterator ObjectView::begin() const {
  return MemberIterator(v_->Members().begin());
}
inline MemberIterator ObjectView::end() const {
  return MemberIterator(v_->Members().end());
}
inline MemberIterator ObjectView::find(const std::string& name) const {
  // The span is local, but its iterators refer to the stored members, so the returned iterator
  // stays valid after this function ends.
  const auto m = v_->Members();
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it->first == name) return MemberIterator(it);
  }
  return MemberIterator(m.end());
}

}  // namespace quinda::mcp::schemadetail

namespace valijson::adapters {
// Specialized in valijson's own namespace, where its templates look up the document type that
// belongs to an adapter.
template <>
struct AdapterTraits<quinda::mcp::schemadetail::ValueAdapter> {
  using DocumentType = quinda::json::Value;
  static std::string adapterName() { return "QuindaJSONAdapter"; }
};
}  // namespace valijson::adapters
