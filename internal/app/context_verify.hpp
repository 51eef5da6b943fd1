// The Bitbucket checks behind a remembered repository login and a repository
// binding: who the credential belongs to, which repository a name stands for,
// and whether a resource token's boundary covers that repository.
#pragma once

#include <string>
#include <string_view>

#include "internal/app/context_session.hpp"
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

// GET /2.0/user: the account must carry a valid UUID equal to expected (when
// expected is not empty, compared without regard to letter case). Gives the
// account's display name as a clean label, possibly empty.
Result<std::string> verifyHumanIdentityWithClient(const Context& ctx,
                                                  const bitbucket::Client& client,
                                                  std::string_view expected_account_uuid);

// GET of the repository: its UUID and its workspace's and project's UUIDs, all
// valid, else "resource_boundary_incomplete" (exit 7).
Result<repositoryAncestry> verifyRepositoryAncestryWithClient(const Context& ctx,
                                                              const bitbucket::Client& client,
                                                              std::string_view repository);

// The token's boundary against the repository's ancestry:
// "outside_credential_boundary" (exit 6) when it lies outside.
Status validateResourceBoundary(std::string_view kind, std::string_view resource_uuid,
                                std::string_view workspace_uuid, std::string_view project_uuid,
                                const repositoryAncestry& ancestry);

// The repository's UUID as Bitbucket reports it (equal to expected_uuid byte
// for byte when that is given); for a resource token also its ancestry within
// the token's boundary.
Result<std::string> verifyBindingTarget(const Context& ctx, const contextSession& session,
                                        std::string_view repository,
                                        std::string_view expected_uuid);

}  // namespace quinda::app
