// Resumption of a pending credential transition. A journal in phase
// "refresh_received" holds a refresh candidate nobody has verified yet: it is
// verified (identity probe, account, scopes), marked verified and activated
// here, so the move finishes without a second token exchange. A journal in
// any other phase goes unchanged to the transition recovery decision.
#pragma once

#include <string_view>

#include "internal/auth/oauth_identity.hpp"
#include "internal/auth/refresh_candidate.hpp"
#include "internal/auth/transition_steps.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"

namespace quinda::auth {

// The resumption with the production identity probe; the shape of the
// session loader's replaceable resume operation.
Result<CredentialTransitionRecovery> ResumeCredentialTransitionWithVault(
    const Context& ctx, Vault& vault, std::string_view profile, const config::ProfileV2& current,
    bool act);

// current is the profile the configuration holds now (during a refresh, the
// pending profile). Without act a candidate is only reported
// ("verify_refresh_candidate"); with act it is verified and activated
// ("finalize_verified"), and any failure from the predecessor check on is
// recorded as the login's last refresh failure.
Result<CredentialTransitionRecovery> resumeCredentialTransitionWithProbe(
    const Context& ctx, Vault& vault, std::string_view profile, const config::ProfileV2& current,
    bool act, const OAuthIdentityProbe& probe, const RefreshTiming& timing = {});

}  // namespace quinda::auth
