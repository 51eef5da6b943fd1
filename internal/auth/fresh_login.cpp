#include "internal/auth/fresh_login.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "internal/auth/layout.hpp"
#include "internal/auth/legacy_inspection.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/auth/transition_steps.hpp"
#include "internal/config/store.hpp"

namespace quinda::auth {

namespace {

Error statusError(const Status& s) {
  return s ? Error() : s.error();
}

// A new login's pending profile left behind once its staged generation is
// gone: the transition was rolled back (or its journal removed) before the
// configuration caught up. Without an active pointer there is no refresh
// predecessor to check; the pending generation can only be the first.
bool rolledBackNewLoginShape(const config::ProfileV2& p, const ActiveGeneration& active) {
  return !active.found && p.CredentialGeneration == 0 && p.State == "quarantined" &&
         p.PendingCredentialGeneration == 1;
}

// The configuration holds no profile for the login: only a new login that was
// staged (and maybe partly rolled back) without ever publishing its pending
// profile can have left items, and those are rolled back.
FreshLoginPreparation settleUnpublishedLogin(const Context& ctx, Vault& vault,
                                             std::string_view profile) {
  FreshLoginPreparation out;
  CleanupResume r = resumeCredentialCleanupUnpublished(ctx, vault, profile);
  if (r.error) {
    out.error = r.error;
    return out;
  }
  auto has = HasCredentialTransitionWithVault(vault, profile);
  if (!has) {
    out.error = has.error();
    return out;
  }
  if (!*has) {
    auto active = activeCredentialGeneration(vault, profile);
    if (!active) {
      out.error = active.error();
      return out;
    }
    if (!active->found && mayHoldUnjournaledItems(vault, profile, 1)) {
      out.error = statusError(sweepUnjournaledGeneration(vault, profile, 1));
    }
    return out;
  }
  auto journal = readCredentialTransition(vault, profile);
  if (!journal) {
    out.error = journal.error();
    return out;
  }
  if (journal->payload.PreviousProfile || journal->manifest.Phase != kTransitionPrepared) {
    out.error = cleanupIncomplete("pending profile changed");
    return out;
  }
  out.error = statusError(RollbackCredentialTransitionWithVault(
      vault, profile, transitionFromJournal(profile, journal->manifest, journal->payload)));
  return out;
}

// A login whose active pointer names no generation, or whose cleanup journal
// does not decode, stops every reader and every resume, so the journaled
// sign-out cannot run.
bool damagedLogin(Vault& vault, std::string_view profile) {
  auto pointer = vault.Get(kVaultService, credentialPointerAccount(profile));
  if (pointer && !parseCredentialPointer(*pointer)) return true;
  auto cleanup = readCleanup(vault, profile);
  return !cleanup && isDamagedCleanup(cleanup.error());
}

// The sign-out of a damaged login: the profile (and a pointer that still
// parses) names the generations that can hold items, so they go by name,
// with the journals and the failure record; the damaged item goes last, so
// that until then a retry finds the damage and comes here again. Then the
// quarantined profile is published.
LogoutResult removeDamagedLogin(Vault& vault, std::string_view profile,
                                const ProfileCompareAndSwap& compare_and_swap,
                                const config::ProfileV2& current) {
  LogoutResult out{current, {}};
  std::set<int64_t> generations = {1};
  for (int64_t g : {current.CredentialGeneration, current.PendingCredentialGeneration}) {
    for (int64_t near : {g - 1, g, g + 1}) {
      if (near > 0) generations.insert(near);
    }
  }
  if (auto pointer = vault.Get(kVaultService, credentialPointerAccount(profile)); pointer) {
    if (auto named = parseCredentialPointer(*pointer); named && *named > 0) {
      generations.insert(*named);
    }
  }
  for (int64_t g : generations) {
    if (!mayHoldUnjournaledItems(vault, profile, g)) continue;
    if (Status s = sweepUnjournaledGeneration(vault, profile, g); !s) {
      out.error = cleanupIncomplete(s.error());
      return out;
    }
  }
  const bool pointer_damaged = [&] {
    auto pointer = vault.Get(kVaultService, credentialPointerAccount(profile));
    return pointer && !parseCredentialPointer(*pointer);
  }();
  std::vector<std::string> accounts = {credentialTransitionAccount(profile),
                                       oauthRefreshFailureAccount(profile)};
  if (pointer_damaged) {
    accounts.push_back(credentialCleanupAccount(profile));
    accounts.push_back(credentialPointerAccount(profile));
  } else {
    accounts.push_back(credentialPointerAccount(profile));
    accounts.push_back(credentialCleanupAccount(profile));
  }
  for (const auto& account : accounts) {
    if (Status s = deleteVerified(vault, account); !s) {
      out.error = cleanupIncomplete(s.error());
      return out;
    }
  }
  const config::ProfileV2 quarantined = quarantinedProfile(current);
  if (!(quarantined == current)) {
    if (!compare_and_swap) {
      out.error = cleanupIncomplete("cleanup destination does not match");
      return out;
    }
    out.removed = true;
    if (Status s = compare_and_swap(current, quarantined); !s) {
      if (!config::IsDurabilityUnknown(s.error())) {
        out.error = s.error();
        return out;
      }
      out.unconfirmed = s.error();
    }
  }
  out.profile = quarantined;
  out.removed = true;
  return out;
}

}  // namespace

FreshLoginPreparation PrepareFreshLoginWithVault(const Context& ctx, Vault& vault,
                                                 std::string_view profile,
                                                 const ProfileReload& reload,
                                                 const ProfileCompareAndSwap& compare_and_swap,
                                                 const std::optional<config::ProfileV2>& current) {
  if (!current) return settleUnpublishedLogin(ctx, vault, profile);

  FreshLoginPreparation out;
  CleanupResume resumed =
      ResumeCredentialCleanupWithVault(ctx, vault, profile, reload, compare_and_swap, *current);
  out.profile = resumed.profile;
  if (resumed.error) {
    out.error = resumed.error;
    return out;
  }
  config::ProfileV2 p = resumed.profile;
  if (p.PendingCredentialGeneration == 0) {
    out.error = statusError(FinishPublishedTransitionWithVault(vault, profile, p));
    return out;
  }

  auto has = HasCredentialTransitionWithVault(vault, profile);
  if (!has) {
    out.error = has.error();
    return out;
  }
  int64_t journal_chunks = kMaxTransitionChunks;
  if (*has) {
    auto journal = readCredentialTransition(vault, profile);
    if (!journal) {
      out.error = journal.error();
      return out;
    }
    if (!(journal->payload.PendingProfile == p)) {
      out.error = cleanupIncomplete("pending profile changed");
      return out;
    }
    if (journal->manifest.Phase == kTransitionRefreshReceived) {
      journal_chunks = journal->manifest.PayloadChunks;
    } else {
      auto decision = RecoverCredentialTransitionWithVault(vault, profile, true, p);
      if (!decision) {
        out.error = decision.error();
        return out;
      }
      if (!decision->Destination && decision->Action == kTransitionRollbackUnverified &&
          compare_and_swap) {
        // A brand-new login rolled back: nothing of it is left in the keychain,
        // so its pending profile goes too. Left in place it would name a
        // pending generation that no longer exists, and every later sign-in
        // would stop at the missing refresh predecessor.
        if (Status s = compare_and_swap(p, std::nullopt); !s) {
          out.error = s.error();
          return out;
        }
        out.profile = std::nullopt;
        return out;
      }
      if (!decision->Destination || !compare_and_swap) {
        out.error = cleanupIncomplete("login recovery destination unavailable");
        return out;
      }
      if (Status s = compare_and_swap(p, *decision->Destination); !s) {
        out.error = s.error();
        return out;
      }
      out.profile = *decision->Destination;
      if (decision->Action == kTransitionRollbackUnverified) return out;
      out.error =
          statusError(CompleteCredentialTransitionWithVault(vault, profile, decision->Transition));
      return out;
    }
  }

  // Abandon the pending refresh candidate (or the remains of a rolled-back
  // new login): quarantine the profile, delete the pending generation.
  bool remnant = false;
  if (!*has) {
    auto active = activeCredentialGeneration(vault, profile);
    if (!active) {
      out.error = active.error();
      return out;
    }
    remnant = rolledBackNewLoginShape(p, *active);
  }
  if (!remnant) {
    auto metadata = InspectActiveCredentialMetadataWithVault(vault, profile);
    auto previous_hash = config::CredentialProfileV2Hash(p);
    const bool predecessor = metadata && previous_hash &&
                             p.CredentialGeneration == metadata->Generation &&
                             metadata->Phase == kPhaseMayHaveBeenSent &&
                             constantTimeEqual(metadata->ProfileHash, *previous_hash) &&
                             p.PendingCredentialGeneration == metadata->Generation + 1;
    if (!predecessor) {
      out.error = cleanupIncomplete("received refresh predecessor does not match");
      return out;
    }
  }
  auto journal = newCleanup(vault, profile, kCleanupAbandon, {p.PendingCredentialGeneration}, p,
                            quarantinedProfile(p), p.PendingCredentialGeneration, journal_chunks);
  if (!journal) {
    out.error = journal.error();
    return out;
  }
  if (Status s = writeCleanup(vault, profile, *journal); !s) {
    out.error = s.error();
    return out;
  }
  CleanupResume r =
      ResumeCredentialCleanupWithVault(ctx, vault, profile, reload, compare_and_swap, p);
  out.profile = r.profile;
  out.error = r.error;
  return out;
}

LogoutResult LogoutProfileWithVault(const Context& ctx, Vault& vault, std::string_view profile,
                                    const ProfileReload& reload,
                                    const ProfileCompareAndSwap& compare_and_swap,
                                    const config::ProfileV2& current) {
  if (damagedLogin(vault, profile)) {
    return removeDamagedLogin(vault, profile, compare_and_swap, current);
  }
  CleanupResume resumed =
      ResumeCredentialCleanupWithVault(ctx, vault, profile, reload, compare_and_swap, current);
  if (resumed.error || resumed.purpose == kCleanupLogout) {
    return {resumed.profile, resumed.error, resumed.unconfirmed, !resumed.error};
  }
  const config::ProfileV2 p = resumed.profile;
  LogoutResult out{p, {}};

  auto active = activeCredentialGeneration(vault, profile);
  if (!active) {
    out.error = active.error();
    return out;
  }
  const int64_t a = active->found ? active->generation : 0;
  std::vector<int64_t> generations;
  if (active->found) generations.push_back(a);

  int64_t journal_generation = 0;
  int64_t journal_chunks = 0;
  const int64_t n = p.PendingCredentialGeneration;
  if (n > 0) {
    if (n != a + 1 && n != a) {
      out.error = cleanupIncomplete("pending generation does not match logout");
      return out;
    }
    generations.push_back(n);
    journal_generation = n;
    journal_chunks = kMaxTransitionChunks;
  }

  auto has = HasCredentialTransitionWithVault(vault, profile);
  if (!has) {
    out.error = has.error();
    return out;
  }
  if (*has) {
    auto journal = readCredentialTransition(vault, profile);
    if (!journal) {
      out.error = journal.error();
      return out;
    }
    const auto& m = journal->manifest;
    const auto& previous = journal->payload.PreviousProfile;
    if (!(p == journal->payload.PendingProfile) && !(p == journal->payload.FinalProfile)) {
      // A move prepared but never published: the configuration still shows
      // the profile it started from. Rolling it back first is what any other
      // command would do; refusing would make every retry fail the same way.
      if (p.PendingCredentialGeneration != 0 || m.Phase != kTransitionPrepared || !previous ||
          !(*previous == p)) {
        out.error = cleanupIncomplete("logout journal profile mismatch");
        return out;
      }
      if (Status s = RollbackCredentialTransitionWithVault(
              vault, profile, transitionFromJournal(profile, m, journal->payload));
          !s) {
        out.error = s.error();
        return out;
      }
    } else {
      if (m.OldGeneration > 0 && m.OldGeneration != a) generations.push_back(m.OldGeneration);
      journal_generation = m.NewGeneration;
      journal_chunks = m.PayloadChunks;
    }
  }

  if (n == 0 && journal_generation == 0 && mayHoldUnjournaledItems(vault, profile, a + 1)) {
    // Not part of any move the login knows of, so nothing else would ever
    // remove it; a sign-out leaves no copy of a secret behind.
    generations.push_back(a + 1);
    journal_generation = a + 1;
    journal_chunks = kMaxTransitionChunks;
  }

  std::vector<int64_t> unique;
  for (int64_t g : generations) {
    if (std::find(unique.begin(), unique.end(), g) == unique.end()) unique.push_back(g);
  }

  auto journal = newCleanup(vault, profile, kCleanupLogout, unique, p, quarantinedProfile(p),
                            journal_generation, journal_chunks);
  if (!journal) {
    out.error = journal.error();
    return out;
  }
  if (Status s = writeCleanup(vault, profile, *journal); !s) {
    out.error = s.error();
    return out;
  }
  CleanupResume r =
      ResumeCredentialCleanupWithVault(ctx, vault, profile, reload, compare_and_swap, p);
  return {r.profile, r.error, r.unconfirmed, !r.error};
}

Status FinishPublishedTransitionWithVault(Vault& vault, std::string_view profile,
                                          const config::ProfileV2& published) {
  auto has = HasCredentialTransitionWithVault(vault, profile);
  if (!has) return Fail(has.error());
  if (!*has) return {};
  auto journal = readCredentialTransition(vault, profile);
  if (!journal) return Fail(journal.error());
  const CredentialTransition transition =
      transitionFromJournal(profile, journal->manifest, journal->payload);
  const auto& previous = journal->payload.PreviousProfile;
  if (journal->manifest.Phase == kTransitionPrepared && previous && *previous == published) {
    return RollbackCredentialTransitionWithVault(vault, profile, transition);
  }
  if (journal->payload.FinalProfile == published) {
    return CompleteCredentialTransitionWithVault(vault, profile, transition);
  }
  return Fail(cleanupIncomplete("published profile does not match transition"));
}

}  // namespace quinda::auth
