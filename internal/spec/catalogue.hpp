// The pinned catalogue of Bitbucket Cloud REST API 2.0 operations that the
// `api` commands may call: the whole list, one operation by identifier, and
// the operation a concrete request belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::spec {

struct Parameter {
  std::string name;
  std::string in;  // "path" or "query"
  bool required = false;

  static constexpr auto json_fields() {
    return json::Fields(json::Field("name", &Parameter::name), json::Field("in", &Parameter::in),
                        json::Field("required", &Parameter::required, json::kOmitEmpty));
  }
};

struct Operation {
  std::string id;      // method, one space, path template
  std::string method;  // GET, POST, PUT or DELETE
  std::string path;    // template below /2.0, such as "/repositories/{workspace}/{repo_slug}"
  std::string operation_id;
  std::string summary;
  std::vector<std::string> tags;
  bool read_only_post = false;
  bool unsupported_auth_context = false;
  std::vector<Parameter> parameters;  // sorted by "in", then "name"
  std::vector<std::string> request_content_types;
  bool request_body_required = false;

  static constexpr auto json_fields() {
    using O = Operation;
    return json::Fields(
        json::Field("id", &O::id), json::Field("method", &O::method), json::Field("path", &O::path),
        json::Field("operation_id", &O::operation_id, json::kOmitEmpty),
        json::Field("summary", &O::summary), json::Field("tags", &O::tags),
        json::Field("read_only_post", &O::read_only_post, json::kOmitEmpty),
        json::Field("unsupported_auth_context", &O::unsupported_auth_context, json::kOmitEmpty),
        json::Field("parameters", &O::parameters, json::kOmitEmpty),
        json::Field("request_content_types", &O::request_content_types, json::kOmitEmpty),
        json::Field("request_body_required", &O::request_body_required, json::kOmitEmpty));
  }
};

// An immutable catalogue; safe to read from any thread.
class Catalogue {
 public:
  // Decodes a catalogue document. Keys the records do not name are ignored;
  // a repeated or malformed identifier, or a row whose method and path do not
  // make its identifier, is refused.
  static Result<Catalogue> FromDocument(std::string_view text);

  // All operations in identifier order (bytewise ascending).
  const std::vector<Operation>& All() const { return by_id_; }
  // The operation with the (normalised) identifier.
  Result<Operation> Find(std::string_view identifier) const;
  // The operation a method and a concrete request path (/2.0/..., a query is
  // ignored) belong to, or nothing.
  std::optional<Operation> Match(std::string_view method, std::string_view path) const;

 private:
  std::vector<Operation> by_id_;
  std::vector<std::size_t> match_order_;  // indexes into by_id_
  std::unordered_map<std::string, std::size_t> index_;
};

// Splits an identifier at runs of white space: two fields give the first in
// upper case, one space and the second as written; anything else is the text
// with surrounding white space removed.
std::string NormalizeIdentifier(std::string_view identifier);

// The catalogue built into the program, decoded on first use. A document that
// does not decode is a defect of the build: the program stops at once.
const Catalogue& Embedded();

// Shorthands for the embedded catalogue.
const std::vector<Operation>& All();
Result<Operation> Find(std::string_view identifier);
std::optional<Operation> Match(std::string_view method, std::string_view path);

}  // namespace quinda::spec
