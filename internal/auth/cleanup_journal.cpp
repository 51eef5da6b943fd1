/*
 * Removes one login's keychain items in a way that survives interruption. newCleanup takes a
 * snapshot of the live keychain state, writeCleanup stores it as a journal under a single account,
 * and resumeCleanup reads it back and hands it to cleanupResumeRun. The run first compares the
 * profile and the active generation with the snapshot, then publishes the quarantined profile
 * where the purpose asks for it, and deletes last. That order matters, since a refusal before the
 * deletions leaves the items and the journal in place for another attempt.
 * sweepUnjournaledGeneration works without a journal, for staged items that no journal names.
 */
#include "internal/auth/cleanup_journal.hpp"

#include <fmt/format.h>

#include <set>

#include "internal/auth/fail_record.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/legacy_inspection.hpp"
#include "internal/auth/phases.hpp"
#include "internal/auth/store.hpp"
#include "internal/clierr/error.hpp"
#include "internal/clierr/local_save.hpp"
#include "internal/config/decode.hpp"
#include "internal/config/names.hpp"
#include "internal/config/store.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::auth {

// Builds the one account name that holds a login's cleanup journal, so a login has at most one
// cleanup pending. For the profile "work" it is "profile:work:credential-cleanup".
std::string credentialCleanupAccount(std::string_view profile) {
  return fmt::format("profile:{}:credential-cleanup", profile);
}

// Wraps the cause instead of replacing it, so callers can still find the original error in the
// chain. The default message promises that a retry resumes. When the chain holds a local save
// fault, the text names its place and reason instead.
Error cleanupIncomplete(Error cause) {
  std::string message = "Saved login cleanup is incomplete. Retry this command to resume safely.";
  // A retry cannot succeed before what stopped the save is mended.
  if (auto fault = clierr::FindLocalSaveFault(cause)) {
    message = fmt::format(
        "Saved login cleanup is incomplete: its record in {} could not be saved ({}). Retry this "
        "command to resume safely once that is mended.",
        fault->place, fault->reason);
  }
  auto r = clierr::Wrap("credential_cleanup_incomplete", std::move(message), 3, std::move(cause));
  // By now some items may be deleted and others not, so the outcome is reported as unknown instead
  // of failed.
  r->Outcome = std::string(clierr::OutcomeUnknown);
  return clierr::ToError(r);
}

Error cleanupIncomplete(std::string cause) {
  return cleanupIncomplete(Error::Msg(std::move(cause)));
}

namespace {

// One shared error value, created on first use. damagedCleanupError puts it in the chain and
// isDamagedCleanup looks for it there, so both must use this function.
const Error& damagedCleanupCause() {
  static const Error e = Error::Msg("invalid cleanup receipt");
  return e;
}

}  // namespace

Error damagedCleanupError(std::string_view profile) {
  auto r = clierr::Wrap(
      "credential_vault_corrupt",
      fmt::format("The saved login's cleanup journal (keychain item {}) is damaged. Sign the "
                  "login out with quinda auth logout --profile {} to remove its credential.",
                  credentialCleanupAccount(profile), profile),
      3, damagedCleanupCause());
  r->Reconciliation = {fmt::format("quinda auth logout --profile {}", profile)};
  return clierr::ToError(r);
}

bool isDamagedCleanup(const Error& err) {
  return err.Is(damagedCleanupCause());
}

// publishDestination rebuilds this profile and compares its hash with the one in the journal. The
// result must therefore depend on the input alone: a clock value or a random field here would make
// a stored journal impossible to finish.
config::ProfileV2 quarantinedProfile(const config::ProfileV2& profile) {
  config::ProfileV2 q = profile;
  q.ExpiresAt.clear();
  q.CredentialGeneration = 0;
  q.PendingCredentialGeneration = 0;
  q.State = "quarantined";
  return q;
}

// Applied both before a journal is stored and after one is read, so a rule tightened here also
// turns journals already in a keychain into damaged ones.
bool validCleanup(std::string_view profile, const credentialCleanup& j) {
  if (j.SchemaVersion != kCredentialCleanupSchema || j.Profile != profile ||
      !config::ValidateProfileName(profile)) {
    return false;
  }
  if (!validCredentialProfileHash(j.ExpectedProfileHash) ||
      !validCredentialProfileHash(j.DestinationProfileHash)) {
    return false;
  }
  // At most two generations are accepted. A sign-out can need both, the active one and a staged
  // successor; a completion or a rollback made by beginTransitionCleanup names one at most.
  if (j.ActiveGeneration < 0 || j.JournalGeneration < 0 || j.JournalChunks < 0 ||
      j.JournalChunks > kMaxTransitionChunks || j.Generations.size() > 2) {
    return false;
  }
  // The active hash is present exactly when a generation was active. With ActiveGeneration 0 it
  // must be empty, and with 2 it must be a well-formed hash.
  if (j.ActiveGeneration > 0 ? !validCredentialProfileHash(j.ActiveProfileHash)
                             : !j.ActiveProfileHash.empty()) {
    return false;
  }
  if (j.Purpose != kCleanupComplete && j.Purpose != kCleanupRollbackPrepared &&
      j.Purpose != kCleanupAbandon && j.Purpose != kCleanupLogout) {
    return false;
  }
  std::set<int64_t> seen;
  const int64_t a = j.ActiveGeneration;
  for (const auto& g : j.Generations) {
    // insert reports false for a number already seen, which refuses duplicates. The positive check
    // also closes the lower edge of the neighbour rule below: with no active generation, -1 and 0
    // fail here and only 1 remains possible.
    if (g.Generation <= 0 || !seen.insert(g.Generation).second || g.Fields.size() > 8) {
      return false;
    }
    // Only a sign-out may name the active generation, because only a sign-out removes the active
    // pointer before it deletes generations.
    if (j.Purpose != kCleanupLogout && g.Generation == a) return false;
    // Just the active generation and its direct neighbours can be named. With 2 active, 1 and 3
    // pass for every purpose, 2 passes for a sign-out, and 4 is refused.
    if (g.Generation != a - 1 && g.Generation != a && g.Generation != a + 1) return false;
    for (const auto& [field, count] : g.Fields) {
      // A field without chunks must be left out, not listed with 0. deleteGeneration reads a
      // missing field as zero chunks.
      if (!isCredentialSecretField(field) || count < 1 || count > kMaxCredentialChunks) {
        return false;
      }
    }
  }
  // Generation 0 means there are no payload chunks to delete, so a count beside it is a
  // contradiction. Otherwise the payload belongs to the active generation, as after a completion,
  // or to the next one, as in a rollback: with 2 active, 2 or 3.
  if (j.JournalGeneration == 0) return j.JournalChunks == 0;
  return j.JournalGeneration == a || j.JournalGeneration == a + 1;
}

// Gives three distinct answers: a missing item is a success with exists false, a keychain failure
// is an error about availability, and an item that cannot be accepted is a damaged journal.
// Callers must test exists before they use the journal.
Result<StoredCleanup> readCleanup(Vault& vault, std::string_view profile) {
  auto value = vault.Get(kVaultService, credentialCleanupAccount(profile));
  if (!value) {
    if (vault.IsNotFound(value.error())) return StoredCleanup{};
    // Unknown whether a cleanup is pending, but not unfinished: reading it
    // changed nothing.
    return failRecord("credential_vault_unavailable",
                      "credential cleanup journal could not be read", 3, value.error());
  }
  StoredCleanup out;
  out.exists = true;
  // The size is checked first, so an oversized item is never decoded, and validCleanup runs last
  // because it needs the decoded fields.
  if (value->size() > kMaxCleanupBytes || !oauthprotocol::StrictDecode(*value, out.journal) ||
      !validCleanup(profile, out.journal)) {
    return Fail(damagedCleanupError(profile));
  }
  return out;
}

// Succeeds only when the keychain is seen to hold exactly this journal. Callers may start deleting
// after that and not before.
Status writeCleanup(Vault& vault, std::string_view profile, const credentialCleanup& journal) {
  if (!validCleanup(profile, journal)) return Fail(cleanupIncomplete("invalid cleanup intent"));
  auto stored = readCleanup(vault, profile);
  if (!stored) {
    // Here the journal is the first step of work that has begun: a keychain
    // that cannot be read leaves it unfinished.
    const clierr::Error* rec = clierr::Find(stored.error());
    if (rec != nullptr && rec->Code == "credential_cleanup_incomplete") return Fail(stored.error());
    return Fail(cleanupIncomplete(stored.error()));
  }
  if (stored->exists) {
    // An equal journal makes a repeated call succeed without a write. A different one is refused,
    // because overwriting it would lose the list of items the earlier cleanup still has to delete.
    if (stored->journal == journal) return {};
    return Fail(cleanupIncomplete("another cleanup intent exists"));
  }
  const std::string text = json::EncodeText(journal);
  // readCleanup applies the same limit, so a longer text would be stored only to be rejected as
  // damaged on the next read.
  if (text.size() > kMaxCleanupBytes)
    return Fail(cleanupIncomplete("cleanup receipt exceeds bounds"));
  // The status of Set does not decide the result. The item is read back and compared, so a Set
  // that reports an error after storing the journal still counts as success, and one that reports
  // success without storing it does not.
  Status set = vault.Set(kVaultService, credentialCleanupAccount(profile), text);
  auto back = readCleanup(vault, profile);
  if (back && back->exists && back->journal == journal) return {};
  return Fail(
      cleanupIncomplete(Error::Join({set ? Error() : set.error(), back ? Error() : back.error()})));
}

// Runs while the generation's manifest still exists, so that the exact counts are in the journal
// before anything is deleted. A manifest that is unreadable, malformed or invalid is no error
// here; it only makes the plan larger.
cleanupGeneration generationCleanup(Vault& vault, std::string_view profile, int64_t generation) {
  cleanupGeneration out;
  out.Generation = generation;
  auto value = vault.Get(kVaultService, credentialGenerationAccount(profile, generation));
  credentialRecord record;
  if (value && oauthprotocol::StrictDecode(*value, record) &&
      validateCredentialRecordPhase(profile, generation, record.Phase, record)) {
    for (const auto& [field, count] : record.FieldChunks) out.Fields[field] = count;
    return out;
  }
  // Nothing tells how many chunks exist: plan for the most there can be.
  for (const auto& field : credentialSecretFields()) {
    // The plan then covers 8 fields with 128 chunks each, or 1024 possible items. Those that do
    // not exist cost a delete call but cause no failure, since deleteVerified accepts absence.
    out.Fields[std::string(field.name)] = kMaxCredentialChunks;
  }
  return out;
}

// Only reads the keychain. The result is not validated here; writeCleanup does that, so a
// combination of purpose and generations that the rules forbid comes back as an error from there.
Result<credentialCleanup> newCleanup(Vault& vault, std::string_view profile,
                                     std::string_view purpose,
                                     const std::vector<int64_t>& generations,
                                     const config::ProfileV2& expected,
                                     const config::ProfileV2& destination,
                                     int64_t journal_generation, int64_t journal_chunks) {
  credentialCleanup j;
  j.SchemaVersion = std::string(kCredentialCleanupSchema);
  j.Profile = std::string(profile);
  j.Purpose = std::string(purpose);
  j.JournalGeneration = journal_generation;
  j.JournalChunks = journal_chunks;
  auto expected_hash = config::ProfileV2Hash(expected);
  if (!expected_hash) return Fail(expected_hash.error());
  auto destination_hash = config::ProfileV2Hash(destination);
  if (!destination_hash) return Fail(destination_hash.error());
  j.ExpectedProfileHash = *expected_hash;
  j.DestinationProfileHash = *destination_hash;
  // Taken from the live keychain, not from the caller, because checkActiveBinding later compares
  // the same two values with what it finds. Without an active pointer the generation stays 0 and
  // the hash empty, the pair validCleanup requires.
  auto active = activeCredentialGeneration(vault, profile);
  if (!active) return Fail(active.error());
  if (active->found) {
    auto metadata = InspectActiveCredentialMetadataWithVault(vault, profile);
    if (!metadata) return Fail(metadata.error());
    j.ActiveGeneration = active->generation;
    j.ActiveProfileHash = metadata->ProfileHash;
  }
  for (int64_t g : generations) {
    // Numbers of zero or below are dropped, as validCleanup would refuse a journal that lists
    // them. Passing {0} therefore gives an empty list and a journal that deletes no generation.
    if (g > 0) j.Generations.push_back(generationCleanup(vault, profile, g));
  }
  return j;
}

// When Delete fails for a reason other than absence, a Get decides: if the item is gone, the
// deletion took effect and counts as done. The call fails if the item is still there, or if the
// Get itself fails and nothing is known.
Status deleteVerified(Vault& vault, std::string_view account) {
  Status deleted = vault.Delete(kVaultService, account);
  if (deleted || vault.IsNotFound(deleted.error())) return {};
  auto still = vault.Get(kVaultService, account);
  if (!still && vault.IsNotFound(still.error())) return {};
  return Fail(Error::Join({deleted.error(), still ? Error() : still.error()}));
}

namespace {

// One resume of a stored cleanup journal: it checks that the login is still
// where the journal left it, publishes the journal's destination, and then
// deletes the items the journal names. A step's failure is the cause the
// cleanup reports as incomplete; out holds what was published by then.
struct cleanupResumeRun {
  // The run borrows everything: the vault and profile from the caller, the journal and the result
  // from resumeCleanup. It must not outlive that call.
  Vault& vault;
  std::string_view profile;
  const credentialCleanup& j;
  // Its profile is input as well as output. resumeCleanup fills it with the current profile, the
  // checks hash it, and publishDestination replaces it once the destination is in the
  // configuration.
  CleanupResume& out;

  static quinda::unexpected<Error> changed(std::string what) {
    return Fail(Error::Msg(std::move(what)));
  }

  // The hash of the profile the configuration holds ("" when it holds none),
  // which is the journal's starting point or its destination.
  Result<std::string> checkProfile(const config::ProfileV2* current) const {
    Result<std::string> hash = std::string();
    if (current != nullptr) {
      hash = config::ProfileV2Hash(out.profile);
      // The destination is accepted too, because an earlier run may have published it and stopped
      // before the deletions were complete. Any third hash means the login was changed since the
      // journal was made.
      if (!hash || (*hash != j.ExpectedProfileHash && *hash != j.DestinationProfileHash)) {
        return changed("profile changed during cleanup");
      }
    } else if (j.Purpose != kCleanupRollbackPrepared) {
      return changed("profile changed during cleanup");
    }
    return hash;
  }

  // The active generation, still the one the journal recorded and bound to
  // the same profile.
  Result<ActiveGeneration> checkActiveBinding() const {
    auto active = activeCredentialGeneration(vault, profile);
    if (!active) return Fail(active.error());
    if (!active->found) {
      // A sign-out deletes the pointer before the other items, so a resumed one can rightly find
      // none. A journal recorded with no active generation expects none either. In the remaining
      // cases the missing pointer is a change.
      if (j.ActiveGeneration != 0 && j.Purpose != kCleanupLogout) {
        return changed("active credential disappeared during cleanup");
      }
      return active;
    }
    if (active->generation != j.ActiveGeneration) {
      return changed("active generation changed during cleanup");
    }
    // An equal generation number is not enough: the generation must also be bound to the recorded
    // profile hash. Metadata that cannot be read is treated like a changed binding, and nothing is
    // deleted.
    auto metadata = InspectActiveCredentialMetadataWithVault(vault, profile);
    if (!metadata || !constantTimeEqual(metadata->ProfileHash, j.ActiveProfileHash)) {
      return changed("active binding changed during cleanup");
    }
    return active;
  }

  // An abandonment or a sign-out publishes the quarantined profile before
  // anything is deleted.
  Status publishDestination(const std::string& hash, const ProfileReload& reload,
                            const ProfileCompareAndSwap& compare_and_swap) {
    // Completion and rollback return here, which is why their callers may pass empty functions. An
    // equal hash means the destination is already published, so a resumed cleanup does not swap
    // again.
    if ((j.Purpose != kCleanupAbandon && j.Purpose != kCleanupLogout) ||
        hash == j.DestinationProfileHash) {
      return {};
    }
    // The journal holds only the destination's hash, so the profile itself is derived again from
    // the current one and must give that hash. An empty reload or swap function also ends the run
    // here, before any deletion.
    const config::ProfileV2 destination = quarantinedProfile(out.profile);
    auto destination_hash = config::ProfileV2Hash(destination);
    if (!destination_hash || *destination_hash != j.DestinationProfileHash || !reload ||
        !compare_and_swap) {
      return changed("cleanup destination does not match");
    }
    Status swapped = compare_and_swap(out.profile, destination);
    if (!swapped) {
      // Another process may have published the same destination meanwhile.
      auto reloaded = reload();
      Error reload_error;
      bool published = false;
      if (reloaded) {
        auto reloaded_hash = config::ProfileV2Hash(*reloaded);
        published = reloaded_hash && *reloaded_hash == j.DestinationProfileHash;
      } else {
        reload_error = reloaded.error();
      }
      // Stopping here keeps the credentials of a profile that the configuration may still show as
      // usable. Both errors are reported, since either can explain why publication could not be
      // confirmed.
      if (!published) return Fail(Error::Join({swapped.error(), reload_error}));
      // Only an unconfirmed save is worth keeping for the caller. Any other swap error is dropped,
      // because the reload has just shown the destination in place.
      if (config::IsDurabilityUnknown(swapped.error())) out.unconfirmed = swapped.error();
    }
    // Set before the deletions begin, so a later failure still returns the profile that was
    // actually published.
    out.profile = destination;
    return {};
  }

  // A generation's chunks, then its manifest; never the active generation.
  Status deleteGeneration(const cleanupGeneration& g) const {
    // Read again for each generation although checkActiveBinding has already looked, because the
    // pointer can change while earlier items are being deleted. If it cannot be read, the
    // generation is kept.
    auto now = activeCredentialGeneration(vault, profile);
    if (!now || (now->found && now->generation == g.Generation)) {
      return changed("refusing active credential deletion");
    }
    const std::string account = credentialGenerationAccount(profile, g.Generation);
    for (const auto& field : credentialSecretFields()) {
      auto it = g.Fields.find(std::string(field.name));
      const int64_t count = it == g.Fields.end() ? 0 : it->second;
      for (int64_t i = 0; i < count; ++i) {
        if (Status s = deleteVerified(
                vault, credentialChunkAccount(account, field.name, static_cast<int>(i)));
            !s) {
          return s;
        }
      }
    }
    return deleteVerified(vault, account);
  }

  // The journal's items, with the cleanup journal itself last.
  Status deleteItems(bool active_found) const {
    // The pointer must go first in a sign-out: deleteGeneration refuses whatever generation it
    // still names. For the other purposes the pointer stays, as the login goes on using it.
    if (j.Purpose == kCleanupLogout && active_found) {
      if (Status s = deleteVerified(vault, credentialPointerAccount(profile)); !s) return s;
    }
    // Deleted whatever the chunk count is. The count needed below comes from the cleanup journal,
    // so losing this manifest first does no harm to a resume.
    if (Status s = deleteVerified(vault, credentialTransitionAccount(profile)); !s) return s;
    for (int64_t i = 0; i < j.JournalChunks; ++i) {
      if (Status s = deleteVerified(
              vault, credentialTransitionChunkAccount(profile, j.JournalGeneration, i));
          !s) {
        return s;
      }
    }
    for (const auto& g : j.Generations) {
      if (Status s = deleteGeneration(g); !s) return s;
    }
    if (j.Purpose == kCleanupLogout) {
      // The refresh failure record goes only with a sign-out. After the other purposes it is left
      // as it was.
      if (Status s = deleteVerified(vault, oauthRefreshFailureAccount(profile)); !s) return s;
    }
    return deleteVerified(vault, credentialCleanupAccount(profile));
  }

  Status run(const Context& ctx, const ProfileReload& reload,
             const ProfileCompareAndSwap& compare_and_swap, const config::ProfileV2* current) {
    // The context is consulted once, before the first check. A cancellation that arrives later
    // does not stop the run between publication and deletion.
    if (Error err = ctx.Err()) return Fail(err);
    auto hash = checkProfile(current);
    if (!hash) return Fail(hash.error());
    auto active = checkActiveBinding();
    if (!active) return Fail(active.error());
    if (Status s = publishDestination(*hash, reload, compare_and_swap); !s) return s;
    return deleteItems(active->found);
  }
};

// The resume; current is null when the configuration holds no profile for
// the login, which only a rollback's journal tolerates (it publishes nothing
// and deletes only a generation that was never activated).
CleanupResume resumeCleanup(const Context& ctx, Vault& vault, std::string_view profile,
                            const ProfileReload& reload,
                            const ProfileCompareAndSwap& compare_and_swap,
                            const config::ProfileV2* current) {
  CleanupResume out{current ? *current : config::ProfileV2{}, "", {}};
  auto stored = readCleanup(vault, profile);
  if (!stored) {
    // Returned without the incomplete wrapper, as this run has changed nothing yet and cannot tell
    // whether a cleanup is pending.
    out.error = stored.error();
    return out;
  }
  if (!stored->exists) return out;
  // Set before the run, so the caller learns the purpose even when the run fails.
  out.purpose = stored->journal.Purpose;
  cleanupResumeRun resume{vault, profile, stored->journal, out};
  if (Status s = resume.run(ctx, reload, compare_and_swap, current); !s) {
    out.error = cleanupIncomplete(s.error());
  }
  return out;
}

}  // namespace

CleanupResume ResumeCredentialCleanupWithVault(const Context& ctx, Vault& vault,
                                               std::string_view profile,
                                               const ProfileReload& reload,
                                               const ProfileCompareAndSwap& compare_and_swap,
                                               const config::ProfileV2& current) {
  return resumeCleanup(ctx, vault, profile, reload, compare_and_swap, &current);
}

CleanupResume resumeCredentialCleanupUnpublished(const Context& ctx, Vault& vault,
                                                 std::string_view profile) {
  // The null profile makes checkProfile refuse everything but a rollback, and a rollback never
  // reaches the two empty functions.
  return resumeCleanup(ctx, vault, profile, {}, {}, nullptr);
}

// Unlike deleteGeneration, this does not look at the active pointer, so a wrong number from the
// caller would delete a credential in use.
Status sweepUnjournaledGeneration(Vault& vault, std::string_view profile, int64_t generation) {
  const cleanupGeneration plan = generationCleanup(vault, profile, generation);
  const std::string account = credentialGenerationAccount(profile, generation);
  for (const auto& field : credentialSecretFields()) {
    auto it = plan.Fields.find(std::string(field.name));
    const int64_t count = it == plan.Fields.end() ? 0 : it->second;
    for (int64_t i = 0; i < count; ++i) {
      if (Status s = deleteVerified(
              vault, credentialChunkAccount(account, field.name, static_cast<int>(i)));
          !s) {
        return s;
      }
    }
  }
  // The manifest follows its chunks, so a sweep that stops midway can read the exact counts again
  // the next time.
  if (Status s = deleteVerified(vault, account); !s) return s;
  // No transition manifest tells how many payload chunks were written, so every possible index is
  // tried.
  for (int64_t i = 0; i < kMaxTransitionChunks; ++i) {
    if (Status s = deleteVerified(vault, credentialTransitionChunkAccount(profile, generation, i));
        !s) {
      return s;
    }
  }
  return {};
}

// An unreadable probe counts as a remnant: deleting what is absent costs nothing.
bool mayHoldUnjournaledItems(Vault& vault, std::string_view profile, int64_t generation) {
  const std::string account = credentialGenerationAccount(profile, generation);
  std::vector<std::string> probes{account,
                                  credentialTransitionChunkAccount(profile, generation, 0)};
  for (const auto& field : credentialSecretFields()) {
    probes.push_back(credentialChunkAccount(account, field.name, 0));
  }
  // Stops at the first hit. With 8 fields, a generation without remnants costs ten reads: the
  // manifest, the first payload chunk and one first chunk per field.
  for (const auto& probe : probes) {
    auto item = vault.Get(kVaultService, probe);
    if (item || !vault.IsNotFound(item.error())) return true;
  }
  return false;
}

// For a transition from generation 1 to 2, a completion deletes 1 and a rollback deletes 2; both
// also delete the payload chunks stored under 2. Any purpose other than rollback takes the
// completion branch.
Status beginTransitionCleanup(Vault& vault, std::string_view profile, std::string_view purpose,
                              const credentialTransitionManifest& manifest,
                              const credentialTransitionPayload& payload) {
  std::vector<int64_t> generations;
  const config::ProfileV2* expected = &payload.FinalProfile;
  const config::ProfileV2* destination = &payload.FinalProfile;
  if (purpose == kCleanupRollbackPrepared) {
    generations = {manifest.NewGeneration};
    expected = &payload.PendingProfile;
    // A new login has no previous profile, so the pending one fills the place. The journal needs a
    // well-formed destination hash, but a rollback publishes nothing from it.
    destination = payload.PreviousProfile ? &*payload.PreviousProfile : &payload.PendingProfile;
  } else {
    generations = {manifest.OldGeneration};
  }
  auto journal = newCleanup(vault, profile, purpose, generations, *expected, *destination,
                            manifest.NewGeneration, manifest.PayloadChunks);
  if (!journal) return Fail(journal.error());
  // Nothing may be deleted before this succeeds. It also catches a completion begun too early: if
  // the old generation is still active, validCleanup refuses the journal that names it.
  if (Status s = writeCleanup(vault, profile, *journal); !s) return s;
  // Deletions run to the end whatever happens to the command meanwhile.
  CleanupResume r =
      ResumeCredentialCleanupWithVault(Context::Background(), vault, profile, {}, {}, *expected);
  if (r.error) return Fail(r.error);
  return {};
}

}  // namespace quinda::auth
