// What a new login proves with its own credential before it is committed, and
// what a repository binding proves before it is written: whose account the
// credential acts for, where a repository sits (its immutable ancestry), and
// whether a resource token's declared boundary covers that repository. All
// three are reads; nothing here retries beyond what the client itself does.
//
// UUIDs are compared exactly, character by character: the same UUID in
// another letter case is another value here.
//
// The client is taken by shared pointer, the way clients are always held.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/app/auth/permissions.hpp"
#include "internal/auth/credential.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/client.hpp"

namespace quinda::app {

// The immutable identifiers of a repository and where it lives.
struct repositoryAncestry {
  std::string RepositoryUUID;
  std::string WorkspaceUUID;
  std::string ProjectUUID;
};

// The most of a /2.0/user answer that is read.
inline constexpr std::int64_t kMaxAccountIdentityBytes = 65536;

// GET /2.0/user with the client: the account's UUID (a valid braced UUID,
// equal to expected_account_uuid when that is not empty) and its label when
// Bitbucket gave a usable name. The scope members stay absent. Errors:
// the client's own; "invalid_upstream_json" (exit 7) for an answer that is no
// JSON object of the expected shape; "account_uuid_missing" (exit 7);
// "account_uuid_mismatch" (exit 6).
Result<verifiedIdentity> verifyHumanIdentityWithClient(
    const Context& ctx, const std::shared_ptr<const bitbucket::Client>& client,
    std::string_view expected_account_uuid);

// The repository ("workspace/repository") read with the client: its UUID and
// its workspace's and project's UUIDs, all valid, else
// "resource_boundary_incomplete" (exit 7). The client's errors unchanged.
Result<repositoryAncestry> verifyRepositoryAncestryWithClient(
    const Context& ctx, const std::shared_ptr<const bitbucket::Client>& client,
    std::string_view repository);

// The same through a client made here for credential, with this program's
// version. options reaches the client (proxies, trust anchors, transport);
// production callers leave it default.
Result<repositoryAncestry> verifyRepositoryAncestry(const Context& ctx, std::string_view repository,
                                                    const auth::Credential& credential,
                                                    const bitbucket::ClientOptions& options = {});

// None when the repository of ancestry lies inside the boundary an access
// token was declared with (kind "repository", "project" or "workspace", exact
// and lower case; project_uuid empty for a workspace token). Field errors of
// "resource-uuid", "workspace-uuid", "project-uuid" and "resource-kind"
// (exit 2) for malformed declarations, "outside_credential_boundary" (exit 6)
// when the repository lies outside.
Status validateResourceBoundary(std::string_view kind, std::string_view resource_uuid,
                                std::string_view workspace_uuid, std::string_view project_uuid,
                                const repositoryAncestry& ancestry);

}  // namespace quinda::app
