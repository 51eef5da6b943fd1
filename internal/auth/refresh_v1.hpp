// OAuth refresh of a saved login that has no version 2 profile. Only direct
// OAuth is possible for such a login. The configuration document is never
// written: the current generation is armed ("may_have_been_sent") before the
// one send, disarmed only when the request provably never left, and verified
// tokens go straight into a new keychain generation.
#pragma once

#include <string_view>

#include "internal/auth/credential.hpp"
#include "internal/auth/refresh_v2.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v1.hpp"

namespace quinda::auth {

// held is the credential the caller holds; only its generation is used. Gives
// the new credential, or the stored one when the keychain already holds a
// newer generation than held. The save member of deps is not used.
Result<Credential> refreshOAuth(const Context& ctx, std::string_view name,
                                const config::Profile& profile, const Credential& held,
                                const oauthRefreshDependencies& deps);

}  // namespace quinda::auth
