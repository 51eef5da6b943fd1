// JSON Schemas of tool inputs and outputs: compiled once, checked with
// valijson over json::Value, and generated from record types where a tool
// gives none of its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/value.hpp"

namespace quinda::mcp {

// A schema that checks values. Thread-safe; build it once and share it. A
// deferred schema is compiled by its first check, so a server can register
// many tools without paying for the schemas no call of a session uses.
class Schema {
 public:
  // Compiles now; refuses a schema valijson cannot read (draft 7 keywords).
  static Result<std::shared_ptr<const Schema>> Compile(const json::Value& schema);
  // Compiled by the first check. A schema valijson cannot read fails that
  // check and every later one ("invalid schema: ...").
  static std::shared_ptr<const Schema> Deferred(json::Value schema);
  // Deferred, and compiled once for every schema of the process with the same
  // text: large schemas registered on every server are compiled once.
  static std::shared_ptr<const Schema> Shared(json::Value schema);
  ~Schema();
  // Nothing when v conforms; else the first failures as one text
  // ("<path>: <reason>; ...").
  Status Validate(const json::Value& v) const;
  const json::Value& Source() const { return *source_; }

  // The compiled form; only schema.cpp knows it.
  struct Impl;

 private:
  Schema() = default;
  static std::shared_ptr<Schema> make(json::Value schema, bool shared);
  // The compiled form, compiling it on the first call; null with *err set
  // when the schema cannot be read.
  Impl* compiled(Error* err) const;

  std::shared_ptr<const json::Value> source_;
  bool shared_ = false;
  mutable std::once_flag once_;
  mutable std::shared_ptr<Impl> impl_;
  mutable Error err_;
};

// --- generation from records ---------------------------------------------------
//
// A record's schema is a closed object with one property per field under its
// JSON key; fields without kOmitEmpty are required. A record may describe its
// properties with
//   static constexpr auto json_descriptions() {
//     return std::array{std::pair<std::string_view, std::string_view>{"key", "text"}};
//   }
// and bound its integer properties with
//   static constexpr auto json_ranges() {
//     return std::array{IntegerRange{"key", 1, 262144}};
//   }

// The bounds of one integer property, both included.
struct IntegerRange {
  std::string_view key;
  int64_t minimum;
  std::optional<int64_t> maximum = std::nullopt;
};

namespace detail {

template <class T>
concept HasDescriptions = requires {
  T::json_descriptions();
};
template <class T>
concept HasRanges = requires {
  T::json_ranges();
};

json::Value typed(std::string_view type);
json::Value typedOrNull(const json::Value& schema);

template <class T>
json::Value schemaOf();

template <class Rec, class FieldT>
void addProperty(const FieldT& f, json::Value::Object& props, json::Value::Array& required) {
  using M = std::remove_cvref_t<decltype(std::declval<Rec&>().*(f.member))>;
  json::Value prop = schemaOf<M>();
  if constexpr (HasRanges<Rec>) {
    for (const IntegerRange& r : Rec::json_ranges()) {
      if (r.key != f.key) continue;
      prop.Set("minimum", json::Value::Int(r.minimum));
      if (r.maximum) prop.Set("maximum", json::Value::Int(*r.maximum));
    }
  }
  if constexpr (HasDescriptions<Rec>) {
    for (const auto& [key, text] : Rec::json_descriptions()) {
      if (key == f.key) prop.Set("description", json::Value::String(std::string(text)));
    }
  }
  props.emplace_back(std::string(f.key), std::move(prop));
  if (!(f.flags & json::kOmitEmpty)) required.push_back(json::Value::String(std::string(f.key)));
}

template <class T>
json::Value schemaOf() {
  if constexpr (std::is_same_v<T, json::Value>) {
    return json::Value::MakeObject();  // any value
  } else if constexpr (std::is_same_v<T, std::string>) {
    return typed("string");
  } else if constexpr (std::is_same_v<T, bool>) {
    return typed("boolean");
  } else if constexpr (json::detail::IsInteger<T>) {
    return typed("integer");
  } else if constexpr (std::is_same_v<T, double>) {
    return typed("number");
  } else if constexpr (json::detail::IsOptional<T>::value) {
    return typedOrNull(schemaOf<typename T::value_type>());
  } else if constexpr (json::detail::IsVector<T>::value) {
    json::Value s = typed("array");
    s.Set("items", schemaOf<typename T::value_type>());
    return s;
  } else if constexpr (json::detail::IsStringMap<T>::value) {
    json::Value s = typed("object");
    s.Set("additionalProperties", schemaOf<typename T::mapped_type>());
    return s;
  } else if constexpr (json::detail::IsRecord<T>) {
    json::Value::Object props;
    json::Value::Array required;
    static constexpr auto fields = json::detail::FieldsOf<T>();
    std::apply([&](const auto&... f) { (addProperty<T>(f, props, required), ...); }, fields);
    json::Value s = typed("object");
    if (!required.empty()) s.Set("required", json::Value::MakeArray(std::move(required)));
    s.Set("properties", json::Value::MakeObject(std::move(props)));
    s.Set("additionalProperties", json::Value::Bool(false));
    return s;
  } else {
    return json::Value::MakeObject();  // a custom codec: any value
  }
}

}  // namespace detail

// The generated schema of T, built on first use and kept for the process.
template <class T>
const json::Value& SchemaFor() {
  static const json::Value schema = detail::schemaOf<T>();
  return schema;
}

// The checking form of SchemaFor<T>(), one per process, compiled by its
// first check.
template <class T>
std::shared_ptr<const Schema> CompiledSchemaFor() {
  static const std::shared_ptr<const Schema> compiled = Schema::Deferred(SchemaFor<T>());
  return compiled;
}

}  // namespace quinda::mcp
