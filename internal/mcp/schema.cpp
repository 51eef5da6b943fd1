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
  // The document the schema was read from, kept as long as the schema.
  std::shared_ptr<const json::Value> document;
  valijson::Schema schema;
  // The validator caches compiled patterns, so it is shared under a lock
  // rather than rebuilt (and every pattern recompiled) per check.
  std::mutex mu;
  valijson::Validator validator{valijson::Validator::kStrongTypes};
};

namespace {

Result<std::shared_ptr<Schema::Impl>> compileDocument(std::shared_ptr<const json::Value> document) {
  auto impl = std::make_shared<Schema::Impl>();
  impl->document = std::move(document);
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    schemadetail::ValueAdapter adapter(*impl->document);
    parser.populateSchema(adapter, impl->schema);
  } catch (const std::exception& e) {
    return Fail(Error::Msg(std::string("invalid schema: ") + e.what()));
  }
  return impl;
}

// The process's compiled schemas by their compact JSON text.
Result<std::shared_ptr<Schema::Impl>> compileShared(std::shared_ptr<const json::Value> document) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Schema::Impl>> compiled;
  std::string key = json::Write(*document);
  {
    std::lock_guard lock(mu);
    if (auto it = compiled.find(key); it != compiled.end()) return it->second;
  }
  // Compiled outside the lock, so first checks of other schemas need not
  // wait; of two that raced, the first one kept is the one shared.
  auto impl = compileDocument(std::move(document));
  if (!impl) return impl;
  std::lock_guard lock(mu);
  return compiled.emplace(std::move(key), *impl).first->second;
}

}  // namespace

Schema::~Schema() = default;

std::shared_ptr<Schema> Schema::make(json::Value schema, bool shared) {
  std::shared_ptr<Schema> s(new Schema());
  s->source_ = std::make_shared<const json::Value>(std::move(schema));
  s->shared_ = shared;
  return s;
}

Result<std::shared_ptr<const Schema>> Schema::Compile(const json::Value& schema) {
  std::shared_ptr<Schema> s = make(schema, false);
  Error err;
  if (s->compiled(&err) == nullptr) return Fail(err);
  return std::shared_ptr<const Schema>(std::move(s));
}

std::shared_ptr<const Schema> Schema::Deferred(json::Value schema) {
  return make(std::move(schema), false);
}

std::shared_ptr<const Schema> Schema::Shared(json::Value schema) {
  return make(std::move(schema), true);
}

Schema::Impl* Schema::compiled(Error* err) const {
  std::call_once(once_, [this] {
    auto impl = shared_ ? compileShared(source_) : compileDocument(source_);
    if (impl) {
      impl_ = std::move(*impl);
    } else {
      err_ = impl.error();
    }
  });
  if (impl_ == nullptr) *err = err_;
  return impl_.get();
}

Status Schema::Validate(const json::Value& v) const {
  Error invalid;
  Impl* impl = compiled(&invalid);
  if (impl == nullptr) return Fail(invalid);
  valijson::ValidationResults results;
  bool ok = false;
  try {
    std::lock_guard lock(impl->mu);
    schemadetail::ValueAdapter target(v);
    ok = impl->validator.validate(impl->schema, target, &results);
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
