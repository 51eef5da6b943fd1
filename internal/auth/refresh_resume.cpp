/*
 * Finishes a refresh whose new tokens were staged in the vault but not yet activated. The
 * journal's phase picks the route: a received candidate is checked here, and any other phase goes
 * to the general transition recovery. The checks run from local to remote, namely predecessor,
 * binding and expiry, then the identity probe with its account and scopes; after them the journal
 * is marked verified and the transition activated. The checks only return their errors, and the
 * resume function records them in one place.
 */
#include "internal/auth/refresh_resume.hpp"

#include "internal/auth/layout.hpp"
#include "internal/auth/oauth_exchange.hpp"
#include "internal/auth/refresh_failure.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/rfc3339.hpp"

namespace quinda::auth {

namespace {

// The cause stays empty where a comparison failed rather than a call.
quinda::unexpected<Error> unknown(std::string code, std::string message, Error cause = {}) {
  return Fail(oauthOutcomeUnknown(std::move(code), std::move(message), std::move(cause)));
}

// An empty list gives an empty string; {"account", "pipeline:write"} gives "account
// pipeline:write".
std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

// The active generation is still the one the refresh replaces.
Status checkCandidatePredecessor(Vault& vault, std::string_view profile,
                                 const credentialTransitionManifest& m) {
  auto active = activeCredentialGeneration(vault, profile);
  // A failed read, a missing pointer and a pointer at another generation get the same answer, but
  // only the failed read has a cause to attach. With an old generation of 3, a pointer already at
  // 4 is refused.
  if (!active || !active->found || active->generation != m.OldGeneration) {
    return unknown("oauth_refresh_persistence_unknown",
                   "The received OAuth credential no longer has its expected predecessor; repair "
                   "this saved login",
                   active ? Error() : active.error());
  }
  return {};
}

// The staged candidate, whole and bound to the journal's destination.
Result<Credential> readBoundCandidate(Vault& vault, std::string_view profile,
                                      const credentialTransitionManifest& m,
                                      const config::ProfileV2& final_profile) {
  auto candidate = readCredentialGeneration(vault, profile, m.NewGeneration);
  if (!candidate || candidate->Generation != m.NewGeneration ||
      candidate->ProfileHash != m.DestinationProfileHash ||
      candidate->Mode != expectedCredentialMode(final_profile)) {
    Error cause = candidate ? Error() : candidate.error();
    // A candidate that was read but does not fit still holds tokens, so they are wiped before the
    // error leaves.
    if (candidate) WipeSecrets(*candidate);
    return unknown("oauth_refresh_persistence_unknown",
                   "The saved OAuth candidate is incomplete or invalid; repair this saved login",
                   cause);
  }
  return candidate;
}

// The candidate expires when its profile says, and not yet.
Status checkCandidateExpiry(std::string_view profile, const config::ProfileV2& final_profile,
                            const Credential& candidate, const RefreshTiming& timing) {
  auto expiry = config::parseRFC3339(final_profile.ExpiresAt);
  // The profile keeps the expiry as RFC 3339 text and the candidate as Unix seconds. A fractional
  // part is refused even when the whole seconds agree, because the candidate could not have
  // produced it.
  if (!expiry || expiry->nanos != 0 || expiry->seconds != candidate.ExpiresAt) {
    return unknown("oauth_refresh_persistence_unknown",
                   "The saved OAuth expiry does not match its profile; repair this saved login");
  }
  // The expiry second itself counts as expired: a candidate expiring at 1000 is refused when the
  // clock reads 1000 and accepted at 999.
  if (candidate.ExpiresAt <= timing.NowUnix()) {
    return Fail(candidateVerificationError(
        profile,
        clierr::ToError(clierr::New("oauth_candidate_expired",
                                    "Received OAuth credential expired before verification", 3))));
  }
  return {};
}

// The scopes the refresh answer named do not contradict the verified ones.
Status checkCandidateScopes(const refreshCandidateMetadata& metadata,
                            const std::vector<std::string>& verified_scopes) {
  // The journal keeps the two scope fields as lists, so they are joined back into the text form of
  // a token answer for the validation. A field that was absent or empty stays an empty string.
  tokenResponse advisory;
  advisory.scope = joinScopes(metadata.Scope);
  advisory.scopes = joinScopes(metadata.Scopes);
  if (Status s = validateAdvisoryTokenScopes(advisory, verified_scopes); !s) {
    return unknown("oauth_token_scope_mismatch",
                   "The received OAuth scope metadata contradicts verified permissions; repair "
                   "this saved login",
                   s.error());
  }
  return {};
}

// Steps from the predecessor check to the activation; every failure here is
// recorded by the caller.
Status verifyCandidate(const Context& ctx, Vault& vault, std::string_view profile,
                       const config::ProfileV2& current, const OAuthIdentityProbe& probe,
                       const RefreshTiming& timing, const StoredCredentialTransition& journal,
                       const CredentialTransition& handle) {
  const auto& m = journal.manifest;
  const auto& final_profile = journal.payload.FinalProfile;
  // The predecessor comes first: if the active generation has moved on, the candidate's secrets
  // are not even read.
  if (Status s = checkCandidatePredecessor(vault, profile, m); !s) return s;
  auto candidate = readBoundCandidate(vault, profile, m, final_profile);
  if (!candidate) return Fail(candidate.error());
  // Wipes the tokens on every return below, success included. It is declared after candidate and
  // so destroyed before it, while the reference is still valid.
  struct Wipe {
    Credential& c;
    ~Wipe() { WipeSecrets(c); }
  } wipe{*candidate};
  if (Status s = checkCandidateExpiry(profile, final_profile, *candidate, timing); !s) return s;

  // Account and scopes are taken from the probe's answer, not from stored data, so the local
  // checks above can refuse a candidate without spending a probe.
  IdentityOutcome verified =
      retryIdentityProbe(ctx, probe, candidate->AccessToken, current.Policy, timing);
  if (!verified.ok()) return Fail(candidateVerificationError(profile, verified.error));
  if (verified.identity.AccountUUID != current.AccountUUID) {
    return unknown("oauth_refresh_account_mismatch",
                   "The received OAuth account does not match this saved login; repair it using "
                   "its original login method");
  }
  if (Status s = checkCandidateScopes(*journal.payload.Refresh, verified.identity.Scopes); !s) {
    return s;
  }

  // The verified phase is stored before the activation. If the activation is then interrupted, the
  // next resume finds that phase and goes to the recovery without probing again.
  if (Status s = updateCredentialTransitionPhase(vault, profile, handle, kTransitionRefreshReceived,
                                                 kTransitionVerified);
      !s) {
    return unknown("oauth_refresh_persistence_unknown",
                   "OAuth verification succeeded but its durable state could not be confirmed",
                   s.error());
  }
  return ActivateCredentialTransitionWithVault(vault, profile, handle);
}

}  // namespace

Result<CredentialTransitionRecovery> resumeCredentialTransitionWithProbe(
    const Context& ctx, Vault& vault, std::string_view profile, const config::ProfileV2& current,
    bool act, const OAuthIdentityProbe& probe, const RefreshTiming& timing) {
  auto journal = readCredentialTransition(vault, profile);
  if (!journal) return Fail(journal.error());
  if (journal->manifest.Phase != kTransitionRefreshReceived) {
    return RecoverCredentialTransitionWithVault(vault, profile, act, current);
  }

  const auto& payload = journal->payload;
  // The current profile must equal the pending one exactly, while the final one only has to pass
  // SameProfileSecurity. The metadata must pass here because verifyCandidate dereferences
  // payload.Refresh. A mismatch returns at once and is not recorded as a refresh failure.
  if (!(payload.PendingProfile == current) || !SameProfileSecurity(payload.FinalProfile, current) ||
      !validCandidateMetadata(payload.Refresh)) {
    return clierr::Fail(clierr::New("credential_transition_config_mismatch",
                                    "Received OAuth transition does not match this saved login",
                                    3));
  }

  CredentialTransitionRecovery out;
  out.Transition = transitionFromJournal(profile, journal->manifest, payload);
  out.Destination = payload.FinalProfile;
  // Reporting comes before the check for a probe, so a caller that only asks does not need one.
  if (!act) {
    out.Action = std::string(kTransitionVerifyRefreshCandidate);
    return out;
  }

  // A missing probe counts as a failed verification and is recorded like the others.
  Status verified = !probe ? Status(Fail("identity probe is required"))
                           : verifyCandidate(ctx, vault, profile, current, probe, timing, *journal,
                                             out.Transition);
  if (!verified) {
    Error err = verified.error();
    // Works on a local copy that is returned afterwards, because recording can annotate the error:
    // if the failure cannot be stored, it gains "diagnostic_recorded": false.
    retainOAuthFailure(&vault, profile, err, timing.Clock());
    return Fail(err);
  }
  // The final profile is only handed back in Destination; saving it to the configuration is left
  // to the caller.
  out.Action = std::string(kTransitionFinalizeVerified);
  return out;
}

Result<CredentialTransitionRecovery> ResumeCredentialTransitionWithVault(
    const Context& ctx, Vault& vault, std::string_view profile, const config::ProfileV2& current,
    bool act) {
  return resumeCredentialTransitionWithProbe(ctx, vault, profile, current, act, probeOAuthIdentity);
}

}  // namespace quinda::auth
