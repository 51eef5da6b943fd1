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

// What a new cleanup journal covers: the generations it removes, and the
// generation (with its chunk count) of the move it also ends.
struct loginCleanupPlan {
  std::vector<int64_t> generations;
  int64_t journal_generation = 0;
  int64_t journal_chunks = 0;
};

// The login being settled, with the calls through which its cleanup reloads
// and publishes the profile.
struct settledLogin {
  const Context& ctx;
  Vault& vault;
  std::string_view profile;
  const ProfileReload& reload;
  const ProfileCompareAndSwap& compare_and_swap;

  // Journals a cleanup that quarantines p and removes what the plan names,
  // then runs it.
  Result<CleanupResume> startCleanup(std::string_view purpose, const config::ProfileV2& p,
                                     const loginCleanupPlan& plan) const {
    auto journal = newCleanup(vault, profile, purpose, plan.generations, p, quarantinedProfile(p),
                              plan.journal_generation, plan.journal_chunks);
    if (!journal) return Fail(journal.error());
    if (Status s = writeCleanup(vault, profile, *journal); !s) return Fail(s.error());
    return ResumeCredentialCleanupWithVault(ctx, vault, profile, reload, compare_and_swap, p);
  }

  // A pending move short of a received refresh: recovered to the destination
  // its journal allows, published, and completed unless rolled back.
  FreshLoginPreparation recoverPendingMove(const config::ProfileV2& p) const {
    FreshLoginPreparation out;
    out.profile = p;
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
};

// Only the remains of a rolled-back new login, or a pending generation that
// follows the active one after its refresh may have been sent, may be
// abandoned.
Status checkAbandonablePending(Vault& vault, std::string_view profile, const config::ProfileV2& p,
                               bool journaled) {
  bool remnant = false;
  if (!journaled) {
    auto active = activeCredentialGeneration(vault, profile);
    if (!active) return Fail(active.error());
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
    if (!predecessor) return Fail(cleanupIncomplete("received refresh predecessor does not match"));
  }
  return {};
}

// A stored transition joins the sign-out: its generations are removed with
// the login's. One prepared but never published is rolled back instead.
Status addLogoutTransition(Vault& vault, std::string_view profile, const config::ProfileV2& p,
                           int64_t active, loginCleanupPlan& plan) {
  auto has = HasCredentialTransitionWithVault(vault, profile);
  if (!has) return Fail(has.error());
  if (!*has) return {};
  auto journal = readCredentialTransition(vault, profile);
  if (!journal) return Fail(journal.error());
  const auto& m = journal->manifest;
  const auto& previous = journal->payload.PreviousProfile;
  if (!(p == journal->payload.PendingProfile) && !(p == journal->payload.FinalProfile)) {
    // A move prepared but never published: the configuration still shows
    // the profile it started from. Rolling it back first is what any other
    // command would do; refusing would make every retry fail the same way.
    if (p.PendingCredentialGeneration != 0 || m.Phase != kTransitionPrepared || !previous ||
        !(*previous == p)) {
      return Fail(cleanupIncomplete("logout journal profile mismatch"));
    }
    return RollbackCredentialTransitionWithVault(
        vault, profile, transitionFromJournal(profile, m, journal->payload));
  }
  if (m.OldGeneration > 0 && m.OldGeneration != active) plan.generations.push_back(m.OldGeneration);
  plan.journal_generation = m.NewGeneration;
  plan.journal_chunks = m.PayloadChunks;
  return {};
}

// Every generation that can hold an item of the login: the active one, the
// pending one, those of a stored transition, and one past the active that
// no move knows of.
Result<loginCleanupPlan> planLogoutCleanup(Vault& vault, std::string_view profile,
                                           const config::ProfileV2& p) {
  auto active = activeCredentialGeneration(vault, profile);
  if (!active) return Fail(active.error());
  const int64_t a = active->found ? active->generation : 0;
  loginCleanupPlan plan;
  if (active->found) plan.generations.push_back(a);

  const int64_t n = p.PendingCredentialGeneration;
  if (n > 0) {
    if (n != a + 1 && n != a)
      return Fail(cleanupIncomplete("pending generation does not match logout"));
    plan.generations.push_back(n);
    plan.journal_generation = n;
    plan.journal_chunks = kMaxTransitionChunks;
  }
  if (Status s = addLogoutTransition(vault, profile, p, a, plan); !s) return Fail(s.error());

  if (n == 0 && plan.journal_generation == 0 && mayHoldUnjournaledItems(vault, profile, a + 1)) {
    // Not part of any move the login knows of, so nothing else would ever
    // remove it; a sign-out leaves no copy of a secret behind.
    plan.generations.push_back(a + 1);
    plan.journal_generation = a + 1;
    plan.journal_chunks = kMaxTransitionChunks;
  }

  std::vector<int64_t> unique;
  for (int64_t g : plan.generations) {
    if (std::find(unique.begin(), unique.end(), g) == unique.end()) unique.push_back(g);
  }
  plan.generations = std::move(unique);
  return plan;
}

}  // namespace

FreshLoginPreparation PrepareFreshLoginWithVault(const Context& ctx, Vault& vault,
                                                 std::string_view profile,
                                                 const ProfileReload& reload,
                                                 const ProfileCompareAndSwap& compare_and_swap,
                                                 const std::optional<config::ProfileV2>& current) {
  if (!current) return settleUnpublishedLogin(ctx, vault, profile);

  const settledLogin login{ctx, vault, profile, reload, compare_and_swap};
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
    if (journal->manifest.Phase != kTransitionRefreshReceived) return login.recoverPendingMove(p);
    journal_chunks = journal->manifest.PayloadChunks;
  }

  // Abandon the pending refresh candidate (or the remains of a rolled-back
  // new login): quarantine the profile, delete the pending generation.
  if (Status s = checkAbandonablePending(vault, profile, p, *has); !s) {
    out.error = s.error();
    return out;
  }
  auto r = login.startCleanup(
      kCleanupAbandon, p,
      {{p.PendingCredentialGeneration}, p.PendingCredentialGeneration, journal_chunks});
  if (!r) {
    out.error = r.error();
    return out;
  }
  out.profile = r->profile;
  out.error = r->error;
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
  auto plan = planLogoutCleanup(vault, profile, p);
  if (!plan) {
    out.error = plan.error();
    return out;
  }
  const settledLogin login{ctx, vault, profile, reload, compare_and_swap};
  auto r = login.startCleanup(kCleanupLogout, p, *plan);
  if (!r) {
    out.error = r.error();
    return out;
  }
  return {r->profile, r->error, r->unconfirmed, !r->error};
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
