// OAuth refresh of a saved version 2 login, as a journaled protocol over the
// configuration document and the keychain: nothing is sent until the profile
// shows a pending generation and the current generation's record says its
// refresh token may have been sent; a failure that certainly did not reach
// the service is undone; one that may have quarantines the login; received
// tokens are used only once staged, journaled, verified, activated and
// recorded in the profile. Runs inside the caller's per-login transaction.
#pragma once

#include <string_view>

#include "internal/auth/credential.hpp"
#include "internal/auth/environment_credentials.hpp"
#include "internal/auth/oauth_identity.hpp"
#include "internal/auth/refresh_candidate.hpp"
#include "internal/auth/refresh_exchange.hpp"
#include "internal/auth/refresh_restore.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"

namespace quinda::auth {

// What a refresh reaches the outside world through.
struct oauthRefreshDependencies {
  Vault* vault = nullptr;
  OAuthTokenExchange exchange;
  OAuthIdentityProbe probe;
  const ProfileTransaction* transaction = nullptr;
  ProfileSave save;  // version 2 only
  // Waits and wall clock (null: real) and the environment credentials are
  // read from (null: the process environment).
  RefreshTiming timing;
  const EnvironmentLookup* environment = nullptr;
};

// The outcome of a version 2 refresh: the credential (empty on failure), the
// profile the login now has, and the error.
struct RefreshedProfile {
  Credential credential;
  config::ProfileV2 profile;
  Error error;
  bool ok() const { return !error; }
};

// The two-field refresh form.
OAuthForm refreshTokenForm(std::string_view refresh_token);

// The refreshable state: OAuth, direct or a simple-broker mode, state exactly
// "active", no pending generation.
bool refreshableProfileV2(const config::ProfileV2& profile);

// held is the credential the caller holds; only its generation is used.
RefreshedProfile refreshOAuthV2(const Context& ctx, std::string_view name,
                                const config::Profile& v1, const config::ProfileV2& given,
                                const Credential& held, const oauthRefreshDependencies& deps);

// Saves the quarantined form of pending; gives exchange_error unchanged, or
// "credential_recovery_failed" (exit 10) when the save fails.
Error quarantinePendingProfile(const ProfileSave& save, const config::ProfileV2& pending,
                               const Error& exchange_error);

}  // namespace quinda::auth
