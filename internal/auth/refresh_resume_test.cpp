/*
 * Drives the resumption of a staged refresh candidate with a scripted identity probe, a settable
 * clock and a sleeper that records its waits. Each test begins with generation 3 armed and
 * generation 4 staged, changes one condition and resumes. Besides the returned error, the tests
 * check the journal phase, the active generation, the tokens the probe was given and the recorded
 * failure category, which together show how far the resumption got.
 */
#include "internal/auth/refresh_resume.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/layout.hpp"
#include "internal/auth/phases.hpp"
#include "internal/auth/refresh_candidate.hpp"
#include "internal/auth/refresh_failure.hpp"
#include "internal/auth/refresh_testing.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/clierr/error.hpp"
#include "tests/support/sleeper.hpp"

namespace quinda::auth {
namespace {

using namespace std::chrono_literals;
using testing::Describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kRefreshLogin;
using testing::LastFailureCategory;

// A login right after a refresh received its tokens: the pending profile is
// what the configuration holds, the old generation is armed and the
// candidate is staged under a "refresh_received" journal.
class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override { Stage(testing::Token()); }

  // Follows the order of a refresh: the login is stored, its record armed, and only then the
  // received token staged as generation 4. given_ is the profile before the refresh and pending_
  // the one the configuration holds during it.
  void Stage(const tokenResponse& token) {
    given_ = testing::RefreshableDirectProfile();
    stored_ = testing::StoreLoginFor(vault_, given_);
    pending_ = given_;
    pending_.PendingCredentialGeneration = 4;
    ASSERT_TRUE(markCredentialMayHaveBeenSent(vault_, kRefreshLogin, 3));
    auto t =
        prepareRefreshCandidate(vault_, kRefreshLogin, given_, pending_, stored_, token, Timing());
    ASSERT_TRUE(t) << t.error().Message();
    transition_ = *t;
  }

  // Points at the fixture's sleeper and clock, so that retry waits are recorded and a test can
  // choose the current second.
  RefreshTiming Timing() { return RefreshTiming{&sleeper_, &clock_}; }

  // Without a profile it passes pending_, the one the journal was staged with; another profile
  // plays a configuration that changed in between.
  Result<CredentialTransitionRecovery> Resume(bool act,
                                              const config::ProfileV2* current = nullptr) {
    return resumeCredentialTransitionWithProbe(Context::Background(), vault_, kRefreshLogin,
                                               current ? *current : pending_, act, probe_.Fn(),
                                               Timing());
  }

  std::string JournalPhase() {
    auto j = readCredentialTransition(vault_, kRefreshLogin);
    return j ? j->manifest.Phase : "<none>";
  }

  MemoryVault vault_;
  testing::FixedClock clock_;
  testsupport::RecordingSleeper sleeper_;
  testing::ScriptedProbe probe_;
  config::ProfileV2 given_, pending_;
  Credential stored_;
  CredentialTransition transition_;
};

// Looks only at the vault calls made after ops, that is, those of the resumption itself, and
// expects reads alone. The size check comes first because the loop would pass without testing
// anything if there were no such calls.
TEST_F(ResumeTest, WithoutActOnlyReportsTheCandidate) {
  const int ops = vault_.OperationCount();
  auto got = Resume(false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Action, "verify_refresh_candidate");
  EXPECT_EQ(got->Destination, transition_.FinalProfile);
  EXPECT_EQ(got->Transition, transition_);
  EXPECT_THAT(probe_.tokens, IsEmpty());
  const auto calls = vault_.Calls();
  ASSERT_GT(calls.size(), static_cast<std::size_t>(ops));
  for (std::size_t i = ops; i < calls.size(); ++i) EXPECT_EQ(calls[i].op, MemoryVault::Op::Get);
  EXPECT_EQ(LastFailureCategory(vault_), "none");
}

// The probe must see the staged token "at-new", and exactly once. The journal ends as activated
// and the pointer moves from 3 to 4.
TEST_F(ResumeTest, VerifiesAndActivatesTheStoredCandidate) {
  auto got = Resume(true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Action, "finalize_verified");
  EXPECT_EQ(got->Destination, transition_.FinalProfile);
  EXPECT_THAT(probe_.tokens, ElementsAre("at-new"));
  EXPECT_EQ(JournalPhase(), "activated");
  EXPECT_EQ(activeCredentialGeneration(vault_, kRefreshLogin)->generation, 4);
  EXPECT_EQ(LastFailureCategory(vault_), "none");
}

// The changed policies make the profile differ from the journal's pending one. That is refused
// before verification starts, so no probe runs and no failure is recorded.
TEST_F(ResumeTest, JournalOfAnotherLoginStateIsAMismatch) {
  config::ProfileV2 other = pending_;
  other.Policy = "admin";
  other.OAuthPolicy = "admin";
  auto got = Resume(true, &other);
  ASSERT_FALSE(got);
  EXPECT_EQ(Describe(got.error()),
            "credential_transition_config_mismatch 3 Received OAuth transition does not match "
            "this saved login");
  EXPECT_THAT(probe_.tokens, IsEmpty());
  EXPECT_EQ(LastFailureCategory(vault_), "none");
}

// The journal expects generation 3 to be active, but the pointer already names 4. This is the
// first check whose failure is recorded, in contrast to the profile mismatch.
TEST_F(ResumeTest, PointerAtTheCandidateIsNotItsPredecessor) {
  vault_.Put(credentialPointerAccount(kRefreshLogin),
             R"({"schema_version":"quinda.credential-pointer.v2","generation":4})");
  auto got = Resume(true);
  ASSERT_FALSE(got);
  EXPECT_EQ(Describe(got.error()),
            "oauth_refresh_persistence_unknown 10 The received OAuth credential no longer has its "
            "expected predecessor; repair this saved login");
  EXPECT_EQ(LastFailureCategory(vault_), "persistence_failed");
}

// With record 4 gone the read fails, which gets the same message as a candidate that does not fit
// the journal.
TEST_F(ResumeTest, MissingCandidateIsIncomplete) {
  (void)vault_.Delete(kVaultService, credentialGenerationAccount(kRefreshLogin, 4));
  auto got = Resume(true);
  ASSERT_FALSE(got);
  EXPECT_EQ(Describe(got.error()),
            "oauth_refresh_persistence_unknown 10 The saved OAuth candidate is incomplete or "
            "invalid; repair this saved login");
  EXPECT_THAT(probe_.tokens, IsEmpty());
}

// Sets the clock to exactly the expiry second, the edge of the comparison. One second earlier the
// candidate would still pass this check.
TEST_F(ResumeTest, CandidateExpiredAtTheCurrentSecondIsNotProbed) {
  auto candidate = readCredentialGeneration(vault_, kRefreshLogin, 4);
  ASSERT_TRUE(candidate);
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(candidate->ExpiresAt)));
  auto got = Resume(true);
  ASSERT_FALSE(got);
  EXPECT_EQ(clierr::Find(got.error())->Code, "oauth_refresh_verification_failed");
  EXPECT_EQ(clierr::Exit(got.error()), 10);
  // The outer record speaks of the failed verification; the expiry itself is one level down, as
  // its cause, with its own exit code.
  const clierr::Error* cause = clierr::Find(clierr::Find(got.error())->Cause());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Code, "oauth_candidate_expired");
  EXPECT_EQ(cause->ExitCode, 3);
  EXPECT_EQ(cause->Message, "Received OAuth credential expired before verification");
  EXPECT_THAT(probe_.tokens, IsEmpty());
  EXPECT_EQ(JournalPhase(), "refresh_received");
}

// Three failures with status 503 use up the attempts of one resume: three probes with two waits of
// 2 seconds between them. The error is retryable, and generation 3 stays active with the journal
// unchanged.
TEST_F(ResumeTest, TransientProbeFailuresLeaveTheCandidateForALaterResume) {
  Error unavailable = testing::Record("oauth_identity_probe_rejected", "", 3, false, 503);
  for (int i = 0; i < 3; ++i)
    probe_.answers.push_back(testing::ScriptedProbe::Failure(unavailable));
  auto got = Resume(true);
  ASSERT_FALSE(got);
  const clierr::Error* r = clierr::Find(got.error());
  EXPECT_EQ(r->Code, "oauth_refresh_verification_pending");
  EXPECT_EQ(r->ExitCode, 7);
  EXPECT_TRUE(r->Retryable);
  EXPECT_EQ(probe_.tokens.size(), 3u);
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(2s, 2s));
  EXPECT_EQ(JournalPhase(), "refresh_received");
  EXPECT_EQ(activeCredentialGeneration(vault_, kRefreshLogin)->generation, 3);
  EXPECT_EQ(LastFailureCategory(vault_), "identity_verification_failed");

  // The scripted failures are used up, so the probe now answers normally. The fourth call carries
  // the same token, which shows that the staged candidate was used again without a new exchange.
  auto again = Resume(true);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Action, "finalize_verified");
  EXPECT_THAT(probe_.tokens, ElementsAre("at-new", "at-new", "at-new", "at-new"));
}

// The probe succeeds but names another account. The refusal comes before the verified mark, so the
// journal keeps its phase.
TEST_F(ResumeTest, AnotherAccountIsRefused) {
  probe_.account = "{99999999-2222-3333-4444-555555555555}";
  auto got = Resume(true);
  ASSERT_FALSE(got);
  EXPECT_EQ(Describe(got.error()),
            "oauth_refresh_account_mismatch 10 The received OAuth account does not match this "
            "saved login; repair it using its original login method");
  EXPECT_EQ(JournalPhase(), "refresh_received");
  EXPECT_EQ(LastFailureCategory(vault_), "account_mismatch");
}

// The probe confirms only two scopes, and the metadata staged with the default token does not
// agree with them. The account is the right one, so the test gets past that check to the scopes.
TEST_F(ResumeTest, ContradictingScopeMetadataIsRefused) {
  IdentityOutcome fewer;
  fewer.identity.AccountUUID = config::testing::kAccountUUID;
  fewer.identity.Scopes = {"account", "pipeline:write"};
  probe_.answers.push_back(fewer);
  auto got = Resume(true);
  ASSERT_FALSE(got);
  EXPECT_EQ(Describe(got.error()),
            "oauth_token_scope_mismatch 10 The received OAuth scope metadata contradicts verified "
            "permissions; repair this saved login");
  EXPECT_EQ(JournalPhase(), "refresh_received");
  EXPECT_EQ(LastFailureCategory(vault_), "scope_mismatch");
}

// The fault hits each operation on the failure account and nothing else. The account mismatch must
// remain the reported error, with only the note that it was not recorded added to it.
TEST_F(ResumeTest, FailureThatCannotBeRecordedIsAnnotated) {
  probe_.account = "{99999999-2222-3333-4444-555555555555}";
  const std::string failure = oauthRefreshFailureAccount(kRefreshLogin);
  vault_.FailWhen([&](const MemoryVault::Call& c) { return c.account == failure; });
  auto got = Resume(true);
  ASSERT_FALSE(got);
  const clierr::Error* r = clierr::Find(got.error());
  EXPECT_EQ(r->Code, "oauth_refresh_account_mismatch");
  ASSERT_TRUE(r->Upstream);
  EXPECT_EQ(json::Write(*r->Upstream), R"({"diagnostic_recorded":false})");
}

// Advancing the phase by hand imitates a run that stopped between the verified mark and the
// activation. Without act the pointer stays at 3; with act it moves to 4. The probe is not called
// in either case.
TEST_F(ResumeTest, VerifiedJournalGoesToTheRecoveryDecisionWithoutAProbe) {
  ASSERT_TRUE(updateCredentialTransitionPhase(vault_, kRefreshLogin, transition_,
                                              "refresh_received", "verified"));
  auto got = Resume(false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Action, "finalize_verified");
  EXPECT_EQ(activeCredentialGeneration(vault_, kRefreshLogin)->generation, 3);
  auto acted = Resume(true);
  ASSERT_TRUE(acted) << acted.error().Message();
  EXPECT_EQ(activeCredentialGeneration(vault_, kRefreshLogin)->generation, 4);
  EXPECT_THAT(probe_.tokens, IsEmpty());
}

// The error of the journal read comes back as it is, before any profile is compared.
TEST_F(ResumeTest, MissingJournalIsAnError) {
  (void)vault_.Delete(kVaultService, credentialTransitionAccount(kRefreshLogin));
  auto got = Resume(true);
  ASSERT_FALSE(got);
  EXPECT_EQ(Describe(got.error()),
            "credential_vault_unavailable 3 credential transition journal is unavailable");
}

// Replaces the base SetUp instead of extending it, so the login is staged once, with a token whose
// scope text is empty and whose scopes list is filled.
class ResumeScopesTest : public ResumeTest {
 protected:
  void SetUp() override {
    tokenResponse t = testing::Token("at-new", "rt-new", "");
    t.scopes = testing::kOAuthScopes;
    Stage(t);
  }
};

// The empty scope text must not count as a claim of no permissions, which would contradict the
// verified ones; only the filled list is compared.
TEST_F(ResumeScopesTest, OnlyTheNonEmptyListIsCompared) {
  auto got = Resume(true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Action, "finalize_verified");
}

}  // namespace
}  // namespace quinda::auth
