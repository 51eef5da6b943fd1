/*
 * Rotates a saved login to its next generation by spending its refresh token once. refreshOAuthV2
 * checks the request, resolves the stored credential and compares generations, then hands over to
 * armSendAndSettle. That probes the current access token, saves the pending profile, marks the
 * stored record and only then sends the grant; the received tokens become a candidate that is
 * verified, recorded in the profile and completed. A failed grant either restores the earlier
 * profile or quarantines the login, depending on whether it may have left. This order must hold,
 * since each write describes the step that follows it.
 */
#include "internal/auth/refresh_v2.hpp"

#include "internal/auth/cleanup_journal.hpp"
#include "internal/auth/phases.hpp"
#include "internal/auth/refresh_failure.hpp"
#include "internal/auth/refresh_resume.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/auth/transition_steps.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/config/names.hpp"

namespace quinda::auth {

namespace {

// For paths on which the exchange has not been called. The outcome tells callers that the refresh
// token is still unspent, so it must not be used after the send.
Error notSent(std::string code, std::string message, int exit, Error cause = {}) {
  auto r = clierr::Wrap(std::move(code), std::move(message), exit, std::move(cause));
  r->Outcome = std::string(clierr::OutcomeNotSent);
  return clierr::ToError(std::move(r));
}

// Gives a reference, so a lookup supplied through deps must outlive its use.
const EnvironmentLookup& environmentOf(const oauthRefreshDependencies& deps) {
  return deps.environment != nullptr ? *deps.environment : ProcessEnvironment();
}

// The credential's mode has to match the profile's: OAuthMode "official" requires
// "oauth-official". Direct mode also needs the client id from the profile and the client secret
// from the credential; broker modes need neither.
bool completeStoredCredential(const config::ProfileV2& p, const Credential& c) {
  if (c.RefreshToken.empty() || c.Type != kTypeOAuth || c.Mode != "oauth-" + p.OAuthMode) {
    return false;
  }
  if (p.OAuthMode == "direct") return !p.OAuthClientID.empty() && !c.ClientSecret.empty();
  return true;
}

// Borrowed arguments of one refresh, valid only while refreshOAuthV2 runs. given stays the profile
// as it was before the refresh, because undoing an unsent grant writes it back; vault is
// deps.vault after its null check.
struct Road {
  const Context& ctx;
  std::string_view name;
  const config::Profile& v1;
  const config::ProfileV2& given;
  const oauthRefreshDependencies& deps;
  Vault& vault;
};

// Unless the access token has expired, it must still sign in as the
// profile's account before its refresh token is spent.
Status verifyBeforeRefresh(const Road& road, const Credential& stored) {
  const auto& deps = road.deps;
  // An ExpiresAt of zero means no known expiry, so the token is probed. Equality counts as
  // expired: with ExpiresAt 100, the probe runs at 99 and is skipped at 100.
  const bool expired = stored.ExpiresAt > 0 && stored.ExpiresAt <= deps.timing.NowUnix();
  if (expired) return {};
  IdentityOutcome current =
      retryIdentityProbe(road.ctx, deps.probe, stored.AccessToken, road.given.Policy, deps.timing);
  if (!current.ok()) {
    auto r = clierr::Wrap("oauth_pre_refresh_verification_failed",
                          "OAuth refresh was not sent because the current account or scopes "
                          "could not be verified. Retry the command if verification is "
                          "temporarily unavailable.",
                          3, current.error);
    r->Outcome = std::string(clierr::OutcomeNotSent);
    // Follows the probe's error: a 503 makes the refresh worth repeating, a 401 does not.
    r->Retryable = transientIdentityFailure(current.error);
    return clierr::Fail(std::move(r));
  }
  // A working token of another account must not be rotated into this profile.
  if (current.identity.AccountUUID != road.given.AccountUUID) {
    return Fail(notSent("oauth_pre_refresh_account_mismatch",
                        "direct OAuth refresh was not sent because the current account does not "
                        "match config v2",
                        3));
  }
  return {};
}

// Before the grant is sent, the configuration names the next generation as
// pending (the profile returned) and the stored one is marked as perhaps sent.
Result<config::ProfileV2> journalPendingRefresh(const Road& road, const Credential& stored) {
  config::ProfileV2 pending = road.given;
  // With generation 3 stored, 4 becomes pending while the rest of the profile stays as given.
  pending.PendingCredentialGeneration = stored.Generation + 1;
  // The profile is written before the keychain, so a failure here leaves the record untouched and
  // there is nothing to undo.
  if (Status s = road.deps.save(pending); !s) {
    return Fail(notSent("oauth_refresh_journal_unavailable",
                        "OAuth refresh was not sent because the pending config-v2 journal could "
                        "not be saved",
                        2, s.error()));
  }
  // By now the profile already names the pending generation, so a failed mark has to put the given
  // profile back.
  if (Status s = markCredentialMayHaveBeenSent(road.vault, road.name, stored.Generation); !s) {
    return Fail(
        restoreUnsentProfile(road.vault, road.deps.save, road.name, stored, road.given, s.error()));
  }
  return pending;
}

// The refresh grant. A grant certainly not sent restores the profile; any
// other failure quarantines the pending one, since the token may be spent.
Result<tokenResponse> sendRefreshGrant(const Road& road, const Credential& stored,
                                       const config::ProfileV2& pending) {
  const auto& given = road.given;
  auto token = road.deps.exchange(road.ctx, given.OAuthTokenURL, given.OAuthClientID,
                                  stored.ClientSecret, refreshTokenForm(stored.RefreshToken), true);
  if (token) return token;
  const clierr::Error* first = clierr::Find(token.error());
  // A plain error without a clierr record counts as possibly sent. So does a confirmed rejection:
  // only an explicit not_sent outcome leads to restoration.
  if (first != nullptr && first->Outcome == clierr::OutcomeNotSent) {
    return Fail(
        restoreUnsentProfile(road.vault, road.deps.save, road.name, stored, given, token.error()));
  }
  return Fail(quarantinePendingProfile(road.deps.save, pending, token.error()));
}

// Steps from the pre-refresh check on; the caller records every failure.
RefreshedProfile armSendAndSettle(const Road& road, Credential& stored) {
  const auto& deps = road.deps;
  RefreshedProfile out;
  out.profile = road.given;
  // Returns a copy of out, so a failure carries whatever profile was set by that point: given
  // before tokens arrive, pending after, and the destination once it is saved.
  auto fail = [&out](Error e) {
    out.error = std::move(e);
    return out;
  };

  if (Status s = verifyBeforeRefresh(road, stored); !s) return fail(s.error());
  auto pending = journalPendingRefresh(road, stored);
  if (!pending) return fail(pending.error());
  auto token = sendRefreshGrant(road, stored, *pending);
  if (!token) return fail(token.error());

  // From here the old refresh token is spent; the login stays pending until
  // the candidate is settled.
  out.profile = *pending;
  auto transition = prepareRefreshCandidate(road.vault, road.name, road.given, *pending, stored,
                                            *token, deps.timing);
  // Blanked before transition is tested, so the failure return does not leave the received tokens
  // in this buffer either.
  token->access_token.assign(token->access_token.size(), '\0');
  token->refresh_token.assign(token->refresh_token.size(), '\0');
  if (!transition) return fail(transition.error());

  // Probes the new access token before the login moves on. A failure here returns with the pending
  // profile still saved; the grant is not repeated.
  auto recovery = resumeCredentialTransitionWithProbe(road.ctx, road.vault, road.name, *pending,
                                                      true, deps.probe, deps.timing);
  if (!recovery) return fail(recovery.error());
  // A destination worked out during recovery takes precedence over the one planned when the
  // candidate was prepared.
  const config::ProfileV2 destination =
      recovery->Destination ? *recovery->Destination : transition->FinalProfile;

  // The keychain may already have the new generation active, so a failed save cannot be reported
  // as not sent. The result keeps the pending profile.
  if (Status s = deps.save(destination); !s) {
    return fail(oauthOutcomeUnknown("oauth_refresh_config_activation_unknown",
                                    "OAuth credential rotated but profile activation could not be "
                                    "confirmed. Retry the command to finish recovery.",
                                    s.error()));
  }
  out.profile = destination;

  // Completion waits until the destination is saved; done earlier, a failed save would leave a
  // pending profile whose transition was already closed.
  if (Status s = CompleteCredentialTransitionWithVault(road.vault, road.name, *transition); !s) {
    return fail(s.error());
  }

  // The credential returned is read back through the saved destination, so the caller gets what a
  // later command would resolve.
  auto refreshed = resolveProfileWithVault(road.vault, road.name, &destination, false, road.v1,
                                           environmentOf(deps));
  if (!refreshed) return fail(refreshed.error());
  out.credential = std::move(refreshed->credential);
  return out;
}

// The name, the dependencies, the transaction and the profile allow a refresh.
Status checkRefreshV2Request(std::string_view name, const config::ProfileV2& given,
                             const oauthRefreshDependencies& deps) {
  // The name is checked first because the transaction and profile checks below rely on it.
  if (Status s = config::ValidateProfileName(name); !s) {
    return Fail(notSent("invalid_profile_name", s.error().Message(), 2, s.error()));
  }
  if (deps.vault == nullptr || !deps.exchange || !deps.probe || !deps.save) {
    return Fail(notSent("oauth_refresh_dependencies_invalid",
                        "config-v2 direct OAuth refresh dependencies are incomplete", 2));
  }
  if (!validAt(deps.transaction, name, "")) {
    return Fail(
        notSent("credential_transaction_invalid", "Saved login transaction is not active", 2));
  }
  // Checked before full validation so that a pending or quarantined profile is reported as not
  // refreshable instead of as invalid.
  if (!refreshableProfileV2(given)) {
    return Fail(notSent("oauth_refresh_profile_invalid",
                        "config-v2 direct OAuth profile is not in a refreshable active state", 2));
  }
  if (Status s = validateLoneProfileV2(name, given); !s) {
    return Fail(notSent("oauth_refresh_profile_invalid",
                        "config-v2 direct OAuth profile is invalid", 2, s.error()));
  }
  return {};
}

// The stored credential holds what its refresh needs, for Bitbucket's own endpoint.
Status checkRefreshV2Credential(const config::ProfileV2& given, const Credential& stored) {
  if (!completeStoredCredential(given, stored)) {
    return Fail(notSent("oauth_refresh_incomplete",
                        "direct OAuth refresh credential or client configuration is incomplete",
                        2));
  }
  // Direct mode sends the client secret to this URL, so it must equal Bitbucket's endpoint
  // exactly. Broker modes use their own endpoint and skip the check.
  if (given.OAuthMode == "direct" && given.OAuthTokenURL != config::kBitbucketOAuthTokenURL) {
    return Fail(notSent("oauth_url_invalid",
                        "direct OAuth requires Quinda's exact Bitbucket OAuth endpoints", 2));
  }
  return {};
}

}  // namespace

// The client id and secret are not part of the form; sendRefreshGrant passes them to the exchange
// separately.
OAuthForm refreshTokenForm(std::string_view refresh_token) {
  return {{"grant_type", {"refresh_token"}}, {"refresh_token", {std::string(refresh_token)}}};
}

bool refreshableProfileV2(const config::ProfileV2& p) {
  // Direct mode is accepted whatever the protocol version; "official" and "organization" need the
  // simple protocol.
  const bool mode =
      p.OAuthMode == "direct" || (p.OAuthProtocolVersion == config::kOAuthProtocolSimple &&
                                  (p.OAuthMode == "official" || p.OAuthMode == "organization"));
  // A pending generation means an earlier refresh is unsettled, and a second grant on top of it
  // could spend a token twice.
  return p.AuthType == kTypeOAuth && mode && p.State == "active" &&
         p.PendingCredentialGeneration == 0;
}

Error quarantinePendingProfile(const ProfileSave& save, const config::ProfileV2& pending,
                               const Error& exchange_error) {
  // A missing save function is treated as a failed save, so it ends in the recovery error and not
  // in a call on an empty function.
  Status saved =
      save ? save(quarantinedProfile(pending)) : Status(Fail("profile save is not configured"));
  if (saved) return exchange_error;
  // Joining both errors keeps the exchange failure findable next to the save failure.
  auto r = clierr::Wrap("credential_recovery_failed",
                        "OAuth refresh failed and quarantine could not be saved; run auth doctor "
                        "before retrying",
                        10, Error::Join({exchange_error, saved.error()}));
  r->Outcome = std::string(clierr::OutcomeUnknown);
  r->Reconciliation = {std::string(kOAuthReconciliation)};
  return clierr::ToError(std::move(r));
}

RefreshedProfile refreshOAuthV2(const Context& ctx, std::string_view name,
                                const config::Profile& v1, const config::ProfileV2& given,
                                const Credential& held, const oauthRefreshDependencies& deps) {
  RefreshedProfile out;
  out.profile = given;
  auto fail = [&out](Error e) {
    out.error = std::move(e);
    return out;
  };

  if (Status s = checkRefreshV2Request(name, given, deps); !s) return fail(s.error());
  Vault& vault = *deps.vault;
  auto resolved = resolveProfileWithVault(vault, name, &given, false, v1, environmentOf(deps));
  if (!resolved) return fail(resolved.error());
  if (resolved->source == kSourceEnvironment) {
    // This return comes before the Wipe guard exists, so the credential has to be cleared by hand.
    WipeSecrets(resolved->credential);
    return fail(notSent("oauth_ephemeral_refresh_rejected",
                        "environment OAuth credentials are access-token-only and cannot be "
                        "refreshed",
                        2));
  }
  Credential stored = std::move(resolved->credential);
  // Clears stored on each return below. A credential handed to the caller must therefore be a
  // copy, as in the assignment to out.credential.
  struct Wipe {
    Credential& c;
    ~Wipe() { WipeSecrets(c); }
  } wipe{stored};

  if (held.Generation < stored.Generation) {
    // Another holder of the login's lock has already refreshed it.
    out.credential = stored;
    return out;
  }
  // The holder has seen a generation the keychain does not have, so the login is no longer the one
  // the command started with.
  if (held.Generation > stored.Generation) return fail(ProfileChangedError());

  // Placed after the generation comparison, so a holder that is behind gets the stored credential
  // even if that could not be refreshed again.
  if (Status s = checkRefreshV2Credential(given, stored); !s) return fail(s.error());

  RefreshedProfile result = armSendAndSettle(Road{ctx, name, v1, given, deps, vault}, stored);
  // Failures from the pre-refresh probe onwards are recorded here; the refusals above return
  // earlier and leave no diagnostic. On success the error passed is empty.
  retainOAuthFailure(&vault, name, result.error, deps.timing.Clock());
  return result;
}

}  // namespace quinda::auth
