#include "internal/app/api/operation.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/base/ascii.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/clierr/error.hpp"
#include "internal/security/guards.hpp"

namespace quinda::app {
namespace {

// One check of a catalogued operation's input against its description:
// each finding is a warning, or in strict mode the failure that ends it.
struct operationInputCheck {
  const apiQueryValues& query;
  const apiHeaders& headers;
  const std::string& body;
  const std::string& mode;
  const spec::Operation& op;
  std::vector<std::string> warnings{};
  Error failure{};
  std::set<std::string> query_names{}, header_names{};  // described, headers in lower case

  // False when the finding ends the check.
  bool finding(std::string text) {
    if (mode == "strict") {
      failure = clierr::ToError(clierr::New("openapi_validation_failed", text, 2));
      return false;
    }
    warnings.push_back(std::move(text));
    return true;
  }

  std::string headerValue(std::string_view name) const {
    auto it = headers.find(security::CanonicalHeaderKey(name));
    if (it == headers.end() || it->second.empty()) return "";
    return it->second.front();
  }

  // The described query parameters and headers, the required ones given.
  bool checkDescribed() {
    for (const spec::Parameter& p : op.parameters) {
      if (p.in == "query") {
        query_names.insert(p.name);
        auto it = query.find(p.name);
        if (p.required && (it == query.end() || it->second.empty())) {
          if (!finding("pinned OpenAPI requires query parameter " + p.name)) return false;
        }
      } else if (p.in == "header") {
        header_names.insert(ascii::Lower(p.name));
        if (p.required && headerValue(p.name).empty()) {
          if (!finding("pinned OpenAPI requires header " + p.name)) return false;
        }
      }
    }
    return true;
  }

  // The query parameters and headers given that are not described; the body's
  // content type and the range are the command's own.
  bool checkUndescribed() {
    for (const auto& [name, values] : query) {
      if (query_names.count(name) > 0) continue;
      if (!finding("query parameter " + name + " is not described for " + op.id)) return false;
    }
    for (const auto& [name, values] : headers) {
      std::string l = ascii::Lower(name);
      if (header_names.count(l) > 0 || l == "content-type" || l == "range") continue;
      if (!finding("header " + security::CanonicalHeaderKey(name) + " is not described for " +
                   op.id)) {
        return false;
      }
    }
    return true;
  }

  // A body where one is required, of a content type described.
  bool checkBody() {
    if (op.request_body_required && body.empty()) {
      if (!finding("pinned OpenAPI requires a request body for " + op.id)) return false;
    }
    if (body.empty()) return true;
    std::string media = headerValue("Content-Type");
    media = ascii::Lower(ascii::TrimSpace(std::string_view(media).substr(0, media.find(';'))));
    bool accepted = false;
    for (const std::string& t : op.request_content_types) {
      if (t == "*/*" || ascii::Lower(t) == media) accepted = true;
    }
    if (accepted) return true;
    return finding("request body uses " + (media.empty() ? std::string("no content type") : media) +
                   ", which is not described for " + op.id);
  }
};

}  // namespace

Result<boundOperation> bindOperation(const spec::Operation& op,
                                     const std::vector<std::string>& params,
                                     const std::vector<std::string>& query) {
  auto values = pairsToValues(params);
  if (!values) return Fail(values.error());
  std::string path = op.path;
  if (!(path == "/2.0" || path.rfind("/2.0/", 0) == 0)) path = "/2.0" + path;

  for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{')) {
    size_t close = path.find('}', open);
    if (close == std::string::npos) {
      return clierr::Fail(clierr::Field("operation", "malformed path template"));
    }
    std::string name = path.substr(open + 1, close - open - 1);
    auto it = values->find(name);
    if (it == values->end() || it->second.empty()) {
      return clierr::Fail(clierr::Field("param", "missing path parameter " + name));
    }
    // The value is one segment: its slashes and braces are encoded, so it can
    // neither add a segment nor bring a new placeholder.
    path.replace(open, close - open + 1, bitbucket::EscapePathSegment(it->second.front()));
    it->second.erase(it->second.begin());
    if (it->second.empty()) values->erase(it);
  }

  auto extra = pairsToValues(query);
  if (!extra) return Fail(extra.error());
  for (auto& [name, list] : *extra) {
    auto& into = (*values)[name];
    into.insert(into.end(), list.begin(), list.end());
  }
  return boundOperation{std::move(path), std::move(*values)};
}

Result<std::vector<std::string>> validateOperationInput(const apiQueryValues& query,
                                                        const apiHeaders& headers,
                                                        const std::string& body,
                                                        const std::string& mode,
                                                        const spec::Operation& op) {
  if (mode == "off") return std::vector<std::string>();
  operationInputCheck check{query, headers, body, mode, op};
  if (!check.checkDescribed() || !check.checkUndescribed() || !check.checkBody()) {
    return Fail(check.failure);
  }
  return std::move(check.warnings);
}

}  // namespace quinda::app
