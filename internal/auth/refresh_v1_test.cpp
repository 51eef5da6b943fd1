/*
 * Drives refreshOAuth with an in-memory vault and scripted exchange and probe, so a test chooses
 * what the service answers and then looks at the result, the calls the fakes recorded and what the
 * vault holds. The fixture stores a direct login as generation 3 and passes it as the held
 * credential unless a test gives another. A successful refresh moves the login to generation 4.
 * After a failure, the phase of record 3 tells whether a new attempt is possible: "active" when
 * the grant never left, "may_have_been_sent" when it may have.
 */
#include "internal/auth/refresh_v1.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/layout.hpp"
#include "internal/auth/refresh_failure.hpp"
#include "internal/auth/refresh_testing.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/endpoints.hpp"

namespace quinda::auth {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kRefreshLogin;
using testing::LastFailureCategory;
using testing::RecordPhase;

class RefreshV1Test : public ::testing::Test {
 protected:
  // Reading the credential back leaves stored_ as the vault returns it, not as it was built here.
  // The profile sets no token URL, yet the grant is expected at kBitbucketOAuthTokenURL.
  void SetUp() override {
    profile_.AuthType = "oauth";
    profile_.Policy = "automation";
    profile_.OAuthClientID = "consumer-key";
    Credential c = testing::DirectOAuth();
    c.Generation = 3;
    ASSERT_TRUE(StoreWithVault(vault_, kRefreshLogin, c));
    auto back = readCredentialGeneration(vault_, kRefreshLogin, 3);
    ASSERT_TRUE(back);
    stored_ = *back;
  }

  // The pointers lead to fixture members, so those must outlive the call. The null first member of
  // timing selects real waits: a scripted probe failure that gets retried would really sleep.
  oauthRefreshDependencies Deps() {
    oauthRefreshDependencies d;
    d.vault = &vault_;
    d.exchange = exchange_.Fn();
    d.probe = probe_.Fn();
    d.transaction = held_.tx.get();
    d.timing = RefreshTiming{nullptr, &clock_};
    d.environment = &env_;
    return d;
  }

  // Without an argument the caller holds the same generation as the vault, which is the case that
  // leads to a real refresh.
  Result<Credential> Refresh(const Credential* held = nullptr) {
    return refreshOAuth(Context::Background(), kRefreshLogin, profile_, held ? *held : stored_,
                        Deps());
  }

  MemoryVault vault_;
  testing::HeldTransaction held_;
  testing::ScriptedExchange exchange_;
  testing::ScriptedProbe probe_;
  testing::FixedClock clock_;
  // Finds no variable, so the environment of the test process cannot supply a credential.
  EnvironmentLookup env_ = [](std::string_view) { return std::optional<std::string>(); };
  config::Profile profile_;
  Credential stored_;
};

TEST_F(RefreshV1Test, VerifiedTokensBecomeTheNextGeneration) {
  exchange_.answers.push_back(testing::Token());
  auto got = Refresh();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Generation, 4);
  EXPECT_EQ(got->AccessToken, "at-new");
  // The consumer secret has to be carried over from generation 3; without it generation 4 would be
  // incomplete for its own next refresh.
  EXPECT_EQ(got->ClientSecret, "consumer-secret");
  // Expiry is stored as an absolute time: 1767225600 is 2026-01-01T00:00:00Z, and the token lives
  // 3600 seconds from there.
  EXPECT_EQ(got->ExpiresAt, 1767225600 + 3600);
  EXPECT_THAT(exchange_.urls, ElementsAre(std::string(config::kBitbucketOAuthTokenURL)));
  // The order matters: the old access token is checked before the grant is spent, the new one
  // before it is stored as the login.
  EXPECT_THAT(probe_.tokens, ElementsAre("oauth-access-secret", "at-new"));
  EXPECT_EQ(activeCredentialGeneration(vault_, kRefreshLogin)->generation, 4);
  auto back = readCredentialGeneration(vault_, kRefreshLogin, 4);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RefreshToken, "rt-new");
  // Once generation 4 is active, the account holding generation 3 with its spent refresh token is
  // removed.
  EXPECT_FALSE(vault_.Peek(credentialGenerationAccount(kRefreshLogin, 3)));
}

// Holder 2 is below stored 3, so the stored credential comes back and no grant is spent. Holder 9
// is above 3, which version 1 does not treat as an error: it refreshes, and the new number comes
// from the vault, 3 + 1 = 4, not from the holder.
TEST_F(RefreshV1Test, HolderBehindGetsTheStoredCredentialAndHolderAheadRefreshes) {
  Credential behind = stored_;
  behind.Generation = 2;
  auto got = Refresh(&behind);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Generation, 3);
  EXPECT_THAT(exchange_.refresh_tokens, IsEmpty());

  Credential ahead = stored_;
  ahead.Generation = 9;
  exchange_.answers.push_back(testing::Token());
  got = Refresh(&ahead);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Generation, 4);
}

// The token URL is compared exactly: a capital letter in the host name is enough for a refusal,
// although DNS ignores case.
TEST_F(RefreshV1Test, PreChecksSendNothing) {
  struct Case {
    const char* name;
    std::function<void(config::Profile&)> change;
    std::string want;
  } cases[] = {
      {"token URL differs in case",
       [](config::Profile& p) { p.OAuthToken = "https://Bitbucket.org/site/oauth2/access_token"; },
       "oauth_url_invalid 2 direct OAuth requires Quinda's exact Bitbucket OAuth endpoints"},
      {"no client id", [](config::Profile& p) { p.OAuthClientID = ""; },
       "oauth_refresh_incomplete 2 direct OAuth refresh credential or client configuration is "
       "incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy per case keeps one change from leaking into the next, and refreshOAuth is called
    // directly because Refresh would pass profile_.
    config::Profile p = profile_;
    c.change(p);
    auto got = refreshOAuth(Context::Background(), kRefreshLogin, p, stored_, Deps());
    ASSERT_FALSE(got);
    EXPECT_EQ(Describe(got.error()), c.want);
  }
  EXPECT_THAT(exchange_.refresh_tokens, IsEmpty());
  EXPECT_THAT(probe_.tokens, IsEmpty());
  // A refusal at this stage leaves no failure record, unlike a failing pre-refresh probe, which
  // does.
  EXPECT_EQ(LastFailureCategory(vault_), "none");
}

// A stored broker credential never carries a consumer secret, so it is
// refused as incomplete for the direct protocol before anything is recorded.
TEST_F(RefreshV1Test, BrokerCredentialIsRefusedBeforeAnythingIsSent) {
  // A separate vault is used because the fixture's own already holds a direct login under the same
  // name.
  MemoryVault vault;
  Credential broker = testing::BrokerOAuth();
  broker.Generation = 1;
  broker.ProfileHash = std::string(43, 'A');
  Status stored = StoreWithVault(vault, kRefreshLogin, broker);
  ASSERT_TRUE(stored) << stored.error().Message();
  oauthRefreshDependencies d = Deps();
  d.vault = &vault;
  auto got = refreshOAuth(Context::Background(), kRefreshLogin, profile_, broker, d);
  ASSERT_FALSE(got);
  EXPECT_EQ(Describe(got.error()),
            "oauth_refresh_incomplete 2 direct OAuth refresh credential or client configuration is "
            "incomplete");
  EXPECT_THAT(exchange_.refresh_tokens, IsEmpty());
  EXPECT_EQ(oauthRefreshDiagnosticWithVault(&vault, kRefreshLogin).RecordStatus, "none");
}

// Version 1 probes even when the access token is past its expiry, here by one second, so a
// rejected probe stops the refresh. Version 2 skips the probe in that situation.
TEST_F(RefreshV1Test, FailingPreProbeSendsNothingEvenForAnExpiredToken) {
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(stored_.ExpiresAt + 1)));
  probe_.answers.push_back(testing::ScriptedProbe::Failure(
      testing::Record("oauth_identity_probe_rejected", "", 3, false, 401)));
  auto got = Refresh();
  ASSERT_FALSE(got);
  EXPECT_EQ(Describe(got.error()),
            "oauth_pre_refresh_verification_failed 3 direct OAuth refresh was not sent because the "
            "current account or scopes could not be verified");
  EXPECT_EQ(clierr::Find(got.error())->Outcome, "not_sent");
  EXPECT_THAT(exchange_.refresh_tokens, IsEmpty());
  // The record was never armed, so the login can be refreshed later, but the failure itself is
  // still kept for diagnosis.
  EXPECT_EQ(RecordPhase(vault_, 3), "active");
  EXPECT_EQ(LastFailureCategory(vault_), "identity_verification_failed");
}

// The "not_sent" outcome on the exchange error is what permits disarming the record. The caller
// still finds the original error in the result.
TEST_F(RefreshV1Test, UnsentExchangeRestoresTheRecord) {
  Error unsent = testing::Record("oauth_refresh_unavailable", "not_sent", 7, true);
  exchange_.answers.push_back(Fail(unsent));
  auto got = Refresh();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(unsent));
  EXPECT_EQ(RecordPhase(vault_, 3), "active");
}

TEST_F(RefreshV1Test, UnsentExchangeWhoseRestorationFailsIsOutcomeUnknown) {
  Error unsent = testing::Record("oauth_refresh_unavailable", "not_sent", 7, true);
  exchange_.answers.push_back(Fail(unsent));
  const std::string record = credentialGenerationAccount(kRefreshLogin, 3);
  int sets = 0;
  // The first write to record 3 arms it and must succeed; the second would disarm it and fails.
  // The counter moves only for writes to that account, because the earlier conditions
  // short-circuit.
  vault_.FailWhen([&](const MemoryVault::Call& c) {
    return c.op == MemoryVault::Op::Set && c.account == record && ++sets >= 2;
  });
  auto got = Refresh();
  ASSERT_FALSE(got);
  EXPECT_EQ(Describe(got.error()),
            "credential_recovery_failed 10 Refresh was not sent but local recovery failed; run "
            "auth doctor");
  EXPECT_TRUE(got.error().Is(unsent));
  vault_.ClearFaults();
  // The record stays armed although nothing was sent, so the error directs the user to auth doctor
  // instead of to a plain retry.
  EXPECT_EQ(RecordPhase(vault_, 3), "may_have_been_sent");
}

TEST_F(RefreshV1Test, PossiblySentExchangeLeavesTheRecordArmed) {
  Error unknown = testing::Record("oauth_exchange_outcome_unknown", "outcome_unknown", 10);
  exchange_.answers.push_back(Fail(unknown));
  auto got = Refresh();
  ASSERT_FALSE(got);
  // Comparing nodes checks that the exchange error is handed back itself, not inside a wrapper.
  EXPECT_EQ(got.error().Node(), unknown.Node());
  EXPECT_EQ(RecordPhase(vault_, 3), "may_have_been_sent");
  // The armed login is never sent again.
  auto again = Refresh();
  ASSERT_FALSE(again);
  EXPECT_EQ(clierr::Find(again.error())->Code, "oauth_reauthorization_required");
  // The count stays at one: the second call stops at the armed record before it reaches the
  // exchange, which is why no second answer is queued.
  EXPECT_EQ(exchange_.refresh_tokens.size(), 1u);
}

// The second probe answer has full scopes and differs in its account, so the account comparison is
// what fails. Generation 3 stays active and no account for generation 4 is left behind.
TEST_F(RefreshV1Test, ReceivedTokensOfAnotherAccountAreNotStored) {
  exchange_.answers.push_back(testing::Token());
  IdentityOutcome before;
  before.identity.AccountUUID = config::testing::kAccountUUID;
  probe_.answers.push_back(before);
  IdentityOutcome after;
  after.identity.AccountUUID = "{99999999-2222-3333-4444-555555555555}";
  after.identity.Scopes = {"account", "pipeline:write", "pullrequest:write"};
  probe_.answers.push_back(after);
  auto got = Refresh();
  ASSERT_FALSE(got);
  EXPECT_EQ(Describe(got.error()),
            "oauth_refresh_account_mismatch 10 OAuth refresh returned a different Bitbucket "
            "account; reauthorization is required");
  EXPECT_EQ(activeCredentialGeneration(vault_, kRefreshLogin)->generation, 3);
  EXPECT_FALSE(vault_.Peek(credentialGenerationAccount(kRefreshLogin, 4)));
  EXPECT_EQ(LastFailureCategory(vault_), "account_mismatch");
}

TEST_F(RefreshV1Test, PostRefreshFailuresAreOutcomeUnknown) {
  exchange_.answers.push_back(testing::Token());
  probe_.answers.push_back({});
  // The queue was empty, so front() is the answer just pushed: the check of the current token
  // passes and the failure queued next meets the new token.
  probe_.answers.front().identity.AccountUUID = config::testing::kAccountUUID;
  probe_.answers.push_back(testing::ScriptedProbe::Failure(Error::Msg("probe down")));
  auto got = Refresh();
  ASSERT_FALSE(got);
  EXPECT_EQ(Describe(got.error()),
            "oauth_post_refresh_verification_unknown 10 OAuth refresh succeeded but identity or "
            "scope verification failed; reauthorization is required");
  EXPECT_EQ(clierr::Find(got.error())->Reconciliation,
            std::vector<std::string>{std::string(kOAuthReconciliation)});

  exchange_.answers.push_back(testing::Token("at-2", "rt-2", "account"));
  // The first half sent its grant and left record 3 armed in vault_, so the scope case needs a
  // vault with an unused login. stored_ still serves as held because its generation, 3, matches.
  // The token answer grants just "account", which is too little for the profile's policy.
  MemoryVault fresh;
  Credential c = testing::DirectOAuth();
  c.Generation = 3;
  ASSERT_TRUE(StoreWithVault(fresh, kRefreshLogin, c));
  oauthRefreshDependencies d = Deps();
  d.vault = &fresh;
  auto scope = refreshOAuth(Context::Background(), kRefreshLogin, profile_, stored_, d);
  ASSERT_FALSE(scope);
  EXPECT_EQ(clierr::Find(scope.error())->Code, "oauth_token_scope_mismatch");
}

}  // namespace
}  // namespace quinda::auth
