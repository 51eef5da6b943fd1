// The credential transition journal: the one durable record of a saved login
// moving from one credential generation to the next (a fresh sign-in, a
// changed login, an OAuth refresh) while the move is under way.
//
// A journal is a manifest item plus payload chunks holding the canonical JSON
// of the profiles the configuration shows before, during and after the move.
// The chunks are written first and the manifest last: a journal exists exactly
// when its manifest exists, and chunks without a manifest are not a journal.
// Nothing here locks; callers hold the login's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/json/bind.hpp"

namespace quinda::auth {

inline constexpr std::string_view kCredentialTransitionSchema = "quinda.credential-transition.v1";
inline constexpr std::size_t kTransitionChunkBytes = 1536;
inline constexpr int64_t kMaxTransitionChunks = 128;
inline constexpr std::size_t kMaxTransitionPayloadBytes = 65536;

inline constexpr std::string_view kTransitionPrepared = "prepared";
inline constexpr std::string_view kTransitionRefreshReceived = "refresh_received";
inline constexpr std::string_view kTransitionVerified = "verified";
inline constexpr std::string_view kTransitionActivated = "activated";

std::string credentialTransitionAccount(std::string_view profile);
std::string credentialTransitionChunkAccount(std::string_view profile, int64_t new_generation,
                                             int64_t index);

struct credentialTransitionManifest {
  std::string SchemaVersion;
  std::string Profile;
  int64_t OldGeneration = 0;
  int64_t NewGeneration = 0;
  std::string DestinationProfileHash;
  std::string Phase;
  std::string CreatedAt;
  int64_t PayloadChunks = 0;
  std::vector<std::string> PayloadChecksums;
  std::string PayloadHash;

  friend bool operator==(const credentialTransitionManifest&,
                         const credentialTransitionManifest&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    using M = credentialTransitionManifest;
    return json::Fields(
        Field("schema_version", &M::SchemaVersion), Field("profile", &M::Profile),
        Field("old_generation", &M::OldGeneration), Field("new_generation", &M::NewGeneration),
        Field("destination_profile_hash", &M::DestinationProfileHash), Field("phase", &M::Phase),
        Field("created_at", &M::CreatedAt), Field("payload_chunks", &M::PayloadChunks),
        Field("payload_checksums", &M::PayloadChecksums), Field("payload_hash", &M::PayloadHash));
  }
};

// The scope lists reported with a refreshed token.
struct refreshCandidateMetadata {
  std::vector<std::string> Scope;
  std::vector<std::string> Scopes;

  friend bool operator==(const refreshCandidateMetadata&,
                         const refreshCandidateMetadata&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    using R = refreshCandidateMetadata;
    return json::Fields(Field("scope", &R::Scope, json::kOmitEmpty),
                        Field("scopes", &R::Scopes, json::kOmitEmpty));
  }
};

struct credentialTransitionPayload {
  std::optional<refreshCandidateMetadata> Refresh;   // refresh journals only
  std::optional<config::ProfileV2> PreviousProfile;  // absent for a new login
  config::ProfileV2 PendingProfile;
  config::ProfileV2 FinalProfile;

  friend bool operator==(const credentialTransitionPayload&,
                         const credentialTransitionPayload&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    using P = credentialTransitionPayload;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        Field("refresh", &P::Refresh, o), Field("previous_profile", &P::PreviousProfile, o),
        Field("pending_profile", &P::PendingProfile), Field("final_profile", &P::FinalProfile));
  }
};

// The handle of one pending move that callers keep and pass back to the
// transition steps. An empty Profile matches any login name.
struct CredentialTransition {
  std::string Profile;
  int64_t OldGeneration = 0;
  int64_t NewGeneration = 0;
  config::ProfileV2 PendingProfile;
  config::ProfileV2 FinalProfile;

  friend bool operator==(const CredentialTransition&, const CredentialTransition&) = default;
};

// The handle a stored journal describes.
CredentialTransition transitionFromJournal(std::string_view profile,
                                           const credentialTransitionManifest& manifest,
                                           const credentialTransitionPayload& payload);

struct StoredCredentialTransition {
  credentialTransitionManifest manifest;
  credentialTransitionPayload payload;
};

// Writes a journal in phase "prepared" or "refresh_received": no-clobber
// check of the chunks, chunks in order, then the manifest, then a read-back.
// A manifest write whose outcome cannot be settled is
// "credential_transition_write_unknown" (exit 10) and deletes nothing.
Status writeCredentialTransitionPhase(Vault& vault, std::string_view profile,
                                      int64_t old_generation, int64_t new_generation,
                                      std::string_view destination_profile_hash,
                                      const credentialTransitionPayload& payload,
                                      std::string_view phase,
                                      const WallClock& clock = SystemWallClock());

// Reads and checks the whole journal; a missing manifest is
// "credential_vault_unavailable" like any other read failure.
Result<StoredCredentialTransition> readCredentialTransition(Vault& vault, std::string_view profile);

// Moves the journal named by the handle from expected_phase to new_phase
// (only the manifest is rewritten). Already in new_phase: success, no write.
Status updateCredentialTransitionPhase(Vault& vault, std::string_view profile,
                                       const CredentialTransition& transition,
                                       std::string_view expected_phase, std::string_view new_phase);

// Whether the manifest item exists; nothing is decoded.
Result<bool> HasCredentialTransitionWithVault(Vault& vault, std::string_view profile);

// Plain errors with fixed texts.
Status validateCredentialTransitionManifest(std::string_view profile,
                                            const credentialTransitionManifest& manifest);
Status validateCredentialTransitionPayload(std::string_view profile,
                                           const credentialTransitionManifest& manifest,
                                           const credentialTransitionPayload& payload);

// At most 128 entries per list, each a scope name, no repeats within a list.
bool validCandidateMetadata(const std::optional<refreshCandidateMetadata>& metadata);

// ValidateV2 of a document that holds this one profile under this name.
Status validateLoneProfileV2(std::string_view name, const config::ProfileV2& profile);

// The cut of a canonical payload into 1536-byte pieces (by bytes).
std::vector<std::string_view> chunkTransitionPayload(std::string_view text);

}  // namespace quinda::auth
