/*
 * Runs the transition steps against an in-memory vault and checks both what they return and what
 * they leave stored. Cases that replace a login start from Settled, which commits generation 1,
 * while new logins pass no previous profile. Prepare then stages the next generation, and a case
 * goes as far through Mark verified, Activate and Complete, in that order, as it needs.
 * Interrupted or contradictory states are made by failing chosen vault calls or by overwriting
 * items directly. Each case builds its own vault; the clock is shared.
 */
#include "internal/auth/transition_steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/store.hpp"
#include "internal/auth/transition_testing.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::auth {
namespace {

using config::ProfileV2;
using namespace testing;

// The static local outlives every test, so the reference handed to the steps as their clock stays
// valid. Settled and Prepare both use it, which keeps the system time out of the results.
FixedClock& StepsClock() {
  static FixedClock clock;
  return clock;
}

// Fixes the login name, the destination and the clock, so a case varies just the previous profile,
// the secret and the expiry. The result goes back unchecked because many cases want the refusal
// itself.
Result<CredentialTransition> Prepare(MemoryVault& v, const std::optional<ProfileV2>& previous,
                                     const std::string& secret = "new-secret",
                                     int64_t expires = 0) {
  Credential c = TokenCredential(secret);
  c.ExpiresAt = expires;
  return PrepareCredentialTransitionWithVault(v, kLogin, previous, TokenDestination(), c,
                                              StepsClock());
}

// A settled API-token login at generation 1 and its profile.
ProfileV2 Settled(MemoryVault& v) {
  FakeConfig cfg;
  // EXPECT, since the ASSERT macros return without a value and cannot be used in a function that
  // returns a profile.
  EXPECT_TRUE(
      CommitLogin(v, cfg, TokenDestination(), TokenCredential("old-secret"), {}, StepsClock()));
  return *cfg.stored;
}

TEST(PrepareTransition, NewLoginProfiles) {
  MemoryVault v;
  auto t = Prepare(v, std::nullopt);
  ASSERT_TRUE(t) << Chain(t.error());
  // Without a previous profile the old generation counts as 0, so the staged one is 0 + 1 = 1.
  EXPECT_EQ(t->OldGeneration, 0);
  EXPECT_EQ(t->NewGeneration, 1);
  // The pending profile still names the old generation and carries the new one in its own field: 0
  // with 1 pending. The final profile turns that into 1 with 0 pending.
  EXPECT_EQ(t->PendingProfile.CredentialGeneration, 0);
  EXPECT_EQ(t->PendingProfile.State, "quarantined");
  EXPECT_EQ(t->PendingProfile.PendingCredentialGeneration, 1);
  EXPECT_EQ(t->FinalProfile.CredentialGeneration, 1);
  EXPECT_EQ(t->FinalProfile.PendingCredentialGeneration, 0);
  EXPECT_EQ(t->FinalProfile.State, "active");
  // Staged and journaled, but not active.
  EXPECT_FALSE(v.Peek("profile:work:active"));
  auto journal = readCredentialTransition(v, kLogin);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->manifest.Phase, "prepared");
  EXPECT_FALSE(journal->payload.PreviousProfile);
  auto staged = readCredentialGeneration(v, kLogin, 1);
  ASSERT_TRUE(staged);
  // The staged record is bound to the hash of the final profile, not the pending one, because the
  // final one is what the login ends with. Activate refuses a record whose hash differs.
  EXPECT_EQ(staged->ProfileHash, *config::CredentialProfileV2Hash(t->FinalProfile));
}

TEST(PrepareTransition, Expiry) {
  MemoryVault v;
  auto none = Prepare(v, std::nullopt, "s", 0);
  ASSERT_TRUE(none);
  // An ExpiresAt of 0 on the credential sets no expiry, so the destination's own value stands.
  EXPECT_EQ(none->FinalProfile.ExpiresAt, TokenDestination().ExpiresAt);
  // A fresh vault is needed because the first one now holds a pending journal, which would refuse
  // another Prepare.
  MemoryVault w;
  auto later = Prepare(w, std::nullopt, "s", 1893553445);
  ASSERT_TRUE(later);
  // The credential counts Unix seconds and the profile holds UTC text: 1893456000 is the start of
  // 2030, and the remaining 97445 seconds are one day, 3 hours, 4 minutes and 5 seconds.
  EXPECT_EQ(later->FinalProfile.ExpiresAt, "2030-01-02T03:04:05Z");
}

TEST(PrepareTransition, Refusals) {
  {
    MemoryVault v;
    Settled(v);
    // Snapshot of the stored accounts; comparing it after the call shows that the refusal left
    // nothing staged.
    const auto before = Accounts(v);
    auto t = Prepare(v, std::nullopt);
    // The keyring and the configuration out of step: the refusal names the
    // way out, the sign-out of the name.
    EXPECT_THAT(Describe(t.error()),
                ::testing::StartsWith("credential_profile_conflict 6 a credential exists without "
                                      "the expected config-v2 profile. The keyring and this "
                                      "configuration disagree about the login "));
    EXPECT_THAT(Describe(t.error()), ::testing::HasSubstr(". Run quinda auth logout --profile "));
    // Find returns a pointer that is null when no such error is in the chain, so it is checked
    // before the next line dereferences it.
    ASSERT_NE(clierr::Find(t.error()), nullptr);
    EXPECT_EQ(clierr::Find(t.error())->Reconciliation.size(), 1u);
    EXPECT_EQ(Accounts(v), before);
  }
  {
    MemoryVault v;
    ProfileV2 p = Settled(v);
    // The vault's pointer names generation 1 while the profile now claims 3, so Prepare cannot
    // tell which credential it would replace.
    p.CredentialGeneration = 3;
    EXPECT_THAT(Describe(Prepare(v, p).error()),
                ::testing::StartsWith("credential_profile_mismatch 3 active credential does not "
                                      "match the previous config-v2 generation. The keyring and "
                                      "this configuration disagree about the login "));
  }
  {
    MemoryVault v;
    ProfileV2 p = Settled(v);
    // This first move stays "prepared". The second must be refused without touching it, even
    // though it brings a different secret.
    ASSERT_TRUE(Prepare(v, p));
    const auto before = Accounts(v);
    EXPECT_EQ(Describe(Prepare(v, p, "third").error()),
              "credential_transition_incomplete 6 a credential transition is already pending");
    EXPECT_EQ(Accounts(v), before);
  }
  {  // a quarantined login whose old record is still plainly active
    MemoryVault v;
    ProfileV2 q = quarantinedProfile(Settled(v));
    EXPECT_EQ(clierr::Find(Prepare(v, q).error())->Code, "credential_repair_mismatch");
  }
  {  // an invalid previous profile
    MemoryVault v;
    ProfileV2 p = Settled(v);
    p.Policy = "everything";
    auto t = Prepare(v, p);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix tells which of the two profiles given to Prepare was invalid.
    EXPECT_EQ(t.error().Message().rfind("previous profile: ", 0), 0u) << t.error().Message();
  }
}

TEST(PrepareTransition, JournalFailureRemovesTheStagedGeneration) {
  MemoryVault v;
  ProfileV2 p = Settled(v);
  const auto before = Accounts(v);
  // Every journal chunk write fails: not an unknown outcome, so staging is undone.
  v.FailWhen([](const MemoryVault::Call& c) {
    // Only writes of payload chunks fail. Writes of the staged generation succeed first, and the
    // deletes that undo them are let through.
    return c.op == MemoryVault::Op::Set && c.account.find(":payload:") != std::string::npos;
  });
  auto t = Prepare(v, p);
  ASSERT_FALSE(t);
  // Exit 3 marks a definite failure, after which removing the staged items is correct; an unknown
  // outcome would be exit 10.
  EXPECT_EQ(clierr::Exit(t.error()), 3);
  v.ClearFaults();
  EXPECT_EQ(Accounts(v), before);
}

TEST(PrepareTransition, UnknownJournalOutcomeKeepsTheStagedGeneration) {
  MemoryVault v;
  ProfileV2 p = Settled(v);
  // The manifest write fails and nothing can tell whether it landed.
  bool attempted = false;
  // Manifest reads work until the first write to it, so Prepare's check for an existing journal
  // passes. From then on both writing and reading back fail, which leaves the outcome undecidable.
  // Deletes are never blocked, so whatever survives was kept by choice.
  v.FailWhen([&](const MemoryVault::Call& c) {
    if (c.account != "profile:work:credential-transition") return false;
    attempted = attempted || c.op == MemoryVault::Op::Set;
    return attempted && c.op != MemoryVault::Op::Delete;
  });
  auto t = Prepare(v, p);
  ASSERT_FALSE(t);
  EXPECT_EQ(clierr::Exit(t.error()), 10);
  v.ClearFaults();
  // If the manifest did land, it names generation 2, and removing that generation would leave a
  // journal pointing at nothing.
  EXPECT_TRUE(v.Peek("profile:work:generation:2"));
}

TEST(PrepareTransition, LeftoversOfAnUnjournaledPrepareAreSwept) {
  MemoryVault v;
  ProfileV2 p = Settled(v);
  // An earlier Prepare staged generation 2 and a payload chunk, then stopped
  // before its journal manifest.
  v.Put("profile:work:generation:2:access_token:0", "stale");
  v.Put("profile:work:credential-transition:2:payload:0", "stale");
  // Generation 1 is active, so this move also takes number 2 and meets the stale items under the
  // same account names. With no manifest, nothing claims them.
  auto t = Prepare(v, p);
  ASSERT_TRUE(t) << Chain(t.error());
  auto staged = readCredentialGeneration(v, kLogin, 2);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->AccessToken, "new-secret");
  // A login showing a pending generation keeps whatever that generation holds.
  MemoryVault w;
  ProfileV2 q = Settled(w);
  w.Put("profile:work:generation:2:access_token:0", "candidate");
  q.PendingCredentialGeneration = 2;
  EXPECT_FALSE(Prepare(w, q));
  // There is no journal manifest here either; the pending number in the profile is what protects
  // the chunk.
  EXPECT_EQ(w.Peek("profile:work:generation:2:access_token:0"), "candidate");
}

TEST(MarkVerified, TwiceWritesOnce) {
  MemoryVault v;
  auto t = Prepare(v, std::nullopt);
  ASSERT_TRUE(t);
  ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
  // Marks a position in the vault's call log, so the loop below sees just the calls of the second
  // run.
  const int before = v.OperationCount();
  ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
  for (const auto& c : CallsSince(v, before)) {
    EXPECT_EQ(c.op, MemoryVault::Op::Get);
  }
}

// Activate accepts the "verified" phase alone: the case tries it on a "prepared" journal, on a
// verified one, and again once the journal says "activated".
TEST(Activate, SwitchesThePointer) {
  MemoryVault v;
  ProfileV2 p = Settled(v);
  auto t = Prepare(v, p);
  ASSERT_TRUE(t);
  EXPECT_EQ(Describe(ActivateCredentialTransitionWithVault(v, kLogin, *t).error()),
            "credential_transition_unverified 6 credential transition cannot activate before "
            "verification");
  ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
  ASSERT_TRUE(ActivateCredentialTransitionWithVault(v, kLogin, *t));
  EXPECT_EQ(activeCredentialGeneration(v, kLogin)->generation, 2);
  EXPECT_EQ(readCredentialTransition(v, kLogin)->manifest.Phase, "activated");
  // An activated journal is refused too.
  EXPECT_EQ(clierr::Find(ActivateCredentialTransitionWithVault(v, kLogin, *t).error())->Code,
            "credential_transition_unverified");
}

TEST(Activate, PointerAlreadyMoved) {
  // Stored directly below, this stands for a run that switched the pointer and stopped before
  // recording the phase.
  const std::string pointer2 =
      R"({"schema_version":"quinda.credential-pointer.v2","generation":2})";
  {  // an old generation: only the phase is updated
    MemoryVault v;
    auto t = Prepare(v, Settled(v));
    ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
    v.Put("profile:work:active", pointer2);
    ASSERT_TRUE(ActivateCredentialTransitionWithVault(v, kLogin, *t));
    EXPECT_EQ(readCredentialTransition(v, kLogin)->manifest.Phase, "activated");
  }
  {  // a new login: stale
    MemoryVault v;
    auto t = Prepare(v, std::nullopt);
    ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
    // The pointer already names the new generation, as in the block above, yet here it is refused.
    // The difference is the old generation: 0 means the login had no active credential to move
    // from.
    v.Put("profile:work:active", R"({"generation":1})");
    EXPECT_EQ(Describe(ActivateCredentialTransitionWithVault(v, kLogin, *t).error()),
              "credential_transition_stale 6 credential activation changed before transition "
              "commit");
  }
}

TEST(Activate, PointerWriteOutcomes) {
  // Matches writes of the active pointer alone, so reading it back and writing the journal phase
  // still work.
  auto onPointer = [](const MemoryVault::Call& c) {
    return c.op == MemoryVault::Op::Set && c.account == "profile:work:active";
  };
  {  // reported failure, but written: success
    MemoryVault v;
    auto t = Prepare(v, Settled(v));
    ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
    // The item is stored and the call still reports an error. Activate has to look at the pointer
    // itself, which names generation 2, instead of trusting the reported failure.
    v.FailWhen(onPointer, MemoryVault::Fault::FailAfterWrite);
    EXPECT_TRUE(ActivateCredentialTransitionWithVault(v, kLogin, *t));
  }
  {  // not written: outcome unknown, nothing removed
    MemoryVault v;
    auto t = Prepare(v, Settled(v));
    ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
    v.FailWhen(onPointer);
    // The pointer still reads as generation 1, yet the answer is an unknown outcome with exit 10
    // and not a plain failure.
    Status s = ActivateCredentialTransitionWithVault(v, kLogin, *t);
    EXPECT_EQ(Describe(s.error()),
              "credential_vault_activation_unknown 10 credential activation outcome is unknown; "
              "run auth doctor before retrying");
    // The staged generation has to survive, because a pointer write that did take effect would
    // need it.
    EXPECT_TRUE(v.Peek("profile:work:generation:2"));
  }
  {  // switched, but the phase cannot be recorded
    MemoryVault v;
    auto t = Prepare(v, Settled(v));
    ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
    // Installed after Mark verified, which writes the same manifest account and would otherwise
    // fail first. The pointer switch is not affected, so the error has its own code saying the
    // credential is already active.
    v.FailWhen([](const MemoryVault::Call& c) {
      return c.op == MemoryVault::Op::Set && c.account == "profile:work:credential-transition";
    });
    EXPECT_EQ(Describe(ActivateCredentialTransitionWithVault(v, kLogin, *t).error()),
              "credential_transition_activation_unknown 10 credential activated but its "
              "transition journal could not be finalized");
  }
  {  // the staged credential is bound elsewhere
    MemoryVault v;
    auto t = Prepare(v, Settled(v));
    ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
    EditItem(v, "profile:work:generation:2", "profile_hash",
             json::Value::String("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    EXPECT_EQ(Describe(ActivateCredentialTransitionWithVault(v, kLogin, *t).error()),
              "credential_transition_corrupt 3 staged credential does not match its transition "
              "journal");
    // The hash is compared before the pointer is written, so the login stays on its old
    // credential.
    EXPECT_EQ(activeCredentialGeneration(v, kLogin)->generation, 1);
  }
}

TEST(Complete, RemovesTheOldGenerationAndRepeats) {
  MemoryVault v;
  ProfileV2 p = Settled(v);
  auto t = Prepare(v, p);
  // The move is only prepared and the pointer still names generation 1. Completing now would
  // delete the credential in use.
  EXPECT_EQ(Describe(CompleteCredentialTransitionWithVault(v, kLogin, *t).error()),
            "credential_transition_not_active 6 new credential generation is not active");
  ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
  ASSERT_TRUE(ActivateCredentialTransitionWithVault(v, kLogin, *t));
  ASSERT_TRUE(CompleteCredentialTransitionWithVault(v, kLogin, *t));
  // No item of the old generation may remain, and none of the journal either: the manifest and its
  // payload chunks both have "credential-" in their account names.
  for (const auto& [account, value] : LoginItems(v)) {
    EXPECT_EQ(account.find("generation:1"), std::string::npos) << account;
    EXPECT_EQ(account.find("credential-"), std::string::npos) << account;
  }
  // Again: nothing to do while the final binding stands.
  const int before = v.OperationCount();
  // The journal is gone by now, so a command repeated after an interruption must still succeed,
  // and without writing.
  ASSERT_TRUE(CompleteCredentialTransitionWithVault(v, kLogin, *t));
  for (const auto& c : CallsSince(v, before)) {
    EXPECT_EQ(c.op, MemoryVault::Op::Get);
  }
  // Without a journal, the final profile is what ties the caller's transition to the active
  // credential. Another policy breaks that binding, and the repeat fails instead of reporting
  // success.
  CredentialTransition other = *t;
  other.FinalProfile.Policy = "admin";
  EXPECT_EQ(Chain(CompleteCredentialTransitionWithVault(v, kLogin, other).error()),
            "credential_cleanup_incomplete: Saved login cleanup is incomplete. Retry this command "
            "to resume safely. <- completed transition binding changed");
}

TEST(Rollback, OnlyPreparedMoves) {
  {
    MemoryVault v;
    ProfileV2 p = Settled(v);
    const auto before = Accounts(v);
    auto t = Prepare(v, p);
    ASSERT_TRUE(RollbackCredentialTransitionWithVault(v, kLogin, *t));
    // Every account the move added is gone, and generation 1 with its pointer is still there.
    EXPECT_EQ(Accounts(v), before);
  }
  {
    MemoryVault v;
    auto t = Prepare(v, Settled(v));
    // Once the new credential is confirmed the move can only go forward; Recover finalizes it
    // instead.
    ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
    EXPECT_EQ(Describe(RollbackCredentialTransitionWithVault(v, kLogin, *t).error()),
              "credential_transition_unverified 6 Only an unverified ordinary login can be rolled "
              "back");
  }
  {
    MemoryVault v;
    auto t = Prepare(v, Settled(v));
    // The journal still says "prepared", but the pointer names generation 2. The pointer wins,
    // since a rollback would delete the active credential.
    v.Put("profile:work:active", R"({"generation":2})");
    EXPECT_EQ(Describe(RollbackCredentialTransitionWithVault(v, kLogin, *t).error()),
              "credential_transition_already_active 6 activated credential transition cannot be "
              "rolled back");
  }
  {
    MemoryVault v;
    auto t = Prepare(v, Settled(v));
    CredentialTransition wrong = *t;
    // The journal holds generation 2, so a caller arriving with 5 is working from another move.
    wrong.NewGeneration = 5;
    EXPECT_EQ(clierr::Find(RollbackCredentialTransitionWithVault(v, kLogin, wrong).error())->Code,
              "credential_transition_stale");
  }
}

// Recover weighs the pointer together with the phase. With the pointer on the old generation,
// "prepared" rolls back and "verified" finalizes. With it on the new one, the move is finalized as
// activated. Other combinations are errors.
TEST(Recover, Decisions) {
  {  // prepared, act off: reported, nothing changed
    MemoryVault v;
    ProfileV2 p = Settled(v);
    auto t = Prepare(v, p);
    const auto before = Accounts(v);
    // The configuration holds the pending profile between Prepare and the end of the move, so that
    // is what Recover expects to be given.
    auto d = RecoverCredentialTransitionWithVault(v, kLogin, false, t->PendingProfile);
    ASSERT_TRUE(d) << Chain(d.error());
    EXPECT_EQ(d->Action, "rollback_unverified");
    EXPECT_EQ(d->Destination, p);
    EXPECT_EQ(d->Transition, *t);
    EXPECT_EQ(Accounts(v), before);
    // act on: rolled back first
    d = RecoverCredentialTransitionWithVault(v, kLogin, true, t->PendingProfile);
    ASSERT_TRUE(d);
    EXPECT_FALSE(v.Peek("profile:work:credential-transition"));
    EXPECT_FALSE(v.Peek("profile:work:generation:2"));
  }
  {  // a new login rolls back to nothing
    MemoryVault v;
    auto t = Prepare(v, std::nullopt);
    auto d = RecoverCredentialTransitionWithVault(v, kLogin, false, t->PendingProfile);
    ASSERT_TRUE(d);
    // An empty Destination tells the caller that the configuration must end without this login.
    EXPECT_FALSE(d->Destination);
  }
  {  // verified: activated first when acting
    MemoryVault v;
    auto t = Prepare(v, Settled(v));
    ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
    auto d = RecoverCredentialTransitionWithVault(v, kLogin, true, t->PendingProfile);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Action, "finalize_verified");
    EXPECT_EQ(d->Destination, t->FinalProfile);
    EXPECT_EQ(activeCredentialGeneration(v, kLogin)->generation, 2);
    // now the pointer names the new generation: whatever the phase
    d = RecoverCredentialTransitionWithVault(v, kLogin, false, t->PendingProfile);
    ASSERT_TRUE(d);
    // The journal outlives the activation because completing is left to the caller, so a second
    // Recover still finds it and now answers from the pointer.
    EXPECT_EQ(d->Action, "finalize_activated");
  }
  {  // the configuration shows another profile
    MemoryVault v;
    ProfileV2 p = Settled(v);
    ASSERT_TRUE(Prepare(v, p));
    // This is the profile from before Prepare, with no pending generation 2. It is refused even
    // though a rollback would restore exactly this profile.
    EXPECT_EQ(Describe(RecoverCredentialTransitionWithVault(v, kLogin, false, p).error()),
              "credential_transition_config_mismatch 3 pending config-v2 profile does not match "
              "the vault transition journal");
  }
  {  // activated journal but the old pointer
    MemoryVault v;
    auto t = Prepare(v, Settled(v));
    ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
    ASSERT_TRUE(ActivateCredentialTransitionWithVault(v, kLogin, *t));
    // Moves the pointer back to generation 1 under an "activated" journal. The two contradict each
    // other, and Recover reports that instead of choosing a side.
    v.Put("profile:work:active", R"({"generation":1})");
    EXPECT_EQ(
        Describe(RecoverCredentialTransitionWithVault(v, kLogin, false, t->PendingProfile).error()),
        "credential_transition_stale 3 transition journal claims activation but the old "
        "generation remains active");
    // The move goes from 1 to 2, so 7 belongs to neither side and gives no ground for finishing or
    // undoing it.
    v.Put("profile:work:active", R"({"generation":7})");
    EXPECT_EQ(
        Describe(RecoverCredentialTransitionWithVault(v, kLogin, false, t->PendingProfile).error()),
        "credential_transition_stale 3 vault active generation matches neither side of the "
        "pending transition");
  }
}

}  // namespace
}  // namespace quinda::auth
