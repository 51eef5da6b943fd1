/*
 * Sends JSON requests to the API, decodes the answers into the caller's records, and uses that to
 * confirm a repository by its UUID. Client::JSON treats a bad answer by what was asked: a read
 * simply fails, while a mutation reports an outcome that is unknown or partial, because the change
 * may already have been made. VerifyRepository reads a RepositoryRecord through it, checks the
 * UUID, and then hands the identity built by IdentityOf to noteVerified.
 */
#include <fmt/format.h>

#include <optional>

#include "internal/base/ascii.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::bitbucket {
namespace {

struct WorkspaceRecord {
  std::string uuid;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("uuid", &WorkspaceRecord::uuid));
  }
};

struct RepositoryRecord {
  std::string uuid;
  // "workspace slug/repository slug"; a value of another type leaves the
  // slugs unknown and fails nothing.
  json::Value full_name;
  // Optional, so an answer without a workspace still decodes; IdentityOf then leaves the workspace
  // UUID empty.
  std::optional<WorkspaceRecord> workspace;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("uuid", &RepositoryRecord::uuid),
                        json::Field("full_name", &RepositoryRecord::full_name),
                        json::Field("workspace", &RepositoryRecord::workspace));
  }
};

// The names the record confirms. The slugs come from its full name, and only
// when it is a text of two non-empty parts.
RepositoryIdentity IdentityOf(const RepositoryRecord& record) {
  RepositoryIdentity identity{record.uuid, record.workspace ? record.workspace->uuid : "", "", ""};
  if (!record.full_name.IsString()) return identity;
  const std::string_view name = record.full_name.Str();
  const std::size_t slash = name.find('/');
  // Both slugs are set or neither is: "acme/web" gives "acme" and "web", while "acme/", "/web" and
  // "a/b/c" give none. The npos test has to come first, since npos + 1 wraps round to 0.
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < name.size() &&
      name.find('/', slash + 1) == std::string_view::npos) {
    identity.workspace_slug = name.substr(0, slash);
    identity.repository_slug = name.substr(slash + 1);
  }
  return identity;
}

}  // namespace

// Lenient on purpose of reading: text that is not valid UTF-8 is accepted, and for a repeated key
// the last value counts, so {"uuid":"a","uuid":"b"} gives "b".
json::ParseOptions AnswerParseOptions() {
  json::ParseOptions options;
  options.require_utf8 = false;
  options.duplicates = json::Duplicates::LastWins;
  return options;
}

// Without a destination the response is returned undecoded, even when empty. confirmed is filled
// in one case only: a mutation succeeded but its answer could not be decoded, so the caller can
// still look at the raw response.
Result<Response> Client::JSON(const Context& ctx, std::string_view method, std::string_view path,
                              const QueryValues& query, bool mutation,
                              const std::optional<json::Value>& body, const Decoder& destination,
                              Response* confirmed) const {
  Request request;
  request.Method = std::string(method);
  request.Path = std::string(path);
  request.Query = query;
  request.Mutation = mutation;
  if (body) {
    request.Body = json::Write(*body);
    request.Header.Set("Content-Type", "application/json");
  }
  auto response = Do(ctx, request);
  if (!response) return response;
  if (!destination) return response;
  if (ascii::TrimSpace(response->Body).empty()) {
    // The caller needs a record and got none: a read gives nothing to show,
    // and a change answered so, but for the plain "no content" of a change
    // that has nothing to return, says nothing of what it did.
    if (mutation && response->Status == 204) return response;
    if (!mutation) {
      return clierr::Fail(clierr::New("invalid_upstream_json",
                                      "Bitbucket returned an empty answer where a record was "
                                      "expected",
                                      7));
    }
    auto rec = clierr::New("mutation_outcome_unknown",
                           "Bitbucket answered the request without the record it changes; check "
                           "it before repeating the request",
                           10);
    rec->HTTPStatus = response->Status;
    rec->Outcome = std::string(clierr::OutcomeUnknown);
    rec->Reconciliation = reconciliationFor(path);
    return clierr::Fail(rec);
  }

  // Joins parse and decode failures into one Status, so the code below need not tell broken JSON
  // from JSON of the wrong shape.
  Status decoded = [&]() -> Status {
    auto value = json::Parse(response->Body, AnswerParseOptions(), destination.shape);
    if (!value) return Fail(value.error());
    return destination(*value);
  }();
  if (decoded) return response;
  if (mutation) {
    auto rec =
        clierr::Wrap("mutation_response_invalid",
                     "Bitbucket confirmed the mutation but its response could not be decoded", 11,
                     decoded.error());
    rec->HTTPStatus = response->Status;
    rec->Outcome = std::string(clierr::OutcomePartial);
    rec->Reconciliation = reconciliationFor(path);
    // Moved last, because the record above still needs the response's status.
    if (confirmed != nullptr) *confirmed = std::move(*response);
    return clierr::Fail(rec);
  }
  return clierr::Fail(
      clierr::Wrap("invalid_upstream_json", "Bitbucket returned invalid JSON", 7, decoded.error()));
}

// Returns the UUID the API reports. An empty expected_uuid skips the comparison, but a missing
// UUID in the answer fails either way.
Result<std::string> Client::VerifyRepository(const Context& ctx, std::string_view repository,
                                             std::string_view expected_uuid) const {
  auto slash = repository.find('/');
  // With no slash this is the whole text and repo is empty, and the check below refuses it.
  std::string_view workspace = repository.substr(0, slash);
  std::string_view repo =
      slash == std::string_view::npos ? std::string_view() : repository.substr(slash + 1);
  // "." and ".." are refused because escaping leaves dots as they are, and a URL path would read
  // them as steps to another resource.
  if (slash == std::string_view::npos || repo.find('/') != std::string_view::npos ||
      workspace.empty() || repo.empty() || workspace == "." || workspace == ".." || repo == "." ||
      repo == "..") {
    return clierr::Fail(clierr::Field("repository", "expected workspace/repository"));
  }
  // Escaped for the request, whereas noteVerified below receives the names as the caller wrote
  // them.
  std::string path =
      "/2.0/repositories/" + EscapePathSegment(workspace) + "/" + EscapePathSegment(repo);
  RepositoryRecord record;
  auto response = JSON(ctx, "GET", path, {}, false, std::nullopt, Into(record));
  if (!response) return Fail(response.error());
  if (record.uuid.empty()) {
    return clierr::Fail(
        clierr::New("repository_uuid_missing", "Bitbucket did not return a repository UUID", 7));
  }
  if (!expected_uuid.empty() && record.uuid != expected_uuid) {
    return clierr::Fail(clierr::New("repository_uuid_mismatch",
                                    "repository UUID does not match the trusted binding", 6));
  }
  // Continuations may name the repository by these from now on.
  noteVerified("/2.0/repositories/" + std::string(workspace) + "/" + std::string(repo),
               IdentityOf(record));
  return record.uuid;
}

}  // namespace quinda::bitbucket
