/*
 * Lets an OAuth refresh go ahead only after the stored manifest is shown to carry the
 * may-have-been-sent phase. The active generation is looked up, its manifest read and checked, the
 * phase changed, and the result written and read back. Both reads go through the same manifest
 * check, which differs only in the phase it expects and uses the type and mode table. The checks
 * on assembled credentials stand apart and touch no vault.
 */
#include "internal/auth/phases.hpp"

#include "internal/auth/fail_record.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/rfc3339.hpp"
#include "internal/json/write.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::auth {

// An unknown type matches no mode and ends in false, so a manifest with such a type fails the
// identity check below.
bool credentialModeMatchesType(std::string_view mode, std::string_view type) {
  if (type == kTypeAPIToken) return mode == kModeAPIToken;
  if (type == kTypeAccessToken) return mode == kModeAccessToken;
  if (type == kTypeOAuth) {
    return mode == kModeOAuthDirect || mode == kModeOAuthOfficial || mode == kModeOAuthOrganization;
  }
  return false;
}

Status validateCredentialRecordPhase(std::string_view profile, int64_t generation,
                                     std::string_view expected_phase, const credentialRecord& m) {
  // Profile and generation come from the caller, so a manifest that is sound in itself but sits
  // under another account is refused.
  if (m.SchemaVersion != kCredentialRecordSchema || m.Generation != generation ||
      m.Profile != profile || m.Phase != expected_phase ||
      !validCredentialProfileHash(m.ProfileHash) ||
      !credentialModeMatchesType(m.Mode, m.AuthType)) {
    return Fail("credential manifest identity is invalid");
  }
  if (!config::canonicalRFC3339Seconds(m.CreatedAt))
    return Fail("credential manifest timestamp is invalid");
  if (m.ExpiresAt < 0) return Fail("credential manifest expiry is invalid");
  // Each field with chunks needs a checksum list of the same length. The range test on count
  // precedes the cast, so a negative count is never turned into a huge size.
  for (const auto& [field, count] : m.FieldChunks) {
    auto sums = m.FieldChecksums.find(field);
    if (!isCredentialSecretField(field) || count < 1 || count > kMaxCredentialChunks ||
        sums == m.FieldChecksums.end() || sums->second.size() != static_cast<std::size_t>(count)) {
      return Fail("credential manifest chunk metadata is invalid");
    }
  }
  // The other direction, for fields with checksums but no chunks. Their count is taken as 0, so
  // one checksum fails as 1 against 0, while an empty list for a known field passes.
  for (const auto& [field, sums] : m.FieldChecksums) {
    std::size_t count = 0;
    if (auto it = m.FieldChunks.find(field); it != m.FieldChunks.end()) {
      count = static_cast<std::size_t>(it->second);
    }
    if (!isCredentialSecretField(field) || sums.size() != count) {
      return Fail("credential manifest checksum metadata is invalid");
    }
  }
  // A separate pass after both count checks, so a wrong count in one field is reported before a
  // malformed sum in another.
  for (const auto& [field, sums] : m.FieldChecksums) {
    for (const auto& sum : sums) {
      if (!validCredentialProfileHash(sum)) return Fail("credential manifest checksum is invalid");
    }
  }
  return {};
}

Status markCredentialMayHaveBeenSent(Vault& vault, std::string_view profile, int64_t generation) {
  auto active = activeCredentialGeneration(vault, profile);
  if (!active) return Fail(active.error());
  // A missing active generation and a different one get the same answer, before the manifest is
  // read or anything is written.
  if (!active->found || active->generation != generation) {
    return failRecord("oauth_refresh_stale_generation",
                      "OAuth credential changed before refresh could begin", 6);
  }
  const std::string account = credentialGenerationAccount(profile, generation);
  auto value = vault.Get(kVaultService, account);
  if (!value) {
    return failRecord("credential_vault_unavailable",
                      "OAuth credential manifest could not be read before refresh", 3,
                      value.error());
  }
  credentialRecord manifest;
  // Demanding the active phase makes a second mark fail. The type needs its own test because an
  // API token's manifest can be active and valid too.
  if (!oauthprotocol::StrictDecode(*value, manifest) ||
      !validateCredentialRecordPhase(profile, generation, kPhaseActive, manifest) ||
      manifest.AuthType != kTypeOAuth) {
    return failRecord("oauth_refresh_credential_invalid",
                      "direct OAuth credential is not in a refreshable active state", 3);
  }
  const std::string mode = manifest.Mode;
  manifest.Phase = std::string(kPhaseMayHaveBeenSent);
  Status written = vault.Set(kVaultService, account, json::EncodeText(manifest));

  // The read-back decides: a write that reported failure may still have landed,
  // and one that reported success proves nothing until it is read.
  auto back = vault.Get(kVaultService, account);
  credentialRecord read;
  // Stays a success when the read fails, so it means something only once back is known to hold a
  // value.
  Status decoded;
  if (back) decoded = oauthprotocol::StrictDecode(*back, read);
  if (back && decoded &&
      validateCredentialRecordPhase(profile, generation, kPhaseMayHaveBeenSent, read) &&
      read.Mode == mode) {
    return {};
  }
  // The mark is unproven from here on, and the earliest failed step is named. If the write failed
  // and the old manifest is still there, the read and decode succeed but the phase is active, so
  // the write error is returned.
  if (!written) {
    return failRecord("credential_vault_unavailable",
                      "OAuth refresh was not sent because its safety journal could not be written",
                      3, written.error());
  }
  if (!back) {
    return failRecord("credential_vault_unavailable",
                      "OAuth refresh was not sent because its safety journal could not be verified",
                      3, back.error());
  }
  if (!decoded) {
    return failRecord("credential_vault_corrupt",
                      "OAuth refresh was not sent because its safety journal is invalid", 3,
                      decoded.error());
  }
  return failRecord(
      "credential_vault_verification_failed",
      "OAuth refresh was not sent because its safety journal did not match the active credential",
      3);
}

Status validateStoredCredentialForMode(std::string_view mode, const Credential& c) {
  if (c.Type == kTypeOAuth) {
    if (c.AccessToken.empty() || c.RefreshToken.empty()) {
      return failRecord("credential_incomplete", "OAuth credential is incomplete", 3);
    }
    // Direct mode needs the consumer secret and the broker modes must not hold one. A mode of
    // another type meets neither test and passes here; credentialModeMatchesType judges that pair.
    if (mode == kModeOAuthDirect && c.ClientSecret.empty()) {
      return failRecord("credential_incomplete",
                        "direct OAuth credential requires a private consumer secret", 3);
    }
    if ((mode == kModeOAuthOfficial || mode == kModeOAuthOrganization) && !c.ClientSecret.empty()) {
      return failRecord("credential_metadata_invalid",
                        "broker OAuth credentials must not contain a consumer secret", 3);
    }
    return {};
  }
  if (c.Type == kTypeAPIToken) {
    if (mode != kModeAPIToken || c.Username.empty() || c.AccessToken.empty()) {
      return failRecord("credential_incomplete", "API token credential is incomplete", 3);
    }
    return {};
  }
  if (c.Type == kTypeAccessToken) {
    if (mode != kModeAccessToken || c.AccessToken.empty()) {
      return failRecord("credential_incomplete", "access-token credential is incomplete", 3);
    }
    return {};
  }
  return failRecord("credential_type_invalid", "credential type is invalid", 3);
}

bool sameCredentialSecrets(const Credential& a, const Credential& b) {
  bool same = a.Type == b.Type && a.Username == b.Username && a.ExpiresAt == b.ExpiresAt &&
              a.Generation == b.Generation;
  // Every field is compared, whatever the earlier ones gave, so the time
  // taken says nothing about where two secrets differ.
  for (const auto& field : credentialSecretFields()) {
    // The call has to stay left of &&: with same first, one mismatch would skip the remaining
    // comparisons.
    same = constantTimeEqual(a.*(field.member), b.*(field.member)) && same;
  }
  return same;
}

}  // namespace quinda::auth
