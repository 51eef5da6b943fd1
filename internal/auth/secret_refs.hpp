// Secret references: a source and a name stand in for a secret on command
// lines, in connection files and in agent messages; the value is looked up
// only when it is needed and handed to the caller alone.
#pragma once

#include <string>
#include <string_view>

#include "internal/auth/environment_credentials.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/error.hpp"

namespace quinda::auth {

inline constexpr std::string_view kSecretAccountPrefix = "secret:";

// Source "environment": the variable named by the reference. Source
// "credential_vault": the item "secret:" + reference. The reference is used
// exactly as given.
Result<std::string> ResolveSecretReferenceWithVault(
    Vault& vault, std::string_view source, std::string_view reference,
    const EnvironmentLookup& env = ProcessEnvironment());

}  // namespace quinda::auth
