// Signing a quarantined direct-OAuth login in again reuses the private
// consumer secret that its quarantined generation still holds, so the person
// need not type it again. Reads only.
#pragma once

#include <string>
#include <string_view>

#include "internal/auth/vault.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"

namespace quinda::auth {

// The consumer secret of the generation the pointer names, which must be a
// direct-OAuth generation in a quarantine phase. vault may be null (refused).
Result<std::string> DirectOAuthRepairClientSecretWithVault(Vault* vault, std::string_view name,
                                                           const config::ProfileV2& profile);

}  // namespace quinda::auth
