// The two ways into an OAuth refresh for a holder of the login's per-login
// transaction (the session loader, the login commit, sign-out): the holder
// passes its transaction down instead of taking the lock again. Each checks
// that the transaction is still held for the login, wires the production
// dependencies and runs the version 2 or version 1 refresh.
#pragma once

#include <string_view>

#include "internal/auth/credential.hpp"
#include "internal/auth/environment_credentials.hpp"
#include "internal/auth/refresh_candidate.hpp"
#include "internal/auth/refresh_restore.hpp"
#include "internal/auth/refresh_v2.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/httpx/environment.hpp"

namespace quinda::auth {

// The production wiring; tests replace the parts that reach the machine.
struct RefreshEnvironment {
  Vault* vault = nullptr;                                 // null: the keyring
  httpx::Environment http = httpx::ProcessEnvironment();  // token endpoint, /2.0/user, broker
  RefreshTiming timing;                                   // every wait and the wall clock
  const EnvironmentLookup* environment = nullptr;         // credentials; null: the process's
};

// Refresh of a login with a version 2 profile: the broker's refresh operation
// for a simple-broker login ("official" or "organization"), Bitbucket's token
// endpoint otherwise. save stores the updated profile by compare-and-swap.
RefreshedProfile RefreshOAuthV2(const ProfileTransaction* tx, const Context& ctx,
                                std::string_view name, const ProfileSave& save,
                                const config::Profile& v1, const config::ProfileV2& v2,
                                const Credential& credential,
                                const RefreshEnvironment& environment = {});

// Refresh of a login without a version 2 profile (direct OAuth only).
Result<Credential> RefreshOAuth(const ProfileTransaction* tx, const Context& ctx,
                                std::string_view name, const config::Profile& v1,
                                const Credential& credential,
                                const RefreshEnvironment& environment = {});

// Whether RefreshOAuthV2 sends the refresh to the broker.
bool usesBrokerRefresh(const config::ProfileV2& profile);

}  // namespace quinda::auth
