/*
 * Refreshes a direct OAuth login kept with a version 1 profile, while the caller holds the login's
 * transaction. The credential is read again from the vault, and one newer than the caller's is
 * returned without a request. Otherwise the old token is probed, the stored generation is marked
 * as possibly sent, the refresh token is exchanged, and the new token must belong to the same
 * account before it is stored as the next generation. The mark has to precede the exchange, since
 * a refresh token may be spent even when no answer arrives. It is taken back only when the
 * exchange reports that nothing was sent.
 */
#include "internal/auth/refresh_v1.hpp"

#include "internal/auth/phases.hpp"
#include "internal/auth/refresh_failure.hpp"
#include "internal/auth/refresh_restore.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/auth/store.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/config/names.hpp"

namespace quinda::auth {

namespace {

// For failures found before the stored generation is marked, so there is nothing to restore. The
// outcome tells the caller that the refresh token was not used.
quinda::unexpected<Error> failNotSent(std::string code, std::string message, int exit,
                                      Error cause = {}) {
  auto r = clierr::Wrap(std::move(code), std::move(message), exit, std::move(cause));
  r->Outcome = std::string(clierr::OutcomeNotSent);
  return clierr::Fail(std::move(r));
}

// Holds a reference, so on leaving the scope it clears whatever the credential contains then,
// including a value assigned later. A returned copy is built before the destructor runs and keeps
// its secrets.
struct Wipe {
  Credential& c;
  ~Wipe() { WipeSecrets(c); }
};

// What a failed refresh grant reports. One certainly not sent puts the
// stored generation back as it was; failing that, the outcome is unknown.
Error settleFailedV1Refresh(Vault& vault, std::string_view name, const Credential& stored,
                            const Error& exchange_error) {
  const clierr::Error* first = clierr::Find(exchange_error);
  // An error without a record, or with another outcome, does not prove that the token stayed
  // unused. The generation then keeps its mark.
  if (first == nullptr || first->Outcome != clierr::OutcomeNotSent) return exchange_error;
  if (Status s = restoreUnsentCredential(vault, name, stored); !s) {
    // Both errors are joined so that neither cause is lost. The new record reports an unknown
    // outcome, since the vault could not be put back to match the unsent request.
    auto r = clierr::Wrap("credential_recovery_failed",
                          "Refresh was not sent but local recovery failed; run auth doctor", 10,
                          Error::Join({exchange_error, s.error()}));
    r->Outcome = std::string(clierr::OutcomeUnknown);
    r->Reconciliation = {std::string(kOAuthReconciliation)};
    return clierr::ToError(std::move(r));
  }
  return exchange_error;
}

// The refreshed token signs in as the account the old one did, with scopes
// that its own metadata does not contradict.
Status verifyV1RefreshedIdentity(const Context& ctx, const oauthRefreshDependencies& deps,
                                 const config::Profile& profile, const tokenResponse& token,
                                 const OAuthIdentity& before) {
  IdentityOutcome after = deps.probe(ctx, token.access_token, profile.Policy);
  if (Status s = checkReceivedTokenIdentity(after, token, "refresh",
                                            "oauth_post_refresh_verification_unknown");
      !s) {
    return s;
  }
  // The comparison is with the account probed just before the exchange, not with a value from the
  // profile.
  if (after.identity.AccountUUID != before.AccountUUID) {
    return Fail(oauthOutcomeUnknown(
        "oauth_refresh_account_mismatch",
        "OAuth refresh returned a different Bitbucket account; reauthorization is required", {}));
  }
  return {};
}

// Steps from the pre-refresh check on; the caller records every failure.
Result<Credential> verifySendAndStore(const Context& ctx, std::string_view name,
                                      const config::Profile& profile, const std::string& token_url,
                                      const Credential& stored,
                                      const oauthRefreshDependencies& deps) {
  Vault& vault = *deps.vault;
  // Besides showing that the current login still works, this probe supplies the account the new
  // token is checked against. A failure stops here, with the refresh token unused.
  IdentityOutcome before = deps.probe(ctx, stored.AccessToken, profile.Policy);
  if (!before.ok()) {
    return failNotSent(
        "oauth_pre_refresh_verification_failed",
        "direct OAuth refresh was not sent because the current account or scopes could "
        "not be verified",
        3, before.error);
  }
  // If the process stops during the exchange, the vault already says that this refresh token may
  // have been spent. If the mark cannot be written, nothing is sent.
  if (Status s = markCredentialMayHaveBeenSent(vault, name, stored.Generation); !s) {
    return Fail(s.error());
  }

  auto token = deps.exchange(ctx, token_url, profile.OAuthClientID, stored.ClientSecret,
                             refreshTokenForm(stored.RefreshToken), true);
  if (!token) return Fail(settleFailedV1Refresh(vault, name, stored, token.error()));
  if (Status s = verifyV1RefreshedIdentity(ctx, deps, profile, *token, before.identity); !s) {
    return Fail(s.error());
  }

  // Starting from a copy keeps the client secret, mode and profile hash; the tokens, expiry and
  // generation are replaced.
  Credential next = stored;
  next.AccessToken = std::move(token->access_token);
  next.RefreshToken = std::move(token->refresh_token);
  // The lifetime counts from the clock after the exchange and probe: at 1000 with expires_in 3600,
  // the expiry is 4600.
  next.ExpiresAt = deps.timing.NowUnix() + token->expires_in;
  next.Generation = stored.Generation + 1;
  if (Status s = StoreWithVault(vault, name, next, deps.timing.Clock()); !s) {
    WipeSecrets(next);
    return Fail(s.error());
  }
  return next;
}

}  // namespace

Result<Credential> refreshOAuth(const Context& ctx, std::string_view name,
                                const config::Profile& profile, const Credential& held,
                                const oauthRefreshDependencies& deps) {
  if (Status s = config::ValidateProfileName(name); !s) {
    return failNotSent("invalid_profile_name", s.error().Message(), 2, s.error());
  }
  if (deps.vault == nullptr || !deps.exchange || !deps.probe) {
    return failNotSent("oauth_refresh_dependencies_invalid",
                       "direct OAuth refresh dependencies are incomplete", 2);
  }
  // Checked before the vault is read, because the steps below depend on no other holder changing
  // this login meanwhile.
  if (!validAt(deps.transaction, name, "")) {
    return failNotSent("credential_transaction_invalid", "Saved login transaction is not active",
                       2);
  }
  Vault& vault = *deps.vault;
  const EnvironmentLookup& env =
      deps.environment != nullptr ? *deps.environment : ProcessEnvironment();

  auto resolved = ResolveWithVault(vault, name, profile, env);
  if (!resolved) return Fail(resolved.error());
  Credential stored = std::move(resolved->credential);
  Wipe wipe{stored};
  // Somebody else refreshed while the caller waited: holding generation 3 with 4 stored returns 4.
  // Equal generations go on to the refresh.
  if (held.Generation < stored.Generation) return stored;

  const std::string token_url = profile.OAuthToken.empty()
                                    ? std::string(config::kBitbucketOAuthTokenURL)
                                    : profile.OAuthToken;
  if (profile.OAuthClientID.empty() || stored.RefreshToken.empty() || stored.ClientSecret.empty() ||
      stored.Type != kTypeOAuth) {
    return failNotSent("oauth_refresh_incomplete",
                       "direct OAuth refresh credential or client configuration is incomplete", 2);
  }
  // The refresh token and client secret go to this one URL. An empty setting has already become
  // the default, so this refuses a differing configured value.
  if (token_url != config::kBitbucketOAuthTokenURL) {
    return failNotSent("oauth_url_invalid",
                       "direct OAuth requires Quinda's exact Bitbucket OAuth endpoints", 2);
  }

  // A credential lacking its mode or profile hash is stored anew and read back, so that the mode
  // check and the generation marked later work on what the vault now holds. The old secrets are
  // wiped before being replaced.
  if (stored.Mode.empty() || stored.ProfileHash.empty()) {
    if (Status s = StoreRotatedWithVault(vault, name, stored, deps.timing.Clock()); !s) {
      return Fail(s.error());
    }
    auto again = ResolveWithVault(vault, name, profile, env);
    if (!again) return Fail(again.error());
    WipeSecrets(stored);
    stored = std::move(again->credential);
  }
  if (stored.Mode != kModeOAuthDirect) {
    return failNotSent("oauth_refresh_mode_invalid",
                       "broker-managed OAuth credentials require the broker refresh protocol", 2);
  }

  auto refreshed = verifySendAndStore(ctx, name, profile, token_url, stored, deps);
  if (!refreshed) {
    Error err = refreshed.error();
    // Failures from the probe onwards are kept for the login's refresh diagnostic; the refusals
    // above return without a record.
    retainOAuthFailure(&vault, name, err, deps.timing.Clock());
    return Fail(err);
  }
  return refreshed;
}

}  // namespace quinda::auth
