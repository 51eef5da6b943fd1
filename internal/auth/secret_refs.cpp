/*
 * Turns a source name and a reference into the secret itself, from the environment or the vault,
 * and reports failures without including the value.
 */
#include "internal/auth/secret_refs.hpp"

#include "internal/auth/credential.hpp"
#include "internal/auth/fail_record.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::auth {

Result<std::string> ResolveSecretReferenceWithVault(Vault& vault, std::string_view source,
                                                    std::string_view reference,
                                                    const EnvironmentLookup& env) {
  // Comes before the source is looked at, so an empty reference is reported even for an unknown
  // source.
  if (reference.empty()) {
    return clierr::Fail(
        clierr::New("secret_reference_required", "secret reference cannot be empty", 2));
  }
  if (source == kSourceEnvironment) {
    std::optional<std::string> value = env(reference);
    // A variable set to nothing counts as missing, whereas an empty vault item is returned as it
    // is.
    if (!value || value->empty()) {
      return clierr::Fail(
          clierr::New("secret_reference_missing", "referenced environment variable is missing", 3));
    }
    return std::move(*value);
  }
  if (source == kSourceCredentialVault) {
    std::string account(kSecretAccountPrefix);
    account.append(reference);
    auto value = vault.Get(kVaultService, account);
    if (!value) {
      return failRecord("secret_reference_missing",
                        "referenced credential-vault secret is unavailable", 3, value.error());
    }
    return value;
  }
  return clierr::Fail(clierr::Field("secret_source", "expected environment or credential_vault"));
}

}  // namespace quinda::auth
