// Finding the credential of a saved login, from the environment or the
// keychain, and checking that it still belongs to that login.
#pragma once

#include <regex>
#include <string>
#include <string_view>

#include "internal/auth/credential.hpp"
#include "internal/auth/environment_credentials.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"

namespace quinda::auth {

// The shape of an OAuth scope name, compiled once.
const std::regex& oauthScopePattern();
bool validOAuthScopeName(std::string_view scope);

// A credential and where it came from (kSourceEnvironment or
// kSourceCredentialVault).
struct ResolvedCredential {
  Credential credential;
  std::string source;
};

// A saved login's credential: the environment first, else the keychain
// (KeyringVault). v2 is the login's version 2 profile, or null for a login
// kept in version 1; v1 is its version 1 view.
Result<ResolvedCredential> ResolveProfile(std::string_view name, const config::ProfileV2* v2,
                                          const config::Profile& v1);
// The same from the keychain alone; the environment is never read.
Result<Credential> ResolveStoredProfile(std::string_view name, const config::ProfileV2* v2,
                                        const config::Profile& v1);

// The environment credential if one is set, else the stored one; no version 2
// checks.
Result<ResolvedCredential> ResolveWithVault(Vault& vault, std::string_view name,
                                            const config::Profile& v1,
                                            const EnvironmentLookup& env = ProcessEnvironment());

// The bodies shared by the above.
Result<ResolvedCredential> resolveProfileWithVault(Vault& vault, std::string_view name,
                                                   const config::ProfileV2* v2, bool stored_only,
                                                   const config::Profile& v1,
                                                   const EnvironmentLookup& env);
Result<Credential> resolveStoredWithVault(Vault& vault, std::string_view name,
                                          const config::Profile& v1);

// "oauth-" + the OAuth mode for OAuth, else the auth type.
std::string expectedCredentialMode(const config::ProfileV2& profile);

}  // namespace quinda::auth
