/*
 * Checks the version 2 refresh at its stopping points by comparing three places after the call:
 * the returned RefreshedProfile, the fake configuration document and the in-memory vault. The
 * fixture starts with generation 3 in both stores; a full refresh saves the profile twice, first
 * with 4 pending and then with 4 current. Tests make a chosen step fail by queueing exchange or
 * probe answers, by failing a numbered vault write, or by failing a numbered profile save. The
 * fakes also record what was sent, which is how a test shows that no refresh token was spent.
 */
#include "internal/auth/refresh_v2.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/layout.hpp"
#include "internal/auth/refresh_failure.hpp"
#include "internal/auth/refresh_testing.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/auth/transition_testing.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/runtime.hpp"
#include "tests/support/sleeper.hpp"

namespace quinda::auth {
namespace {

using namespace std::chrono_literals;
using testing::Describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kRefreshLogin;
using testing::LastFailureCategory;
using testing::RecordPhase;

class RefreshV2Test : public ::testing::Test {
 protected:
  // The configuration starts equal to given_, because the compare-and-swap save in Deps accepts a
  // write only while the document is what the refresh expects. v1_ is derived from the same
  // profile, so both views describe one login.
  void SetUp() override {
    given_ = testing::RefreshableDirectProfile();
    stored_ = testing::StoreLoginFor(vault_, given_);
    cfg_.stored = given_;
    v1_ = config::legacyProfileView(given_);
  }

  // The save is built anew per call and starts from given_, so a second refresh in one test works
  // only if the first put the document back. The recording sleeper notes waits instead of
  // sleeping.
  oauthRefreshDependencies Deps() {
    oauthRefreshDependencies d;
    d.vault = &vault_;
    d.exchange = exchange_.Fn();
    d.probe = probe_.Fn();
    d.transaction = held_.tx.get();
    d.save = compareAndSwapProfileSave(cfg_.CompareAndSwap(), given_);
    d.timing = RefreshTiming{&sleeper_, &clock_};
    d.environment = &env_;
    return d;
  }

  // held and given default to the stored credential and the saved profile, the matching pair that
  // lets a refresh go ahead.
  RefreshedProfile Refresh(const Credential* held = nullptr,
                           const config::ProfileV2* given = nullptr) {
    return refreshOAuthV2(Context::Background(), kRefreshLogin, v1_, given ? *given : given_,
                          held ? *held : stored_, Deps());
  }

  // The document as it stands between the first save and the last: generation 3 current, 3 + 1 = 4
  // pending.
  config::ProfileV2 Pending() const {
    config::ProfileV2 p = given_;
    p.PendingCredentialGeneration = 4;
    return p;
  }

  MemoryVault vault_;
  testing::FakeConfig cfg_;
  testing::HeldTransaction held_;
  testing::ScriptedExchange exchange_;
  testing::ScriptedProbe probe_;
  testsupport::RecordingSleeper sleeper_;
  testing::FixedClock clock_;
  // Deps passes a pointer to this member, so a test can replace the function and the next call
  // sees the new one.
  EnvironmentLookup env_ = [](std::string_view) { return std::optional<std::string>(); };
  config::Profile v1_;
  config::ProfileV2 given_;
  Credential stored_;
};

TEST_F(RefreshV2Test, RefreshRotatesTheLoginThroughTwoConfigWrites) {
  exchange_.answers.push_back(testing::Token());
  auto got = Refresh();
  ASSERT_TRUE(got.ok()) << got.error.Message();
  EXPECT_EQ(got.credential.AccessToken, "at-new");
  EXPECT_EQ(got.credential.RefreshToken, "rt-new");
  EXPECT_EQ(got.credential.Generation, 4);
  EXPECT_EQ(got.profile.CredentialGeneration, 4);
  EXPECT_EQ(got.profile.PendingCredentialGeneration, 0);
  // The fixed clock's 2026-01-01T00:00:00Z plus the token's one hour. The profile keeps expiry as
  // text, whereas the credential keeps Unix seconds.
  EXPECT_EQ(got.profile.ExpiresAt, "2026-01-01T01:00:00Z");
  EXPECT_EQ(cfg_.stored, got.profile);
  // One save names generation 4 as pending before the grant, the other makes it current after
  // verification.
  EXPECT_EQ(cfg_.swaps, 2);
  EXPECT_THAT(exchange_.refresh_tokens, ElementsAre("oauth-refresh-secret"));
  EXPECT_THAT(exchange_.urls, ElementsAre(given_.OAuthTokenURL));
  // The old access token is probed before its refresh token is spent, the new one before it is
  // activated.
  EXPECT_THAT(probe_.tokens, ElementsAre("oauth-access-secret", "at-new"));
  EXPECT_EQ(testing::ExpectSettled(vault_, cfg_, "after refresh"), "at-new");
  EXPECT_EQ(LastFailureCategory(vault_), "none");
}

TEST_F(RefreshV2Test, HolderOneGenerationBehindGetsTheStoredCredential) {
  Credential behind = stored_;
  behind.Generation = 2;
  // Taken before the call so that the comparison at the end shows no keychain account was added,
  // removed or staged.
  const auto before = testing::Accounts(vault_);
  auto got = Refresh(&behind);
  ASSERT_TRUE(got.ok()) << got.error.Message();
  EXPECT_EQ(got.credential.Generation, 3);
  // The caller receives the full stored credential, refresh token included, even though the
  // function clears its own working copy on return.
  EXPECT_EQ(got.credential.RefreshToken, "oauth-refresh-secret");
  EXPECT_EQ(got.profile, given_);
  EXPECT_THAT(exchange_.refresh_tokens, IsEmpty());
  EXPECT_EQ(cfg_.swaps, 0);
  EXPECT_EQ(testing::Accounts(vault_), before);
}

// Held 4 against stored 3 is refused here, while version 1 refreshes in the same situation.
TEST_F(RefreshV2Test, HolderAheadOfTheKeychainIsAChangedLogin) {
  Credential ahead = stored_;
  ahead.Generation = 4;
  auto got = Refresh(&ahead);
  EXPECT_EQ(Describe(got.error),
            "credential_profile_changed 6 This saved login changed while the command was running. "
            "Run the command again to use its current account and permissions.");
  EXPECT_THAT(exchange_.refresh_tokens, IsEmpty());
}

// The table covers the dependency, transaction and profile checks in the order the code makes
// them. The token URL case ends as an invalid profile because whole-profile validation runs before
// the separate endpoint comparison, so "oauth_url_invalid" is not what the caller sees.
TEST_F(RefreshV2Test, PreChecksSendAndRecordNothing) {
  struct Case {
    const char* name;
    std::function<void(config::ProfileV2&, oauthRefreshDependencies&)> change;
    std::string want;
  } cases[] = {
      {"no probe", [](config::ProfileV2&, oauthRefreshDependencies& d) { d.probe = nullptr; },
       "oauth_refresh_dependencies_invalid 2 config-v2 direct OAuth refresh dependencies are "
       "incomplete"},
      {"no transaction",
       [](config::ProfileV2&, oauthRefreshDependencies& d) { d.transaction = nullptr; },
       "credential_transaction_invalid 2 Saved login transaction is not active"},
      {"empty state", [](config::ProfileV2& p, oauthRefreshDependencies&) { p.State = ""; },
       "oauth_refresh_profile_invalid 2 config-v2 direct OAuth profile is not in a refreshable "
       "active state"},
      {"quarantined",
       [](config::ProfileV2& p, oauthRefreshDependencies&) { p.State = "quarantined"; },
       "oauth_refresh_profile_invalid 2 config-v2 direct OAuth profile is not in a refreshable "
       "active state"},
      {"pending",
       [](config::ProfileV2& p, oauthRefreshDependencies&) { p.PendingCredentialGeneration = 4; },
       "oauth_refresh_profile_invalid 2 config-v2 direct OAuth profile is not in a refreshable "
       "active state"},
      {"token URL one character off",
       [](config::ProfileV2& p, oauthRefreshDependencies&) { p.OAuthTokenURL += "/"; },
       "oauth_refresh_profile_invalid 2 config-v2 direct OAuth profile is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Profile and dependencies are fresh for each case; the profile handed back must equal this
    // altered copy, not given_.
    config::ProfileV2 p = given_;
    oauthRefreshDependencies d = Deps();
    c.change(p, d);
    auto got = refreshOAuthV2(Context::Background(), kRefreshLogin, v1_, p, stored_, d);
    EXPECT_EQ(Describe(got.error), c.want);
    EXPECT_EQ(clierr::Find(got.error)->Outcome, "not_sent");
    EXPECT_EQ(got.profile, p);
  }
  EXPECT_THAT(exchange_.refresh_tokens, IsEmpty());
  EXPECT_THAT(probe_.tokens, IsEmpty());
  EXPECT_EQ(cfg_.swaps, 0);
  // These refusals return before the step that records failures.
  EXPECT_EQ(LastFailureCategory(vault_), "none");
}

TEST_F(RefreshV2Test, BadLoginNameIsRefused) {
  auto got = refreshOAuthV2(Context::Background(), "..", v1_, given_, stored_, Deps());
  const clierr::Error* r = clierr::Find(got.error);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, "invalid_profile_name");
  EXPECT_EQ(r->ExitCode, 2);
  EXPECT_EQ(r->Outcome, "not_sent");
  // The name validator's own error stays attached as the cause.
  EXPECT_TRUE(r->Cause());
}

// The vault still holds a login that could be refreshed, yet the environment credential takes
// precedence and is refused, since it brings no refresh token.
TEST_F(RefreshV2Test, EnvironmentCredentialIsNotRefreshed) {
  env_ = [](std::string_view name) -> std::optional<std::string> {
    if (name == "QUINDA_OAUTH_ACCESS_TOKEN") return "env-access";
    if (name == "QUINDA_OAUTH_ACCOUNT_UUID") return config::testing::kAccountUUID;
    return std::nullopt;
  };
  auto got = Refresh();
  EXPECT_EQ(Describe(got.error),
            "oauth_ephemeral_refresh_rejected 2 environment OAuth credentials are "
            "access-token-only and cannot be refreshed");
  EXPECT_THAT(exchange_.refresh_tokens, IsEmpty());
  EXPECT_EQ(LastFailureCategory(vault_), "none");
}

TEST_F(RefreshV2Test, ExpiredAccessTokenIsNotProbedBeforeTheRefresh) {
  // The clock is set exactly to ExpiresAt, the first second that counts as expired; one second
  // earlier the old token would still be probed.
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(stored_.ExpiresAt)));
  exchange_.answers.push_back(testing::Token());
  auto got = Refresh();
  ASSERT_TRUE(got.ok()) << got.error.Message();
  // The old token is missing from the list, so only the check after the refresh took place.
  EXPECT_THAT(probe_.tokens, ElementsAre("at-new"));
}

// Three failures run one after another on the same fixture. That works because none of them gets
// as far as writing the profile or the record.
TEST_F(RefreshV2Test, PreRefreshProbeFailuresSendNothing) {
  probe_.answers.push_back(testing::ScriptedProbe::Failure(
      testing::Record("oauth_identity_probe_rejected", "", 3, false, 401)));
  auto got = Refresh();
  EXPECT_EQ(Describe(got.error),
            "oauth_pre_refresh_verification_failed 3 OAuth refresh was not sent because the "
            "current account or scopes could not be verified. Retry the command if verification "
            "is temporarily unavailable.");
  EXPECT_FALSE(clierr::Find(got.error)->Retryable);
  EXPECT_THAT(exchange_.refresh_tokens, IsEmpty());
  EXPECT_EQ(cfg_.swaps, 0);
  EXPECT_EQ(LastFailureCategory(vault_), "identity_verification_failed");

  Error busy = testing::Record("oauth_identity_probe_rejected", "", 3, false, 503);
  // A 503 counts as transient and is tried three times, so three answers are needed to make the
  // whole probe fail.
  for (int i = 0; i < 3; ++i) probe_.answers.push_back(testing::ScriptedProbe::Failure(busy));
  got = Refresh();
  EXPECT_TRUE(clierr::Find(got.error)->Retryable);
  // Three tries have two waits between them. The list also covers the 401 above, which therefore
  // did not wait at all.
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(2s, 2s));

  // The answer queue is empty by now, so the probe falls back to its default success, here with
  // another account.
  probe_.account = "{99999999-2222-3333-4444-555555555555}";
  got = Refresh();
  EXPECT_EQ(Describe(got.error),
            "oauth_pre_refresh_account_mismatch 3 direct OAuth refresh was not sent because the "
            "current account does not match config v2");
  EXPECT_THAT(exchange_.refresh_tokens, IsEmpty());
  EXPECT_EQ(RecordPhase(vault_, 3), "active");
}

TEST_F(RefreshV2Test, PendingProfileThatCannotBeSavedSendsNothing) {
  // Only the stored document changes, not given_, so the first compare-and-swap finds a mismatch.
  // The other writer's change must survive.
  cfg_.stored->Policy = "admin";  // changed by another writer
  const auto changed = cfg_.stored;
  auto got = Refresh();
  EXPECT_EQ(Describe(got.error),
            "oauth_refresh_journal_unavailable 2 OAuth refresh was not sent because the pending "
            "config-v2 journal could not be saved");
  EXPECT_EQ(cfg_.stored, changed);
  EXPECT_THAT(exchange_.refresh_tokens, IsEmpty());
  // Nothing was sent, but this failure comes after the pre-checks and is therefore recorded.
  EXPECT_EQ(LastFailureCategory(vault_), "persistence_failed");
}

TEST_F(RefreshV2Test, MarkFailureRestoresTheProfile) {
  const std::string record = credentialGenerationAccount(kRefreshLogin, 3);
  int sets = 0;
  // The first write to record 3 is the one that marks it as perhaps sent. Later writes succeed, so
  // the restoration that follows is not disturbed.
  vault_.FailWhen([&](const MemoryVault::Call& c) {
    return c.op == MemoryVault::Op::Set && c.account == record && ++sets == 1;
  });
  auto got = Refresh();
  EXPECT_EQ(clierr::Find(got.error)->Code, "credential_vault_unavailable");
  EXPECT_EQ(cfg_.stored, given_);
  // The swaps are the pending profile and its reversal, which leaves the document equal to given_
  // again.
  EXPECT_EQ(cfg_.swaps, 2);
  EXPECT_THAT(exchange_.refresh_tokens, IsEmpty());
  vault_.ClearFaults();
  EXPECT_EQ(RecordPhase(vault_, 3), "active");
}

// After an unsent grant the profile has no pending generation and the record is active, so the
// second call passes the same checks and sends the same refresh token again.
TEST_F(RefreshV2Test, UnsentExchangeRestoresBothStoresAndCanBeRepeated) {
  Error unsent = testing::Record("oauth_refresh_unavailable", "not_sent", 7, true);
  exchange_.answers.push_back(Fail(unsent));
  auto got = Refresh();
  EXPECT_TRUE(got.error.Is(unsent));
  EXPECT_EQ(got.profile, given_);
  EXPECT_EQ(cfg_.stored, given_);
  EXPECT_EQ(RecordPhase(vault_, 3), "active");
  EXPECT_EQ(LastFailureCategory(vault_), "connection_unavailable");

  exchange_.answers.push_back(testing::Token());
  auto again = Refresh();
  ASSERT_TRUE(again.ok()) << again.error.Message();
  // The token appears twice because the fake records the attempt that failed as well.
  EXPECT_THAT(exchange_.refresh_tokens,
              ElementsAre("oauth-refresh-secret", "oauth-refresh-secret"));
}

// None of the three errors has the outcome "not_sent". The plain one has no outcome at all, and
// even a confirmed rejection is not undone.
TEST_F(RefreshV2Test, PossiblySentExchangeQuarantinesTheLogin) {
  struct Case {
    const char* name;
    Error err;
  } cases[] = {
      {"plain", Error::Msg("connection reset")},
      {"unknown", testing::Record("oauth_exchange_outcome_unknown", "outcome_unknown", 10)},
      {"rejected", testing::Record("oauth_exchange_rejected", "confirmed_rejected", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own stores, because the one before leaves its login quarantined and its
    // record armed.
    MemoryVault vault;
    testing::FakeConfig cfg;
    cfg.stored = given_;
    Credential stored = testing::StoreLoginFor(vault, given_);
    testing::ScriptedExchange ex;
    ex.answers.push_back(Fail(c.err));
    oauthRefreshDependencies d = Deps();
    d.vault = &vault;
    d.exchange = ex.Fn();
    d.save = compareAndSwapProfileSave(cfg.CompareAndSwap(), given_);
    auto got = refreshOAuthV2(Context::Background(), kRefreshLogin, v1_, given_, stored, d);
    // The exchange error comes back itself, without a wrapper, since saving the quarantine
    // succeeded.
    EXPECT_EQ(got.error.Node(), c.err.Node());
    EXPECT_EQ(got.profile, given_);
    ASSERT_TRUE(cfg.stored);
    EXPECT_EQ(cfg.stored->State, "quarantined");
    // Quarantine clears both generation numbers and the expiry, so the profile no longer points at
    // a credential.
    EXPECT_EQ(cfg.stored->CredentialGeneration, 0);
    EXPECT_EQ(cfg.stored->PendingCredentialGeneration, 0);
    EXPECT_EQ(cfg.stored->ExpiresAt, "");
    EXPECT_EQ(RecordPhase(vault, 3), "may_have_been_sent");
    // The credential is still in the vault, but a quarantined profile must not resolve to it; the
    // user has to sign in again.
    auto resolved = resolveProfileWithVault(vault, kRefreshLogin, &*cfg.stored, false, v1_, env_);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(clierr::Find(resolved.error())->Code, "credential_reauthorization_required");
    EXPECT_EQ(oauthRefreshDiagnosticWithVault(&vault, kRefreshLogin).RecordStatus, "available");
  }
}

TEST_F(RefreshV2Test, QuarantineThatCannotBeSavedIsOutcomeUnknown) {
  Error unknown = testing::Record("oauth_exchange_outcome_unknown", "outcome_unknown", 10);
  exchange_.answers.push_back(Fail(unknown));
  int saves = 0;
  oauthRefreshDependencies d = Deps();
  ProfileSave inner = d.save;
  d.save = [&](const config::ProfileV2& p) -> Status {
    // The first save writes the pending profile and must pass; the second would write the
    // quarantine. Counting saves is how the test reaches that step.
    if (++saves == 2) return Fail("disk full");
    return inner(p);
  };
  auto got = refreshOAuthV2(Context::Background(), kRefreshLogin, v1_, given_, stored_, d);
  EXPECT_EQ(Describe(got.error),
            "credential_recovery_failed 10 OAuth refresh failed and quarantine could not be "
            "saved; run auth doctor before retrying");
  // The exchange error remains findable next to the failed save.
  EXPECT_TRUE(got.error.Is(unknown));
  EXPECT_EQ(clierr::Find(got.error)->Reconciliation,
            std::vector<std::string>{std::string(kOAuthReconciliation)});
  // The document stays pending, which refreshableProfileV2 rejects, so another refresh cannot send
  // the token again.
  EXPECT_EQ(cfg_.stored, Pending());
}

TEST_F(RefreshV2Test, VerificationFailureKeepsTheCandidateAndThePendingProfile) {
  exchange_.answers.push_back(testing::Token());
  IdentityOutcome ok;
  ok.identity.AccountUUID = config::testing::kAccountUUID;
  probe_.answers.push_back(ok);  // the current token
  Error busy = testing::Record("oauth_identity_probe_rejected", "", 3, false, 503);
  // The first answer lets the old token pass; these three use up the tries for the new one, so the
  // failure comes after the grant was spent.
  for (int i = 0; i < 3; ++i) probe_.answers.push_back(testing::ScriptedProbe::Failure(busy));
  auto got = Refresh();
  EXPECT_EQ(clierr::Find(got.error)->Code, "oauth_refresh_verification_pending");
  EXPECT_EQ(got.profile, Pending());
  EXPECT_EQ(cfg_.stored, Pending());
  // The journal must survive with the received tokens staged, because the old refresh token is no
  // longer usable and the candidate is all that is left of the login.
  auto journal = readCredentialTransition(vault_, kRefreshLogin);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->manifest.Phase, "refresh_received");
  EXPECT_THAT(exchange_.refresh_tokens, ElementsAre("oauth-refresh-secret"));
}

TEST_F(RefreshV2Test, DestinationNotSavedIsActivationUnknown) {
  exchange_.answers.push_back(testing::Token());
  int saves = 0;
  oauthRefreshDependencies d = Deps();
  ProfileSave inner = d.save;
  d.save = [&](const config::ProfileV2& p) -> Status {
    // Here the second save is the destination profile, since the grant and the verification both
    // succeed.
    if (++saves == 2) return Fail("disk full");
    return inner(p);
  };
  auto got = refreshOAuthV2(Context::Background(), kRefreshLogin, v1_, given_, stored_, d);
  EXPECT_EQ(Describe(got.error),
            "oauth_refresh_config_activation_unknown 10 OAuth credential rotated but profile "
            "activation could not be confirmed. Retry the command to finish recovery.");
  EXPECT_EQ(clierr::Find(got.error)->Outcome, "outcome_unknown");
  EXPECT_EQ(got.profile, Pending());
  // The keychain is already at generation 4 while the document still shows 3 with 4 pending. That
  // gap is why the outcome is unknown and the message asks for a retry to finish recovery.
  EXPECT_EQ(activeCredentialGeneration(vault_, kRefreshLogin)->generation, 4);
  EXPECT_EQ(LastFailureCategory(vault_), "persistence_failed");
}

// A broker credential has no consumer secret, and completeStoredCredential must accept it without
// one. The login gets its own vault and configuration because its profile differs from given_.
TEST_F(RefreshV2Test, BrokerLoginNeedsNoConsumer) {
  MemoryVault vault;
  config::ProfileV2 broker = config::testing::SimpleOAuthProfile();
  broker.State = "active";
  Credential stored = testing::StoreLoginFor(vault, broker, testing::BrokerOAuth());
  testing::FakeConfig cfg;
  cfg.stored = broker;
  // The scopes in the token answer and those in the second probe answer are the same three, so the
  // check after the refresh finds nothing missing.
  exchange_.answers.push_back(testing::Token("at-b", "rt-b", "account pullrequest repository"));
  probe_.answers.push_back({});  // current token: the profile's account is set below
  probe_.answers.front().identity.AccountUUID = config::testing::kAccountUUID;
  IdentityOutcome after;
  after.identity.AccountUUID = config::testing::kAccountUUID;
  after.identity.Scopes = {"account", "pullrequest", "repository"};
  probe_.answers.push_back(after);
  oauthRefreshDependencies d = Deps();
  d.vault = &vault;
  d.save = compareAndSwapProfileSave(cfg.CompareAndSwap(), broker);
  auto got = refreshOAuthV2(Context::Background(), kRefreshLogin, config::legacyProfileView(broker),
                            broker, stored, d);
  ASSERT_TRUE(got.ok()) << got.error.Message();
  // The mode is kept across the rotation; it has to match the profile's OAuthMode for the next
  // refresh to be allowed.
  EXPECT_EQ(got.credential.Mode, "oauth-official");
  EXPECT_EQ(got.credential.RefreshToken, "rt-b");
}

}  // namespace
}  // namespace quinda::auth
