/*
 * Moves a login from one credential generation to the next in steps that can be resumed after an
 * interruption. Preparing stages the new credential and writes the journal, marking records that
 * it was verified, activating points the vault at the new generation, and completing or rolling
 * back hands the rest to the cleanup journal. The steps share no memory: each one reads the
 * journal and the active generation from the vault again and refuses to go on if they do not fit
 * the caller's handle. Recovery takes the same two facts and works out which way an interrupted
 * move has to go. The overloads without a vault argument run the same steps on the system keyring.
 */
#include "internal/auth/transition_steps.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/auth/cleanup_journal.hpp"
#include "internal/auth/fail_record.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/legacy_inspection.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/auth/store.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/config/rfc3339.hpp"

namespace quinda::auth {

namespace {

// An error that carries no record matches no code.
bool hasCode(const Error& err, std::string_view code) {
  const clierr::Error* r = clierr::Find(err);
  return r != nullptr && r->Code == code;
}

quinda::unexpected<Error> staleJournal() {
  return failRecord("credential_transition_stale",
                    "credential transition does not match the active journal", 6);
}

// Only the name and the two generations are compared. The profiles inside the handle are not
// checked against the journal, so a match says nothing about them.
bool namesJournal(const CredentialTransition& t, const credentialTransitionManifest& m) {
  return (t.Profile.empty() || t.Profile == m.Profile) && t.OldGeneration == m.OldGeneration &&
         t.NewGeneration == m.NewGeneration;
}

// Stages the credential and writes the journal (Prepare's last two steps).
Status stageAndJournal(Vault& vault, std::string_view profile, const Credential& prepared,
                       int64_t old_generation, const std::string& destination_hash,
                       const credentialTransitionPayload& payload, const WallClock& clock) {
  // The credential is stored before the journal that refers to it. The call returns the accounts
  // it wrote, which is what makes the removal below possible.
  auto staged = stageCredentialGenerationRetained(vault, profile, prepared, false, clock);
  if (!staged) return Fail(staged.error());
  Status written =
      writeCredentialTransitionPhase(vault, profile, old_generation, prepared.Generation,
                                     destination_hash, payload, kTransitionPrepared, clock);
  if (written) return {};
  // Exit 10 means that the manifest may have landed. Deleting the staged items then could leave a
  // journal whose credential is gone, so they stay. After any other failure they are removed, and
  // a later attempt does not run into them.
  if (clierr::Exit(written.error()) != 10) {
    // The results of the deletes are dropped so that the caller gets the journal error, which is
    // the cause.
    for (const auto& account : *staged) (void)vault.Delete(kVaultService, account);
  }
  return written;
}

// The keyring and the configuration disagree about the login's credential. Keychain items are found
// by the service and the account alone, so every configuration folder of this user shares them by
// login name: a folder removed or restored from a backup, or a second one (another XDG_CONFIG_HOME)
// that signed in under the same name, leaves the two out of step. The sign-out of the name is the
// way out.
quinda::unexpected<Error> outOfStep(std::string code, std::string_view message, int exit,
                                    std::string_view profile) {
  clierr::Record r = clierr::New(
      std::move(code),
      fmt::format("{}. The keyring and this configuration disagree about the login {}: the "
                  "configuration folder was removed or restored from a backup, or another "
                  "configuration folder of this user signed in or out under the same name. Run "
                  "quinda auth logout --profile {} to clear the login's credential (a login of "
                  "that name saved in another configuration folder is then signed out too), then "
                  "sign in again.",
                  message, profile, profile),
      exit);
  r->Reconciliation = {fmt::format("quinda auth logout --profile {}", profile)};
  return clierr::Fail(r);
}

// The generation the transition replaces, after the keychain's active
// generation is checked against the profile it moves from: 0 for a first
// login and for a reauthorization, the active one otherwise.
Result<int64_t> transitionOldGeneration(Vault& vault, std::string_view profile,
                                        const std::optional<config::ProfileV2>& previous,
                                        const ActiveGeneration& active) {
  if (!previous) {
    // Without a previous profile nothing in the configuration accounts for an active credential,
    // so it is not replaced.
    if (active.found) {
      return outOfStep("credential_profile_conflict",
                       "a credential exists without the expected config-v2 profile", 6, profile);
    }
    // With 0 as the old generation, the first credential becomes generation 1.
    return 0;
  }
  // The profile is validated before its State is used to choose a branch.
  if (Status s = validateLoneProfileV2(profile, *previous); !s) {
    return Fail(Error::Wrap("previous profile", s.error()));
  }
  if (previous->State == "quarantined") {
    // A quarantined profile without an active credential has nothing to replace and starts again
    // from 0.
    if (!active.found) return 0;
    // With an active credential, its metadata has to agree with the profile on authentication type
    // and mode, carry the active generation and be in one of two phases, the one in which a
    // request may have been sent or quarantine. Otherwise the credential is not known to be the
    // quarantined one.
    auto metadata = InspectActiveCredentialMetadataWithVault(vault, profile);
    if (!metadata || metadata->Generation != active.generation ||
        metadata->AuthType != previous->AuthType ||
        metadata->Mode != expectedCredentialMode(*previous) ||
        (metadata->Phase != kPhaseMayHaveBeenSent && metadata->Phase != kPhaseQuarantined)) {
      // A metadata read failure is passed on as the cause; a plain mismatch has none.
      return failRecord("credential_repair_mismatch",
                        "quarantined credential evidence does not match the config-v2 profile", 3,
                        metadata ? Error() : metadata.error());
    }
    return active.generation;
  }
  if (previous->State == "reauthorization_required") {
    if (active.found) {
      return failRecord("credential_profile_conflict",
                        "an unclassified profile cannot replace an existing credential", 6);
    }
    return 0;
  }
  // Keyring and configuration must name the same generation. With 3 on both sides the move goes
  // from 3 to 4; with 3 in the profile and 4 in the keyring it stops here.
  if (!active.found || active.generation != previous->CredentialGeneration) {
    return outOfStep("credential_profile_mismatch",
                     "active credential does not match the previous config-v2 generation", 3,
                     profile);
  }
  return active.generation;
}

// The profile the configuration shows while the transition is pending, and
// the one it shows once the new generation is active.
struct transitionProfilePair {
  config::ProfileV2 pending_profile;
  config::ProfileV2 final_profile;
};

// Example with a previous profile at generation 3: the final profile gets generation 4, nothing
// pending and state active, while the pending one stays as it was except for a pending generation
// of 4. For a first login the pending profile is a copy of the final one with generation 0,
// pending generation 1 and state quarantined. Both are validated, so an invalid result is reported
// before anything is staged.
Result<transitionProfilePair> layOutTransitionProfiles(
    std::string_view profile, const std::optional<config::ProfileV2>& previous,
    const config::ProfileV2& destination, int64_t expires_at, int64_t new_generation) {
  transitionProfilePair out;
  config::ProfileV2& final_profile = out.final_profile;
  final_profile = destination;
  final_profile.CredentialGeneration = new_generation;
  final_profile.PendingCredentialGeneration = 0;
  final_profile.State = "active";
  // An expiry of 0 or less leaves the destination's own ExpiresAt in place.
  if (expires_at > 0) final_profile.ExpiresAt = config::formatRFC3339Seconds(expires_at);
  if (Status s = validateLoneProfileV2(profile, final_profile); !s) {
    return Fail(Error::Wrap("destination profile", s.error()));
  }
  config::ProfileV2& pending_profile = out.pending_profile;
  if (previous) {
    pending_profile = *previous;
  } else {
    pending_profile = final_profile;
    // The copy came from the final profile, so its generation and active state have to be taken
    // back: no credential is active yet.
    pending_profile.CredentialGeneration = 0;
    pending_profile.State = "quarantined";
  }
  // Set for both branches, replacing any pending generation that the previous profile carried.
  pending_profile.PendingCredentialGeneration = new_generation;
  if (Status s = validateLoneProfileV2(profile, pending_profile); !s) {
    return Fail(Error::Wrap("pending profile", s.error()));
  }
  return out;
}

}  // namespace

// All checks and the layout of both profiles come before the first new item is written, so a
// refusal up to that point leaves the vault without a half-prepared move. Afterwards the old
// credential is still the active one; only the new generation and the journal have been added.
Result<CredentialTransition> PrepareCredentialTransitionWithVault(
    Vault& vault, std::string_view profile, const std::optional<config::ProfileV2>& previous,
    const config::ProfileV2& destination, const Credential& credential, const WallClock& clock) {
  if (Status s = config::ValidateProfileName(profile); !s) return Fail(s.error());
  auto active = activeCredentialGeneration(vault, profile);
  if (!active) return Fail(active.error());
  auto old = transitionOldGeneration(vault, profile, previous, *active);
  if (!old) return Fail(old.error());
  const int64_t old_generation = *old;
  // Only one transition of a login is pending at a time.
  if (Status s = checkAccountsFree(vault, {credentialTransitionAccount(profile)},
                                   "credential_transition_incomplete",
                                   "a credential transition is already pending",
                                   "credential vault could not inspect the transition journal");
      !s) {
    return Fail(s.error());
  }

  const int64_t new_generation = old_generation + 1;
  auto profiles = layOutTransitionProfiles(profile, previous, destination, credential.ExpiresAt,
                                           new_generation);
  if (!profiles) return Fail(profiles.error());
  const config::ProfileV2& final_profile = profiles->final_profile;
  const config::ProfileV2& pending_profile = profiles->pending_profile;

  // The hash ties the staged credential to the final profile, so the profile must have its
  // generation, state and expiry before it is taken. The same value goes into the credential and
  // the journal, and activation compares the two.
  auto destination_hash = config::CredentialProfileV2Hash(final_profile);
  if (!destination_hash) return Fail(destination_hash.error());
  // Generation and hash are set on a copy, which leaves the caller's credential unchanged. The
  // copy is wiped before the result is examined, so the error path erases it too.
  Credential input = credential;
  input.Generation = new_generation;
  input.ProfileHash = *destination_hash;
  auto prepared = prepareStoredCredential(profile, input);
  WipeSecrets(input);
  if (!prepared) return Fail(prepared.error());

  credentialTransitionPayload payload;
  payload.PreviousProfile = previous;
  payload.PendingProfile = pending_profile;
  payload.FinalProfile = final_profile;

  Status done =
      stageAndJournal(vault, profile, *prepared, old_generation, *destination_hash, payload, clock);
  // A conflict may come from items that an earlier, interrupted attempt left without a journal.
  // They are swept only if the previous profile shows no pending generation, because a pending one
  // means that the configuration still refers to a move. The retry happens once, and if the sweep
  // fails the first error stands.
  if (!done && (previous ? previous->PendingCredentialGeneration == 0 : true) &&
      (hasCode(done.error(), "credential_generation_conflict") ||
       hasCode(done.error(), "credential_transition_conflict"))) {
    if (sweepUnjournaledGeneration(vault, profile, new_generation)) {
      done = stageAndJournal(vault, profile, *prepared, old_generation, *destination_hash, payload,
                             clock);
    }
  }
  // The secrets are needed until here, as the retry stages the same prepared credential again.
  WipeSecrets(*prepared);
  if (!done) return Fail(done.error());
  return CredentialTransition{std::string(profile), old_generation, new_generation, pending_profile,
                              final_profile};
}

Result<CredentialTransition> PrepareCredentialTransition(
    std::string_view profile, const std::optional<config::ProfileV2>& previous,
    const config::ProfileV2& destination, const Credential& credential) {
  // No clock is passed, so the declared default applies.
  KeyringVault vault;
  return PrepareCredentialTransitionWithVault(vault, profile, previous, destination, credential);
}

// This records a verdict and does not reach one: the credential must have been tested before the
// call. Activation depends on the phase set here. Repeating the call is harmless, as a journal
// already in the verified phase is left as it is.
Status MarkCredentialTransitionVerifiedWithVault(Vault& vault, std::string_view profile,
                                                 const CredentialTransition& transition) {
  return updateCredentialTransitionPhase(vault, profile, transition, kTransitionPrepared,
                                         kTransitionVerified);
}

Status MarkCredentialTransitionVerified(std::string_view profile,
                                        const CredentialTransition& transition) {
  KeyringVault vault;
  return MarkCredentialTransitionVerifiedWithVault(vault, profile, transition);
}

// Activation is one pointer write surrounded by checks. Before it, the handle, the phase, the
// active generation and the staged credential must all fit the journal; after it, the pointer is
// read again and only then does the phase advance. The new pointer is therefore in place before
// the journal claims activation.
Status ActivateCredentialTransitionWithVault(Vault& vault, std::string_view profile,
                                             const CredentialTransition& transition) {
  auto journal = readCredentialTransition(vault, profile);
  if (!journal) return Fail(journal.error());
  const auto& m = journal->manifest;
  if (!namesJournal(transition, m)) return staleJournal();
  // The phase has to be exactly verified, so a journal that is already activated is turned away
  // here as well.
  if (m.Phase != kTransitionVerified) {
    return failRecord("credential_transition_unverified",
                      "credential transition cannot activate before verification", 6);
  }
  auto active = activeCredentialGeneration(vault, profile);
  if (!active) return Fail(active.error());
  auto changed = [] {
    return failRecord("credential_transition_stale",
                      "credential activation changed before transition commit", 6);
  };
  if (m.OldGeneration == 0) {
    if (active->found) return changed();
  } else if (active->found && active->generation == m.NewGeneration) {
    // The old generation is not 0 here and the pointer already names the new one, so only the
    // journal still lags behind. For a move from 1 to 2 that means 2 is active while the phase is
    // verified.
    return updateCredentialTransitionPhase(vault, profile, transition, kTransitionVerified,
                                           kTransitionActivated);
  } else if (!active->found || active->generation != m.OldGeneration) {
    return changed();
  }

  // The credential is read before the pointer moves, so that the login is not switched to a
  // generation that is missing or belongs to another profile.
  auto staged = readCredentialGeneration(vault, profile, m.NewGeneration);
  const bool bound = staged && constantTimeEqual(staged->ProfileHash, m.DestinationProfileHash);
  // The comparison and the error are saved first, because the secrets are wiped before either
  // outcome returns.
  Error read_error = staged ? Error() : staged.error();
  if (staged) WipeSecrets(*staged);
  if (!bound) {
    return failRecord("credential_transition_corrupt",
                      "staged credential does not match its transition journal", 3, read_error);
  }

  // The status is kept but does not decide: a write can report failure and still have landed. What
  // the pointer says when read again settles it.
  Status written = writeCredentialPointer(vault, profile, m.NewGeneration);
  auto now = activeCredentialGeneration(vault, profile);
  if (now && now->found && now->generation == m.NewGeneration) {
    if (Status s = updateCredentialTransitionPhase(vault, profile, transition, kTransitionVerified,
                                                   kTransitionActivated);
        !s) {
      // The new generation is already active at this point, so this is reported as an unknown
      // outcome with exit 10 and not as a plain failure. The journal may still say verified, a
      // state that recovery recognises by the active generation.
      return failRecord("credential_transition_activation_unknown",
                        "credential activated but its transition journal could not be finalized",
                        10, s.error());
    }
    return {};
  }
  // The write reported a failure and the second read did not confirm the new generation. Nothing
  // is undone, since the pointer's state is not established.
  if (!written) {
    return failRecord("credential_vault_activation_unknown",
                      "credential activation outcome is unknown; run auth doctor before retrying",
                      10, written.error());
  }
  // Here the write claimed success, but the pointer could not be read or names something else.
  return failRecord("credential_vault_activation_unknown",
                    "credential activation could not be verified; run auth doctor before retrying",
                    10);
}

Status ActivateCredentialTransition(std::string_view profile,
                                    const CredentialTransition& transition) {
  KeyringVault vault;
  return ActivateCredentialTransitionWithVault(vault, profile, transition);
}

// There are three ways through, tried in order: continue a cleanup that has begun, begin one from
// the journal, or, with neither present, confirm that the move was completed earlier. This makes
// the call repeatable after an interruption or a success.
Status CompleteCredentialTransitionWithVault(Vault& vault, std::string_view profile,
                                             const CredentialTransition& transition) {
  auto cleanup = readCleanup(vault, profile);
  if (!cleanup) return Fail(cleanup.error());
  if (cleanup->exists) {
    // A cleanup started for a rollback, or for another generation, must not be continued as this
    // completion.
    if (cleanup->journal.Purpose != kCleanupComplete ||
        cleanup->journal.JournalGeneration != transition.NewGeneration) {
      return Fail(cleanupIncomplete("cleanup does not match transition"));
    }
    // The background context means that the caller has no way to cancel the resumed cleanup.
    CleanupResume r = ResumeCredentialCleanupWithVault(Context::Background(), vault, profile, {},
                                                       {}, transition.FinalProfile);
    if (r.error) return Fail(r.error);
    return {};
  }
  // Existence is asked separately because reading a missing journal gives the same error code as a
  // vault failure. Here absence is a normal case and leads to the last check.
  auto has = HasCredentialTransitionWithVault(vault, profile);
  if (!has) return Fail(has.error());
  if (*has) {
    auto journal = readCredentialTransition(vault, profile);
    if (!journal) return Fail(journal.error());
    const auto& m = journal->manifest;
    if (!namesJournal(transition, m)) return staleJournal();
    auto active = activeCredentialGeneration(vault, profile);
    // The decision rests on the active generation, and the journal's phase is not consulted here.
    // A vault error while reading the generation is also reported as not active.
    if (!active || !active->found || active->generation != m.NewGeneration) {
      return failRecord("credential_transition_not_active",
                        "new credential generation is not active", 6);
    }
    // The old generation may be given up only if the active credential can be read and is bound to
    // the profile in the journal, so this is checked once more before the cleanup begins.
    auto current = readCredentialGeneration(vault, profile, m.NewGeneration);
    const bool bound = current && constantTimeEqual(current->ProfileHash, m.DestinationProfileHash);
    Error read_error = current ? Error() : current.error();
    if (current) WipeSecrets(*current);
    if (!bound) {
      return failRecord("credential_transition_corrupt",
                        "active credential does not match the transition journal", 3, read_error);
    }
    return beginTransitionCleanup(vault, profile, kCleanupComplete, m, journal->payload);
  }
  // The completion already ran: it stands while the new generation is active
  // and still bound to the final profile.
  auto active = activeCredentialGeneration(vault, profile);
  if (!active || !active->found || active->generation != transition.NewGeneration) {
    return Fail(cleanupIncomplete("completed transition is no longer active"));
  }
  auto metadata = InspectActiveCredentialMetadataWithVault(vault, profile);
  // With the journal gone, the handle's FinalProfile is the only source for the expected hash.
  // Callers have to pass it back exactly as Prepare returned it.
  auto final_hash = config::CredentialProfileV2Hash(transition.FinalProfile);
  if (!metadata || !final_hash || !constantTimeEqual(metadata->ProfileHash, *final_hash)) {
    return Fail(cleanupIncomplete("completed transition binding changed"));
  }
  return {};
}

Status CompleteCredentialTransition(std::string_view profile,
                                    const CredentialTransition& transition) {
  KeyringVault vault;
  return CompleteCredentialTransitionWithVault(vault, profile, transition);
}

// Rollback is allowed only while the journal is at prepared and the old side is still in force. As
// in completion, a cleanup that has already begun is continued first.
Status RollbackCredentialTransitionWithVault(Vault& vault, std::string_view profile,
                                             const CredentialTransition& transition) {
  auto cleanup = readCleanup(vault, profile);
  if (!cleanup) return Fail(cleanup.error());
  if (cleanup->exists) {
    if (cleanup->journal.Purpose != kCleanupRollbackPrepared ||
        cleanup->journal.JournalGeneration != transition.NewGeneration) {
      return Fail(cleanupIncomplete("cleanup does not match transition"));
    }
    // The pending profile is handed over here, where completion hands over the final one.
    CleanupResume r = ResumeCredentialCleanupWithVault(Context::Background(), vault, profile, {},
                                                       {}, transition.PendingProfile);
    if (r.error) return Fail(r.error);
    return {};
  }
  // Unlike completion, a missing journal is an error here: with no cleanup record either, nothing
  // shows what should be rolled back.
  auto journal = readCredentialTransition(vault, profile);
  if (!journal) return Fail(journal.error());
  const auto& m = journal->manifest;
  if (!namesJournal(transition, m)) return staleJournal();
  if (m.Phase != kTransitionPrepared) {
    return failRecord("credential_transition_unverified",
                      "Only an unverified ordinary login can be rolled back", 6);
  }
  auto active = activeCredentialGeneration(vault, profile);
  if (!active) return Fail(active.error());
  // Tested apart from the stale case below so that a caller can tell a move that went through from
  // an unrelated change.
  if (active->found && active->generation == m.NewGeneration) {
    return failRecord("credential_transition_already_active",
                      "activated credential transition cannot be rolled back", 6);
  }
  // The old side holds if the vault looks as it did before the move: nothing active when the old
  // generation is 0, or generation 1 active for a move from 1 to 2.
  const bool old_side = m.OldGeneration == 0
                            ? !active->found
                            : active->found && active->generation == m.OldGeneration;
  if (!old_side) {
    return failRecord("credential_transition_stale",
                      "credential activation changed before rollback", 6);
  }
  return beginTransitionCleanup(vault, profile, kCleanupRollbackPrepared, m, journal->payload);
}

Status RollbackCredentialTransition(std::string_view profile,
                                    const CredentialTransition& transition) {
  KeyringVault vault;
  return RollbackCredentialTransitionWithVault(vault, profile, transition);
}

// With act false the vault is only read and the result says what would be done; with act true the
// rollback or activation is carried out first. The configuration is not written here in either
// case: Destination is the profile the caller should end up with.
Result<CredentialTransitionRecovery> RecoverCredentialTransitionWithVault(
    Vault& vault, std::string_view profile, bool act, const config::ProfileV2& current) {
  auto journal = readCredentialTransition(vault, profile);
  if (!journal) return Fail(journal.error());
  const auto& m = journal->manifest;
  const auto& p = journal->payload;
  // The whole profile is compared, not just its generations. A configuration that already shows
  // the final profile is refused as well, because it no longer has a pending generation.
  if (!(p.PendingProfile == current)) {
    return failRecord("credential_transition_config_mismatch",
                      "pending config-v2 profile does not match the vault transition journal", 3);
  }
  CredentialTransitionRecovery out;
  // The handle is built from the journal just read, so the steps called below find their own
  // journal when they compare names and generations.
  out.Transition = transitionFromJournal(profile, m, p);
  auto active = activeCredentialGeneration(vault, profile);
  if (!active) return Fail(active.error());
  // The active generation is looked at before the phase because it is the stronger evidence: the
  // pointer may have moved while the journal still says verified. There is nothing to undo or
  // activate, so act makes no difference in this branch.
  if (active->found && active->generation == m.NewGeneration) {
    out.Action = std::string(kTransitionFinalizeActivated);
    out.Destination = p.FinalProfile;
    return out;
  }
  const bool old_side = m.OldGeneration == 0
                            ? !active->found
                            : active->found && active->generation == m.OldGeneration;
  if (!old_side) {
    return failRecord("credential_transition_stale",
                      "vault active generation matches neither side of the pending transition", 3);
  }
  if (m.Phase == kTransitionPrepared) {
    // A failed rollback returns its error and no recovery result, so a caller does not switch
    // profiles on the strength of it.
    if (act) {
      if (Status s = RollbackCredentialTransitionWithVault(vault, profile, out.Transition); !s) {
        return Fail(s.error());
      }
    }
    out.Action = std::string(kTransitionRollbackUnverified);
    // Empty for a first login, which means that no profile is left to return to.
    out.Destination = p.PreviousProfile;
    return out;
  }
  // The new credential has been verified, so recovery goes forward and does not discard it.
  if (m.Phase == kTransitionVerified) {
    if (act) {
      if (Status s = ActivateCredentialTransitionWithVault(vault, profile, out.Transition); !s) {
        return Fail(s.error());
      }
    }
    out.Action = std::string(kTransitionFinalizeVerified);
    out.Destination = p.FinalProfile;
    return out;
  }
  // The phase is neither prepared nor verified although the old side is still in force, so neither
  // direction is chosen and the vault is left as it is.
  return failRecord("credential_transition_stale",
                    "transition journal claims activation but the old generation remains active",
                    3);
}

}  // namespace quinda::auth
