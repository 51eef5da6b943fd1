// End-to-end refresh scenarios over the fake token endpoint and /2.0/user,
// a memory vault and a configuration file in a temporary folder, driven the
// way the session loader drives them: take the login's lock, reload the
// profile, resume a pending candidate, then refresh through the entry point.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/auth/layout.hpp"
#include "internal/auth/oauth_testing.hpp"
#include "internal/auth/refresh_entry.hpp"
#include "internal/auth/refresh_failure.hpp"
#include "internal/auth/refresh_resume.hpp"
#include "internal/auth/refresh_testing.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/auth/transition_steps.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/decode.hpp"
#include "internal/config/runtime.hpp"
#include "internal/config/store.hpp"
#include "tests/support/sleeper.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/testbed/net.hpp"

namespace quinda::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using testing::kRefreshLogin;
using testing::RecordPhase;

// The save a refresh of this world stores through: the compare-and-swap of
// the login in the configuration document at path (the configuration lock is
// taken for each save only).
ProfileSave configProfileSave(const Context& ctx, std::string path, std::string name,
                              config::ProfileV2 loaded) {
  // The closure owns its copies of the context, path and name, so the returned save can be kept
  // and called after this function has returned.
  return compareAndSwapProfileSave(
      [ctx, path = std::move(path), name = std::move(name)](
          const config::ProfileV2& expected,
          const std::optional<config::ProfileV2>& replacement) -> Status {
        // The store compares the document's login with expected before it writes the replacement,
        // so a login that changed since it was loaded makes the save fail instead of being
        // overwritten.
        return config::compareAndSwapV2ProfileOptionalAt(ctx, path, name, expected, replacement);
      },
      std::move(loaded));
}

// The header lists its scopes with commas and the token body with spaces. Both name the same three
// scopes, so a successful answer carries no scope mismatch.
constexpr const char* kScopesHeader = "account, pipeline:write, pullrequest:write";
constexpr const char* kNewToken =
    R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,"token_type":"bearer","scope":"account pipeline:write pullrequest:write"})";

// The answer names the fixture account whatever token is probed, so no scenario here sees a change
// of account. Doubled braces are fmt's escape for literal ones.
std::string UserBody() {
  return fmt::format(R"({{"uuid":"{}","display_name":"Ada"}})", config::testing::kAccountUUID);
}

// One login with everything it touches, fresh for each scenario.
struct World {
  // The profile comes first because the stored credential takes its generation, mode and profile
  // hash from it. The same profile then goes into the configuration document, so vault and
  // document start out in agreement on generation 3.
  World() {
    bed_ = testing::OAuthBed::Start();
    EXPECT_TRUE(bed_);
    given_ = testing::RefreshableDirectProfile();
    stored_ = testing::StoreLoginFor(vault_, given_);
    v1_ = config::legacyProfileView(given_);
    path_ = dir_.Sub("config.json");
    EXPECT_TRUE(config::saveV2At(Context::Background(), path_,
                                 config::testing::DocumentWith({{kRefreshLogin, given_}})));
    // The stored access token is due: the loader refreshes without a probe
    // of the old token.
    clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(stored_.ExpiresAt)));
    env_ = bed_->Env();
  }

  // The result points into this World, so it must not outlive it. The HTTP environment is copied
  // at the call, which lets a scenario replace env_ between two loads.
  RefreshEnvironment Environment() {
    RefreshEnvironment e;
    e.vault = &vault_;
    e.http = env_;
    e.timing = RefreshTiming{&sleeper_, &clock_};
    e.environment = &no_env_;
    return e;
  }

  // Reads the document from disk at each call, so a load or check sees what the previous save
  // really wrote. A document without version 2 profiles, or without this login, is a failure
  // rather than an empty profile.
  Result<config::ProfileV2> Stored() {
    auto doc = config::loadVersionedAt(path_);
    if (!doc) return Fail(doc.error());
    if (!doc->v2 || !doc->v2->Profiles || !doc->v2->Profiles->count(kRefreshLogin)) {
      return Fail("login missing");
    }
    return doc->v2->Profiles->at(kRefreshLogin);
  }

  // One command's session load of the login, as far as the refresh road goes.
  // held: the credential the caller already holds (a forced refresh after a
  // 401); without it, the one the load reads.
  Result<Credential> Load(const std::optional<Credential>& held = std::nullopt,
                          bool force = false) {
    const Context ctx = Context::Background();
    // The transaction is held by this local until Load returns. Reading the profile only after it
    // is acquired makes a waiting second caller see the generation the first one stored.
    auto tx = AcquireProfileTransactionAt(ctx, dir_.Path(), kRefreshLogin);
    if (!tx) return Fail(tx.error());
    auto profile = Stored();
    if (!profile) return Fail(profile.error());
    config::ProfileV2 p = *profile;
    // A non-zero pending generation means an earlier refresh did not finish. It is settled before
    // the credential is resolved; if the vault has no transition for it, the load goes on with the
    // profile as read.
    if (p.PendingCredentialGeneration != 0) {
      auto has = HasCredentialTransitionWithVault(vault_, kRefreshLogin);
      if (!has) return Fail(has.error());
      if (*has) {
        auto probe = [http = env_](const Context& c, std::string_view token,
                                   std::string_view policy) {
          return probeOAuthIdentityIn(http, c, token, policy);
        };
        auto recovery = resumeCredentialTransitionWithProbe(
            ctx, vault_, kRefreshLogin, p, true, probe, RefreshTiming{&sleeper_, &clock_});
        if (!recovery) return Fail(recovery.error());
        // The configuration is saved before the transition is completed. If this save fails, the
        // load returns with the transition still uncompleted, so a later load can resume it.
        if (Status s = config::compareAndSwapV2ProfileOptionalAt(ctx, path_, kRefreshLogin, p,
                                                                 recovery->Destination);
            !s) {
          return Fail(s.error());
        }
        if (Status s =
                CompleteCredentialTransitionWithVault(vault_, kRefreshLogin, recovery->Transition);
            !s) {
          return Fail(s.error());
        }
        // From here on the load works with the recovered profile. With the old one, the lookup
        // below and the compare-and-swap of a further refresh would start from a superseded
        // generation.
        p = *recovery->Destination;
      }
    }
    auto resolved = resolveProfileWithVault(vault_, kRefreshLogin, &p, false, v1_, no_env_);
    if (!resolved) return Fail(resolved.error());
    const int64_t now = RefreshTiming{nullptr, &clock_}.NowUnix();
    // A token counts as due 60 seconds before it expires; an expiry of 0 is not due. With the
    // clock at the stored expiry E, E <= E + 60 holds and the load refreshes. A new token good
    // until E + 3600 is not due, so a second load at the same time returns it without a token
    // request.
    const bool due =
        resolved->credential.ExpiresAt > 0 && resolved->credential.ExpiresAt <= now + 60;
    if (!due && !force) return resolved->credential;
    // The save is built from p after a possible resume, so its first comparison is against the
    // profile now in the document. The hook wraps this save only; the resume above writes to the
    // configuration directly.
    ProfileSave save = configProfileSave(ctx, path_, kRefreshLogin, p);
    if (save_hook_) save = save_hook_(save);
    // A held credential is passed as it is, even when the vault has moved on. Its older generation
    // is what tells the entry point that somebody else has already refreshed.
    auto refreshed = RefreshOAuthV2(tx->get(), ctx, kRefreshLogin, save, v1_, p,
                                    held ? *held : resolved->credential, Environment());
    if (refreshed.error) return Fail(refreshed.error);
    return refreshed.credential;
  }

  // Counts the requests since the World was created, so the expected number after a second load
  // includes those of the first.
  std::size_t TokenRequests() const {
    return bed_->RequestsTo(testbed::kWebHost, "/site/oauth2/access_token").size();
  }
  void TokenAnswers(int status, const std::string& body, int times = -1) {
    testbed::Route r = testing::TokenRoute(status, body);
    r.times = times;
    bed_->fake->AddRoute(std::move(r));
  }
  // The status varies while scopes and account stay the same, so a failing answer differs from a
  // good one in its status alone.
  void UserAnswers(int status, int times = -1) {
    testbed::Route r = testing::UserRoute(kScopesHeader, UserBody(), status);
    r.times = times;
    bed_->fake->AddRoute(std::move(r));
  }

  std::shared_ptr<void> keep_;  // whatever a scenario must keep alive
  testsupport::TempDir dir_{"quinda-refresh-scenario"};
  std::string path_;
  std::unique_ptr<testing::OAuthBed> bed_;
  MemoryVault vault_;
  testing::FixedClock clock_;
  testsupport::RecordingSleeper sleeper_;
  // Answers no value for any variable, which keeps credentials in the environment of the machine
  // running the tests out of the resolution.
  EnvironmentLookup no_env_ = [](std::string_view) { return std::optional<std::string>(); };
  httpx::Environment env_;
  // Wraps the save of a refresh so that a scenario can make a chosen call fail. Empty means the
  // save is used as it is.
  std::function<ProfileSave(ProfileSave)> save_hook_;
  config::Profile v1_;
  config::ProfileV2 given_;
  Credential stored_;
};

// What one load must leave behind in the error, the configuration, the vault and the failure
// record. The profile's generation and the keychain's active one are separate fields because an
// interrupted refresh can leave them apart, for example 3 and 4.
struct Expected {
  std::string code;  // first error record, "" for success
  int exit = 0;
  std::string state;       // the profile's state after the load
  int64_t generation = 0;  // the profile's credential generation
  int64_t pending = 0;     // the profile's pending generation
  int64_t active = 0;      // the keychain's active generation
  std::string old_phase;   // generation 3's record phase ("<missing>" once removed)
  std::size_t token_requests = 0;
  // With "none" the outcome and status below are not compared.
  std::string failure_category;  // "none" without a failure record
  std::string failure_outcome;
  int64_t failure_status = 0;
};

// Two loads of the same World: the first meets the fault, the second shows whether the login
// recovers. Setup and between may be null, which leaves the World unchanged.
struct RefreshScenario {
  const char* name;
  std::function<void(World&)> setup;
  Expected first;
  std::function<void(World&)> between;  // before the second load
  Expected second;
};

// Compares a load's result and then the state it left. A fatal assertion ends this function only,
// so the table still runs the second load and the remaining scenarios.
void Check(World& t, const Result<Credential>& got, const Expected& want, const char* where) {
  SCOPED_TRACE(where);
  if (want.code.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->AccessToken, "at-new");
  } else {
    ASSERT_FALSE(got);
    // Finds the structured error record inside the returned error; an error without one fails the
    // check even if its message looks right.
    const clierr::Error* r = clierr::Find(got.error());
    ASSERT_NE(r, nullptr) << got.error().Message();
    EXPECT_EQ(r->Code, want.code) << got.error().Message();
    EXPECT_EQ(clierr::Exit(got.error()), want.exit);
  }
  auto profile = t.Stored();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->State, want.state);
  EXPECT_EQ(profile->CredentialGeneration, want.generation);
  EXPECT_EQ(profile->PendingCredentialGeneration, want.pending);
  auto active = activeCredentialGeneration(t.vault_, kRefreshLogin);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->generation, want.active);
  // The World's login starts at generation 3, so this follows the old record: "active" when it was
  // restored, "may_have_been_sent" while the outcome is open, and missing once generation 4 has
  // taken over.
  EXPECT_EQ(RecordPhase(t.vault_, 3), want.old_phase);
  EXPECT_EQ(t.TokenRequests(), want.token_requests);
  auto report = oauthRefreshDiagnosticWithVault(&t.vault_, kRefreshLogin);
  if (want.failure_category == "none") {
    EXPECT_EQ(report.RecordStatus, "none");
  } else {
    ASSERT_EQ(report.RecordStatus, "available");
    EXPECT_EQ(report.LastFailure->Category, want.failure_category);
    EXPECT_EQ(report.LastFailure->Outcome, want.failure_outcome);
    EXPECT_EQ(report.LastFailure->HTTPStatus, want.failure_status);
  }
}

TEST(RefreshScenarios, TableOfRefreshRoads) {
  // A successful refresh moves generation 3 to 4 and leaves nothing pending. The failure of the
  // first load stays readable in the diagnostic, which is why a success is expected together with
  // connection_unavailable.
  const Expected refreshed_after_restore{
      "", 0, "active", 4, 0, 4, "<missing>", 1, "connection_unavailable", "not_sent", 0};
  // The rows differ in what is known about the old refresh token. Refused connections prove it was
  // not sent, so it may be used again. A 503 leaves that open, so the login is quarantined and the
  // second load sends nothing, keeping the count at 1. In the last two rows the new token has
  // already been received, and the second load finishes from it without another exchange.
  const RefreshScenario scenarios[] = {
      {"refused connection is restored, then refreshed",
       [](World& t) {
         // HTTPS traffic is pointed at a proxy port that refuses connections, so no request
         // reaches the fake endpoint and the expected token request count is 0.
         auto refusing = std::make_shared<testbed::RefusingPort>();
         t.env_ = httpx::FixedEnvironment(
             {{"SSL_CERT_FILE", t.bed_->fake->CaFile()},
              {"HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", refusing->Port())}});
         t.keep_ = refusing;
       },
       {"oauth_refresh_unavailable", 7, "active", 3, 0, 3, "active", 0, "connection_unavailable",
        "not_sent", 0},
       [](World& t) {
         // These are the pauses of the first load, recorded without real waiting. They are checked
         // before the second load can add its own.
         EXPECT_THAT(t.sleeper_.Waits(), ElementsAre(2s, 2s));
         t.env_ = t.bed_->Env();
         t.TokenAnswers(200, kNewToken);
         t.UserAnswers(200);
       },
       refreshed_after_restore},
      {"5xx quarantines, then reauthorization is required",
       [](World& t) { t.TokenAnswers(503, R"({"error":"temporarily_unavailable"})"); },
       {"oauth_exchange_outcome_unknown", 10, "quarantined", 0, 0, 3, "may_have_been_sent", 1,
        "exchange_unknown", "outcome_unknown", 503},
       nullptr,
       {"credential_reauthorization_required", 3, "quarantined", 0, 0, 3, "may_have_been_sent", 1,
        "exchange_unknown", "outcome_unknown", 503}},
      {"probe failing three times stays pending and is resumed by a later load",
       [](World& t) {
         // One exchange is enough for both loads: the second must verify the candidate already
         // kept from the first. The three 503 answers are used up by the first load, and the 200
         // is left for the resume.
         t.TokenAnswers(200, kNewToken, 1);
         t.UserAnswers(503, 3);
         t.UserAnswers(200);
       },
       {"oauth_refresh_verification_pending", 7, "active", 3, 4, 3, "may_have_been_sent", 1,
        "identity_verification_failed", "outcome_unknown", 503},
       nullptr,
       {"", 0, "active", 4, 0, 4, "<missing>", 1, "identity_verification_failed", "outcome_unknown",
        503}},
      {"save failing after activation is activation unknown, finished by a later load",
       [](World& t) {
         t.TokenAnswers(200, kNewToken, 1);
         t.UserAnswers(200);
         t.save_hook_ = [](ProfileSave inner) {
           // The counter is shared because copies of the save function must count together; a
           // plain captured int would be counted separately in each copy.
           auto calls = std::make_shared<int>(0);
           return ProfileSave([inner, calls](const config::ProfileV2& p) -> Status {
             // The first save goes through and leaves generation 4 pending in the profile. The
             // second fails after the keychain has switched, hence active generation 4 beside
             // profile generation 3.
             if (++*calls == 2) return Fail("config-v2 profile changed before the guarded update");
             return inner(p);
           });
         };
       },
       {"oauth_refresh_config_activation_unknown", 10, "active", 3, 4, 4, "may_have_been_sent", 1,
        "persistence_failed", "outcome_unknown", 0},
       [](World& t) { t.save_hook_ = nullptr; },
       {"", 0, "active", 4, 0, 4, "<missing>", 1, "persistence_failed", "outcome_unknown", 0}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A fresh World for each row keeps routes, vault, clock and request counts from leaking into
    // the next.
    World t;
    if (s.setup) s.setup(t);
    auto first = t.Load();
    Check(t, first, s.first, "first load");
    if (s.between) s.between(t);
    auto second = t.Load();
    Check(t, second, s.second, "second load");
  }
}

// Two threads stand for two processes and meet at the login's transaction. The first refreshes 3
// to 4; the second then holds generation 3 while the vault has 4, and must get the stored token
// back without an exchange.
TEST(RefreshScenarios, TwoProcessesSharingOneLoginRefreshOnce) {
  World t;
  // Not yet due: both holders force a refresh, as after a 401 answer.
  t.clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  t.TokenAnswers(200, kNewToken, 1);
  t.UserAnswers(200);
  const Credential held = t.stored_;
  // Both slots start as failures, so a thread that did not store its result cannot pass unnoticed.
  // Each thread writes its own slot.
  Result<Credential> results[2] = {Fail("not run"), Fail("not run")};
  std::atomic<int> ready{0};
  auto run = [&](int i) {
    // Both threads wait here until the other has started, so that they compete for the lock
    // instead of running one after the other.
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    results[i] = t.Load(held, true);
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->AccessToken, "at-new");
    EXPECT_EQ(r->Generation, 4);
  }
  EXPECT_EQ(t.TokenRequests(), 1u);
  auto profile = t.Stored();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->CredentialGeneration, 4);
  // Losing the race is not a failure, so no failure record may be left.
  EXPECT_EQ(oauthRefreshDiagnosticWithVault(&t.vault_, kRefreshLogin).RecordStatus, "none");
  // The old token was probed once before the one refresh, the new one once after.
  auto probes = t.bed_->RequestsTo(testbed::kApiHost, "/2.0/user");
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].Header("Authorization"), "Bearer oauth-access-secret");
  EXPECT_EQ(probes[1].Header("Authorization"), "Bearer at-new");
}

TEST(RefreshScenarios, BrokerLoginRefreshesThroughTheBroker) {
  World t;
  config::ProfileV2 broker = config::testing::SimpleOAuthProfile();
  broker.OAuthMode = "organization";
  // The issuer is the fake server's loopback origin, which is why the broker route and the request
  // check below use host 127.0.0.1.
  broker.OAuthIssuerOrigin = t.bed_->fake->LoopbackOrigin();
  broker.Policy = broker.OAuthPolicy = "automation";
  broker.OAuthExpectedScopes =
      std::vector<std::string>{"account", "pipeline:write", "pullrequest:write"};
  broker.State = "active";
  broker.CredentialGeneration = 3;
  broker.ExpiresAt = "2030-01-02T03:04:05Z";
  // Replace the direct login of the world by a broker login.
  ASSERT_TRUE(DeleteWithVault(t.vault_, kRefreshLogin));
  // The credential takes its mode and profile hash from the broker profile, so the profile must be
  // complete before this call.
  t.stored_ = testing::StoreLoginFor(t.vault_, broker, testing::BrokerOAuth("oauth-organization"));
  t.v1_ = config::legacyProfileView(broker);
  ASSERT_TRUE(config::saveV2At(Context::Background(), t.path_,
                               config::testing::DocumentWith({{kRefreshLogin, broker}})));
  testbed::Route refresh = testbed::JsonRoute(
      "POST", "/v1/oauth/refresh", 200,
      R"({"access_token":"at-new","refresh_token":"rt-new","token_type":"bearer","expires_in":3600,"scope":"account pipeline:write pullrequest:write"})");
  refresh.host = "127.0.0.1";
  refresh.times = 1;
  t.bed_->fake->AddRoute(refresh);
  t.UserAnswers(200);
  auto got = t.Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->RefreshToken, "rt-new");
  EXPECT_EQ(got->Mode, "oauth-organization");
  // The direct token endpoint must stay untouched: a broker login's refresh token goes to its
  // broker.
  EXPECT_EQ(t.TokenRequests(), 0u);
  auto sent = t.bed_->RequestsTo("127.0.0.1", "/v1/oauth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared whole, which proves that no client id or client secret is sent along.
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"broker-refresh-secret"})");
}

TEST(RefreshScenarios, EntryPointsRefuseATransactionNoLongerHeld) {
  World t;
  auto tx = AcquireProfileTransactionAt(Context::Background(), t.dir_.Path(), kRefreshLogin);
  ASSERT_TRUE(tx);
  auto other = AcquireProfileTransactionAt(Context::Background(), t.dir_.Path(), "other");
  ASSERT_TRUE(other);
  // Closing leaves the object in place but ends its hold, so the loop can pass a non-null
  // transaction that is no longer active.
  ASSERT_TRUE((*tx)->Close());
  ProfileSave save = configProfileSave(Context::Background(), t.path_, kRefreshLogin, t.given_);
  // The three cases are no transaction, a closed one for the right login, and an open one for
  // another login. The casts give the list a single element type.
  for (const ProfileTransaction* given : {static_cast<const ProfileTransaction*>(nullptr),
                                          static_cast<const ProfileTransaction*>(tx->get()),
                                          static_cast<const ProfileTransaction*>(other->get())}) {
    auto v2 = RefreshOAuthV2(given, Context::Background(), kRefreshLogin, save, t.v1_, t.given_,
                             t.stored_, t.Environment());
    EXPECT_EQ(testing::Describe(v2.error),
              "credential_transaction_invalid 2 Saved login transaction is not active");
    // A refusal hands the caller's profile back unchanged.
    EXPECT_EQ(v2.profile, t.given_);
    auto v1 = RefreshOAuth(given, Context::Background(), kRefreshLogin, t.v1_, t.stored_,
                           t.Environment());
    ASSERT_FALSE(v1);
    EXPECT_EQ(clierr::Find(v1.error())->Code, "credential_transaction_invalid");
  }
  // No request at all shows that both entry points check the transaction before they probe or
  // exchange anything.
  EXPECT_TRUE(t.bed_->fake->Requests().empty());
}

TEST(RefreshEntry, BrokerRefreshOnlyForTheSimpleProtocolsBrokerModes) {
  config::ProfileV2 p = config::testing::SimpleOAuthProfile();
  EXPECT_TRUE(usesBrokerRefresh(p));
  p.OAuthMode = "organization";
  EXPECT_TRUE(usesBrokerRefresh(p));
  p.OAuthMode = "direct";
  EXPECT_FALSE(usesBrokerRefresh(p));
  config::ProfileV2 v1_broker = config::testing::BrokerOAuthProfile();
  EXPECT_FALSE(usesBrokerRefresh(v1_broker));
  config::ProfileV2 direct = config::testing::DirectOAuthProfile();
  // An issuer origin alone does not select the broker road for a direct login.
  direct.OAuthIssuerOrigin = "https://broker.example.com";
  EXPECT_FALSE(usesBrokerRefresh(direct));
}

}  // namespace
}  // namespace quinda::auth
