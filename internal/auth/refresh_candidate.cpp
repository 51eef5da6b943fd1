/*
 * Turns the tokens of a refresh answer into a stored but not yet active credential generation, and
 * holds the retry and error rules for the identity probe that follows. Preparation runs in a fixed
 * order: scope check, final profile, its hash, the credential bound to that hash, the journal
 * entry and last the staged items. The probe half rests on one classification:
 * transientIdentityFailure decides both whether a probe is repeated and which form the final error
 * takes.
 */
#include "internal/auth/refresh_candidate.hpp"

#include <chrono>

#include "internal/auth/store.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/rfc3339.hpp"

namespace quinda::auth {

namespace {

Error outcomeUnknown(std::string code, std::string message, Error cause) {
  return oauthOutcomeUnknown(std::move(code), std::move(message), std::move(cause));
}

// Empty text means no scopes were stated and gives an empty list, not an error. A text that does
// not parse and one with more than 128 scopes end in the same message.
Result<std::vector<std::string>> scopeList(std::string_view text) {
  if (text.empty()) return std::vector<std::string>{};
  auto parsed = parseAdvisoryScopeSet(text);
  if (!parsed || parsed->size() > kMaxCandidateScopes) {
    return Fail("invalid advisory scope metadata");
  }
  return std::move(*parsed);
}

// The profile once the refreshed generation is active.
config::ProfileV2 refreshedFinalProfile(const config::ProfileV2& given, int64_t generation,
                                        int64_t expires_at) {
  // Starts from the given profile, so fields not set here carry over unchanged. For a stored
  // generation 3 the result has CredentialGeneration 4 and no pending generation.
  config::ProfileV2 final_profile = given;
  final_profile.CredentialGeneration = generation;
  final_profile.PendingCredentialGeneration = 0;
  final_profile.State = "active";
  final_profile.ExpiresAt = config::formatRFC3339Seconds(expires_at);
  return final_profile;
}

// The stored credential with the refresh answer's tokens, as the new
// generation bound to its final profile's hash.
Result<Credential> preparedRefreshCredential(std::string_view profile, const Credential& stored,
                                             const tokenResponse& token, int64_t generation,
                                             const std::string& hash, int64_t expires_at) {
  // Copying the stored credential keeps what the token answer does not carry, such as the client
  // secret.
  Credential candidate = stored;
  candidate.Generation = generation;
  candidate.ProfileHash = hash;
  candidate.AccessToken = token.access_token;
  candidate.RefreshToken = token.refresh_token;
  candidate.ExpiresAt = expires_at;
  auto prepared = prepareStoredCredential(profile, candidate);
  // This copy holds the tokens too, so it is wiped whether or not preparing succeeded.
  WipeSecrets(candidate);
  return prepared;
}

}  // namespace

// Rounds down to the whole second: 12:00:00.9 counts as 12:00:00, so an expiry built on it is
// never later than the exact one.
int64_t RefreshTiming::NowUnix() const {
  return std::chrono::floor<std::chrono::seconds>(Clock().Now().time_since_epoch()).count();
}

Result<refreshCandidateMetadata> candidateMetadata(const tokenResponse& token) {
  refreshCandidateMetadata out;
  auto scope = scopeList(token.scope);
  if (!scope) return Fail(scope.error());
  auto scopes = scopeList(token.scopes);
  if (!scopes) return Fail(scopes.error());
  out.Scope = std::move(*scope);
  out.Scopes = std::move(*scopes);
  return out;
}

Result<CredentialTransition> prepareRefreshCandidate(Vault& vault, std::string_view profile,
                                                     const config::ProfileV2& given,
                                                     const config::ProfileV2& pending,
                                                     const Credential& stored,
                                                     const tokenResponse& token,
                                                     const RefreshTiming& timing) {
  // Checked before the first vault write, so unusable scope texts leave the vault as it was. The
  // tokens have already been received, hence an unknown outcome and not a plain rejection.
  auto metadata = candidateMetadata(token);
  if (!metadata) {
    return Fail(outcomeUnknown(
        "oauth_token_scope_mismatch",
        "OAuth returned invalid scope metadata; repair this saved login using its original login "
        "method",
        metadata.error()));
  }

  // Turns the relative lifetime into an absolute time, used for both the profile and the
  // credential so that the two agree: 1767268800 + 3600 gives 1767272400.
  const int64_t expires_at = timing.NowUnix() + token.expires_in;
  const config::ProfileV2 final_profile =
      refreshedFinalProfile(given, stored.Generation + 1, expires_at);
  // The hash must be taken after the last change to the final profile, because the credential and
  // the journal both carry it.
  auto hash = config::ProfileV2Hash(final_profile);
  if (!hash) return Fail(hash.error());
  auto prepared = preparedRefreshCredential(profile, stored, token,
                                            final_profile.CredentialGeneration, *hash, expires_at);
  if (!prepared) return Fail(prepared.error());

  credentialTransitionPayload payload;
  payload.Refresh = std::move(*metadata);
  payload.PreviousProfile = given;
  payload.PendingProfile = pending;
  payload.FinalProfile = final_profile;

  // The journal goes first; with the order reversed, a crash in between could leave a generation
  // that no journal names. If this write fails, nothing is staged.
  if (Status s = writeCredentialTransitionPhase(vault, profile, stored.Generation,
                                                prepared->Generation, *hash, payload,
                                                kTransitionRefreshReceived, timing.Clock());
      !s) {
    WipeSecrets(*prepared);
    return Fail(outcomeUnknown("oauth_refresh_persistence_unknown",
                               "Rotated credentials could not be journaled; repair this saved "
                               "login using its original login method",
                               s.error()));
  }
  // Keep what was written on failure: the journal already names this
  // generation, and the recovery decides from what it finds.
  auto staged = stageCredentialGenerationRetained(vault, profile, *prepared, true, timing.Clock());
  // Read before the wipe, so the result does not depend on what the wipe leaves. The wipe comes
  // before the check of staged, so it covers both ways out.
  const int64_t new_generation = prepared->Generation;
  WipeSecrets(*prepared);
  if (!staged) {
    return Fail(outcomeUnknown("oauth_refresh_persistence_unknown",
                               "Rotated credentials could not be completely saved; repair this "
                               "saved login using its original login method",
                               staged.error()));
  }
  // Nothing here activates the new generation; the transition only describes the step from the old
  // one to the new.
  return CredentialTransition{std::string(profile), stored.Generation, new_generation, pending,
                              final_profile};
}

IdentityOutcome retryIdentityProbe(const Context& ctx, const OAuthIdentityProbe& probe,
                                   std::string_view access_token, std::string_view policy,
                                   const RefreshTiming& timing) {
  for (int attempt = 1;; ++attempt) {
    IdentityOutcome got = probe(ctx, access_token, policy);
    // The attempt limit is tested before the pause, so three failing probes have two pauses
    // between them and none after the last. The context is tested only after a probe: one that has
    // already ended still gets a single probe, and that probe's error is returned.
    if (got.ok() || !transientIdentityFailure(got.error) || attempt == kIdentityProbeAttempts ||
        ctx.Err()) {
      return got;
    }
    if (Status s = timing.Sleep().Sleep(ctx, kIdentityProbePause); !s) {
      // The context's error wins over the sleeper's, which is used only when the context is still
      // live. The earlier probe failure is dropped.
      Error ended = ctx.Err();
      return IdentityOutcome{{}, ended ? ended : s.error()};
    }
  }
}

bool transientIdentityFailure(const Error& err) {
  // Asked before the record lookup, since a bare cancellation or deadline need not hold a record
  // and would then count as final.
  if (IsStop(err)) return true;
  const clierr::Error* first = clierr::Find(err);
  if (first == nullptr) return false;
  if (first->Code == "oauth_identity_probe_failed") return true;
  switch (first->HTTPStatus) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

Error candidateVerificationError(std::string_view profile, const Error& cause) {
  // The final form is built first; a transient cause then replaces everything but the unknown
  // outcome and the wrapped cause. The pending text says the rotation was saved, so this function
  // belongs after a successful prepareRefreshCandidate.
  auto r = clierr::Wrap("oauth_refresh_verification_failed",
                        "The received OAuth credential could not be verified. Repair this saved "
                        "login using its original login method.",
                        10, cause);
  r->Outcome = std::string(clierr::OutcomeUnknown);
  r->Reconciliation = {std::string(kOAuthReconciliation)};
  if (transientIdentityFailure(cause)) {
    r->Code = "oauth_refresh_verification_pending";
    r->Message =
        "OAuth rotation was saved, but verification is temporarily unavailable. Retry the command "
        "to resume verification without another token exchange.";
    r->ExitCode = 7;
    r->Retryable = true;
    r->Reconciliation = {"quinda auth doctor --refresh --profile " + std::string(profile),
                         "After recovery succeeds, retry the original operation."};
  }
  return clierr::ToError(std::move(r));
}

}  // namespace quinda::auth
