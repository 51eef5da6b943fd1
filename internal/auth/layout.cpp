/*
 * Names the vault accounts a credential is spread over and reads a stored credential back from
 * them. A pointer item per profile holds the active generation number; activeCredentialGeneration
 * reads it, and readCredentialGeneration takes such a number and loads that generation's item.
 * That item is either the whole credential, a legacy manifest or a current manifest, and the two
 * manifests lead on to numbered chunk items that are joined field by field. Failures to read the
 * vault and damaged contents are reported under different error codes. Nothing here writes to the
 * vault.
 */
#include "internal/auth/layout.hpp"

#include <fmt/format.h>

#include "internal/auth/fail_record.hpp"
#include "internal/auth/phases.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/secure.hpp"
#include "internal/base/sha256.hpp"
#include "internal/clierr/error.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::auth {

std::string credentialPointerAccount(std::string_view profile) {
  return fmt::format("profile:{}:active", profile);
}

std::string credentialGenerationAccount(std::string_view profile, int64_t generation) {
  return fmt::format("profile:{}:generation:{}", profile, generation);
}

// Extends a generation's account name, so chunk 0 of access_token in generation 7 of profile work
// is profile:work:generation:7:access_token:0.
std::string credentialChunkAccount(std::string_view generation_account, std::string_view field,
                                   int index) {
  return fmt::format("{}:{}:{}", generation_account, field, index);
}

std::string oauthRefreshFailureAccount(std::string_view profile) {
  return fmt::format("profile:{}:oauth-refresh-failure", profile);
}

// Both the names and the order are part of the stored layout. The names appear in chunk account
// names and as manifest keys, so renaming one makes its stored chunks unreachable;
// readLegacyChunkedCredential takes the first three entries by position, so new fields belong at
// the end.
const std::array<CredentialSecretField, 8>& credentialSecretFields() {
  static const std::array<CredentialSecretField, 8> fields = {{
      {"access_token", &Credential::AccessToken},
      {"refresh_token", &Credential::RefreshToken},
      {"client_secret", &Credential::ClientSecret},
      {"profile_proof_private_key", &Credential::ProfileProofPrivateKey},
      {"hpke_recovery_private_key", &Credential::HPKERecoveryPrivateKey},
      {"admission_ticket", &Credential::AdmissionTicket},
      {"admission_credential", &Credential::AdmissionCredential},
      {"grant_ticket", &Credential::GrantTicket},
  }};
  return fields;
}

bool isCredentialSecretField(std::string_view name) {
  for (const auto& f : credentialSecretFields()) {
    if (f.name == name) return true;
  }
  return false;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return secure::ConstantTimeEqual(a, b);
}

// Ties a record to its profile name, type and username. Secrets, expiry and generation stay out of
// the input, so the hash is unchanged when only those change. The leading text is part of the
// digest, and editing it changes every hash.
std::string credentialProfileHash(std::string_view profile, const Credential& credential) {
  std::string input;
  input.append("quinda.credential-record.chunked-v2 profile");
  input.push_back('\0');
  input.append(profile);
  // The zero bytes keep neighbouring parts apart: without them, profile ab with type c would hash
  // the same as profile a with type bc.
  input.push_back('\0');
  input.append(credential.Type);
  input.push_back('\0');
  input.append(credential.Username);
  return base64::UrlEncode(sha256::Digest(input));
}

// Checks only the form, URL base64 of a digest-sized value. Whether the hash belongs to a given
// profile has to be settled by comparing it with credentialProfileHash.
bool validCredentialProfileHash(std::string_view text) {
  auto decoded = base64::UrlDecode(text);
  return decoded && decoded->size() == sha256::kDigestSize;
}

std::string credentialChunkChecksum(std::string_view chunk) {
  return base64::UrlEncode(sha256::Digest(chunk));
}

bool credentialChunkChecksumEqual(std::string_view chunk, std::string_view expected) {
  return constantTimeEqual(credentialChunkChecksum(chunk), expected);
}

// The views point into value, which must outlive them. Cuts fall at byte counts, so a character
// may be split between chunks; joining them in order restores it. A value one byte longer than two
// full chunks gives three views, the last of one byte, and an empty value gives none, which reads
// back as a field with count 0.
std::vector<std::string_view> chunkCredentialValue(std::string_view value) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < value.size(); pos += kCredentialChunkBytes) {
    out.push_back(value.substr(pos, kCredentialChunkBytes));
  }
  return out;
}

Result<int64_t> parseCredentialPointer(std::string_view value) {
  credentialPointer p;
  if (Status s = decodeLenient(value, p); !s) return Fail(s.error());
  if (p.Generation <= 0) return Fail("generation must be positive");
  // A pointer without a schema version is accepted; one that names a version must name this one.
  if (!p.SchemaVersion.empty() && p.SchemaVersion != kCredentialPointerSchema) {
    return Fail("unsupported credential pointer version");
  }
  return p.Generation;
}

Result<ActiveGeneration> activeCredentialGeneration(Vault& vault, std::string_view profile) {
  auto value = vault.Get(kVaultService, credentialPointerAccount(profile));
  if (!value) {
    // A profile without a pointer is a normal state and succeeds with a default ActiveGeneration.
    // Any other read failure must stay an error, or an unreachable vault would look like a profile
    // with no credential.
    if (vault.IsNotFound(value.error())) return ActiveGeneration{};
    return failRecord("credential_vault_unavailable",
                      "credential vault active pointer could not be read", 3, value.error());
  }
  auto generation = parseCredentialPointer(*value);
  if (!generation) return Fail(corruptPointerError(profile, generation.error()));
  return ActiveGeneration{*generation, true};
}

Error corruptPointerError(std::string_view profile, Error cause) {
  auto r = clierr::Wrap("credential_vault_corrupt", "credential vault active generation is invalid",
                        3, std::move(cause));
  // Gives the user a command to run for this very profile, since the broken pointer no longer
  // tells which generation is active.
  r->Reconciliation = {fmt::format("quinda auth logout --profile {}", profile)};
  return clierr::ToError(r);
}

namespace {

// Just the two fields that tell the stored layouts apart, decoded leniently so that an item of any
// layout can be probed before its real decoder is chosen.
struct layoutProbe {
  std::string SchemaVersion;
  std::string Format;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("schema_version", &layoutProbe::SchemaVersion),
                        json::Field("format", &layoutProbe::Format));
  }
};

}  // namespace

Result<std::string> readCredentialSecretField(Vault& vault, std::string_view generation_account,
                                              std::string_view field,
                                              const credentialRecord& manifest) {
  // A field the manifest does not list counts as zero chunks and comes back as an empty string,
  // not as an error. Whether it may be empty is decided later, by the check for the credential's
  // mode.
  int count = 0;
  if (auto it = manifest.FieldChunks.find(std::string(field)); it != manifest.FieldChunks.end()) {
    count = it->second;
  }
  // The range is checked before the count is cast to an unsigned size or used as a loop bound, so
  // a damaged manifest cannot cause a long run of vault reads.
  if (count > kMaxCredentialChunks || count < 0) {
    return failRecord("credential_vault_corrupt", "stored credential chunk count is invalid", 3);
  }
  static const std::vector<std::string> kNone;
  const std::vector<std::string>* sums = &kNone;
  if (auto it = manifest.FieldChecksums.find(std::string(field));
      it != manifest.FieldChecksums.end()) {
    sums = &it->second;
  }
  // One checksum per chunk is required, which also keeps the indexing in the loop below within
  // bounds. A field with chunks but no checksum entry fails here.
  if (sums->size() != static_cast<std::size_t>(count)) {
    return failRecord("credential_vault_corrupt", "stored credential checksum count is invalid", 3);
  }
  std::string value;
  for (int i = 0; i < count; ++i) {
    auto chunk = vault.Get(kVaultService, credentialChunkAccount(generation_account, field, i));
    // Even a plain not-found is an error at this point, because the manifest promised the chunk.
    if (!chunk) {
      return failRecord("credential_vault_unavailable",
                        fmt::format("stored credential field {} cannot be read", field), 3,
                        chunk.error());
    }
    // Each chunk is checked before it is joined, so the returned value holds only chunks that
    // matched the manifest.
    if (!credentialChunkChecksumEqual(*chunk, (*sums)[static_cast<std::size_t>(i)])) {
      return failRecord("credential_vault_corrupt",
                        fmt::format("stored credential field {} failed its integrity check", field),
                        3);
    }
    value.append(*chunk);
  }
  return value;
}

Result<Credential> readLegacyChunkedCredential(Vault& vault, std::string_view profile,
                                               int64_t generation, std::string_view value) {
  legacyCredentialRecord record;
  // The record must also repeat the generation it was looked up under; an item holding another
  // generation's manifest is refused.
  if (Status s = decodeLenient(value, record);
      !s || record.Format != kLegacyChunkedFormat || record.Generation != generation) {
    return failRecord("credential_vault_corrupt",
                      "stored legacy credential manifest is incompatible", 3);
  }
  Credential c;
  c.Type = record.Type;
  c.Username = record.Username;
  c.ExpiresAt = record.ExpiresAt;
  c.Generation = record.Generation;
  const std::string account = credentialGenerationAccount(profile, generation);
  // Only the first three fields existed in this layout; its chunks carry no checksums.
  for (std::size_t f = 0; f < 3; ++f) {
    const auto& field = credentialSecretFields()[f];
    int count = 0;
    if (auto it = record.FieldChunks.find(std::string(field.name));
        it != record.FieldChunks.end()) {
      count = it->second;
    }
    if (count > kMaxCredentialChunks || count < 0) {
      return failRecord("credential_vault_corrupt",
                        "stored legacy credential chunk count is invalid", 3);
    }
    std::string joined;
    for (int i = 0; i < count; ++i) {
      auto chunk = vault.Get(kVaultService, credentialChunkAccount(account, field.name, i));
      if (!chunk) {
        return failRecord(
            "credential_vault_unavailable",
            fmt::format("stored legacy credential field {} cannot be read", field.name), 3,
            chunk.error());
      }
      joined.append(*chunk);
    }
    // Fields beyond the first three, as well as Mode and ProfileHash, are not filled in for this
    // layout.
    c.*(field.member) = std::move(joined);
  }
  return c;
}

// Succeeds only when every account is reported as not found; an empty list succeeds too. The first
// account that exists or cannot be read ends the loop, which is why the messages can be moved from
// inside it.
Status checkAccountsFree(Vault& vault, const std::vector<std::string_view>& accounts,
                         std::string conflict_code, std::string conflict_message,
                         std::string unavailable_message) {
  for (std::string_view account : accounts) {
    auto existing = vault.Get(kVaultService, account);
    if (existing) return failRecord(std::move(conflict_code), std::move(conflict_message), 6);
    if (!vault.IsNotFound(existing.error())) {
      return failRecord("credential_vault_unavailable", std::move(unavailable_message), 3,
                        existing.error());
    }
  }
  return {};
}

namespace {

// The single-item form: the whole credential in one item, taken as stored.
Result<Credential> decodeSingleItemCredential(std::string_view value) {
  Credential c;
  if (Status s = decodeLenient(value, c); !s) {
    return failRecord("credential_vault_corrupt", "stored credential is invalid", 3, s.error());
  }
  // Whatever the item says in these two fields is dropped, so only a credential built from a
  // current manifest carries them.
  c.Mode.clear();
  c.ProfileHash.clear();
  return c;
}

// An active generation's credential from its manifest and its secret chunks.
Result<Credential> assembleManifestCredential(Vault& vault, const std::string& account,
                                              const credentialRecord& manifest) {
  Credential c;
  c.Type = manifest.AuthType;
  c.Username = manifest.Username;
  c.ExpiresAt = manifest.ExpiresAt;
  c.Generation = manifest.Generation;
  c.Mode = manifest.Mode;
  c.ProfileHash = manifest.ProfileHash;
  for (const auto& field : credentialSecretFields()) {
    auto v = readCredentialSecretField(vault, account, field.name, manifest);
    if (!v) {
      // Fields read in earlier rounds already hold secrets, so they are wiped before the partly
      // filled credential is dropped.
      WipeSecrets(c);
      return Fail(v.error());
    }
    c.*(field.member) = std::move(*v);
  }
  // Runs after all fields are loaded, since which of them must be present depends on the mode.
  if (!validateStoredCredentialForMode(manifest.Mode, c)) {
    WipeSecrets(c);
    return failRecord("credential_vault_corrupt", "stored credential is incomplete for its mode",
                      3);
  }
  return c;
}

}  // namespace

Result<Credential> readCredentialGeneration(Vault& vault, std::string_view profile,
                                            int64_t generation) {
  const std::string account = credentialGenerationAccount(profile, generation);
  auto value = vault.Get(kVaultService, account);
  if (!value) {
    return failRecord("credential_vault_unavailable", "active credential generation cannot be read",
                      3, value.error());
  }
  layoutProbe probe;
  if (Status s = decodeLenient(*value, probe); !s) {
    return failRecord("credential_vault_corrupt", "stored credential is invalid", 3, s.error());
  }
  // An item with neither a schema version nor a format is the single-item form. An unknown format
  // is not caught here; it goes on to the strict decoder and the phase check.
  if (probe.SchemaVersion.empty() && probe.Format.empty()) {
    return decodeSingleItemCredential(*value);
  }
  if (probe.Format == kLegacyChunkedFormat) {
    return readLegacyChunkedCredential(vault, profile, generation, *value);
  }

  credentialRecord manifest;
  if (Status s = oauthprotocol::StrictDecode(*value, manifest); !s) {
    return failRecord("credential_vault_corrupt", "stored credential manifest is invalid", 3,
                      s.error());
  }
  // Has to come before the check for the active phase, which would report these two phases as
  // corruption instead of asking for a new sign-in. The record is validated against its own phase
  // first, so a damaged one falls through and is still reported as corrupt.
  if (manifest.AuthType == kTypeOAuth &&
      (manifest.Phase == kPhaseMayHaveBeenSent || manifest.Phase == kPhaseQuarantined) &&
      validateCredentialRecordPhase(profile, generation, manifest.Phase, manifest)) {
    return failRecord(
        "oauth_reauthorization_required",
        "the OAuth credential may have been rotated remotely and is quarantined; sign in again", 3);
  }
  // From here on only an active record that fits this profile and generation is accepted, and no
  // secret chunk is read before that is settled.
  if (!validateCredentialRecordPhase(profile, generation, kPhaseActive, manifest)) {
    return failRecord("credential_vault_corrupt", "stored credential manifest is incompatible", 3);
  }
  return assembleManifestCredential(vault, account, manifest);
}

}  // namespace quinda::auth
