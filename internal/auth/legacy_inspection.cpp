/*
 * Looks up what the keychain holds for a login without writing to it, and decides how a
 * half-finished profile change ends. Both inspectors start from the active pointer through
 * activePointerGeneration; one reads the full credential and wipes it, the other reads only the
 * manifest item. The metadata from the second feeds RecoverProfileTransition, which uses no vault
 * and matches the record's phase, generation and profile hash against the pending profile.
 */
#include "internal/auth/legacy_inspection.hpp"

#include "internal/auth/layout.hpp"
#include "internal/auth/phases.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/config/rfc3339.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::auth {

namespace {

// Decoded leniently before the strict decode, so an item in an older layout is reported as not
// being chunked-v2 and not as a record with unknown keys.
struct schemaProbe {
  std::string SchemaVersion;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("schema_version", &schemaProbe::SchemaVersion));
  }
};

// The pointer's generation, or a plain error when there is none.
Result<int64_t> activePointerGeneration(Vault& vault, std::string_view profile) {
  auto active = activeCredentialGeneration(vault, profile);
  if (!active) return Fail(active.error());
  if (!active->found) return Fail("active credential generation is missing");
  return active->generation;
}

}  // namespace

Result<config::LegacyCredentialInfo> CredentialMetadataInspector::InspectLegacyCredential(
    const std::string& profile) {
  if (vault_ == nullptr) return Fail("credential vault is required");
  auto generation = activePointerGeneration(*vault_, profile);
  if (!generation) return Fail(generation.error());
  auto credential = readCredentialGeneration(*vault_, profile, *generation);
  if (!credential) return Fail(credential.error());
  Credential& c = *credential;
  // A stored generation of 0 counts as not recorded and passes. With a pointer at 5, a stored 2 is
  // refused, while a stored 0 is reported as 5.
  if (c.Generation != 0 && c.Generation != *generation) {
    WipeSecrets(c);
    return Fail("credential generation does not match its active pointer");
  }
  config::LegacyCredentialInfo info;
  info.AuthType = c.Type;
  info.Username = c.Username;
  info.Generation = *generation;
  // The presence flags have to be taken before WipeSecrets clears the fields they look at.
  info.HasAccessToken = !c.AccessToken.empty();
  info.HasRefreshToken = !c.RefreshToken.empty();
  info.HasClientSecret = !c.ClientSecret.empty();
  info.ExpiresAt = c.ExpiresAt;
  WipeSecrets(c);
  return info;
}

Result<ActiveCredentialMetadata> InspectActiveCredentialMetadataWithVault(
    Vault& vault, std::string_view profile) {
  auto generation = activePointerGeneration(vault, profile);
  if (!generation) return Fail(generation.error());
  auto value = vault.Get(kVaultService, credentialGenerationAccount(profile, *generation));
  if (!value) return Fail(value.error());
  schemaProbe probe;
  if (!decodeLenient(*value, probe) || probe.SchemaVersion != kCredentialRecordSchema) {
    return Fail("active credential is not a chunked-v2 record");
  }
  credentialRecord record;
  if (Status s = oauthprotocol::StrictDecode(*value, record); !s) return Fail(s.error());
  const bool known_phase = record.Phase == kPhaseActive || record.Phase == kPhaseMayHaveBeenSent ||
                           record.Phase == kPhaseQuarantined;
  // The validator is handed the record's own phase, so the set of accepted phases is settled here
  // first.
  if (!known_phase || !validateCredentialRecordPhase(profile, *generation, record.Phase, record)) {
    return Fail("active credential metadata is invalid or not recoverable");
  }
  return ActiveCredentialMetadata{record.Generation, record.Mode,      record.Phase,
                                  record.AuthType,   record.ExpiresAt, record.ProfileHash};
}

Result<ProfileTransitionRecovery> RecoverProfileTransition(const config::ProfileV2& p,
                                                           const ActiveCredentialMetadata& m) {
  if (p.PendingCredentialGeneration <= 0) {
    return Fail("profile has no pending credential transition");
  }
  if (m.AuthType != p.AuthType || m.Mode != expectedCredentialMode(p)) {
    return Fail("active credential type or mode does not match the pending profile");
  }
  // Rebuilds the profile as it was before the change by clearing only the pending generation. If
  // its hash equals the one in the record, the active credential still belongs to that profile.
  config::ProfileV2 previous = p;
  previous.PendingCredentialGeneration = 0;
  auto previous_hash = config::ProfileV2Hash(previous);
  if (!previous_hash) return Fail(previous_hash.error());
  const bool previous_matches = constantTimeEqual(*previous_hash, m.ProfileHash);

  ProfileTransitionRecovery out;
  // With current generation 3 and pending 4, an active record 3 means the new credential never
  // took over, so 4 is dropped. An active record 4 means it did, and the change is completed.
  if (m.Phase == kPhaseActive && p.CredentialGeneration == m.Generation && previous_matches) {
    out = {std::string(kRecoveryRollbackUnsent), previous};
  } else if (m.Phase == kPhaseActive && p.PendingCredentialGeneration == m.Generation) {
    // All final values, including the expiry when the record has one, must be set before hashing,
    // because the record has to match the finished profile.
    config::ProfileV2 final_profile = p;
    final_profile.CredentialGeneration = m.Generation;
    final_profile.PendingCredentialGeneration = 0;
    final_profile.State = "active";
    if (m.ExpiresAt > 0) final_profile.ExpiresAt = config::formatRFC3339Seconds(m.ExpiresAt);
    auto final_hash = config::ProfileV2Hash(final_profile);
    if (!final_hash || !constantTimeEqual(*final_hash, m.ProfileHash)) {
      return Fail("new active credential is not bound to the pending profile destination");
    }
    out = {std::string(kRecoveryFinalizeActivated), final_profile};
  } else if ((m.Phase == kPhaseMayHaveBeenSent || m.Phase == kPhaseQuarantined) &&
             p.CredentialGeneration == m.Generation && previous_matches) {
    // The old credential may already have been used up remotely, so the profile keeps no
    // generation or expiry and needs a new sign-in.
    config::ProfileV2 quarantined = previous;
    quarantined.State = "quarantined";
    quarantined.CredentialGeneration = 0;
    quarantined.ExpiresAt.clear();
    out = {std::string(kRecoveryQuarantineUnknown), quarantined};
  } else {
    return Fail("pending profile and active credential do not form a known recovery state");
  }
  // Each outcome passes the same validation before it is handed back for publishing.
  if (Status s = validateLoneProfileV2("recovery", out.Profile); !s) {
    return Fail(Error::Wrap("recovered profile is invalid", s.error()));
  }
  return out;
}

}  // namespace quinda::auth
