/*
 * Keeps the journal of a login's move from one credential generation to the next, as keychain
 * items: a manifest under one fixed account per profile, and a payload cut into chunk accounts
 * numbered under the new generation. Writing stores the chunks first and the manifest last, so a
 * manifest is not stored before the chunks it lists. Reading goes the other way: the manifest is
 * validated, then its checksums vouch for the chunks, and the decoded payload must agree with the
 * manifest. A phase change rewrites the manifest alone. Both kinds of write are settled by reading
 * the journal back, because a reported failure may still have landed.
 */
#include "internal/auth/transition_journal.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "internal/auth/fail_record.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/rfc3339.hpp"
#include "internal/oauthprotocol/canonical.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::auth {

namespace {

// Best effort: callers are already returning an error, and a failed delete must not replace it.
void deleteQuietly(Vault& vault, const std::vector<std::string>& accounts) {
  for (const auto& account : accounts) (void)vault.Delete(kVaultService, account);
}

}  // namespace

// The name carries no generation, so a reader can find the journal before it knows which move is
// under way, and a profile has room for one manifest.
std::string credentialTransitionAccount(std::string_view profile) {
  return fmt::format("profile:{}:credential-transition", profile);
}

// Profile "work", new generation 2 and index 0 give
// "profile:work:credential-transition:2:payload:0". The generation keeps the chunks of different
// moves apart.
std::string credentialTransitionChunkAccount(std::string_view profile, int64_t new_generation,
                                             int64_t index) {
  return fmt::format("profile:{}:credential-transition:{}:payload:{}", profile, new_generation,
                     index);
}

// The pieces are views into the text, which must outlive them. Cuts fall on byte counts, so a
// piece is not valid text by itself; joining them in order restores the input. Empty text yields
// no pieces, a count the manifest check refuses.
std::vector<std::string_view> chunkTransitionPayload(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < text.size(); pos += kTransitionChunkBytes) {
    // substr stops at the end of the text, so the last piece may be shorter: one byte more than
    // two full chunks gives three pieces, the last of one byte.
    out.push_back(text.substr(pos, kTransitionChunkBytes));
  }
  return out;
}

// Generations come from the manifest and profiles from the payload; readCredentialTransition has
// checked that the two agree.
CredentialTransition transitionFromJournal(std::string_view profile,
                                           const credentialTransitionManifest& manifest,
                                           const credentialTransitionPayload& payload) {
  return CredentialTransition{std::string(profile), manifest.OldGeneration, manifest.NewGeneration,
                              payload.PendingProfile, payload.FinalProfile};
}

// The configuration rules apply to a whole document, so the profile is judged as an entry added to
// a default one.
Status validateLoneProfileV2(std::string_view name, const config::ProfileV2& profile) {
  config::ConfigV2 doc = config::DefaultV2();
  (*doc.Profiles)[std::string(name)] = profile;
  return config::ValidateV2(doc);
}

// Absent metadata is invalid, but empty lists pass. A list may hold up to 128 distinct scope
// names.
bool validCandidateMetadata(const std::optional<refreshCandidateMetadata>& metadata) {
  if (!metadata) return false;
  for (const auto* list : {&metadata->Scope, &metadata->Scopes}) {
    if (list->size() > 128) return false;
    // Started afresh for each list, so one scope may appear in both Scope and Scopes but not twice
    // in either.
    std::set<std::string_view> seen;
    for (const auto& scope : *list) {
      if (!validOAuthScopeName(scope) || !seen.insert(scope).second) return false;
    }
  }
  return true;
}

// Judges the manifest alone, before its chunk count and checksums are used to fetch anything.
Status validateCredentialTransitionManifest(std::string_view profile,
                                            const credentialTransitionManifest& m) {
  // Generations move by exactly one: 0 to 1 and 1 to 2 pass, 1 to 3 fails. Subtracting from the
  // new generation, already known to be positive, cannot overflow, while adding one to a huge old
  // generation could.
  if (m.SchemaVersion != kCredentialTransitionSchema || m.Profile != profile ||
      m.NewGeneration <= 0 || m.OldGeneration < 0 || m.NewGeneration - 1 != m.OldGeneration ||
      !validCredentialProfileHash(m.DestinationProfileHash) ||
      !validCredentialProfileHash(m.PayloadHash)) {
    return Fail("transition manifest identity is invalid");
  }
  if (m.Phase != kTransitionPrepared && m.Phase != kTransitionVerified &&
      m.Phase != kTransitionActivated && m.Phase != kTransitionRefreshReceived) {
    return Fail("transition phase is invalid");
  }
  if (!config::readRFC3339(m.CreatedAt, config::FractionDigits::kAny))
    return Fail("transition timestamp is invalid");
  // The upper bound limits how many keychain reads a damaged manifest can cause, and the equal
  // sizes let the reader index the checksums by chunk number.
  if (m.PayloadChunks < 1 || m.PayloadChunks > kMaxTransitionChunks ||
      m.PayloadChecksums.size() != static_cast<std::size_t>(m.PayloadChunks)) {
    return Fail("transition payload chunk metadata is invalid");
  }
  for (const auto& sum : m.PayloadChecksums) {
    if (!validCredentialProfileHash(sum)) return Fail("transition payload checksum is invalid");
  }
  return {};
}

// Expects a manifest that already passed its own check, and ties the decoded profiles to its
// generations, phase and destination hash.
Status validateCredentialTransitionPayload(std::string_view profile,
                                           const credentialTransitionManifest& m,
                                           const credentialTransitionPayload& p) {
  // A refresh replaces the tokens of an existing login, so it needs a previous profile whose
  // security settings match the final one.
  if (p.Refresh) {
    if (!validCandidateMetadata(p.Refresh) || !p.PreviousProfile ||
        !SameProfileSecurity(*p.PreviousProfile, p.FinalProfile)) {
      return Fail("invalid refresh candidate metadata");
    }
  }
  // The rule runs one way: this phase requires refresh metadata, but a payload with such metadata
  // may be in another phase.
  if (m.Phase == kTransitionRefreshReceived && !p.Refresh) {
    return Fail("refresh candidate metadata missing");
  }
  if (Status s = validateLoneProfileV2(profile, p.PendingProfile); !s) return s;
  if (Status s = validateLoneProfileV2(profile, p.FinalProfile); !s) return s;
  // For a move from 1 to 2, the final profile must have generation 2 with nothing pending, and the
  // pending profile must name 2 as its pending generation.
  if (p.FinalProfile.CredentialGeneration != m.NewGeneration ||
      p.FinalProfile.PendingCredentialGeneration != 0 ||
      p.PendingProfile.PendingCredentialGeneration != m.NewGeneration) {
    return Fail("transition generations do not match");
  }
  // With no previous profile the move must be 0 to 1, and the pending profile stays quarantined
  // because it has no active credential yet.
  if (!p.PreviousProfile) {
    if (m.OldGeneration != 0 || p.PendingProfile.CredentialGeneration != 0 ||
        p.PendingProfile.State != "quarantined") {
      return Fail("new-profile transition is inconsistent");
    }
  } else {
    const config::ProfileV2& prev = *p.PreviousProfile;
    bool consistent = static_cast<bool>(validateLoneProfileV2(profile, prev));
    if (consistent) {
      // The usual case: the previous profile names the generation being replaced, such as 1 in a
      // move from 1 to 2.
      const bool same_generation = m.OldGeneration == prev.CredentialGeneration;
      // A quarantined profile shows generation 0 while the journal still counts from an older one.
      // With old generation 3 and new generation 4, both the previous and pending profiles must be
      // quarantined at 0.
      const bool quarantined_keeps_old =
          prev.State == "quarantined" && prev.CredentialGeneration == 0 &&
          p.PendingProfile.State == "quarantined" && p.PendingProfile.CredentialGeneration == 0 &&
          m.OldGeneration > 0;
      const bool unclassified = prev.State == "reauthorization_required" &&
                                prev.CredentialGeneration == 0 && m.OldGeneration == 0;
      consistent = same_generation || quarantined_keeps_old || unclassified;
    }
    if (!consistent) return Fail("previous profile is inconsistent");
  }
  // Recomputed from the decoded profile, so a payload that is valid in itself but belongs to
  // another destination is refused.
  auto hash = config::CredentialProfileV2Hash(p.FinalProfile);
  if (!hash || !constantTimeEqual(*hash, m.DestinationProfileHash)) {
    return Fail("destination profile hash does not match");
  }
  return {};
}

// Returns a journal only when all of it checks out. A missing manifest or chunk is reported as
// unavailable, like any failed read, while content that fails a check is reported as corrupt;
// callers that need to tell absence apart use HasCredentialTransitionWithVault.
Result<StoredCredentialTransition> readCredentialTransition(Vault& vault,
                                                            std::string_view profile) {
  auto value = vault.Get(kVaultService, credentialTransitionAccount(profile));
  if (!value) {
    return failRecord("credential_vault_unavailable",
                      "credential transition journal is unavailable", 3, value.error());
  }
  StoredCredentialTransition out;
  if (!oauthprotocol::StrictDecode(*value, out.manifest) ||
      !validateCredentialTransitionManifest(profile, out.manifest)) {
    return failRecord("credential_transition_corrupt", "credential transition manifest is invalid",
                      3);
  }
  std::string joined;
  for (int64_t i = 0; i < out.manifest.PayloadChunks; ++i) {
    auto chunk = vault.Get(
        kVaultService, credentialTransitionChunkAccount(profile, out.manifest.NewGeneration, i));
    if (!chunk) {
      return failRecord("credential_vault_unavailable",
                        "credential transition payload is unavailable", 3, chunk.error());
    }
    // Compared before joining, so a changed chunk is refused before any of the payload is decoded.
    if (!credentialChunkChecksumEqual(*chunk,
                                      out.manifest.PayloadChecksums[static_cast<std::size_t>(i)])) {
      return failRecord("credential_transition_corrupt",
                        "credential transition payload failed its integrity check", 3);
    }
    joined.append(*chunk);
  }
  if (!credentialChunkChecksumEqual(joined, out.manifest.PayloadHash)) {
    return failRecord("credential_transition_corrupt",
                      "credential transition payload hash is invalid", 3);
  }
  // The strict decoder also refuses a joined text over 64 KiB.
  if (Status s = oauthprotocol::StrictDecode(joined, out.payload); !s) {
    return failRecord("credential_transition_corrupt", "credential transition payload is invalid",
                      3, s.error());
  }
  if (Status s = validateCredentialTransitionPayload(profile, out.manifest, out.payload); !s) {
    return failRecord("credential_transition_corrupt",
                      "credential transition payload does not match its manifest", 3, s.error());
  }
  return out;
}

// Tests for the manifest's presence, not its validity: a corrupt journal also gives true. Errors
// other than not-found are passed on, so an unreadable keychain is not mistaken for having no
// journal.
Result<bool> HasCredentialTransitionWithVault(Vault& vault, std::string_view profile) {
  auto value = vault.Get(kVaultService, credentialTransitionAccount(profile));
  if (value) return true;
  if (vault.IsNotFound(value.error())) return false;
  return failRecord("credential_vault_unavailable",
                    "credential transition journal could not be inspected", 3, value.error());
}

namespace {

// One write of a transition journal: its payload chunks, never over items
// that exist, then its manifest, read back before it counts as written.
struct transitionJournalWrite {
  // The reference and the views below borrow the caller's arguments, so this object must not
  // outlive the call that builds it.
  Vault& vault;
  std::string_view profile;
  int64_t new_generation;
  std::string_view destination_profile_hash;
  std::string_view phase;
  std::vector<std::string> written;  // the chunk accounts stored so far

  // The pieces must be cut from the same canonical text, in order, since the reader checks both
  // the single pieces and their joined whole.
  credentialTransitionManifest manifestFor(int64_t old_generation, std::string_view canonical,
                                           const std::vector<std::string_view>& pieces,
                                           const WallClock& clock) const {
    credentialTransitionManifest manifest;
    manifest.SchemaVersion = std::string(kCredentialTransitionSchema);
    manifest.Profile = std::string(profile);
    manifest.OldGeneration = old_generation;
    manifest.NewGeneration = new_generation;
    manifest.DestinationProfileHash = std::string(destination_profile_hash);
    manifest.Phase = std::string(phase);
    // Rounded down to a whole second: 12.9 seconds is recorded as 12.
    manifest.CreatedAt = config::formatRFC3339Seconds(
        std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
    manifest.PayloadChunks = static_cast<int64_t>(pieces.size());
    for (auto piece : pieces) manifest.PayloadChecksums.push_back(credentialChunkChecksum(piece));
    manifest.PayloadHash = credentialChunkChecksum(canonical);
    return manifest;
  }

  // Entry i names the account for piece i, by the same rule the reader uses to find it again.
  std::vector<std::string> chunkAccounts(std::size_t count) const {
    std::vector<std::string> accounts;
    for (std::size_t i = 0; i < count; ++i) {
      accounts.push_back(
          credentialTransitionChunkAccount(profile, new_generation, static_cast<int64_t>(i)));
    }
    return accounts;
  }

  // Stops at the first failure and removes what it stored: if the third chunk fails, the first two
  // are deleted. No manifest has been written at this point.
  Status writeChunks(const std::vector<std::string>& accounts,
                     const std::vector<std::string_view>& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (Status s = vault.Set(kVaultService, accounts[i], pieces[i]); !s) {
        deleteQuietly(vault, written);
        return failRecord("credential_vault_unavailable",
                          "could not write credential transition payload", 3, s.error());
      }
      written.push_back(accounts[i]);
    }
    return {};
  }

  // The manifest was stored: the journal must read back whole.
  Status verifyStoredManifest(const std::string& manifest_account) const {
    // Uses the full reader, so success also covers the chunks, their checksums and the payload
    // rules, not just the manifest's bytes.
    auto back = readCredentialTransition(vault, profile);
    if (back) return {};
    if (phase != kTransitionRefreshReceived) {
      // A refresh journal stays whatever it reads like: the token it carries
      // may already have replaced the old one at the service.
      deleteQuietly(vault, written);
      (void)vault.Delete(kVaultService, manifest_account);
    }
    return failRecord("credential_vault_verification_failed",
                      "credential transition journal failed readback verification", 3,
                      back.error());
  }

  // The manifest's write reported failure: absent, it was not written; a
  // journal that reads back as this one was.
  Status settleFailedManifest(const std::string& manifest_account, const Error& store_error) const {
    // Only a definite not-found permits cleanup. If this read fails in another way, the manifest
    // may exist and still need its chunks.
    auto present = vault.Get(kVaultService, manifest_account);
    if (!present && vault.IsNotFound(present.error())) {
      deleteQuietly(vault, written);
      return failRecord("credential_vault_unavailable",
                        "could not write credential transition manifest", 3, store_error);
    }
    auto back = readCredentialTransition(vault, profile);
    // Some other journal could be the one that reads back, so phase, generation and destination
    // are compared. The old generation needs no test, as a valid manifest has it one below the
    // new.
    if (back && back->manifest.Phase == phase && back->manifest.NewGeneration == new_generation &&
        constantTimeEqual(back->manifest.DestinationProfileHash, destination_profile_hash) &&
        back->payload.FinalProfile.CredentialGeneration == new_generation) {
      return {};
    }
    // Nothing is deleted here: the journal may have landed, and removing its chunks would make it
    // unreadable.
    return failRecord(
        "credential_transition_write_unknown",
        "credential transition journal write outcome is unknown; run auth doctor before retrying",
        10, store_error);
  }
};

}  // namespace

// The order matters: confirm the chunk accounts are free, store the chunks, store the manifest,
// then settle the outcome by reading back.
Status writeCredentialTransitionPhase(Vault& vault, std::string_view profile,
                                      int64_t old_generation, int64_t new_generation,
                                      std::string_view destination_profile_hash,
                                      const credentialTransitionPayload& payload,
                                      std::string_view phase, const WallClock& clock) {
  auto canonical = oauthprotocol::Canonicalize(payload);
  if (!canonical) return Fail(canonical.error());
  // These views point into the canonical text, which stays alive until the function returns.
  const auto pieces = chunkTransitionPayload(*canonical);
  transitionJournalWrite write{vault, profile, new_generation, destination_profile_hash, phase, {}};
  const credentialTransitionManifest manifest =
      write.manifestFor(old_generation, *canonical, pieces, clock);
  const std::vector<std::string> accounts = write.chunkAccounts(pieces.size());
  // All chunk accounts are checked before the first write, so a conflict leaves the keychain as it
  // was and a later undo does not remove chunks found here.
  if (Status s = checkAccountsFree(
          vault, std::vector<std::string_view>(accounts.begin(), accounts.end()),
          "credential_transition_conflict", "credential transition journal already exists",
          "credential vault could not verify a no-clobber transition journal");
      !s) {
    return s;
  }
  if (Status s = write.writeChunks(accounts, pieces); !s) return s;

  const std::string manifest_account = credentialTransitionAccount(profile);
  const std::string encoded = json::EncodeText(manifest);
  // Stopping before this write leaves chunks that no manifest lists; from here on the move can be
  // found by its profile name.
  Status stored = vault.Set(kVaultService, manifest_account, encoded);
  if (stored) return write.verifyStoredManifest(manifest_account);
  return write.settleFailedManifest(manifest_account, stored.error());
}

// Moves the journal from the expected phase to the new one. The chunks stay as they are, because
// the phase is not part of the payload or its hashes.
Status updateCredentialTransitionPhase(Vault& vault, std::string_view profile,
                                       const CredentialTransition& transition,
                                       std::string_view expected_phase,
                                       std::string_view new_phase) {
  auto journal = readCredentialTransition(vault, profile);
  if (!journal) return Fail(journal.error());
  const auto& m = journal->manifest;
  // An empty profile name in the transition matches any journal, but both generations must always
  // agree.
  if ((!transition.Profile.empty() && transition.Profile != m.Profile) ||
      transition.OldGeneration != m.OldGeneration || transition.NewGeneration != m.NewGeneration) {
    return failRecord("credential_transition_stale",
                      "credential transition does not match the active journal", 6);
  }
  // Makes a repeated step succeed, so a resumed command can run it again. When moving from
  // prepared to verified, a journal already verified passes, while an activated one is stale.
  if (m.Phase == new_phase) return {};
  if (m.Phase != expected_phase) {
    return failRecord("credential_transition_stale",
                      "credential transition phase changed unexpectedly", 6);
  }
  credentialTransitionManifest updated = m;
  updated.Phase = std::string(new_phase);
  Status stored =
      vault.Set(kVaultService, credentialTransitionAccount(profile), json::EncodeText(updated));
  // The readback decides, not the result of the write: an update that reported failure but landed
  // counts as done.
  auto back = readCredentialTransition(vault, profile);
  if (back && back->manifest.Phase == new_phase) return {};
  if (!stored) {
    return failRecord("credential_vault_unavailable", "credential transition phase update failed",
                      3, stored.error());
  }
  // The write reported success but the new phase was not seen. If the journal itself read back
  // well, there is no underlying error to attach.
  return failRecord("credential_vault_verification_failed",
                    "credential transition phase could not be verified", 3,
                    back ? Error() : back.error());
}

}  // namespace quinda::auth
