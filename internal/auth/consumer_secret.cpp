/*
 * Pulls the stored client secret back out of the vault for a profile whose direct-OAuth login is
 * quarantined. The profile is judged first, then the vault's active pointer gives a generation,
 * that generation's manifest is decoded and checked, and only then is the secret field read.
 * Profile, pointer and manifest failures carry different codes, so a caller can tell a wrong
 * profile from unreadable or mismatched evidence.
 */
#include "internal/auth/consumer_secret.hpp"

#include "internal/auth/layout.hpp"
#include "internal/auth/phases.hpp"
#include "internal/clierr/error.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::auth {

Result<std::string> DirectOAuthRepairClientSecretWithVault(Vault* vault, std::string_view name,
                                                           const config::ProfileV2& profile) {
  if (vault == nullptr) return Fail("credential vault is required");
  if (profile.State != "quarantined" || profile.AuthType != "oauth" ||
      profile.OAuthMode != "direct") {
    return clierr::Fail(
        clierr::New("oauth_repair_profile_invalid",
                    "only a quarantined direct-OAuth profile can reuse its consumer secret", 3));
  }
  // ValidateV2 takes a whole document, so the profile is put into one that holds nothing else.
  config::ConfigV2 doc;
  doc.SchemaVersion = std::string(config::kSchemaV2);
  doc.Profiles.emplace();
  (*doc.Profiles)[std::string(name)] = profile;
  if (Status s = config::ValidateV2(doc); !s) {
    return clierr::Fail(clierr::Wrap("oauth_repair_profile_invalid",
                                     "quarantined direct-OAuth profile is invalid", 3, s.error()));
  }
  auto unavailable = [](Error cause) {
    return clierr::Fail(clierr::Wrap("credential_vault_unavailable",
                                     "quarantined OAuth credential evidence is unavailable", 3,
                                     std::move(cause)));
  };
  auto active = activeCredentialGeneration(*vault, name);
  if (!active) return unavailable(active.error());
  // A name without a pointer gets the same error as a failed read, only with an empty cause.
  if (!active->found) return unavailable({});
  const std::string account = credentialGenerationAccount(name, active->generation);
  auto value = vault->Get(kVaultService, account);
  if (!value) return unavailable(value.error());

  credentialRecord manifest;
  // The validator is given the manifest's own phase, so the two phases listed here are what
  // decides which are accepted; "active" is not among them.
  if (!oauthprotocol::StrictDecode(*value, manifest) || manifest.AuthType != "oauth" ||
      manifest.Mode != kModeOAuthDirect ||
      (manifest.Phase != kPhaseMayHaveBeenSent && manifest.Phase != kPhaseQuarantined) ||
      !validateCredentialRecordPhase(name, active->generation, manifest.Phase, manifest)) {
    return clierr::Fail(clierr::New("credential_repair_mismatch",
                                    "quarantined OAuth credential evidence is invalid", 3));
  }
  auto secret = readCredentialSecretField(*vault, account, "client_secret", manifest);
  if (!secret) return Fail(secret.error());
  // The read can succeed with an empty string, as when the manifest lists no client_secret field.
  if (secret->empty()) {
    return clierr::Fail(clierr::New("oauth_private_consumer_required",
                                    "quarantined OAuth credential has no reusable consumer secret",
                                    3));
  }
  return secret;
}

}  // namespace quinda::auth
