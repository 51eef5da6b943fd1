#include "internal/mcp/schema.hpp"

#include <exception>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "internal/json/write.hpp"
#include "internal/mcp/valijson_adapter.hpp"

namespace quinda::mcp {

struct Schema::Impl {
  valijson::Schema schema;
  // The validator caches compiled patterns, so it is shared under a lock
  // rather than rebuilt (and every pattern recompiled) per check.
  std::mutex mu;
  valijson::Validator validator{valijson::Validator::kStrongTypes};
};

Schema::~Schema() = default;

Result<std::shared_ptr<const Schema>> Schema::Compile(const json::Value& schema) {
  std::shared_ptr<Schema> s(new Schema());
  s->source_ = schema;
  s->impl_ = std::make_unique<Impl>();
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    schemadetail::ValueAdapter adapter(s->source_);
    parser.populateSchema(adapter, s->impl_->schema);
  } catch (const std::exception& e) {
    return Fail(Error::Msg(std::string("invalid schema: ") + e.what()));
  }
  return std::shared_ptr<const Schema>(std::move(s));
}

Status Schema::Validate(const json::Value& v) const {
  valijson::ValidationResults results;
  bool ok = false;
  try {
    std::lock_guard lock(impl_->mu);
    schemadetail::ValueAdapter target(v);
    ok = impl_->validator.validate(impl_->schema, target, &results);
  } catch (const std::exception& e) {
    return Fail(Error::Msg(std::string("schema check failed: ") + e.what()));
  }
  if (ok) return {};
  // valijson reports the innermost failure last; a few deepest ones name the
  // fault without repeating every enclosing "does not match" line.
  std::vector<std::string> lines;
  valijson::ValidationResults::Error err;
  while (results.popError(err)) {
    std::string path;
    for (size_t i = 1; i < err.context.size(); ++i) path += err.context[i];
    lines.push_back((path.empty() ? std::string("<root>") : path) + ": " + err.description);
  }
  std::string text;
  size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  for (size_t i = lines.size(); i-- > from;) {
    if (!text.empty()) text += "; ";
    text += lines[i];
  }
  return Fail(Error::Msg(text));
}

Result<std::shared_ptr<const Schema>> Schema::CompileShared(const json::Value& schema) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Schema>> compiled;
  std::string key = json::Write(schema);
  std::lock_guard lock(mu);
  if (auto it = compiled.find(key); it != compiled.end()) return it->second;
  auto s = Compile(schema);
  if (!s) return Fail(s.error());
  compiled.emplace(std::move(key), *s);
  return *s;
}

namespace detail {

json::Value typed(std::string_view type) {
  json::Value s = json::Value::MakeObject();
  s.Set("type", json::Value::String(std::string(type)));
  return s;
}

json::Value typedOrNull(const json::Value& schema) {
  const json::Value* type = schema.Find("type");
  if (type == nullptr || !type->IsString()) return schema;
  json::Value out = schema;
  out.Set("type", json::Value::MakeArray({*type, json::Value::String("null")}));
  return out;
}

}  // namespace detail

}  // namespace quinda::mcp
