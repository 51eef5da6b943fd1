/*
 * Writes, activates, replaces and removes credentials in the vault. A credential is stored as a
 * numbered generation, made of secret chunks and a manifest that lists them, and a separate
 * pointer item names the active generation. Activation checks the credential, writes chunks and
 * manifest under unused accounts, reads them back and then moves the pointer; the old generation
 * goes after that move is confirmed. Removal starts with the pointer and ends with the manifest.
 * Since a vault has no transactions here, these orders are what keep an interrupted call from
 * leaving the pointer on a half-written generation.
 */
#include "internal/auth/store.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "internal/auth/fail_record.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/phases.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/config/rfc3339.hpp"
#include "internal/json/write.hpp"

namespace quinda::auth {

namespace {

// Passes on the validator's own message and keeps its error as the cause, with exit code 2.
Status checkProfileName(std::string_view profile) {
  if (Status s = config::ValidateProfileName(profile); !s) {
    return failRecord("invalid_profile_name", s.error().Message(), 2, s.error());
  }
  return {};
}

// Best effort: failed deletions are ignored, because the caller goes on to report the error that
// led here.
void rollback(Vault& vault, const std::vector<std::string>& accounts) {
  for (const auto& account : accounts) (void)vault.Delete(kVaultService, account);
}

// Catches other spellings such as "AppPassword"; none of the accepted type names contains "app".
bool containsAppFold(std::string_view type) {
  return ascii::Lower(type).find("app") != std::string::npos;
}

}  // namespace

// Works on a copy: the input is checked by type, then blanks in the copy are filled in, then the
// finished metadata is checked as a whole. Nothing is written to the vault.
Result<Credential> prepareStoredCredential(std::string_view profile, const Credential& in) {
  if (Status s = checkProfileName(profile); !s) return Fail(s.error());
  // Has to come before the type checks, which would otherwise report the general invalid type
  // instead of this advice.
  if (in.Type == "app-password" || containsAppFold(in.Type)) {
    return failRecord(
        "app_password_rejected",
        "Bitbucket app passwords are not accepted; use an API token, access token, or OAuth", 4);
  }
  if (in.Type == kTypeOAuth) {
    if (in.AccessToken.empty() || in.RefreshToken.empty()) {
      return failRecord("credential_incomplete",
                        "OAuth credentials require access and refresh tokens", 3);
    }
  } else if (in.Type == kTypeAPIToken) {
    if (in.Username.empty() || in.AccessToken.empty()) {
      return failRecord("credential_incomplete", "API token credentials require username and token",
                        3);
    }
  } else if (in.Type == kTypeAccessToken) {
    if (in.AccessToken.empty()) {
      return failRecord("credential_incomplete", "access-token credential is empty", 3);
    }
  } else {
    return failRecord("credential_type_invalid",
                      "credential type must be api-token, access-token, or oauth", 3);
  }
  Credential c = in;
  // The hash comes last because it is computed from the copy, whose generation and mode are
  // settled by then. Values the caller supplied are kept.
  if (c.Generation < 1) c.Generation = 1;
  if (c.Mode.empty()) c.Mode = c.Type == kTypeOAuth ? std::string(kModeOAuthDirect) : c.Type;
  if (c.ProfileHash.empty()) c.ProfileHash = credentialProfileHash(profile, c);
  // Covers supplied and derived values alike, such as an OAuth mode given for an API token.
  if (!validCredentialProfileHash(c.ProfileHash) || !credentialModeMatchesType(c.Mode, c.Type)) {
    return failRecord("credential_metadata_invalid", "credential mode or profile hash is invalid",
                      3);
  }
  if (Status s = validateStoredCredentialForMode(c.Mode, c); !s) return Fail(s.error());
  return c;
}

namespace {

// One chunk of a secret field and the account it is stored under.
struct stagedSecretChunk {
  // The chunk owns its account name, but field and bytes are views: what they point at must stay
  // alive and unwiped until the chunk has been written.
  std::string account;
  std::string_view field;
  std::string_view bytes;
};

// A generation laid out for the keychain: its manifest, and the chunks of its
// secrets that the manifest counts and checksums.
struct stagedGenerationLayout {
  credentialRecord manifest;
  std::vector<stagedSecretChunk> chunks;
};

// Plans the items without touching the vault, so that the accounts can be checked for conflicts
// before the first write.
stagedGenerationLayout layOutStagedGeneration(std::string_view profile, const Credential& c,
                                              const std::string& account, const WallClock& clock) {
  stagedGenerationLayout out;
  credentialRecord& manifest = out.manifest;
  manifest.SchemaVersion = std::string(kCredentialRecordSchema);
  manifest.Profile = std::string(profile);
  manifest.ProfileHash = c.ProfileHash;
  manifest.Generation = c.Generation;
  manifest.Mode = c.Mode;
  // Written as active from the start; what actually makes the generation current is the pointer,
  // which is written later.
  manifest.Phase = std::string(kPhaseActive);
  manifest.AuthType = c.Type;
  manifest.Username = c.Username;
  manifest.ExpiresAt = c.ExpiresAt;
  manifest.CreatedAt = config::formatRFC3339Seconds(
      std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  for (const auto& field : credentialSecretFields()) {
    const std::string& value = c.*(field.member);
    // An empty secret leaves no entry in the manifest and no chunks, so deletion has nothing to
    // look for either.
    if (value.empty()) continue;
    auto pieces = chunkCredentialValue(value);
    // A value cut into three pieces gets the count 3, three checksums in the same order, and
    // accounts with indexes 0 to 2.
    manifest.FieldChunks[std::string(field.name)] = static_cast<int>(pieces.size());
    auto& sums = manifest.FieldChecksums[std::string(field.name)];
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      out.chunks.push_back({credentialChunkAccount(account, field.name, static_cast<int>(i)),
                            field.name, pieces[i]});
      sums.push_back(credentialChunkChecksum(pieces[i]));
    }
  }
  return out;
}

// No-clobber: a generation number is never reused while any item of it exists.
Status checkStagedGenerationFree(Vault& vault, const std::string& account,
                                 const std::vector<stagedSecretChunk>& chunks) {
  // Chunk accounts are probed along with the manifest's, since an interrupted earlier write can
  // leave chunks behind without a manifest.
  std::vector<std::string_view> probe{account};
  for (const auto& ch : chunks) probe.push_back(ch.account);
  return checkAccountsFree(vault, probe, "credential_generation_conflict",
                           "credential generation already exists and will not be overwritten",
                           "credential vault could not verify a no-clobber generation");
}

// The writes of one generation and the accounts they have staged so far.
// Unless the items are retained, a failure removes what was staged.
struct generationStaging {
  // Apart from the flag and the list, the members refer to the caller's objects, so a value of
  // this type must not outlive the staging call.
  Vault& vault;
  std::string_view profile;
  const Credential& c;
  bool retain;
  const std::string& account;
  std::vector<std::string> staged;

  Status writeChunks(const std::vector<stagedSecretChunk>& chunks) {
    for (const auto& ch : chunks) {
      if (Status s = vault.Set(kVaultService, ch.account, ch.bytes); !s) {
        if (!retain) {
          // As with the manifest: the failed write may have landed, and the
          // account was proved free, so it goes with the rest.
          rollback(vault, staged);
          (void)vault.Delete(kVaultService, ch.account);
        }
        return failRecord("credential_vault_unavailable",
                          "could not write credential vault field " + std::string(ch.field), 3,
                          s.error());
      }
      // Recorded after the write has succeeded, which is why the failure branch above has to
      // delete the current account separately.
      staged.push_back(ch.account);
    }
    return {};
  }

  // The manifest's write reported failure.
  Result<std::vector<std::string>> settleFailedManifest(const Error& write_error) {
    if (!retain) {
      // A write that reported failure may still have stored the manifest. The
      // no-clobber check proved the account was free, so removing it takes
      // nothing but our own item and keeps the generation number reusable.
      rollback(vault, staged);
      (void)vault.Delete(kVaultService, account);
      return failRecord("credential_vault_unavailable", "could not write credential vault manifest",
                        3, write_error);
    }
    // The write may have landed although it reported failure: a generation
    // that reads back whole and equal counts as written.
    auto back = readCredentialGeneration(vault, profile, c.Generation);
    // Compares the secrets themselves, then wipes the copy that was read before either outcome
    // returns.
    bool same = back && sameCredentialSecrets(*back, c);
    if (back) WipeSecrets(*back);
    if (same) {
      // The caller returns this list directly and skips verifyStaged, as the comparison has
      // already been made here.
      staged.push_back(account);
      return staged;
    }
    return failRecord("credential_vault_unavailable", "could not write credential vault manifest",
                      3, write_error);
  }

  // The staged generation reads back whole and equal to what was written.
  Status verifyStaged() {
    auto back = readCredentialGeneration(vault, profile, c.Generation);
    // Stays empty, and so tests false, unless the read fails or the secrets differ.
    Error mismatch;
    if (!back) {
      mismatch = back.error();
    } else if (!sameCredentialSecrets(*back, c)) {
      mismatch = Error::Msg("staged credential did not match the write input");
    }
    // Wiped on a match as well as a mismatch, so the second copy of the secrets does not linger.
    if (back) WipeSecrets(*back);
    if (mismatch) {
      if (!retain) rollback(vault, staged);
      return failRecord("credential_vault_verification_failed",
                        "credential generation could not be verified after staging", 3, mismatch);
    }
    return {};
  }
};

}  // namespace

// Returns the accounts written, with the chunks first and the manifest last, so that the caller
// can undo them. The manifest is written after its chunks: once it exists, the chunks it counts
// have been written. The pointer is not touched. With retain set, items written before a failure
// are left in place.
Result<std::vector<std::string>> stageCredentialGenerationRetained(Vault& vault,
                                                                   std::string_view profile,
                                                                   const Credential& c, bool retain,
                                                                   const WallClock& clock) {
  const std::string account = credentialGenerationAccount(profile, c.Generation);
  const stagedGenerationLayout layout = layOutStagedGeneration(profile, c, account, clock);
  if (Status s = checkStagedGenerationFree(vault, account, layout.chunks); !s) {
    return Fail(s.error());
  }
  generationStaging run{vault, profile, c, retain, account, {}};
  if (Status s = run.writeChunks(layout.chunks); !s) return Fail(s.error());
  const std::string encoded = json::EncodeText(layout.manifest);
  if (Status s = vault.Set(kVaultService, account, encoded); !s) {
    return run.settleFailedManifest(s.error());
  }
  // Must come before the verification, whose rollback deletes what is on this list; otherwise a
  // failed check would leave the manifest behind.
  run.staged.push_back(account);
  if (Status s = run.verifyStaged(); !s) return Fail(s.error());
  return std::move(run.staged);
}

// This single write is what switches readers to another generation. The vault's error is returned
// as it is, because callers differ in what a failure means to them.
Status writeCredentialPointer(Vault& vault, std::string_view profile, int64_t generation) {
  credentialPointer pointer{std::string(kCredentialPointerSchema), generation};
  return vault.Set(kVaultService, credentialPointerAccount(profile), json::EncodeText(pointer));
}

namespace {

// The prepared credential and the generation it supersedes, read in the order
// the numbering needs: the active generation first when the new one follows
// it, the credential's own checks first otherwise.
struct preparedActivation {
  Credential credential;
  ActiveGeneration previous;
};

Result<preparedActivation> prepareActivation(Vault& vault, std::string_view profile,
                                             const Credential& credential, bool after_active) {
  // The number has to be known before the credential is prepared, since preparing replaces a
  // number below 1 and may derive the hash.
  if (after_active) {
    auto previous = activeCredentialGeneration(vault, profile);
    if (!previous) return Fail(previous.error());
    Credential input = credential;
    // An active generation 4 gives 5; with none active the count starts at 1, whatever number the
    // caller passed.
    input.Generation = previous->found ? previous->generation + 1 : 1;
    auto prepared = prepareStoredCredential(profile, input);
    // The working copy holds secrets too, so it is wiped before the result is examined.
    WipeSecrets(input);
    if (!prepared) return Fail(prepared.error());
    return preparedActivation{std::move(*prepared), *previous};
  }
  // Keeps the caller's number. If that number is already in use, the no-clobber check during
  // staging refuses it.
  auto prepared = prepareStoredCredential(profile, credential);
  if (!prepared) return Fail(prepared.error());
  auto previous = activeCredentialGeneration(vault, profile);
  if (!previous) {
    // The prepared copy is dropped on this path, so its secrets are wiped here.
    WipeSecrets(*prepared);
    return Fail(previous.error());
  }
  return preparedActivation{std::move(*prepared), *previous};
}

}  // namespace

// Stages the new generation, moves the pointer and confirms the move by reading it back. The
// result carries the old and new numbers, which is what RemoveSupersededGeneration and
// RestorePreviousGeneration need.
Result<ActivatedGeneration> ActivateWithVault(Vault& vault, std::string_view profile,
                                              const Credential& credential,
                                              ActivationOptions options, const WallClock& clock) {
  auto prepared = prepareActivation(vault, profile, credential, options.after_active);
  if (!prepared) return Fail(prepared.error());
  Credential& c = prepared->credential;
  const ActivatedGeneration activated{prepared->previous, c.Generation};
  const ActiveGeneration& previous = activated.previous;
  // Staging with retain off cleans up after itself, so a failure needs no rollback here.
  auto staged = stageCredentialGenerationRetained(vault, profile, c, false, clock);
  // Wiped before the result is checked, so that success and failure are both covered.
  WipeSecrets(c);
  if (!staged) return Fail(staged.error());

  if (Status s = writeCredentialPointer(vault, profile, activated.generation); !s) {
    auto now = activeCredentialGeneration(vault, profile);
    // The failed write is known to have changed nothing if there was no pointer and still is none,
    // or if it names the same generation as before.
    const bool unchanged =
        now && ((!now->found && !previous.found) ||
                (now->found && previous.found && now->generation == previous.generation));
    // If 2 was active and the pointer now reads 3 or cannot be read, the new generation may be in
    // use. Its items are then kept, and the outcome is reported as unknown with exit code 10.
    if (unchanged) {
      rollback(vault, *staged);
      return failRecord("credential_vault_unavailable", "could not activate credential generation",
                        3, s.error());
    }
    return failRecord(
        "credential_vault_activation_unknown",
        "credential-vault activation outcome is unknown; run auth doctor before retrying", 10,
        s.error());
  }
  auto now = activeCredentialGeneration(vault, profile);
  if (!now || !now->found || now->generation != activated.generation) {
    return failRecord(
        "credential_vault_activation_unknown",
        "credential-vault activation could not be verified; run auth doctor before retrying", 10);
  }
  // The old generation is removed after the new pointer has been confirmed. A caller that may want
  // RestorePreviousGeneration has to set keep_previous, because restoring moves the pointer but
  // does not rebuild deleted items.
  if (!options.keep_previous) RemoveSupersededGeneration(vault, profile, activated);
  return activated;
}

void RemoveSupersededGeneration(Vault& vault, std::string_view profile,
                                const ActivatedGeneration& activated) {
  // Without the comparison, equal numbers would lead to deleting the generation that is now
  // active.
  if (activated.previous.found && activated.previous.generation != activated.generation) {
    // Leftovers of the superseded generation are invisible to readers; a
    // failed removal is not worth failing a stored credential for.
    (void)deleteCredentialGeneration(vault, profile, activated.previous.generation);
  }
}

// Undoes an activation by putting the pointer back first and then deleting the newer generation.
// If there was none before, the pointer itself is removed.
Status RestorePreviousGeneration(Vault& vault, std::string_view profile,
                                 const ActivatedGeneration& activated) {
  Status s;
  if (activated.previous.found) {
    s = writeCredentialPointer(vault, profile, activated.previous.generation);
  } else {
    s = vault.Delete(kVaultService, credentialPointerAccount(profile));
    // A pointer that is already gone is the state wanted here.
    if (!s && vault.IsNotFound(s.error())) s = {};
  }
  // If the pointer could not be moved it may still name the new generation, so that generation is
  // left alone.
  if (!s) return s;
  // Invisible once the pointer has moved back; a leftover is harmless.
  (void)deleteCredentialGeneration(vault, profile, activated.generation);
  return {};
}

Status StoreWithVault(Vault& vault, std::string_view profile, const Credential& credential,
                      const WallClock& clock) {
  auto activated = ActivateWithVault(vault, profile, credential, {}, clock);
  if (!activated) return Fail(activated.error());
  return {};
}

// Stores a renewed credential under the number after the active one: with 7 active it becomes 8.
// With none active the caller's number is kept if it is at least 1, unlike the after_active
// option, which starts again at 1.
Status StoreRotatedWithVault(Vault& vault, std::string_view profile, const Credential& credential,
                             const WallClock& clock) {
  // Checked here as well because the pointer is read before StoreWithVault makes its own check.
  if (Status s = checkProfileName(profile); !s) return s;
  auto active = activeCredentialGeneration(vault, profile);
  if (!active) return Fail(active.error());
  Credential c = credential;
  if (active->found) {
    c.Generation = active->generation + 1;
  } else if (c.Generation < 1) {
    c.Generation = 1;
  }
  Status s = StoreWithVault(vault, profile, c, clock);
  WipeSecrets(c);
  return s;
}

// Reads the pointer for its number, deletes it, and then cleans up what it named. From the
// pointer's deletion on the credential is disabled, so later failures are reported as incomplete
// cleanup. Deleting a login with nothing stored succeeds.
Status DeleteWithVault(Vault& vault, std::string_view profile) {
  if (Status s = checkProfileName(profile); !s) return s;
  const std::string pointer_account = credentialPointerAccount(profile);
  int64_t generation = 0;
  bool corrupt = false;
  auto value = vault.Get(kVaultService, pointer_account);
  if (value) {
    auto parsed = parseCredentialPointer(*value);
    if (parsed) {
      generation = *parsed;
    } else {
      // An unreadable number does not stop the deletion; the login still has to be disabled, and
      // the error follows afterwards.
      corrupt = true;
    }
  } else if (!vault.IsNotFound(value.error())) {
    return failRecord("credential_vault_unavailable",
                      "credential vault active pointer could not be read", 3, value.error());
  }
  if (Status s = vault.Delete(kVaultService, pointer_account); !s && !vault.IsNotFound(s.error())) {
    return failRecord("credential_vault_unavailable",
                      "credential vault active pointer could not be disabled", 3, s.error());
  }
  if (corrupt) {
    return failRecord(
        "credential_vault_cleanup_incomplete",
        "credential was disabled, but the corrupt active pointer did not identify generations to "
        "remove",
        3);
  }
  // Zero means that no pointer was found, so there is no generation to remove.
  if (generation > 0) {
    if (Status s = deleteCredentialGeneration(vault, profile, generation); !s) {
      return failRecord(
          "credential_vault_cleanup_incomplete",
          "credential was disabled, but vault remnants could not be completely removed", 3,
          s.error());
    }
  }
  // Runs even when no pointer was found, so an old failure history does not survive the login.
  if (Status s = vault.Delete(kVaultService, oauthRefreshFailureAccount(profile));
      !s && !vault.IsNotFound(s.error())) {
    return failRecord("credential_vault_cleanup_incomplete",
                      "Credential was disabled, but its OAuth failure history could not be removed",
                      3);
  }
  return {};
}

namespace {

// Holds the two fields that tell the record layouts apart.
struct deletionProbe {
  std::string SchemaVersion;
  std::string Format;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("schema_version", &deletionProbe::SchemaVersion),
                        json::Field("format", &deletionProbe::Format));
  }
};

// Decoded apart from deletionProbe, so that malformed counts cannot keep the layout from being
// recognized.
struct deletionCounts {
  std::map<std::string, int> FieldChunks;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("field_chunks", &deletionCounts::FieldChunks));
  }
};

}  // namespace

// Removes the chunks that the manifest lists and then the manifest, collecting errors on the way
// instead of stopping at the first. Items already gone are not errors, so a call that failed
// halfway can be repeated.
Status deleteCredentialGeneration(Vault& vault, std::string_view profile, int64_t generation) {
  const std::string account = credentialGenerationAccount(profile, generation);
  std::vector<Error> failures;
  auto value = vault.Get(kVaultService, account);
  // A manifest that exists but cannot be read counts as a failure, which keeps it from being
  // deleted below.
  if (!value && !vault.IsNotFound(value.error())) failures.push_back(value.error());
  if (value) {
    deletionProbe probe;
    // A record that does not decode is treated as having no known layout: no chunks are looked for
    // and just the record is deleted.
    if (!decodeLenient(*value, probe)) probe = {};
    // Whatever part of the counts decodes still names chunks worth removing.
    deletionCounts counts;
    (void)decodeLenient(*value, counts);
    std::size_t fields = 0;
    if (probe.SchemaVersion == kCredentialRecordSchema) {
      fields = credentialSecretFields().size();
    } else if (probe.Format == kLegacyChunkedFormat) {
      // The older layout uses the first three entries of the shared field list, so the order of
      // that list matters here.
      fields = 3;
    }
    for (std::size_t f = 0; f < fields; ++f) {
      const auto& field = credentialSecretFields()[f];
      auto it = counts.FieldChunks.find(std::string(field.name));
      if (it == counts.FieldChunks.end()) continue;
      // The count comes from stored data, so it is capped: a damaged count of a million costs no
      // more than kMaxCredentialChunks deletions, and a negative one costs none.
      const int count = std::min(it->second, kMaxCredentialChunks);
      for (int i = 0; i < count; ++i) {
        Status s = vault.Delete(kVaultService, credentialChunkAccount(account, field.name, i));
        if (!s && !vault.IsNotFound(s.error())) failures.push_back(s.error());
      }
    }
  }
  // The manifest goes last, so that a retry still finds the list of chunks:
  // while any chunk may remain, the manifest stays as its only index.
  if (!failures.empty()) return Fail(Error::Join(std::move(failures)));
  if (Status s = vault.Delete(kVaultService, account); !s && !vault.IsNotFound(s.error())) {
    failures.push_back(s.error());
  }
  if (Error joined = Error::Join(std::move(failures))) return Fail(joined);
  return {};
}

}  // namespace quinda::auth
