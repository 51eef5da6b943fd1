/*
 * Asks Bitbucket which account a credential acts for and which workspace and project hold a
 * repository, then compares the answers with what the caller declared. Both lookups send one GET,
 * decode the few members they need and return a result only after its UUIDs pass
 * config::validUUID. The ancestry lookup has to run before validateResourceBoundary, which makes
 * no request and relies on the ancestry passed in. Errors built with 7 mean Bitbucket's answer was
 * unusable; those built with 6 mean well-formed UUIDs disagree.
 */
#include "internal/app/auth/login_identity.hpp"

#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "internal/app/app.hpp"
#include "internal/app/session/session.hpp"
#include "internal/auth/oauth_identity.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
namespace {

// The members of Bitbucket's answers that the checks read; the rest is
// ignored.
struct currentUserWire {
  std::string UUID;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("uuid", &currentUserWire::UUID));
  }
};

struct uuidWire {
  std::string UUID;
  static constexpr auto json_fields() { return json::Fields(json::Field("uuid", &uuidWire::UUID)); }
};

// Workspace and Project are optional so that an absent parent can be told apart from a present one
// after decoding.
struct repositoryWire {
  std::string UUID;
  std::optional<uuidWire> Workspace;
  std::optional<uuidWire> Project;
  static constexpr auto json_fields() {
    using R = repositoryWire;
    return json::Fields(json::Field("uuid", &R::UUID), json::Field("workspace", &R::Workspace),
                        json::Field("project", &R::Project));
  }
};

Error fieldUUID(std::string_view field) {
  return clierr::ToError(clierr::Field(field, "expected a Bitbucket UUID in braces"));
}

Error outsideBoundary(std::string_view level) {
  return clierr::ToError(clierr::New(
      "outside_credential_boundary",
      std::string(level) + " ancestry does not match the explicit resource-token boundary", 6));
}

}  // namespace

Result<verifiedIdentity> verifyHumanIdentityWithClient(
    const Context& ctx, const std::shared_ptr<const bitbucket::Client>& client,
    std::string_view expected_account_uuid) {
  if (!client) return Fail("identity check needs a Bitbucket client");
  bitbucket::Request req;
  req.Method = "GET";
  req.Path = "/2.0/user";
  // The parser below gets the same cap, so the request limit and the parse limit stay in step.
  req.MaxBytes = kMaxAccountIdentityBytes;
  auto resp = client->Do(ctx, req);
  if (!resp) return Fail(resp.error());

  currentUserWire user;
  json::ParseOptions parse;
  parse.max_bytes = kMaxAccountIdentityBytes;
  json::DecodeOptions decode;
  // The user object carries many members besides uuid, and this lets decoding pass over them.
  decode.allow_unknown_fields = true;
  if (Status s = json::DecodeText(resp->Body, user, parse, decode); !s) {
    return clierr::Fail(clierr::Wrap(
        "invalid_upstream_json", "Bitbucket returned an invalid account identity", 7, s.error()));
  }
  // Decoding alone does not prove that a usable uuid was present. This check also covers callers
  // that pass no expected UUID and so skip the comparison below.
  if (!config::validUUID(user.UUID)) {
    return clierr::Fail(
        clierr::New("account_uuid_missing", "Bitbucket did not return a valid account UUID", 7));
  }
  // An empty expectation accepts whichever account the credential belongs to. Otherwise the match
  // is exact, so a difference in letter case alone is a mismatch.
  if (!expected_account_uuid.empty() && user.UUID != expected_account_uuid) {
    return clierr::Fail(clierr::New("account_uuid_mismatch",
                                    "Bitbucket account UUID does not match --expected-account-uuid",
                                    6));
  }
  verifiedIdentity who;
  who.AccountUUID = user.UUID;
  // The label is a courtesy: members that cannot be read give no label rather
  // than failing a proven identity.
  auto members = auth::rawJSONMembers(resp->Body);
  who.Label = auth::AccountLabelFromIdentity(
      members.value_or(std::map<std::string, std::string, std::less<>>{}));
  return who;
}

Result<repositoryAncestry> verifyRepositoryAncestryWithClient(
    const Context& ctx, const std::shared_ptr<const bitbucket::Client>& client,
    std::string_view repository) {
  if (!client) return Fail("ancestry check needs a Bitbucket client");
  // The path is built first, so a repository name that RepoPath rejects fails before a request is
  // sent.
  auto path = bitbucket::RepoPath(repository);
  if (!path) return Fail(path.error());
  repositoryWire wire;
  auto resp = client->JSON(ctx, "GET", *path, {}, false, std::nullopt, bitbucket::Into(wire));
  if (!resp) return Fail(resp.error());
  repositoryAncestry a;
  a.RepositoryUUID = wire.UUID;
  if (wire.Workspace) a.WorkspaceUUID = wire.Workspace->UUID;
  if (wire.Project) a.ProjectUUID = wire.Project->UUID;
  // An absent parent leaves its string empty until this loop judges it. One bad UUID rejects the
  // whole ancestry, so callers never receive a partial one.
  for (const std::string* uuid : {&a.RepositoryUUID, &a.WorkspaceUUID, &a.ProjectUUID}) {
    if (!config::validUUID(*uuid)) {
      return clierr::Fail(
          clierr::New("resource_boundary_incomplete",
                      "Bitbucket did not return complete immutable repository ancestry", 7));
    }
  }
  return a;
}

// Builds a client from the credential and hands over to the variant above, whose null check also
// covers the client made here.
Result<repositoryAncestry> verifyRepositoryAncestry(const Context& ctx, std::string_view repository,
                                                    const auth::Credential& credential,
                                                    const bitbucket::ClientOptions& options) {
  std::shared_ptr<const bitbucket::Client> client =
      bitbucket::Client::New(buildVersion, makeSessionCredential(credential), options);
  return verifyRepositoryAncestryWithClient(ctx, client, repository);
}

// Checks the declared UUIDs for form, then against the ancestry, with rules that depend on kind.
// For example, kind "project" with resource {p}, project {p} and workspace {w} passes for a
// repository whose ancestry holds project {p} and workspace {w}, whatever the repository's own
// UUID. The ancestry is not checked for form again here.
Status validateResourceBoundary(std::string_view kind, std::string_view resource_uuid,
                                std::string_view workspace_uuid, std::string_view project_uuid,
                                const repositoryAncestry& ancestry) {
  if (!config::validUUID(resource_uuid)) return Fail(fieldUUID("resource-uuid"));
  if (!config::validUUID(workspace_uuid)) return Fail(fieldUUID("workspace-uuid"));
  if (kind == "repository") {
    if (!config::validUUID(project_uuid)) return Fail(fieldUUID("project-uuid"));
    if (resource_uuid != ancestry.RepositoryUUID || workspace_uuid != ancestry.WorkspaceUUID ||
        project_uuid != ancestry.ProjectUUID) {
      return Fail(outsideBoundary("repository"));
    }
    return {};
  }
  if (kind == "project") {
    if (!config::validUUID(project_uuid)) return Fail(fieldUUID("project-uuid"));
    // For a project token the resource is the project itself, so both declared values must be
    // equal as well as match the ancestry.
    if (resource_uuid != project_uuid || project_uuid != ancestry.ProjectUUID ||
        workspace_uuid != ancestry.WorkspaceUUID) {
      return Fail(outsideBoundary("project"));
    }
    return {};
  }
  if (kind == "workspace") {
    // A workspace token spans projects, so a declared project is refused rather than ignored.
    if (!project_uuid.empty()) {
      return clierr::Fail(clierr::Field("project-uuid", "must be omitted for a workspace token"));
    }
    if (resource_uuid != workspace_uuid || workspace_uuid != ancestry.WorkspaceUUID) {
      return Fail(outsideBoundary("workspace"));
    }
    return {};
  }
  // Reached only once the resource and workspace UUIDs are well formed, so a malformed UUID is
  // reported ahead of an unknown kind.
  return clierr::Fail(clierr::Field("resource-kind", "expected repository, project, or workspace"));
}

}  // namespace quinda::app
