/*
 * Exercises the restoration against an in-memory vault and a fake configuration. The tests store a
 * login at generation 3, usually arm its record, inject a fault or a contradiction, and then check
 * both the returned error and what is left in storage. The profile tests add a pending generation
 * 4 to show what remains when only one of the two steps succeeds. The last test drives the
 * compare-and-swap save alone.
 */
#include "internal/auth/refresh_restore.hpp"

#include <gtest/gtest.h>

#include "internal/auth/layout.hpp"
#include "internal/auth/phases.hpp"
#include "internal/auth/refresh_testing.hpp"
#include "internal/auth/transition_testing.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::auth {
namespace {

using testing::Describe;
using testing::kRefreshLogin;
using testing::RecordPhase;

// Starts from a stored, unarmed login; a test that needs the armed phase calls Arm itself. The
// literal 3 used throughout is the generation that the stored login has.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = testing::RefreshableDirectProfile();
    stored_ = testing::StoreLoginFor(vault_, profile_);
  }
  std::string Account() const { return credentialGenerationAccount(kRefreshLogin, 3); }
  void Arm() { ASSERT_TRUE(markCredentialMayHaveBeenSent(vault_, kRefreshLogin, 3)); }

  MemoryVault vault_;
  config::ProfileV2 profile_;
  Credential stored_;
};

// Reading the credential back afterwards shows that the rewritten record still decodes and kept
// its refresh token, not just that the phase text changed.
TEST_F(RestoreTest, ArmedRecordGoesBackToActive) {
  Arm();
  ASSERT_EQ(RecordPhase(vault_, 3), "may_have_been_sent");
  ASSERT_TRUE(restoreUnsentCredential(vault_, kRefreshLogin, stored_));
  EXPECT_EQ(RecordPhase(vault_, 3), "active");
  auto back = readCredentialGeneration(vault_, kRefreshLogin, 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RefreshToken, stored_.RefreshToken);
}

// An already active record takes the full path of encode, write and read-back. Equal content
// before and after shows that encoding the decoded record reproduces it, and the final Get is the
// read-back.
TEST_F(RestoreTest, ActiveRecordIsWrittenAgainUnchanged) {
  const auto before = vault_.Peek(Account());
  ASSERT_TRUE(restoreUnsentCredential(vault_, kRefreshLogin, stored_));
  EXPECT_EQ(vault_.Peek(Account()), before);
  EXPECT_EQ(vault_.Calls().back().op, MemoryVault::Op::Get);
}

// Each case makes one precondition false and expects the refusal to come before the write. The
// cases follow the order of the checks: pointer, then metadata, then phase.
TEST_F(RestoreTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    // Receives both the vault and the credential, because a mismatch can be made on either side:
    // in what is stored or in what the caller passes.
    std::function<void(MemoryVault&, Credential&)> setup;
    std::string want;
  } cases[] = {
      {"pointer names another generation",
       [](MemoryVault& v, Credential&) {
         // The pointer moves to 4 while the credential passed in still says 3.
         v.Put(credentialPointerAccount(kRefreshLogin),
               R"({"schema_version":"quinda.credential-pointer.v2","generation":4})");
       },
       "credential_recovery_failed 3 Active credential changed during refresh recovery"},
      {"no pointer",
       [](MemoryVault& v, Credential&) {
         (void)v.Delete(kVaultService, credentialPointerAccount(kRefreshLogin));
       },
       "credential_recovery_failed 3 Active credential changed during refresh recovery"},
      {"another mode", [](MemoryVault&, Credential& c) { c.Mode = "oauth-official"; },
       "credential_recovery_failed 3 Credential metadata does not match the unsent refresh"},
      {"another binding", [](MemoryVault&, Credential& c) { c.ProfileHash = std::string(43, 'A'); },
       "credential_recovery_failed 3 Credential metadata does not match the unsent refresh"},
      {"quarantined record",
       [](MemoryVault& v, Credential&) {
         // The metadata still matches here, so the refusal comes from the phase, which is neither
         // active nor may-have-been-sent.
         testing::EditItem(v, credentialGenerationAccount(kRefreshLogin, 3), "phase",
                           json::Value::String("quarantined"));
       },
       "credential_recovery_failed 3 Credential phase cannot be restored"},
      {"invalid record",
       [](MemoryVault& v, Credential&) {
         // The phase stays active and the text still decodes; only the validation of the record
         // refuses this creation time.
         testing::EditItem(v, credentialGenerationAccount(kRefreshLogin, 3), "created_at",
                           json::Value::String("yesterday"));
       },
       "credential_recovery_failed 3 Credential phase cannot be restored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vault and credential for each case keep one case's damage out of the next.
    MemoryVault vault;
    Credential given = testing::StoreLoginFor(vault, profile_);
    c.setup(vault, given);
    // Taken after setup, so that the changes setup makes are part of the baseline.
    const auto before = testing::Accounts(vault);
    auto got = restoreUnsentCredential(vault, kRefreshLogin, given);
    ASSERT_FALSE(got);
    EXPECT_EQ(Describe(got.error()), c.want);
    EXPECT_EQ(testing::Accounts(vault), before);
  }
}

// The fault matches only the generation record, so the pointer check passes and the second read
// fails. The vault's error comes back without a clierr record around it, which is why Find gives
// null.
TEST_F(RestoreTest, UnreadableRecordIsPassedThrough) {
  Arm();
  vault_.FailWhen([this](const MemoryVault::Call& c) {
    return c.op == MemoryVault::Op::Get && c.account == Account();
  });
  auto got = restoreUnsentCredential(vault_, kRefreshLogin, stored_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(MemoryVault::ErrInjected()));
  EXPECT_EQ(clierr::Find(got.error()), nullptr);
}

// The write takes effect and then reports an error. The read-back finds the expected text, so that
// error is dropped and the result is success.
TEST_F(RestoreTest, WriteThatReportsFailureButLandedCountsAsRestored) {
  Arm();
  vault_.FailWhen(
      [this](const MemoryVault::Call& c) {
        return c.op == MemoryVault::Op::Set && c.account == Account();
      },
      MemoryVault::Fault::FailAfterWrite);
  EXPECT_TRUE(restoreUnsentCredential(vault_, kRefreshLogin, stored_));
  vault_.ClearFaults();
  EXPECT_EQ(RecordPhase(vault_, 3), "active");
}

// Here the write does not take effect, and the read-back finds the armed text instead of the
// active one. The injected error can still be found with Is, because the write's error is joined
// into the cause.
TEST_F(RestoreTest, WriteThatDidNotLandIsUnverified) {
  Arm();
  vault_.FailWhen([this](const MemoryVault::Call& c) {
    return c.op == MemoryVault::Op::Set && c.account == Account();
  });
  auto got = restoreUnsentCredential(vault_, kRefreshLogin, stored_);
  ASSERT_FALSE(got);
  EXPECT_EQ(Describe(got.error()),
            "credential_recovery_failed 3 Credential phase restoration could not be verified");
  EXPECT_TRUE(got.error().Is(MemoryVault::ErrInjected()));
  vault_.ClearFaults();
  EXPECT_EQ(RecordPhase(vault_, 3), "may_have_been_sent");
}

// Adds the configuration side: cfg_ holds the profile with generation 4 pending, while profile_ is
// the earlier one that a restoration should save.
class RestoreProfileTest : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    pending_ = profile_;
    pending_.PendingCredentialGeneration = 4;
    cfg_.stored = pending_;
  }
  // Each call starts a new save that expects pending_, whatever cfg_ holds by then.
  ProfileSave Save() { return compareAndSwapProfileSave(cfg_.CompareAndSwap(), pending_); }
  testing::FakeConfig cfg_;
  config::ProfileV2 pending_;
};

// Comparing nodes checks that the very same error comes back, not a new one with equal text.
TEST_F(RestoreProfileTest, BothRestoredGivesTheCauseUnchanged) {
  Arm();
  Error cause = testing::Record("oauth_refresh_unavailable", "not_sent", 7, true);
  Error got = restoreUnsentProfile(vault_, Save(), kRefreshLogin, stored_, profile_, cause);
  EXPECT_EQ(got.Node(), cause.Node());
  EXPECT_EQ(RecordPhase(vault_, 3), "active");
  EXPECT_EQ(cfg_.stored, profile_);
}

// Quarantining the record makes the first step fail. Zero swaps shows that the profile save was
// not even tried, so the configuration still names the pending generation.
TEST_F(RestoreProfileTest, CredentialNotRestoredLeavesTheProfilePending) {
  Arm();
  testing::EditItem(vault_, Account(), "phase", json::Value::String("quarantined"));
  Error cause = testing::Record("oauth_refresh_unavailable", "not_sent", 7, true);
  Error got = restoreUnsentProfile(vault_, Save(), kRefreshLogin, stored_, profile_, cause);
  const clierr::Error* r = clierr::Find(got);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Describe(got),
            "credential_recovery_failed 10 Refresh was not sent but the saved credential could "
            "not be restored; run auth doctor");
  EXPECT_EQ(r->Outcome, "outcome_unknown");
  EXPECT_EQ(r->Reconciliation, std::vector<std::string>{std::string(kOAuthReconciliation)});
  EXPECT_TRUE(got.Is(cause));
  EXPECT_EQ(cfg_.stored, pending_);
  EXPECT_EQ(cfg_.swaps, 0);
}

// The save expects pending_, but the stored profile now has another policy, so the swap is refused
// and the other writer's change survives. The record was restored before that and is not armed
// again.
TEST_F(RestoreProfileTest, ProfileNotSavedLeavesTheRecordActiveAndThePendingProfile) {
  Arm();
  cfg_.stored->Policy = "admin";  // another writer changed the login
  const auto changed = cfg_.stored;
  Error cause = testing::Record("oauth_refresh_unavailable", "not_sent", 7, true);
  Error got = restoreUnsentProfile(vault_, Save(), kRefreshLogin, stored_, profile_, cause);
  EXPECT_EQ(Describe(got),
            "credential_recovery_failed 10 Refresh was not sent but its pending profile could not "
            "be restored; run auth doctor");
  EXPECT_EQ(clierr::Exit(got), 10);
  EXPECT_TRUE(got.Is(cause));
  EXPECT_EQ(RecordPhase(vault_, 3), "active");
  EXPECT_EQ(cfg_.stored, changed);
}

// The expected profile moves from a to b to c with each success. The last save therefore expects
// c, finds a, and fails without overwriting it.
TEST(CompareAndSwapProfileSave, ExpectsWhatItLastStored) {
  testing::FakeConfig cfg;
  config::ProfileV2 a = testing::RefreshableDirectProfile();
  cfg.stored = a;
  ProfileSave save = compareAndSwapProfileSave(cfg.CompareAndSwap(), a);
  config::ProfileV2 b = a;
  b.PendingCredentialGeneration = 4;
  ASSERT_TRUE(save(b));
  config::ProfileV2 c = b;
  c.State = "quarantined";
  ASSERT_TRUE(save(c));
  EXPECT_EQ(cfg.stored, c);
  cfg.stored = a;  // someone else wrote
  EXPECT_FALSE(save(b));
  EXPECT_EQ(cfg.stored, a);
}

}  // namespace
}  // namespace quinda::auth
