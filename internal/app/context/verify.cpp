/*
 * Resolves a repository name to its UUID through the session's client. When the profile has a
 * resource kind, it then reads the ancestry in a second step and returns the UUID only if that
 * ancestry fits the profile's boundary.
 */
#include "internal/app/context/verify.hpp"

#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/names.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
Result<std::string> verifyBindingTarget(const Context& ctx, const Session& session,
                                        std::string_view repository,
                                        std::string_view expected_uuid) {
  if (!session.Client) return Fail("session has no Bitbucket client");
  auto uuid = session.Client->VerifyRepository(ctx, repository, expected_uuid);
  if (!uuid) return Fail(uuid.error());
  if (session.ProfileV2 && !session.ProfileV2->ResourceKind.empty()) {
    const config::ProfileV2& p = *session.ProfileV2;
    auto ancestry = verifyRepositoryAncestryWithClient(ctx, session.Client, repository);
    if (!ancestry) return Fail(ancestry.error());
    // The name is looked up twice, so both answers must give the same UUID; otherwise the boundary
    // check would cover a repository other than the one returned.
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
