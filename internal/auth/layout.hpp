// The keychain layout of stored credentials and its readers.
//
// A login's credential is kept as numbered generations under the service
// "quinda": one manifest item per generation (metadata, chunk counts and a
// checksum per chunk) plus one item per 1536-byte chunk of each secret field.
// A small pointer item names the active generation; a generation becomes
// visible only when the pointer moves, so readers that start from the pointer
// see the old or the new generation whole. Readers repair nothing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/credential.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::auth {

inline constexpr std::string_view kCredentialPointerSchema = "quinda.credential-pointer.v2";
inline constexpr std::string_view kCredentialRecordSchema = "quinda.credential-record.chunked-v2";
inline constexpr std::string_view kLegacyChunkedFormat = "chunked-v1";
inline constexpr std::size_t kCredentialChunkBytes = 1536;
inline constexpr int kMaxCredentialChunks = 128;

inline constexpr std::string_view kPhaseActive = "active";
inline constexpr std::string_view kPhaseMayHaveBeenSent = "may_have_been_sent";
inline constexpr std::string_view kPhaseQuarantined = "quarantined";

// Account names of one login's items.
std::string credentialPointerAccount(std::string_view profile);
std::string credentialGenerationAccount(std::string_view profile, int64_t generation);
std::string credentialChunkAccount(std::string_view generation_account, std::string_view field,
                                   int index);
std::string oauthRefreshFailureAccount(std::string_view profile);

// One secret field of a stored credential.
struct CredentialSecretField {
  std::string_view name;
  std::string Credential::*member;
};

// The eight secret fields, in the order every write, read and delete walks.
const std::array<CredentialSecretField, 8>& credentialSecretFields();
bool isCredentialSecretField(std::string_view name);

// The pointer record (compact JSON in the pointer account).
struct credentialPointer {
  std::string SchemaVersion;
  int64_t Generation = 0;
  static constexpr auto json_fields() {
    return json::Fields(
        json::Field("schema_version", &credentialPointer::SchemaVersion, json::kOmitEmpty),
        json::Field("generation", &credentialPointer::Generation));
  }
};

// The manifest of one generation (chunked layout, version 2).
struct credentialRecord {
  std::string SchemaVersion;
  std::string Profile;
  std::string ProfileHash;
  int64_t Generation = 0;
  std::string Mode;
  std::string Phase;
  std::string AuthType;
  std::string Username;
  int64_t ExpiresAt = 0;
  std::string CreatedAt;
  std::map<std::string, int> FieldChunks;
  std::map<std::string, std::vector<std::string>> FieldChecksums;

  friend bool operator==(const credentialRecord&, const credentialRecord&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    using R = credentialRecord;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(Field("schema_version", &R::SchemaVersion), Field("profile", &R::Profile),
                        Field("profile_hash", &R::ProfileHash), Field("generation", &R::Generation),
                        Field("mode", &R::Mode), Field("phase", &R::Phase),
                        Field("auth_type", &R::AuthType), Field("username", &R::Username, o),
                        Field("expires_at", &R::ExpiresAt, o), Field("created_at", &R::CreatedAt),
                        Field("field_chunks", &R::FieldChunks),
                        Field("field_checksums", &R::FieldChecksums));
  }
};

// The chunked layout of version 1, read but never written.
struct legacyCredentialRecord {
  std::string Format;
  std::string Type;
  std::string Username;
  int64_t ExpiresAt = 0;
  int64_t Generation = 0;
  std::map<std::string, int> FieldChunks;
  static constexpr auto json_fields() {
    using json::Field;
    using R = legacyCredentialRecord;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(Field("format", &R::Format), Field("type", &R::Type),
                        Field("username", &R::Username, o), Field("expires_at", &R::ExpiresAt, o),
                        Field("generation", &R::Generation),
                        Field("field_chunks", &R::FieldChunks));
  }
};

// The ordinary reader used for pointers, layout probes and older layouts:
// unknown keys ignored, key names matched exactly or else without regard to
// case, a repeated key keeps its last value, nothing but white space after it.
template <class T>
Status decodeLenient(std::string_view text, T& out) {
  json::ParseOptions po;
  po.require_utf8 = false;
  po.duplicates = json::Duplicates::LastWins;
  json::DecodeOptions dopts;
  dopts.allow_unknown_fields = true;
  return json::DecodeText(text, out, po, dopts);
}

// The active pointer of a login. No pointer item is not an error.
struct ActiveGeneration {
  int64_t generation = 0;
  bool found = false;
};
Result<ActiveGeneration> activeCredentialGeneration(Vault& vault, std::string_view profile);

// "credential_vault_corrupt" for a pointer item that names no generation,
// with `quinda auth logout` of the login as its way out: every reader stops
// at such a pointer, and only the sign-out removes the login's items by name.
Error corruptPointerError(std::string_view profile, Error cause);

// The generation a pointer value names; plain errors only.
Result<int64_t> parseCredentialPointer(std::string_view value);

// No item is stored under any of the accounts, looked up in order, so writes
// cannot clobber one. An item there is the conflict named by conflict_code and
// conflict_message (exit 6); a keychain that cannot tell is
// credential_vault_unavailable with unavailable_message (exit 3).
Status checkAccountsFree(Vault& vault, const std::vector<std::string_view>& accounts,
                         std::string conflict_code, std::string conflict_message,
                         std::string unavailable_message);

// One generation read back into a Credential with every check, whether or not
// the pointer names it. Older layouts are read too.
Result<Credential> readCredentialGeneration(Vault& vault, std::string_view profile,
                                            int64_t generation);

// One secret field of a manifest: its chunks read, checked and joined.
Result<std::string> readCredentialSecretField(Vault& vault, std::string_view generation_account,
                                              std::string_view field,
                                              const credentialRecord& manifest);

// Called from readCredentialGeneration for a "chunked-v1" item.
Result<Credential> readLegacyChunkedCredential(Vault& vault, std::string_view profile,
                                               int64_t generation, std::string_view value);

// The default binding of a generation to its login: SHA-256 over a fixed
// label, the profile name, the type and the user name, in base64url.
std::string credentialProfileHash(std::string_view profile, const Credential& credential);
// Strict unpadded base64url of exactly 32 bytes (profile hashes and checksums).
bool validCredentialProfileHash(std::string_view text);
// SHA-256 of the chunk's bytes in unpadded base64url (43 characters).
std::string credentialChunkChecksum(std::string_view chunk);
// Constant-time comparison of a chunk's checksum with the expected text.
bool credentialChunkChecksumEqual(std::string_view chunk, std::string_view expected);
// Constant-time equality of two texts (different lengths are unequal at once).
bool constantTimeEqual(std::string_view a, std::string_view b);

// The value cut into 1536-byte pieces (by bytes); the empty value has none.
std::vector<std::string_view> chunkCredentialValue(std::string_view value);

}  // namespace quinda::auth
