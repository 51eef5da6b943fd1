/*
 * Exercises the candidate steps with scripted parts: a memory vault that can be told to fail, a
 * probe with queued answers, a sleeper that records its waits and a fixed clock. The retry tests
 * count probes and pauses, the preparation tests read the vault back to see which items exist
 * after success or failure, and the error tests compare code, exit code and text in one string
 * made by Describe.
 */
#include "internal/auth/refresh_candidate.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/layout.hpp"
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

TEST(CandidateMetadata, ScopeTextsAreParsedAndSortedSeparately) {
  tokenResponse t;
  auto none = candidateMetadata(t);
  ASSERT_TRUE(none);
  EXPECT_THAT(none->Scope, IsEmpty());
  EXPECT_THAT(none->Scopes, IsEmpty());
  // Empty lists are left out of the encoded text altogether, not written as empty arrays.
  EXPECT_EQ(json::EncodeText(*none), "{}");

  // Space and comma both separate scopes, and the result comes back in alphabetical order. The
  // account in the second field stays in its own list and is not merged with the first.
  t.scope = "repository pullrequest,account";
  t.scopes = "account";
  auto got = candidateMetadata(t);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->Scope, ElementsAre("account", "pullrequest", "repository"));
  EXPECT_THAT(got->Scopes, ElementsAre("account"));
}

TEST(CandidateMetadata, RefusesUnusableTexts) {
  // Builds n distinct names, "scope0 scope1 ...", so that only the count can make the text fail.
  // The space after the last name is accepted, as the case with 128 shows.
  auto names = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += fmt::format("scope{} ", i);
    return s;
  };
  // The cases sit on both sides of the limit: 128 scopes pass and 129 fail, in either field. An
  // upper-case letter and a repeated scope are refused as well, and one bad field is enough to
  // fail the whole answer.
  struct Case {
    std::string scope, scopes;
    bool ok;
  } cases[] = {{names(128), "", true},
               {names(129), "", false},
               {"Account", "", false},
               {"", "account account", false},
               {"", names(129), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope + "|" + c.scopes);
    tokenResponse t;
    t.scope = c.scope;
    t.scopes = c.scopes;
    auto got = candidateMetadata(t);
    EXPECT_EQ(static_cast<bool>(got), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().Message(), "invalid advisory scope metadata");
    }
  }
}

TEST(TransientIdentityFailure, OnlyTheFirstRecordAndContextEndsCount) {
  // The cases for 503, 429 and 401 share one code, so the HTTP status alone decides them. In the
  // last case a transient probe failure is wrapped in an "oauth_identity_invalid" record, and the
  // outer record makes it final.
  struct Case {
    const char* name;
    Error err;
    bool transient;
  } cases[] = {
      {"cancel", Error::Wrap("x", Canceled()), true},
      {"deadline", DeadlineExceeded(), true},
      {"probe transport", testing::Record("oauth_identity_probe_failed", ""), true},
      {"503", testing::Record("oauth_identity_probe_rejected", "", 3, false, 503), true},
      {"429", testing::Record("oauth_identity_probe_rejected", "", 3, false, 429), true},
      {"401", testing::Record("oauth_identity_probe_rejected", "", 3, false, 401), false},
      {"scope", testing::Record("credential_scope_missing", "confirmed_rejected", 4), false},
      {"plain", Error::Msg("plain"), false},
      {"outer record decides",
       clierr::ToError(clierr::Wrap("oauth_identity_invalid", "m", 3,
                                    testing::Record("oauth_identity_probe_failed", ""))),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transientIdentityFailure(c.err), c.transient);
  }
}

class RetryProbeTest : public ::testing::Test {
 protected:
  IdentityOutcome Run(const Context& ctx = Context::Background()) {
    // Only the sleeper is set in the timing; the clock stays null because the retry loop does not
    // read it.
    return retryIdentityProbe(ctx, probe_.Fn(), "tok", "automation", RefreshTiming{&sleeper_});
  }
  testing::ScriptedProbe probe_;
  testsupport::RecordingSleeper sleeper_;
};

TEST_F(RetryProbeTest, TransientFailuresAreRepeatedAtMostThreeTimes) {
  Error unavailable = testing::Record("oauth_identity_probe_rejected", "", 3, false, 503);
  // Queues as many failures as there are attempts, so the loop ends at its limit and not through a
  // success.
  for (int i = 0; i < 3; ++i)
    probe_.answers.push_back(testing::ScriptedProbe::Failure(unavailable));
  auto got = Run();
  EXPECT_EQ(probe_.tokens.size(), 3u);
  // Two waits for three probes: the third failure is returned without another pause.
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(2s, 2s));
  EXPECT_TRUE(got.error.Is(unavailable));
}

TEST_F(RetryProbeTest, SuccessAfterTransientFailures) {
  // Only one failure is queued. The second probe finds the queue used up and succeeds with the
  // test account, which ends the loop before its limit.
  probe_.answers.push_back(
      testing::ScriptedProbe::Failure(testing::Record("oauth_identity_probe_failed", "")));
  auto got = Run();
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(probe_.tokens.size(), 2u);
  EXPECT_EQ(got.identity.AccountUUID, config::testing::kAccountUUID);
}

TEST_F(RetryProbeTest, FinalFailuresEndAtOnce) {
  // One error is final by its status, 401, the other by its code, as it carries no transient
  // status.
  for (Error e : {testing::Record("oauth_identity_probe_rejected", "", 3, false, 401),
                  testing::Record("credential_scope_missing", "confirmed_rejected", 4)}) {
    // Probe and sleeper keep their records between rounds; without this reset the second round
    // would count two tokens.
    probe_ = {};
    sleeper_.Clear();
    probe_.answers.push_back(testing::ScriptedProbe::Failure(e));
    auto got = Run();
    EXPECT_EQ(probe_.tokens.size(), 1u);
    EXPECT_THAT(sleeper_.Waits(), IsEmpty());
    EXPECT_TRUE(got.error.Is(e));
  }
}

TEST_F(RetryProbeTest, ContextEndingDuringThePauseGivesItsError) {
  Context ctx = Context::Background().WithCancel();
  // Cancels from inside the first pause, so the context was still live when the loop checked it
  // after the failed probe.
  sleeper_.OnSleep([&](const Context&, int) -> Status {
    ctx.Cancel();
    return {};
  });
  Error unavailable = testing::Record("oauth_identity_probe_rejected", "", 3, false, 502);
  probe_.answers.push_back(testing::ScriptedProbe::Failure(unavailable));
  auto got = Run(ctx);
  EXPECT_EQ(probe_.tokens.size(), 1u);
  // The cancellation replaces the 502 of the probe, and the second probe is not made.
  EXPECT_TRUE(got.error.Is(Canceled()));
  EXPECT_TRUE(got.identity.AccountUUID.empty());
}

TEST_F(RetryProbeTest, EndedContextReturnsTheProbeErrorWithoutWaiting) {
  Context ctx = Context::Background().WithCancel();
  // Cancelled before the first probe, unlike the test above. The probe still runs once, and its
  // own 502 is returned instead of the cancellation, with no pause.
  ctx.Cancel();
  Error unavailable = testing::Record("oauth_identity_probe_rejected", "", 3, false, 502);
  probe_.answers.push_back(testing::ScriptedProbe::Failure(unavailable));
  auto got = Run(ctx);
  EXPECT_EQ(probe_.tokens.size(), 1u);
  EXPECT_THAT(sleeper_.Waits(), IsEmpty());
  EXPECT_TRUE(got.error.Is(unavailable));
}

TEST(CandidateVerificationError, TransientCauseGivesThePendingForm) {
  Error pending = candidateVerificationError(
      "work", testing::Record("oauth_identity_probe_rejected", "", 3, false, 502));
  const clierr::Error* r = clierr::Find(pending);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Describe(pending),
            "oauth_refresh_verification_pending 7 OAuth rotation was saved, but verification is "
            "temporarily unavailable. Retry the command to resume verification without another "
            "token exchange.");
  EXPECT_TRUE(r->Retryable);
  // Retryable and unknown go together here: the verification can be repeated, while the outcome of
  // the refresh stays open.
  EXPECT_EQ(r->Outcome, "outcome_unknown");
  EXPECT_THAT(r->Reconciliation, ElementsAre("quinda auth doctor --refresh --profile work",
                                             "After recovery succeeds, retry the original "
                                             "operation."));

  // This record has neither a transient status nor the transport failure code, so the final form
  // remains, with exit code 10 and the general reconciliation step.
  Error final = candidateVerificationError("work", testing::Record("oauth_identity_invalid", ""));
  r = clierr::Find(final);
  EXPECT_EQ(Describe(final),
            "oauth_refresh_verification_failed 10 The received OAuth credential could not be "
            "verified. Repair this saved login using its original login method.");
  EXPECT_FALSE(r->Retryable);
  EXPECT_THAT(r->Reconciliation, ElementsAre(std::string(kOAuthReconciliation)));
}

class PrepareCandidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    given_ = testing::RefreshableDirectProfile();
    stored_ = testing::StoreLoginFor(vault_, given_);
    // The pending profile differs from the given one only in naming generation 4, the one after
    // the stored generation 3.
    pending_ = given_;
    pending_.PendingCredentialGeneration = 4;
    // 12:00:00.9 UTC
    clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(1767268800)) + 900ms);
  }
  Result<CredentialTransition> Prepare(const tokenResponse& t) {
    // The sleeper is null because preparing a candidate makes no pause; it reads only the clock.
    return prepareRefreshCandidate(vault_, kRefreshLogin, given_, pending_, stored_, t,
                                   RefreshTiming{nullptr, &clock_});
  }

  MemoryVault vault_;
  testing::FixedClock clock_;
  config::ProfileV2 given_, pending_;
  Credential stored_;
};

TEST_F(PrepareCandidateTest, JournalsAndStagesTheNextGeneration) {
  auto t = Prepare(testing::Token());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->OldGeneration, 3);
  EXPECT_EQ(t->NewGeneration, 4);
  EXPECT_EQ(t->PendingProfile, pending_);
  // The clock stands at 1767268800.9, which is rounded down; adding 3600 seconds gives 1767272400,
  // or 13:00:00. The stored credential must show the same second below.
  EXPECT_EQ(t->FinalProfile.ExpiresAt, "2026-01-01T13:00:00Z");
  EXPECT_EQ(t->FinalProfile.CredentialGeneration, 4);
  EXPECT_EQ(t->FinalProfile.State, "active");

  auto journal = readCredentialTransition(vault_, kRefreshLogin);
  ASSERT_TRUE(journal) << journal.error().Message();
  EXPECT_EQ(journal->manifest.Phase, "refresh_received");
  ASSERT_TRUE(journal->payload.Refresh);
  EXPECT_THAT(journal->payload.Refresh->Scope,
              ElementsAre("account", "pipeline:write", "pullrequest:write"));
  EXPECT_EQ(journal->payload.PreviousProfile, given_);

  auto candidate = readCredentialGeneration(vault_, kRefreshLogin, 4);
  ASSERT_TRUE(candidate) << candidate.error().Message();
  EXPECT_EQ(candidate->AccessToken, "at-new");
  EXPECT_EQ(candidate->RefreshToken, "rt-new");
  // The token answer brings no client secret, so this one can only come from the stored
  // credential.
  EXPECT_EQ(candidate->ClientSecret, stored_.ClientSecret);
  EXPECT_EQ(candidate->ExpiresAt, 1767272400);
  // Hashing the returned profile again shows that the stored candidate is bound to exactly that
  // profile.
  EXPECT_EQ(candidate->ProfileHash, *config::ProfileV2Hash(t->FinalProfile));
  auto active = activeCredentialGeneration(vault_, kRefreshLogin);
  // Staging leaves the old generation active, so the login keeps its former credential until
  // something else switches it.
  EXPECT_EQ(active->generation, 3);
}

TEST_F(PrepareCandidateTest, TokenWithoutScopesStoresAnEmptyRefreshMember) {
  ASSERT_TRUE(Prepare(testing::Token("at-new", "rt-new", "")));
  auto journal = readCredentialTransition(vault_, kRefreshLogin);
  ASSERT_TRUE(journal) << journal.error().Message();
  // The member has to be present even with both lists empty, and validCandidateMetadata accepts it
  // in that form.
  ASSERT_TRUE(journal->payload.Refresh);
  EXPECT_TRUE(validCandidateMetadata(journal->payload.Refresh));
}

TEST_F(PrepareCandidateTest, InvalidScopeMetadataWritesNothing) {
  // Compared again at the end, so a journal or credential item written ahead of the scope check
  // would show up.
  const auto before = testing::Accounts(vault_);
  auto t = Prepare(testing::Token("at-new", "rt-new", "Account"));
  ASSERT_FALSE(t);
  EXPECT_EQ(Describe(t.error()),
            "oauth_token_scope_mismatch 10 OAuth returned invalid scope metadata; repair this "
            "saved login using its original login method");
  EXPECT_EQ(clierr::Find(t.error())->Cause().Message(), "invalid advisory scope metadata");
  EXPECT_EQ(testing::Accounts(vault_), before);
}

TEST_F(PrepareCandidateTest, JournalFailureStagesNothing) {
  // Every write fails, so the first one, the journal's, ends the preparation. The message says
  // "journaled", which tells this failure apart from one during staging.
  vault_.FailWhen([](const MemoryVault::Call& c) { return c.op == MemoryVault::Op::Set; });
  auto t = Prepare(testing::Token());
  ASSERT_FALSE(t);
  EXPECT_EQ(Describe(t.error()),
            "oauth_refresh_persistence_unknown 10 Rotated credentials could not be journaled; "
            "repair this saved login using its original login method");
  vault_.ClearFaults();
  // Without a journal entry there must be no generation 4 either.
  EXPECT_FALSE(vault_.Peek(credentialGenerationAccount(kRefreshLogin, 4)));
}

TEST_F(PrepareCandidateTest, StagingFailureKeepsTheJournalAndWrittenItems) {
  const std::string manifest = credentialGenerationAccount(kRefreshLogin, 4);
  // Only the manifest of generation 4 fails; the journal and the token chunks are still written.
  // The chunk found at the end shows that chunks are stored before the manifest.
  vault_.FailWhen([&](const MemoryVault::Call& c) {
    return c.op == MemoryVault::Op::Set && c.account == manifest;
  });
  auto t = Prepare(testing::Token());
  ASSERT_FALSE(t);
  EXPECT_EQ(Describe(t.error()),
            "oauth_refresh_persistence_unknown 10 Rotated credentials could not be completely "
            "saved; repair this saved login using its original login method");
  vault_.ClearFaults();
  // Both items outlast the failure: staging does not roll back, because recovery works from what
  // is left.
  EXPECT_TRUE(vault_.Peek(credentialTransitionAccount(kRefreshLogin)));
  EXPECT_TRUE(vault_.Peek(credentialChunkAccount(manifest, "access_token", 0)));
}

}  // namespace
}  // namespace quinda::auth
