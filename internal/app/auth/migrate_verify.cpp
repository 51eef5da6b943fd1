// Proof of every legacy login before anything is written: its own stored
// credential against Bitbucket, and Bitbucket's answers against what the
// user expects of the login. Then the version 2 document, and which
// credentials must be written again to bind them to their new profile.
#include "internal/app/auth/login_identity.hpp"
#include "internal/app/auth/migrate.hpp"
#include "internal/app/session/session.hpp"
#include "internal/auth/oauth_identity.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/config/rfc3339.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
namespace {

// Used both as the request's byte limit and as the parser's, so the two stay equal. It is signed
// for the request, hence the cast to size_t where the parser takes it.
constexpr std::int64_t kMaxIdentityBytes = 65536;

// Binds just the one field the proof needs. The rest of the reply is tolerated only because the
// decoder below is told to allow unknown fields.
struct userIdentity {
  std::string uuid;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("uuid", &userIdentity::uuid));
  }
};

// The last argument is the exit code, and the callers here keep it by kind: 2 for input that
// conflicts or is incomplete, 3 for a credential that is not at hand, 6 for a claim that Bitbucket
// or the existing binding contradicts, 7 for an unusable answer from Bitbucket.
Error verifyRecord(std::string code, std::string message, int exit) {
  return clierr::ToError(clierr::New(std::move(code), std::move(message), exit));
}

// Builds a separate client around the given credential, so each proof tests that login's own
// stored secret and not the credential of some current session.
std::shared_ptr<bitbucket::Client> clientFor(const bitbucket::ClientOptions& options,
                                             const auth::Credential& credential) {
  return bitbucket::Client::New(buildVersion, makeSessionCredential(credential), options);
}

// Proves a login that stands for an account. Boundary input is refused before any request, because
// it describes a repository, project or workspace and has no meaning for an account.
Result<config::VerifiedMigrationInput> verifyHuman(const Context& ctx,
                                                   const bitbucket::ClientOptions& client,
                                                   const config::ProfileMigrationPlan& p,
                                                   const authMigrationProfileInput& entry,
                                                   const auth::Credential& credential) {
  if (entry.hasBoundary()) {
    return Fail(verifyRecord("auth_migration_input_conflict",
                             "human profile " + p.Name + " cannot accept resource-boundary input",
                             2));
  }
  config::VerifiedMigrationInput out;
  // Both conditions are needed: an API token profile with a quarantine reason still goes online.
  // On this path the UUID is the user's claim, passed on without comparison, and it is empty when
  // the user made none.
  if (p.Legacy.AuthType == auth::kTypeOAuth && !p.QuarantineReason.empty()) {
    // A login that cannot be refreshed is kept for repair, not proved online.
    out.AccountUUID = entry.expected_account_uuid;
    return out;
  }
  auto account = verifyMigrationHumanCredential(ctx, client, p.Legacy.Policy, credential);
  if (!account) return Fail(account.error());
  // An empty expectation means no claim was made, and the account Bitbucket reports is then taken
  // as it is. A given one must be equal, or the migration stops here.
  if (!entry.expected_account_uuid.empty() && entry.expected_account_uuid != *account) {
    return Fail(verifyRecord("account_uuid_mismatch",
                             "profile " + p.Name + " does not match its expected account UUID", 6));
  }
  out.AccountUUID = *account;
  return out;
}

// Proves an access token through a repository, since such a login has no account to ask for. It
// settles which repository to use, fetches that repository's ancestry with the token itself, then
// checks the UUID claims and the boundary against the ancestry.
Result<config::VerifiedMigrationInput> verifyResource(const Context& ctx,
                                                      const bitbucket::ClientOptions& client,
                                                      const config::ProfileMigrationPlan& p,
                                                      const authMigrationProfileInput& entry,
                                                      const auth::Credential& credential) {
  if (!entry.expected_account_uuid.empty()) {
    return Fail(verifyRecord("auth_migration_input_conflict",
                             "resource profile " + p.Name + " cannot accept expected_account_uuid",
                             2));
  }
  const config::Profile& legacy = p.Legacy;
  std::string repository;
  // Input may supply a missing binding or repeat the existing one, but not change it. With a
  // DefaultRepo of team/app, an input that normalizes to team/app passes and team/other ends with
  // exit 6. Normalizing comes first so that the comparison is between names and not spellings.
  if (!entry.repository.empty()) {
    auto normalized = contextx::NormalizeRepo(entry.repository);
    if (!normalized) return Fail(normalized.error());
    repository = *normalized;
    if (!legacy.DefaultRepo.empty() && legacy.DefaultRepo != repository) {
      return Fail(verifyRecord("repository_binding_mismatch",
                               "migration input cannot replace an existing repository binding", 6));
    }
  } else {
    repository = legacy.DefaultRepo;
  }
  // Reached with an empty name only when neither the input nor the old profile names a repository.
  // Stopping here avoids a lookup that has nothing to look up.
  if (repository.empty()) {
    return Fail(verifyRecord("resource_boundary_required",
                             "unbound access-token profile " + p.Name +
                                 " requires a repository in --input for ancestry verification",
                             2));
  }
  auto client_ptr = clientFor(client, credential);
  auto ancestry = verifyRepositoryAncestryWithClient(ctx, client_ptr, repository);
  if (!ancestry) return Fail(ancestry.error());
  // The old profile and the input are two independent claims about the same repository. Each is
  // skipped when empty and must otherwise equal Bitbucket's answer, so agreeing with one does not
  // excuse a conflict with the other.
  if ((!legacy.RepositoryUUID.empty() && legacy.RepositoryUUID != ancestry->RepositoryUUID) ||
      (!entry.repository_uuid.empty() && entry.repository_uuid != ancestry->RepositoryUUID)) {
    return Fail(verifyRecord("repository_uuid_mismatch",
                             "profile " + p.Name + " repository UUID does not match Bitbucket", 6));
  }
  config::VerifiedMigrationInput out;
  if (!legacy.RepositoryUUID.empty()) {
    // A login bound to one repository takes its boundary from Bitbucket alone.
    out.ResourceKind = "repository";
    out.ResourceUUID = ancestry->RepositoryUUID;
    out.WorkspaceUUID = ancestry->WorkspaceUUID;
    out.ProjectUUID = ancestry->ProjectUUID;
  } else {
    // For an unbound login these four values are only what the user stated. They become usable
    // through the validation below, which holds them against the fetched ancestry.
    out.ResourceKind = entry.resource_kind;
    out.ResourceUUID = entry.resource_uuid;
    out.WorkspaceUUID = entry.workspace_uuid;
    out.ProjectUUID = entry.project_uuid;
  }
  // Both branches pass through this check, so no boundary leaves the function without having been
  // compared with the ancestry.
  if (Status s = validateResourceBoundary(out.ResourceKind, out.ResourceUUID, out.WorkspaceUUID,
                                          out.ProjectUUID, *ancestry);
      !s) {
    return Fail(s.error());
  }
  return out;
}

}  // namespace

// Asks Bitbucket who the credential belongs to and returns that account's UUID. OAuth replies are
// judged from body, headers and policy together; for other types only the body is read and the
// policy plays no part.
Result<std::string> verifyMigrationHumanCredential(const Context& ctx,
                                                   const bitbucket::ClientOptions& client,
                                                   const std::string& policy,
                                                   const auth::Credential& credential) {
  auto c = clientFor(client, credential);
  bitbucket::Request req;
  req.Method = "GET";
  req.Path = "/2.0/user";
  req.MaxBytes = kMaxIdentityBytes;
  auto resp = c->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (credential.Type == auth::kTypeOAuth) {
    auth::IdentityOutcome identity = auth::VerifyOAuthIdentity(resp->Body, resp->Header, policy);
    if (!identity.ok()) return Fail(identity.error);
    return identity.identity.AccountUUID;
  }
  json::ParseOptions po;
  po.max_bytes = static_cast<size_t>(kMaxIdentityBytes);
  auto doc = json::Parse(resp->Body, po);
  if (!doc) return Fail(doc.error());
  userIdentity user;
  // Bitbucket's user object has many more fields than uuid, so a strict decode would reject a good
  // reply.
  json::DecodeOptions lenient;
  lenient.allow_unknown_fields = true;
  if (Status s = json::Decode(*doc, user, lenient); !s) return Fail(s.error());
  // A reply can decode well and still hold no usable UUID. This check keeps such a value from
  // becoming the profile's account binding.
  if (!config::validUUID(user.uuid)) {
    return Fail(
        verifyRecord("account_uuid_missing", "Bitbucket did not return a valid account UUID", 7));
  }
  return user.uuid;
}

// Runs through the planned profiles one by one and stops at the first failure, returning no
// partial result. On success the credentials, secrets included, go to the caller inside the
// result, and wiping them becomes the caller's duty.
Result<authMigrationVerification> verifyAuthMigration(const Context& ctx, auth::Vault& vault,
                                                      const bitbucket::ClientOptions& client,
                                                      const config::Config& v1,
                                                      const config::V1MigrationPlan& plan,
                                                      const authMigrationInput& input) {
  (void)v1;  // the plan carries each login's version 1 record
  authMigrationVerification out;
  // On failure the credentials read so far must not outlive this call.
  auto wipeAll = [&out] {
    for (auto& [name, c] : out.credentials) auth::WipeSecrets(c);
    out.credentials.clear();
  };
  // Stands in for a profile the input does not mention. It is static so that the reference taken
  // in the loop stays valid.
  static const authMigrationProfileInput kNone;
  for (const auto& [name, p] : plan.Profiles) {
    auto credential = auth::resolveStoredWithVault(vault, name, p.Legacy);
    if (!credential) {
      wipeAll();
      return Fail(credential.error());
    }
    // Stored in the result before it is proved, so that wipeAll also reaches this credential when
    // its own proof fails.
    out.credentials[name] = std::move(*credential);
    const auth::Credential& c = out.credentials[name];
    auto found = input.profiles.find(name);
    const authMigrationProfileInput& entry = found != input.profiles.end() ? found->second : kNone;

    // Only a starting value to assign over; both proving branches replace it before it is read.
    Result<config::VerifiedMigrationInput> verified = config::VerifiedMigrationInput{};
    const std::string& type = p.Legacy.AuthType;
    if (type == auth::kTypeAPIToken || type == auth::kTypeOAuth) {
      verified = verifyHuman(ctx, client, p, entry, c);
    } else if (type == auth::kTypeAccessToken) {
      verified = verifyResource(ctx, client, p, entry, c);
    } else {
      // Other types are not asked online. Their credential stays in out.credentials, but
      // out.verified gets no entry for them.
      continue;
    }
    if (!verified) {
      wipeAll();
      return Fail(verified.error());
    }
    out.verified[name] = std::move(*verified);
  }
  // Catches input for a name the plan does not have, such as a misspelled one, which the loop
  // above would pass over silently. It runs last, so a failing login is reported first.
  for (const auto& [name, entry] : input.profiles) {
    if (!plan.Profiles.contains(name)) {
      wipeAll();
      return Fail(verifyRecord("profile_not_found",
                               "migration input references unknown profile " + name, 2));
    }
  }
  return out;
}

// Tells whether a stored credential is already bound to the new profile. Generation, type, mode,
// profile hash and expiry must all agree; a hash or expiry that cannot be worked out counts as no
// match, which leads to a rewrite.
bool credentialMatchesV2Profile(const auth::Credential& credential,
                                const config::ProfileV2& profile) {
  auto hash = config::ProfileV2Hash(profile);
  if (!hash) return false;
  // A profile without an expiry compares as 0, so it matches a credential whose ExpiresAt is 0.
  int64_t expiry = 0;
  if (!profile.ExpiresAt.empty()) {
    auto t = config::parseRFC3339(profile.ExpiresAt);
    if (!t) return false;
    expiry = t->seconds;
  }
  return credential.Generation == profile.CredentialGeneration &&
         credential.Type == profile.AuthType &&
         credential.Mode == auth::expectedCredentialMode(profile) &&
         credential.ProfileHash == *hash && credential.ExpiresAt == expiry;
}

// Works in two passes: finalize once to learn which credentials do not fit their new profile,
// raise their generation in the plan, then finalize again. The plan is changed in place, so the
// caller sees the raised generations.
Result<authMigrationDestination> prepareAuthMigrationDestination(
    config::V1MigrationPlan& plan,
    const std::map<std::string, config::VerifiedMigrationInput>& verified,
    const std::map<std::string, auth::Credential>& credentials) {
  auto doc = config::FinalizeV1Migration(plan, verified);
  if (!doc) {
    return clierr::Fail(clierr::Wrap("auth_migration_finalize_failed",
                                     "verified profiles could not be finalized", 3, doc.error()));
  }
  authMigrationDestination out;
  if (doc->Profiles) {
    for (const auto& [name, profile] : *doc->Profiles) {
      // An empty state counts as active. Profiles in other states are left out, so they need no
      // credential here and are not listed for writing.
      if (!profile.State.empty() && profile.State != "active") continue;
      auto c = credentials.find(name);
      if (c == credentials.end()) {
        return Fail(verifyRecord("credential_vault_unavailable",
                                 "verified migration credential is missing for profile " + name,
                                 3));
      }
      if (credentialMatchesV2Profile(c->second, profile)) continue;
      auto planned = plan.Profiles.find(name);
      if (planned == plan.Profiles.end()) {
        return Fail(verifyRecord("credential_vault_unavailable",
                                 "verified migration credential is missing for profile " + name,
                                 3));
      }
      // A rewritten credential gets the next generation: 4 in the vault becomes 5 in the plan. The
      // credential passed in keeps 4, because the map is const; out.write carries the name of the
      // login to write.
      planned->second.Credential.Generation = c->second.Generation + 1;
      out.write.insert(name);
    }
  }
  // The document from the first pass predates the raised generations, so it must be built anew.
  // This waits until the loop has ended, since the loop iterates over the document being replaced.
  if (!out.write.empty()) {
    doc = config::FinalizeV1Migration(plan, verified);
    if (!doc) {
      return clierr::Fail(clierr::Wrap("auth_migration_finalize_failed",
                                       "credential generations could not be rebound", 3,
                                       doc.error()));
    }
  }
  // Checks the document that is actually returned, whichever pass produced it.
  if (Status s = config::ValidateV2(*doc); !s) return Fail(s.error());
  out.document = std::move(*doc);
  return out;
}

}  // namespace quinda::app
