/*
 * Drives fresh-login preparation, sign-out and the finish of a published transition against an
 * in-memory vault and a configuration held in memory. A test first brings both into the state an
 * interrupted command would leave, by calling the transition steps one at a time and stopping
 * early, or by storing damaged items. It then runs the function under test and checks both sides:
 * the profile in the configuration and the login's items in the vault. The two must agree at the
 * end, so many tests finish with ExpectSettled or a further sign-in.
 */
#include "internal/auth/fresh_login.hpp"

#include <gtest/gtest.h>

#include "internal/auth/phases.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/transition_testing.hpp"

namespace quinda::auth {
namespace {

using config::ProfileV2;
using namespace testing;

// One static clock serves all the tests, so every prepare and commit here gets its time from the
// same object.
FixedClock& LoginClock() {
  static FixedClock clock;
  return clock;
}

// Holds the two stores a login is spread over. Each test builds its own, so faults, counters and
// items never carry over from one scenario to the next.
struct Fixture {
  MemoryVault vault;
  FakeConfig cfg;

  // Settle returns void because ASSERT_TRUE needs it. A failure there leaves Settle but not the
  // test that called it.
  void Settle(const std::string& secret = "old-secret") {
    ASSERT_TRUE(
        CommitLogin(vault, cfg, TokenDestination(), TokenCredential(secret), {}, LoginClock()));
  }
  // Leaves the journal in the vault and the pending profile in the configuration, as if the
  // command had stopped before verification. Called on an empty fixture it starts a new login,
  // since cfg.stored is nullopt; called after Settle it starts a change of an existing one. It
  // uses EXPECT because ASSERT cannot be used in a function that returns a value.
  CredentialTransition PreparePublished(const std::string& secret = "new-secret") {
    auto t = PrepareCredentialTransitionWithVault(vault, kLogin, cfg.stored, TokenDestination(),
                                                  TokenCredential(secret), LoginClock());
    EXPECT_TRUE(t) << Chain(t.error());
    EXPECT_TRUE(cfg.Swap(cfg.stored, t->PendingProfile));
    return *t;
  }
  // Passing false hands over an empty compare-and-swap, so the preparation has no way to publish a
  // profile.
  FreshLoginPreparation Prepare(bool with_swap = true) {
    return PrepareFreshLoginWithVault(Context::Background(), vault, kLogin, cfg.Reload(),
                                      with_swap ? cfg.CompareAndSwap() : ProfileCompareAndSwap(),
                                      cfg.stored);
  }
  LogoutResult Logout() {
    return LogoutProfileWithVault(Context::Background(), vault, kLogin, cfg.Reload(),
                                  cfg.CompareAndSwap(), *cfg.stored);
  }
};

TEST(FreshLogin, SettledLoginIsReturnedUnchanged) {
  Fixture f;
  f.Settle();
  FreshLoginPreparation r = f.Prepare();
  ASSERT_TRUE(r.ok()) << Chain(r.error);
  EXPECT_EQ(r.profile, f.cfg.stored);
}

TEST(FreshLogin, RolledBackNewLoginLosesItsPendingProfile) {
  Fixture f;
  f.PreparePublished();
  // There was no previous profile to go back to, so the rollback ends with the configuration entry
  // removed rather than replaced.
  FreshLoginPreparation r = f.Prepare();
  ASSERT_TRUE(r.ok()) << Chain(r.error);
  EXPECT_FALSE(r.profile);
  EXPECT_FALSE(f.cfg.stored);
  EXPECT_TRUE(LoginItems(f.vault).empty());
  // The next sign-in works.
  ASSERT_TRUE(
      CommitLogin(f.vault, f.cfg, TokenDestination(), TokenCredential("again"), {}, LoginClock()));
  EXPECT_EQ(ExpectSettled(f.vault, f.cfg, "after sign-in"), "again");
}

TEST(FreshLogin, WithoutCompareAndSwapTheDestinationIsUnavailable) {
  Fixture f;
  f.PreparePublished();
  FreshLoginPreparation r = f.Prepare(false);
  // The error concerns publishing alone. The journal is already gone by then, so the vault is
  // rolled back before the missing destination is reported.
  EXPECT_EQ(r.error.Cause().Message(), "login recovery destination unavailable");
  // The rollback itself ran.
  EXPECT_FALSE(f.vault.Peek("profile:work:credential-transition"));
}

TEST(FreshLogin, RemnantOfARolledBackNewLoginIsQuarantined) {
  // Rolled back, but the pending profile was never removed.
  Fixture f;
  CredentialTransition t = f.PreparePublished();
  // Rolls back the vault directly and leaves the pending profile in the configuration. With the
  // journal gone the preparation quarantines that profile, whereas in
  // RolledBackNewLoginLosesItsPendingProfile the journal is still there and the profile is
  // removed.
  ASSERT_TRUE(RollbackCredentialTransitionWithVault(f.vault, kLogin, t));
  FreshLoginPreparation r = f.Prepare();
  ASSERT_TRUE(r.ok()) << Chain(r.error);
  ASSERT_TRUE(r.profile);
  EXPECT_EQ(*r.profile, quarantinedProfile(t.PendingProfile));
  EXPECT_EQ(f.cfg.stored, r.profile);
  EXPECT_TRUE(LoginItems(f.vault).empty());
}

TEST(FreshLogin, ChangedLoginRecoveries) {
  {  // prepared: rolled back to the previous profile
    Fixture f;
    f.Settle();
    // Copied before PreparePublished, which replaces cfg.stored with the pending profile.
    const ProfileV2 previous = *f.cfg.stored;
    f.PreparePublished();
    FreshLoginPreparation r = f.Prepare();
    ASSERT_TRUE(r.ok()) << Chain(r.error);
    EXPECT_EQ(r.profile, previous);
    EXPECT_EQ(ExpectSettled(f.vault, f.cfg, "rolled back"), "old-secret");
  }
  {  // verified: activated, published and completed
    Fixture f;
    f.Settle();
    CredentialTransition t = f.PreparePublished();
    // The verified mark turns the recovery around: the same published pending profile now goes
    // forward to the final profile instead of back to the previous one.
    ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(f.vault, kLogin, t));
    FreshLoginPreparation r = f.Prepare();
    ASSERT_TRUE(r.ok()) << Chain(r.error);
    EXPECT_EQ(r.profile, t.FinalProfile);
    EXPECT_EQ(ExpectSettled(f.vault, f.cfg, "finalized"), "new-secret");
  }
  {  // the journal names another pending profile
    Fixture f;
    f.Settle();
    f.PreparePublished();
    // Changes the configuration but not the journal, so the two no longer describe the same
    // pending profile and neither direction may be taken.
    f.cfg.stored->Policy = "admin";
    EXPECT_EQ(f.Prepare().error.Cause().Message(), "pending profile changed");
  }
}

// A direct OAuth login whose refresh was sent; its answer staged as
// generation 2 with (or without) its journal.
void SeedRefreshCandidate(Fixture& f, bool with_journal) {
  ProfileV2 destination = config::testing::DirectOAuthProfile();
  ASSERT_TRUE(CommitLogin(f.vault, f.cfg, destination, DirectOAuth(), {}, LoginClock()));
  const ProfileV2 previous = *f.cfg.stored;
  ProfileV2 pending = previous;
  pending.PendingCredentialGeneration = 2;
  ASSERT_TRUE(f.cfg.Swap(previous, pending));
  // Marks generation 1 as possibly spent. Recovery depends on this mark:
  // PendingWithoutMarkedPredecessorIsRefused has the same kind of pending profile without it and
  // is refused.
  ASSERT_TRUE(markCredentialMayHaveBeenSent(f.vault, kLogin, 1));
  // Built from previous rather than pending, so it differs from previous in its generation alone.
  // The candidate carries the hash of this final profile, and the journal below records the same
  // hash.
  ProfileV2 final_profile = previous;
  final_profile.CredentialGeneration = 2;
  Credential candidate = DirectOAuth();
  candidate.AccessToken = "refreshed";
  candidate.Generation = 2;
  candidate.ProfileHash = *config::CredentialProfileV2Hash(final_profile);
  ASSERT_TRUE(stageCredentialGenerationRetained(
      f.vault, kLogin, *prepareStoredCredential(kLogin, candidate), true, LoginClock()));
  // Returning here gives the state of a command stopped after staging the candidate but before
  // writing its journal.
  if (!with_journal) return;
  credentialTransitionPayload payload{refreshCandidateMetadata{}, previous, pending, final_profile};
  ASSERT_TRUE(writeCredentialTransitionPhase(f.vault, kLogin, 1, 2, candidate.ProfileHash, payload,
                                             kTransitionRefreshReceived, LoginClock()));
}

TEST(FreshLogin, AbandonsARefreshCandidate) {
  for (bool with_journal : {true, false}) {
    Fixture f;
    SeedRefreshCandidate(f, with_journal);
    const ProfileV2 pending = *f.cfg.stored;
    // Taken after seeding, so that the deletes counted below are those of the preparation alone.
    const int before = f.vault.OperationCount();
    FreshLoginPreparation r = f.Prepare();
    ASSERT_TRUE(r.ok()) << Chain(r.error);
    EXPECT_EQ(r.profile, quarantinedProfile(pending));
    EXPECT_EQ(f.cfg.stored, r.profile);
    // Only the spent generation and its pointer remain.
    auto items = LoginItems(f.vault);
    for (const auto& [account, value] : items) {
      EXPECT_TRUE(account == "profile:work:active" ||
                  account.rfind("profile:work:generation:1", 0) == 0)
          << account;
    }
    // The pointer stays on generation 1 although the profile is quarantined, because the next
    // sign-in finds its old generation through it.
    EXPECT_EQ(activeCredentialGeneration(f.vault, kLogin)->generation, 1);
    int payload_deletes = 0;
    for (const auto& c : CallsSince(f.vault, before)) {
      payload_deletes +=
          c.op == MemoryVault::Op::Delete && c.account.find(":payload:") != std::string::npos;
    }
    // Both runs seed the same candidate, so the difference comes from the journal: with it one
    // payload delete is enough, without it 128 are made.
    EXPECT_EQ(payload_deletes, with_journal ? 1 : 128);
    // A sign-in takes the spent generation as its old one and removes it.
    ProfileV2 destination = config::testing::DirectOAuthProfile();
    ASSERT_TRUE(CommitLogin(f.vault, f.cfg, destination, DirectOAuth(), {}, LoginClock()));
    EXPECT_EQ(ExpectSettled(f.vault, f.cfg, "after sign-in"), "oauth-access-secret");
  }
}

TEST(FreshLogin, PendingWithoutMarkedPredecessorIsRefused) {
  Fixture f;
  f.Settle();
  ProfileV2 pending = *f.cfg.stored;
  pending.PendingCredentialGeneration = 2;
  ASSERT_TRUE(f.cfg.Swap(f.cfg.stored, pending));
  // Compared again after the call, to show that the refusal leaves the vault's accounts as they
  // were.
  const auto before = Accounts(f.vault);
  FreshLoginPreparation r = f.Prepare();
  EXPECT_EQ(r.error.Cause().Message(), "received refresh predecessor does not match");
  // The stored profile is returned along with the error, so the caller still knows what the
  // configuration holds.
  EXPECT_EQ(r.profile, pending);
  EXPECT_EQ(Accounts(f.vault), before);
}

// A login whose active pointer is not JSON, or whose cleanup journal is
// damaged, stops every other command with an error that names the sign-out;
// the sign-out removes its items by the names the profile gives, also when it
// is itself stopped at any of its keychain operations and run again, and a
// sign-in works afterwards.
TEST(Logout, DamagedLoginIsRemovedByName) {
  struct Case {
    const char* name;
    bool pointer, cleanup;
  };
  for (const Case& c : {Case{"pointer", true, false}, Case{"cleanup journal", false, true},
                        Case{"both", true, true}}) {
    // Seeds a settled login, adds an item outside its generations, then overwrites the pointer,
    // the journal or both. The value [] is valid JSON but still counts as a damaged journal.
    auto damaged = [&c](Fixture& f) {
      f.Settle();
      f.vault.Put("profile:work:oauth-refresh-failure", "{}");
      if (c.pointer) f.vault.Put(credentialPointerAccount(kLogin), "{not json");
      if (c.cleanup) f.vault.Put(credentialCleanupAccount(kLogin), "[]");
    };
    // Set by the uninterrupted run below and then used as the upper bound of the interrupted ones.
    int total = 0;
    {
      SCOPED_TRACE(c.name);
      Fixture f;
      damaged(f);
      Status other = CommitLogin(f.vault, f.cfg, TokenDestination(), TokenCredential("next"), {},
                                 LoginClock());
      ASSERT_FALSE(other);
      const clierr::Error* r = clierr::Find(other.error());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->Code, "credential_vault_corrupt");
      EXPECT_EQ(r->Reconciliation, std::vector<std::string>{"quinda auth logout --profile work"});
      // Checked when the journal alone is damaged; with a damaged pointer the message is not
      // required to name the journal.
      if (!c.pointer) {
        EXPECT_NE(r->Message.find(credentialCleanupAccount(kLogin)), std::string::npos)
            << r->Message;
      }
      const int before = f.vault.OperationCount();
      LogoutResult out = f.Logout();
      ASSERT_TRUE(out.ok()) << Chain(out.error);
      total = f.vault.OperationCount() - before;
      EXPECT_EQ(out.profile.State, "quarantined");
      EXPECT_EQ(f.cfg.stored, out.profile);
      EXPECT_TRUE(LoginItems(f.vault).empty());
      ASSERT_TRUE(CommitLogin(f.vault, f.cfg, TokenDestination(), TokenCredential("next"), {},
                              LoginClock()));
    }
    // Stops the sign-out at each operation in turn, twice per operation, once for each value of
    // landed. If the full run took 10 operations, that makes 20 interrupted runs for this case.
    for (int k = 1; k <= total; ++k) {
      for (bool landed : {false, true}) {
        SCOPED_TRACE(fmt::format("{}: stopped at {} of {} ({})", c.name, k, total, landed));
        Fixture f;
        damaged(f);
        // Set after the seeding, so that the fault hits the sign-out and not the setup.
        CrashAt(f.vault, k, landed);
        (void)f.Logout();
        f.vault.ClearFaults();
        LogoutResult out = f.Logout();
        ASSERT_TRUE(out.ok()) << Chain(out.error);
        EXPECT_TRUE(LoginItems(f.vault).empty());
        EXPECT_EQ(f.cfg.stored->State, "quarantined");
      }
    }
  }
}

TEST(Logout, RemovesEverything) {
  Fixture f;
  f.Settle();
  f.vault.Put("profile:work:oauth-refresh-failure", "{}");
  // Lies outside the login's own names and must survive the sign-out.
  f.vault.Put("secret:other", "kept");
  LogoutResult r = f.Logout();
  ASSERT_TRUE(r.ok()) << Chain(r.error);
  EXPECT_EQ(r.profile.State, "quarantined");
  EXPECT_EQ(f.cfg.stored, r.profile);
  EXPECT_TRUE(LoginItems(f.vault).empty());
  EXPECT_TRUE(f.vault.Peek("secret:other"));
}

TEST(Logout, InterruptedLogoutIsFinishedWithoutASecondJournal) {
  Fixture f;
  f.Settle();
  // Stop right after the journal is written (its write and read-back).
  int seen = 0;
  bool written = false;
  f.vault.FailWhen([&](const MemoryVault::Call& c) {
    if (c.op == MemoryVault::Op::Set && c.account == credentialCleanupAccount(kLogin)) {
      written = true;
      return false;
    }
    // Counting starts once the journal has been written. The first call after it makes seen 1 and
    // passes, which is the read-back; the second makes it 2 and fails, as does every later one.
    return written && ++seen > 1;
  });
  EXPECT_FALSE(f.Logout().ok());
  f.vault.ClearFaults();
  ASSERT_TRUE(f.vault.Peek(credentialCleanupAccount(kLogin)));
  const int before = f.vault.OperationCount();
  LogoutResult r = f.Logout();
  ASSERT_TRUE(r.ok()) << Chain(r.error);
  // A resumed sign-out works from the stored journal, so it makes no Set call at all.
  for (const auto& c : CallsSince(f.vault, before)) {
    EXPECT_NE(c.op, MemoryVault::Op::Set);
  }
  EXPECT_TRUE(LoginItems(f.vault).empty());
}

TEST(Logout, WithoutAnythingStored) {
  Fixture f;
  ProfileV2 p = TokenDestination();
  p.State = "quarantined";
  // Assigned directly rather than through Swap, so that the swap count checked at the end starts
  // from 0.
  f.cfg.stored = p;
  f.vault.Put("profile:work:oauth-refresh-failure", "{}");
  LogoutResult r = f.Logout();
  ASSERT_TRUE(r.ok()) << Chain(r.error);
  EXPECT_TRUE(LoginItems(f.vault).empty());
  EXPECT_EQ(f.cfg.swaps, 0);  // already in its quarantined form
}

TEST(Logout, DuringAMove) {
  Fixture f;
  f.Settle();
  CredentialTransition t = f.PreparePublished();
  ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(f.vault, kLogin, t));
  // The new generation is activated but the final profile is not published, so the sign-out starts
  // while the configuration still shows the pending profile.
  ASSERT_TRUE(ActivateCredentialTransitionWithVault(f.vault, kLogin, t));
  LogoutResult r = f.Logout();
  ASSERT_TRUE(r.ok()) << Chain(r.error);
  EXPECT_TRUE(LoginItems(f.vault).empty());
}

TEST(Logout, Refusals) {
  {
    Fixture f;
    f.Settle();
    // Generation 5 has no transition behind it: the login was settled and no journal was written.
    f.cfg.stored->PendingCredentialGeneration = 5;
    EXPECT_EQ(f.Logout().error.Cause().Message(), "pending generation does not match logout");
  }
  {
    Fixture f;
    f.Settle();
    f.PreparePublished();
    f.cfg.stored->Policy = "admin";
    // With no pending generation and another policy, the configuration matches no profile the
    // journal knows.
    f.cfg.stored->PendingCredentialGeneration = 0;
    EXPECT_EQ(f.Logout().error.Cause().Message(), "logout journal profile mismatch");
  }
  {  // the active record cannot be read: nothing written
    Fixture f;
    f.Settle();
    (void)f.vault.Delete(kVaultService, "profile:work:generation:1");
    // Taken after the record is deleted, so the comparison covers the sign-out alone.
    const auto before = Accounts(f.vault);
    EXPECT_FALSE(f.Logout().ok());
    EXPECT_EQ(Accounts(f.vault), before);
  }
}

TEST(Logout, PreparedButUnpublishedMoveIsRolledBackFirst) {
  Fixture f;
  f.Settle();
  // Calls the prepare step directly because PreparePublished would also publish. The journal
  // exists while the configuration still holds the previous profile.
  ASSERT_TRUE(PrepareCredentialTransitionWithVault(
      f.vault, kLogin, f.cfg.stored, TokenDestination(), TokenCredential("new"), LoginClock()));
  LogoutResult r = f.Logout();
  ASSERT_TRUE(r.ok()) << Chain(r.error);
  EXPECT_TRUE(LoginItems(f.vault).empty());
}

TEST(PublicationFinish, Decisions) {
  {  // nothing to finish: only the journal is looked at
    Fixture f;
    f.Settle();
    const int before = f.vault.OperationCount();
    ASSERT_TRUE(FinishPublishedTransitionWithVault(f.vault, kLogin, *f.cfg.stored));
    // The one extra operation is the lookup of the journal; a settled login costs nothing more.
    EXPECT_EQ(f.vault.OperationCount(), before + 1);
  }
  {  // prepared and the previous profile published: rolled back
    Fixture f;
    f.Settle();
    const ProfileV2 previous = *f.cfg.stored;
    CredentialTransition t = f.PreparePublished();
    // The decision rests on the profile passed in. The configuration still holds the pending one
    // here, yet passing previous leads to the rollback.
    ASSERT_TRUE(FinishPublishedTransitionWithVault(f.vault, kLogin, previous));
    EXPECT_FALSE(f.vault.Peek("profile:work:generation:2"));
    // The pending profile alone is refused.
    f.cfg.stored = previous;
    // Prepares again from the restored previous profile, since the first transition was rolled
    // back and its journal is finished.
    f.PreparePublished();
    EXPECT_EQ(FinishPublishedTransitionWithVault(f.vault, kLogin, *f.cfg.stored)
                  .error()
                  .Cause()
                  .Message(),
              "published profile does not match transition");
    EXPECT_EQ(t.NewGeneration, 2);
  }
  {  // final profile published: completed
    Fixture f;
    f.Settle();
    CredentialTransition t = f.PreparePublished();
    ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(f.vault, kLogin, t));
    ASSERT_TRUE(ActivateCredentialTransitionWithVault(f.vault, kLogin, t));
    // Publishing comes after activation, which leaves the journal as the last thing to finish.
    ASSERT_TRUE(f.cfg.Swap(t.PendingProfile, t.FinalProfile));
    ASSERT_TRUE(FinishPublishedTransitionWithVault(f.vault, kLogin, t.FinalProfile));
    EXPECT_EQ(ExpectSettled(f.vault, f.cfg, "completed"), "new-secret");
  }
}

}  // namespace
}  // namespace quinda::auth
