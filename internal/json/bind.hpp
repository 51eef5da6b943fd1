// Typed binding between C++ record structs and JSON.
//
// A record lists its fields once, in the order they are written:
//
//   struct Login {
//     std::string host;
//     std::vector<std::string> scopes;
//     std::optional<int64_t> expires;
//     static constexpr auto json_fields() {
//       return json::Fields(json::Field("host", &Login::host),
//                           json::Field("scopes", &Login::scopes, json::kOmitEmpty),
//                           json::Field("expires", &Login::expires, json::kOmitEmpty));
//     }
//   };
//
// A type that cannot carry the member (one from another package) specialises
// RecordFields<T> with `static constexpr auto get()` returning the same tuple.
//
// Member types: std::string, bool, integers of any width (char excluded),
// double, std::optional<X>, std::vector<X>, std::map<std::string, X>,
// json::Value (arbitrary JSON, numbers kept as text), nested records, and any
// type with a Codec<T> specialisation (enum-like or custom forms).
//
// Decode rules (strict by default):
//  - an object key matching no field, at any depth, is refused with
//    `json: unknown field "k"` (DecodeOptions::allow_unknown_fields lifts it);
//  - keys match a field's key exactly, else ignoring ASCII letter case; when
//    several members map to one field the later one wins; map targets take any key;
//  - a JSON value of the wrong type is refused, and so is a number that is not
//    an integer or does not fit an integer field's width;
//  - null leaves a text, number, bool or record field unchanged, and empties a
//    list, map or optional field (a json::Value field becomes null).
// Encode rules: fields in declaration order; kOmitEmpty drops "", 0, false,
// 0.0, an empty list or map, nullopt, a null json::Value (and what a Codec's
// IsEmpty says); an empty std::vector that is not omitted is written as [], and
// std::optional<std::vector<X>> keeps "absent" (null/omitted) apart from "empty".
// Maps are written with their keys sorted by bytes.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/ascii.hpp"
#include "internal/base/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/value.hpp"
#include "internal/json/write.hpp"

namespace quinda::json {

// Field flags.
inline constexpr unsigned kOmitEmpty = 1u << 0;  // leave the member out when empty
// The member is a record whose fields are read and written as if they were
// the enclosing record's own (Go's embedded struct). Its key is ignored.
inline constexpr unsigned kInline = 1u << 1;
// For an optional list: leave the member out when it is absent or holds no
// item (how Go's omitempty writes a slice), while decoding still keeps an
// absent list apart from an empty one.
inline constexpr unsigned kOmitNoItems = 1u << 2;

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, unsigned flags = 0) {
  return FieldDef<C, M>{key, member, flags};
}

template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

// Specialise for a record type that cannot carry a json_fields() member.
template <class T>
struct RecordFields {};

// Specialise for a custom JSON form of T:
//   static Value Encode(const T& v);
//   static Status Decode(const Value& v, T& out);   // v is never null here
//   static bool IsEmpty(const T& v);                 // optional, for kOmitEmpty
// null for a Codec type leaves the target unchanged.
template <class T>
struct Codec {};

struct DecodeOptions {
  bool allow_unknown_fields = false;  // true: ignore keys that match no field
};

// Descriptions shared by the binding and Codec implementations.
// "json: cannot unmarshal <kind> into value of type <type_name>".
Error TypeMismatch(const Value& got, std::string_view type_name);
// The JSON kind as the messages name it: "null", "bool", "number", "string",
// "array", "object".
std::string_view KindName(Kind k);

namespace detail {

template <class T>
concept HasMemberFields = requires {
  T::json_fields();
};
template <class T>
concept HasTraitFields = requires {
  RecordFields<T>::get();
};
template <class T>
concept IsRecord = HasMemberFields<T> || HasTraitFields<T>;

template <class T>
constexpr auto FieldsOf() {
  if constexpr (HasMemberFields<T>) {
    return T::json_fields();
  } else {
    return RecordFields<T>::get();
  }
}

template <class T>
concept HasCodec = requires(const T& c, const Value& v, T& m) {
  { Codec<T>::Encode(c) } -> std::convertible_to<Value>;
  { Codec<T>::Decode(v, m) } -> std::same_as<Status>;
};
template <class T>
concept HasCodecEmpty = requires(const T& c) {
  { Codec<T>::IsEmpty(c) } -> std::convertible_to<bool>;
};

template <class T>
concept IsInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                    !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <class T>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {};
template <class T>
inline constexpr bool IsOptionalVector = false;
template <class X>
inline constexpr bool IsOptionalVector<std::optional<X>> = IsVector<X>::value;
template <class T>
struct IsStringMap : std::false_type {};
template <class X, class Cmp, class A>
struct IsStringMap<std::map<std::string, X, Cmp, A>> : std::true_type {};

// The chain of keys from the top, for messages such as
// `json: cannot unmarshal string into field "a.b" of type int64`.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
};

struct State {
  const DecodeOptions* options;
};

Error UnknownField(std::string_view key);
Error Mismatch(const Value& got, std::string_view type_name, const Path* path);
Error NumberMismatch(std::string_view text, std::string_view type_name, const Path* path);
std::optional<int64_t> ParseSigned(std::string_view text);
std::optional<uint64_t> ParseUnsigned(std::string_view text);
std::optional<double> ParseDouble(std::string_view text);
Value DoubleValue(double d);

template <class T>
constexpr std::string_view IntegerName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

template <class T>
Status DecodeInto(const Value& v, T& out, const State& st, const Path* path);

template <class T>
bool DecodeMember(T& obj, std::string_view key, const Value& v, bool fold, const State& st,
                  const Path* path, Status& status);

template <class Rec, class FieldT>
bool DecodeOneField(Rec& obj, const FieldT& f, std::string_view key, const Value& v, bool fold,
                    const State& st, const Path* path, Status& status) {
  using M = std::remove_cvref_t<decltype(obj.*(f.member))>;
  if constexpr (IsRecord<M>) {
    if (f.flags & kInline) return DecodeMember(obj.*(f.member), key, v, fold, st, path, status);
  }
  if (fold ? !ascii::EqualFold(f.key, key) : f.key != key) return false;
  Path here{path, f.key};
  status = DecodeInto(v, obj.*(f.member), st, &here);
  return true;
}

// Finds the field for key (exactly when !fold, ignoring ASCII case when fold)
// and decodes v into it. Returns whether a field took the key.
template <class T>
bool DecodeMember(T& obj, std::string_view key, const Value& v, bool fold, const State& st,
                  const Path* path, Status& status) {
  static constexpr auto fields = FieldsOf<T>();
  return std::apply(
      [&](const auto&... f) {
        return (DecodeOneField(obj, f, key, v, fold, st, path, status) || ...);
      },
      fields);
}

template <class T>
Status DecodeRecord(const Value& v, T& out, const State& st, const Path* path) {
  for (const auto& [key, member] : v.Members()) {
    Status status;
    if (!DecodeMember(out, key, member, false, st, path, status) &&
        !DecodeMember(out, key, member, true, st, path, status)) {
      if (st.options->allow_unknown_fields) continue;
      return Fail(UnknownField(key));
    }
    if (!status) return status;
  }
  return {};
}

template <class T>
Status DecodeInteger(const Value& v, T& out, const Path* path) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return Fail(Mismatch(v, IntegerName<T>(), path));
  if constexpr (std::is_signed_v<T>) {
    auto n = ParseSigned(v.NumberText());
    if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
      return Fail(NumberMismatch(v.NumberText(), IntegerName<T>(), path));
    }
    out = static_cast<T>(*n);
  } else {
    auto n = ParseUnsigned(v.NumberText());
    if (!n || *n > std::numeric_limits<T>::max()) {
      return Fail(NumberMismatch(v.NumberText(), IntegerName<T>(), path));
    }
    out = static_cast<T>(*n);
  }
  return {};
}

template <class T>
Status DecodeSequence(const Value& v, T& out, const State& st, const Path* path) {
  out.clear();
  if (v.IsNull()) return {};
  if (!v.IsArray()) return Fail(Mismatch(v, "array", path));
  out.reserve(v.Items().size());
  for (const Value& item : v.Items()) {
    out.emplace_back();
    if (Status s = DecodeInto(item, out.back(), st, path); !s) return s;
  }
  return {};
}

template <class T>
Status DecodeStringMap(const Value& v, T& out, const State& st, const Path* path) {
  out.clear();
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Fail(Mismatch(v, "object", path));
  for (const auto& [key, member] : v.Members()) {
    Path here{path, key};
    typename T::mapped_type m{};
    if (Status s = DecodeInto(member, m, st, &here); !s) return s;
    out.insert_or_assign(key, std::move(m));  // the later of two equal keys wins
  }
  return {};
}

template <class T>
Status DecodeInto(const Value& v, T& out, const State& st, const Path* path) {
  if constexpr (std::same_as<T, Value>) {
    out = v;
    return {};
  } else if constexpr (HasCodec<T>) {
    if (v.IsNull()) return {};
    return Codec<T>::Decode(v, out);
  } else if constexpr (std::same_as<T, std::string>) {
    if (v.IsNull()) return {};
    if (!v.IsString()) return Fail(Mismatch(v, "string", path));
    out = v.Str();
    return {};
  } else if constexpr (std::same_as<T, bool>) {
    if (v.IsNull()) return {};
    if (!v.IsBool()) return Fail(Mismatch(v, "bool", path));
    out = v.AsBool();
    return {};
  } else if constexpr (IsInteger<T>) {
    return DecodeInteger(v, out, path);
  } else if constexpr (std::same_as<T, double>) {
    if (v.IsNull()) return {};
    if (!v.IsNumber()) return Fail(Mismatch(v, "double", path));
    auto d = ParseDouble(v.NumberText());
    if (!d) return Fail(NumberMismatch(v.NumberText(), "double", path));
    out = *d;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeInto(v, *out, st, path);
  } else if constexpr (IsVector<T>::value) {
    return DecodeSequence(v, out, st, path);
  } else if constexpr (IsStringMap<T>::value) {
    return DecodeStringMap(v, out, st, path);
  } else if constexpr (IsRecord<T>) {
    if (v.IsNull()) return {};
    if (!v.IsObject()) return Fail(Mismatch(v, "object", path));
    return DecodeRecord(v, out, st, path);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON binding");
    return {};
  }
}

template <class T>
Value EncodeValue(const T& v);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::same_as<T, Value>) {
    return v.IsNull();
  } else if constexpr (HasCodec<T>) {
    if constexpr (HasCodecEmpty<T>) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (std::same_as<T, std::string>) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (IsInteger<T> || std::same_as<T, double>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records are never empty, as in Go
  }
}

template <class Rec, class FieldT>
void EncodeOneField(const Rec& obj, const FieldT& f, Value::Object& out) {
  using M = std::remove_cvref_t<decltype(obj.*(f.member))>;
  const M& m = obj.*(f.member);
  if (f.flags & kInline) {
    if constexpr (IsRecord<M>) {
      static constexpr auto inner = FieldsOf<M>();
      std::apply([&](const auto&... g) { (EncodeOneField(m, g, out), ...); }, inner);
    }
    return;
  }
  if ((f.flags & kOmitEmpty) && IsEmptyValue(m)) return;
  if constexpr (IsOptionalVector<M>) {
    if ((f.flags & kOmitNoItems) && (!m.has_value() || m->empty())) return;
  }
  out.emplace_back(std::string(f.key), EncodeValue(m));
}

template <class T>
Value EncodeValue(const T& v) {
  if constexpr (std::same_as<T, Value>) {
    return v;
  } else if constexpr (HasCodec<T>) {
    return Codec<T>::Encode(v);
  } else if constexpr (std::same_as<T, std::string>) {
    return Value::String(v);
  } else if constexpr (std::same_as<T, bool>) {
    return Value::Bool(v);
  } else if constexpr (IsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      return Value::Int(static_cast<int64_t>(v));
    } else {
      return Value::Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::same_as<T, double>) {
    return DoubleValue(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return Value();
    return EncodeValue(*v);
  } else if constexpr (IsVector<T>::value) {
    Value::Array items;
    items.reserve(v.size());
    for (const auto& x : v) items.push_back(EncodeValue(x));
    return Value::MakeArray(std::move(items));
  } else if constexpr (IsStringMap<T>::value) {
    Value::Object members;
    members.reserve(v.size());
    for (const auto& [k, x] : v) members.emplace_back(k, EncodeValue(x));
    return Value::MakeObject(std::move(members));
  } else if constexpr (IsRecord<T>) {
    Value::Object members;
    static constexpr auto fields = FieldsOf<T>();
    std::apply([&](const auto&... f) { (EncodeOneField(v, f, members), ...); }, fields);
    return Value::MakeObject(std::move(members));
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON binding");
    return Value();
  }
}

template <class T>
const Shape* ShapeOfValue();

template <class Rec, class FieldT>
void AddFieldShape(const FieldT& f, std::vector<std::pair<std::string_view, Shape::Ref>>& out) {
  using M = std::remove_cvref_t<decltype(std::declval<Rec&>().*(f.member))>;
  if constexpr (IsRecord<M>) {
    if (f.flags & kInline) {
      static constexpr auto inner = FieldsOf<M>();
      std::apply([&](const auto&... g) { (AddFieldShape<M>(g, out), ...); }, inner);
      return;
    }
  }
  out.emplace_back(f.key, &ShapeOfValue<M>);
}

// In the order of DecodeInto's cases: what it reads whole has no shape.
template <class T>
const Shape* ShapeOfValue() {
  if constexpr (std::same_as<T, Value> || HasCodec<T> || std::same_as<T, std::string> ||
                std::same_as<T, bool> || IsInteger<T> || std::same_as<T, double>) {
    return nullptr;
  } else if constexpr (IsOptional<T>::value) {
    return ShapeOfValue<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    static const Shape list{Shape::Of::List, {}, &ShapeOfValue<typename T::value_type>};
    return &list;
  } else if constexpr (IsStringMap<T>::value) {
    static const Shape map{Shape::Of::Map, {}, &ShapeOfValue<typename T::mapped_type>};
    return &map;
  } else if constexpr (IsRecord<T>) {
    static const Shape record = [] {
      Shape r;
      static constexpr auto fields = FieldsOf<T>();
      std::apply([&](const auto&... f) { (AddFieldShape<T>(f, r.fields), ...); }, fields);
      return r;
    }();
    return &record;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON binding");
    return nullptr;
  }
}

}  // namespace detail

// What Decode reads of a value into T, for Parse(text, options, shape): a
// record read from a large answer then builds only the members it has fields
// for. Decoding what that parse gives fills T as decoding the whole value
// does, unknown fields refused or not, since the members left out keep their
// keys.
template <class T>
const Shape* ShapeOf() {
  return detail::ShapeOfValue<T>();
}

// Fills out from v by the rules above. On failure out may be partly filled.
template <class T>
Status Decode(const Value& v, T& out, const DecodeOptions& options = {}) {
  detail::State st{&options};
  return detail::DecodeInto(v, out, st, nullptr);
}

// Parses text with options, then decodes it into out.
template <class T>
Status DecodeText(std::string_view text, T& out, const ParseOptions& parse = {},
                  const DecodeOptions& options = {}) {
  auto v = Parse(text, parse);
  if (!v) return Fail(v.error());
  return Decode(*v, out, options);
}

template <class T>
Value Encode(const T& v) {
  return detail::EncodeValue(v);
}

template <class T>
std::string EncodeText(const T& v, const WriteOptions& options = {}) {
  return Write(Encode(v), options);
}

}  // namespace quinda::json
