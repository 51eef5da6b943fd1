/*
 * Decides from Bitbucket's answers whether a credential fits an account and a repository. For a
 * binding, verifyBindingTarget resolves the name to a UUID and, for a resource token, fetches the
 * ancestry and holds it against the profile's boundary; that last comparison makes no request. The
 * check of the person behind a login is separate. JSON members that are missing or of the wrong
 * type are read as empty strings, so the validUUID checks have to come before the comparisons.
 */
#include "internal/app/context_verify.hpp"

#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/names.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
namespace {

constexpr std::int64_t kMaxIdentityBytes = 65536;

std::string textMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->IsString() ? m->Str() : std::string();
}

std::string nestedUUID(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->IsObject() ? textMember(*m, "uuid") : std::string();
}

// Ignores letter case but normalizes nothing else: a UUID in braces (38 characters) differs from
// the same one without them (36). The casts are needed because std::tolower is undefined for
// negative char values.
bool sameUUID(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Error outsideBoundary(std::string_view level) {
  return clierr::ToError(clierr::New(
      "outside_credential_boundary",
      std::string(level) + " ancestry does not match the explicit resource-token boundary", 6));
}

}  // namespace

Result<std::string> verifyHumanIdentityWithClient(const Context& ctx,
                                                  const bitbucket::Client& client,
                                                  std::string_view expected_account_uuid) {
  bitbucket::Request req;
  req.Method = "GET";
  req.Path = "/2.0/user";
  req.MaxBytes = kMaxIdentityBytes;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  json::ParseOptions po;
  po.max_bytes = kMaxIdentityBytes;
  auto doc = json::Parse(resp->Body, po);
  if (!doc || !doc->IsObject()) {
    return clierr::Fail(
        clierr::New("invalid_upstream_json", "Bitbucket returned an invalid account identity", 7));
  }
  std::string uuid = textMember(*doc, "uuid");
  // Coming before the comparison, this reports an absent uuid as missing (exit 7) and not as a
  // mismatch (exit 6), and catches it even when no particular account is expected.
  if (!config::validUUID(uuid)) {
    return clierr::Fail(
        clierr::New("account_uuid_missing", "Bitbucket did not return a valid account UUID", 7));
  }
  if (!expected_account_uuid.empty() && !sameUUID(uuid, expected_account_uuid)) {
    return clierr::Fail(clierr::New("account_uuid_mismatch",
                                    "Bitbucket account UUID does not match --expected-account-uuid",
                                    6));
  }
  std::string display = textMember(*doc, "display_name");
  std::string nickname = textMember(*doc, "nickname");
  // Having no usable label is not an error, because the UUID has already settled the identity.
  return config::CleanAccountLabel({display, nickname}).value_or("");
}

Result<repositoryAncestry> verifyRepositoryAncestryWithClient(const Context& ctx,
                                                              const bitbucket::Client& client,
                                                              std::string_view repository) {
  auto path = bitbucket::RepoPath(repository);
  if (!path) return Fail(path.error());
  json::Value doc;
  auto resp = client.JSON(ctx, "GET", *path, {}, false, std::nullopt,
                          [&doc](const json::Value& v) -> Status {
                            doc = v;
                            return {};
                          });
  if (!resp) return Fail(resp.error());
  repositoryAncestry a;
  // An answer that is not an object leaves the three UUIDs empty and so ends in the same error as
  // incomplete ancestry. The project's UUID is required there whatever the token's kind.
  if (doc.IsObject()) {
    a.RepositoryUUID = textMember(doc, "uuid");
    a.WorkspaceUUID = nestedUUID(doc, "workspace");
    a.ProjectUUID = nestedUUID(doc, "project");
  }
  if (!config::validUUID(a.RepositoryUUID) || !config::validUUID(a.WorkspaceUUID) ||
      !config::validUUID(a.ProjectUUID)) {
    return clierr::Fail(
        clierr::New("resource_boundary_incomplete",
                    "Bitbucket did not return complete immutable repository ancestry", 7));
  }
  return a;
}

// Checks the form of the settings first and compares afterwards, so a malformed value gives a
// field error and not a boundary error. For a project token in workspace W with resource P, the
// repository must report workspace W and project P.
Status validateResourceBoundary(std::string_view kind, std::string_view resource_uuid,
                                std::string_view workspace_uuid, std::string_view project_uuid,
                                const repositoryAncestry& ancestry) {
  if (kind != "repository" && kind != "project" && kind != "workspace") {
    return clierr::Fail(
        clierr::Field("resource-kind", "expected repository, project, or workspace"));
  }
  if (!config::validUUID(resource_uuid)) {
    return clierr::Fail(clierr::Field("resource-uuid", "expected an immutable UUID"));
  }
  if (!config::validUUID(workspace_uuid)) {
    return clierr::Fail(clierr::Field("workspace-uuid", "expected an immutable UUID"));
  }
  if (kind == "workspace" && !project_uuid.empty()) {
    return clierr::Fail(clierr::Field("project-uuid", "must be omitted for a workspace token"));
  }
  if (!project_uuid.empty() && !config::validUUID(project_uuid)) {
    return clierr::Fail(clierr::Field("project-uuid", "expected an immutable UUID"));
  }
  if (!sameUUID(ancestry.WorkspaceUUID, workspace_uuid)) return Fail(outsideBoundary("workspace"));
  // A workspace token names its workspace twice, as resource and as workspace, and the two must
  // agree.
  if (kind == "workspace" && !sameUUID(resource_uuid, workspace_uuid)) {
    return Fail(outsideBoundary("workspace"));
  }
  if (kind == "project" && !sameUUID(ancestry.ProjectUUID, resource_uuid)) {
    return Fail(outsideBoundary("project"));
  }
  // An optional project also narrows a repository token. For a project token it is compared with
  // the same ancestry as resource_uuid, so the two must be equal apart from letter case.
  if (!project_uuid.empty() && !sameUUID(ancestry.ProjectUUID, project_uuid)) {
    return Fail(outsideBoundary("project"));
  }
  if (kind == "repository" && !sameUUID(ancestry.RepositoryUUID, resource_uuid)) {
    return Fail(outsideBoundary("repository"));
  }
  return {};
}

Result<std::string> verifyBindingTarget(const Context& ctx, const contextSession& session,
                                        std::string_view repository,
                                        std::string_view expected_uuid) {
  if (!session.Client) return Fail("session has no Bitbucket client");
  auto uuid = session.Client->VerifyRepository(ctx, repository, expected_uuid);
  if (!uuid) return Fail(uuid.error());
  // Without a resource kind there is no boundary to hold the repository against, and the UUID
  // alone is the result.
  if (session.ProfileV2 && !session.ProfileV2->ResourceKind.empty()) {
    const config::ProfileV2& p = *session.ProfileV2;
    auto ancestry = verifyRepositoryAncestryWithClient(ctx, *session.Client, repository);
    if (!ancestry) return Fail(ancestry.error());
    // The UUID and the ancestry come from separate calls, and the name could point to another
    // repository by the second. This comparison is exact, unlike sameUUID.
    if (ancestry->RepositoryUUID != *uuid) {
      return clierr::Fail(
          clierr::New("repository_uuid_mismatch", "repository changed during verification", 6));
    }
    if (Status s = validateResourceBoundary(p.ResourceKind, p.ResourceUUID, p.WorkspaceUUID,
                                            p.ProjectUUID, *ancestry);
        !s) {
      return Fail(s.error());
    }
  }
  return *uuid;
}

}  // namespace quinda::app
