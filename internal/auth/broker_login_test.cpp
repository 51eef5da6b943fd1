/*
 * Runs the broker sign-in against a fake server that plays both the broker and the Bitbucket API.
 * The fixture replaces the browser, the clock and the pause between polls, recording addresses and
 * pauses so that nothing really waits. A test adds the broker's routes with AddBroker, usually a
 * user route with the granted scopes as well, and then calls Login. The routes must exist before
 * Login, and AddBroker also sets the address the tests expect to see announced.
 */
#include "internal/auth/broker_login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/auth/oauth_testing.hpp"
#include "internal/clierr/error.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/error_record.hpp"
#include "tests/support/percent.hpp"

namespace quinda::auth {
namespace {

using testbed::JsonRoute;
using testbed::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Serves as the login_id in the broker's reply and as the state in the authorization address, so
// the two belong to the same login.
constexpr const char* kLoginId = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA";

using testsupport::PercentEscaped;

using testsupport::MustRecord;

class BrokerLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed_ = testing::OAuthBed::Start();
    ASSERT_TRUE(bed_);
    origin_ = bed_->fake->LoopbackOrigin();
    // Lets the broker client accept the fake server's certificate; the environment it sees holds
    // no other variable.
    env_.client.env = httpx::FixedEnvironment({{"SSL_CERT_FILE", bed_->fake->CaFile()}});
    // Records the requested wait and returns at once. The hook runs before the context is tested,
    // so a test that cancels in the hook ends that very pause.
    env_.client.pause = [this](const Context& ctx, std::chrono::milliseconds d) -> Status {
      pauses_.push_back(d);
      if (on_pause_) on_pause_();
      if (ctx.Done()) return Fail(ctx.Err());
      return {};
    };
    env_.login.env = bed_->Env();
    env_.login.clock = &clock_;
    // No browser is started. The default open_result_ is a success, and a test sets it to a
    // failure to take the other path.
    env_.login.open_url = [this](const std::string& url) -> Status {
      opened_.push_back(url);
      return open_result_;
    };
  }

  // Sets up the broker's three steps: discovery, the start of a login, and the token poll. The
  // number pending says how many polls are answered 202 before token_body is sent.
  void AddBroker(std::string token_body, int pending = 1) {
    const std::string callback = origin_ + "/v1/oauth/callback";
    // The broker is reached at the loopback origin, so its routes are bound to that host, apart
    // from the API host that answers the identity check.
    auto broker = [&](testbed::Route r) {
      r.host = "127.0.0.1";
      bed_->fake->AddRoute(std::move(r));
    };
    broker(JsonRoute(
        "GET", "/.well-known/quinda-oauth", 200,
        fmt::format(
            R"({{"protocol_version":"quinda.oauth.simple.v1","client_id":"broker-app","callback_url":"{}"}})",
            callback)));
    // Kept in a member so tests can compare the announced address exactly. The callback is escaped
    // because it is itself a URL inside a query value.
    url_ = fmt::format(
        "https://bitbucket.org/site/oauth2/authorize?client_id=broker-app&response_type=code&"
        "redirect_uri={}&state={}",
        PercentEscaped(callback), kLoginId);
    broker(JsonRoute(
        "POST", "/v1/oauth/authorize", 200,
        fmt::format(R"({{"login_id":"{}","authorization_url":"{}","expires_in":120,"interval":2}})",
                    kLoginId, url_)));
    // The responder outlives this call, so it shares ownership of the counter; being atomic, the
    // counter also stands up to calls from another thread.
    auto count = std::make_shared<std::atomic<int>>(0);
    testbed::Route poll;
    poll.method = "POST";
    poll.path = "/v1/oauth/token";
    poll.respond = [count, pending, token_body](const testbed::RecordedRequest&) {
      // fetch_add returns the count before this poll. With pending = 2 the polls see 0, 1 and 2,
      // so the first two get 202 and the third gets the token.
      if (count->fetch_add(1) < pending) return Reply{.status = 202};
      return Reply{
          .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = token_body};
    };
    broker(poll);
  }

  OAuthLoginResult Login(std::string_view policy = "automation", bool open = true,
                         const Context& ctx = Context::Background()) {
    return BrokerOAuthLogin(ctx, origin_, policy, open, &messages_, env_);
  }

  std::unique_ptr<testing::OAuthBed> bed_;
  std::string origin_;
  std::string url_;
  // A fixed time lets the expiry be compared as an exact number.
  testsupport::FixedClock clock_{1800000000};
  BrokerLoginEnvironment env_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::function<void()> on_pause_;
  std::vector<std::string> opened_;
  Status open_result_;
  std::ostringstream messages_;
};

// The scope, username and client_secret are extras that must not reach the result: the scopes come
// from the identity check, and the credential's username and secret stay empty.
constexpr const char* kBrokerToken =
    R"({"access_token":"at-broker","refresh_token":"rt-broker","token_type":"Bearer","expires_in":3600,"scope":"ignored","username":"x","client_secret":"y"})";

TEST_F(BrokerLoginTest, CompletesAgainstTheFakes) {
  AddBroker(kBrokerToken, /*pending=*/2);
  // The scopes are separated by a comma and a space here and by a bare comma in later tests; both
  // forms have to be understood.
  bed_->fake->AddRoute(testing::UserRoute("account, pipeline:write, pullrequest:write"));
  auto r = Login();
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_EQ(r.credential.Type, "oauth");
  EXPECT_EQ(r.credential.AccessToken, "at-broker");
  EXPECT_EQ(r.credential.RefreshToken, "rt-broker");
  EXPECT_EQ(r.credential.ExpiresAt, 1800000000 + 3600);
  EXPECT_EQ(r.credential.ClientSecret, "");
  EXPECT_EQ(r.credential.Username, "");
  EXPECT_EQ(r.credential.Generation, 0);
  EXPECT_EQ(r.credential.Mode, "");
  EXPECT_EQ(r.credential.ProfileHash, "");
  EXPECT_EQ(r.identity.AccountUUID, "{0a1b2c3d-0000-4000-8000-00000000abcd}");
  EXPECT_THAT(r.identity.RequiredScopes,
              ElementsAre("account", "pipeline:write", "pullrequest:write"));
  EXPECT_THAT(opened_, ElementsAre(url_));
  EXPECT_EQ(messages_.str(), "Open this URL to authorize Quinda: " + url_ + "\n");
  // Two pending replies make three polls with one pause between neighbours, each as long as the
  // interval of 2 the broker announced.
  EXPECT_THAT(pauses_, ElementsAre(2s, 2s));
  auto probes = bed_->RequestsTo(testbed::kApiHost, "/2.0/user");
  ASSERT_EQ(probes.size(), 1u);
  // The identity check has to present the token that the broker just issued.
  EXPECT_EQ(probes[0].Header("Authorization"), "Bearer at-broker");
}

TEST_F(BrokerLoginTest, WithoutTheBrowserFlagOnlyTheLineIsWritten) {
  AddBroker(kBrokerToken);
  bed_->fake->AddRoute(testing::UserRoute("account,pipeline:write,pullrequest:write"));
  auto r = Login("automation", /*open=*/false);
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_THAT(opened_, IsEmpty());
  EXPECT_EQ(messages_.str(), "Open this URL to authorize Quinda: " + url_ + "\n");
}

TEST_F(BrokerLoginTest, FailingBrowserAddsALineAndTheLoginGoesOn) {
  AddBroker(kBrokerToken);
  bed_->fake->AddRoute(testing::UserRoute("account,pipeline:write,pullrequest:write"));
  // Makes the opener report a failure; the login must still succeed, with one more line for the
  // user.
  open_result_ = Fail("no display");
  auto r = Login();
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_EQ(messages_.str(),
            "Open this URL to authorize Quinda: " + url_ +
                "\nCould not open the browser automatically. Open the URL above.\n");
}

TEST_F(BrokerLoginTest, TokenWithoutRefreshTokenFailsTheLogin) {
  // The poll itself succeeds with status 200, so the failure has to come from the missing refresh
  // token.
  AddBroker(R"({"access_token":"at","token_type":"bearer","expires_in":60})");
  auto r = Login();
  ASSERT_FALSE(r.ok());
  const clierr::Error& e = MustRecord(r.error);
  EXPECT_EQ(e.Code, "oauth_login_failed");
  EXPECT_EQ(e.Message,
            "Broker OAuth login failed; retry later or use --type api-token or --oauth-mode "
            "organization with your company's service");
  EXPECT_EQ(e.ExitCode, 3);
  EXPECT_EQ(e.Outcome, "");
  EXPECT_EQ(e.Cause().Message(), "OAuth service returned an invalid token; sign in again");
  // A rejected token must not be used, so no identity request goes out.
  EXPECT_THAT(bed_->RequestsTo(testbed::kApiHost, "/2.0/user"), IsEmpty());
}

TEST_F(BrokerLoginTest, ScopeShortfallReturnsTheIdentityAndNoCredential) {
  AddBroker(kBrokerToken);
  // Grants pipeline where the automation policy needs pipeline:write, so just that scope is
  // reported missing.
  bed_->fake->AddRoute(testing::UserRoute("account,pipeline,pullrequest:write"));
  auto r = Login("automation");
  ASSERT_FALSE(r.ok());
  const clierr::Error& e = MustRecord(r.error);
  EXPECT_EQ(e.Code, "credential_scope_missing");
  // Exit code 4, not the 3 of a broker failure, shows that the identity check's error is passed on
  // unwrapped.
  EXPECT_EQ(clierr::Exit(r.error), 4);
  EXPECT_THAT(r.identity.MissingScopes, ElementsAre("pipeline:write"));
  EXPECT_EQ(r.identity.AccountUUID, "{0a1b2c3d-0000-4000-8000-00000000abcd}");
  EXPECT_TRUE(r.credential.AccessToken.empty());
  EXPECT_TRUE(r.credential.RefreshToken.empty());
  EXPECT_EQ(r.credential.ExpiresAt, 0);
}

TEST_F(BrokerLoginTest, RefusedOriginIsAFieldErrorBeforeAnyRequest) {
  struct Case {
    std::string origin;
    std::string message;
  };
  std::vector<Case> cases = {
      {"http://broker.example.com",
       "oauth-broker: OAuth origin requires HTTPS; HTTP is allowed only on literal loopback"},
      {"https://broker.example.com/path",
       "oauth-broker: OAuth origin must be an HTTPS origin without a path, credentials, query or "
       "fragment"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.origin);
    // Called directly because Login() always uses the fake broker's origin.
    auto r =
        BrokerOAuthLogin(Context::Background(), tc.origin, "read-only", true, &messages_, env_);
    ASSERT_FALSE(r.ok());
    const clierr::Error& e = MustRecord(r.error);
    EXPECT_EQ(e.Code, "invalid_oauth-broker");
    EXPECT_EQ(e.Message, tc.message);
    EXPECT_EQ(clierr::Exit(r.error), 2);
  }
  // Checked after the loop, so it covers both origins: neither led to a request or a printed line.
  EXPECT_THAT(bed_->fake->Requests(), IsEmpty());
  EXPECT_EQ(messages_.str(), "");
}

TEST_F(BrokerLoginTest, InterruptWhilePollingExitsAsInterrupted) {
  // With 1000 pending replies the token cannot arrive before the cancellation.
  AddBroker(kBrokerToken, /*pending=*/1000);
  Context ctx = Context::Background().WithCancel();
  on_pause_ = [&] {
    // The pause is recorded before the hook runs, so a size of 3 means the third pause. The
    // context is canceled there, and the pause fails instead of allowing another poll.
    if (pauses_.size() == 3) ctx.Cancel();
  };
  auto r = Login("automation", true, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(MustRecord(r.error).Code, "oauth_login_canceled");
  EXPECT_EQ(MustRecord(r.error).Message,
            "OAuth sign-in was canceled before the authorization finished; nothing was saved");
  // By shell convention an interrupted program exits with 128 plus the signal number, and SIGINT
  // is 2.
  EXPECT_EQ(clierr::Exit(r.error), 130);
}

TEST_F(BrokerLoginTest, BrokerRefusalIsTheCause) {
  // Discovery is the first step and fails here, so no login starts and there is no address to
  // open.
  testbed::Route d = JsonRoute("GET", "/.well-known/quinda-oauth", 503, "{}");
  bed_->fake->AddRoute(d);
  auto r = Login();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(MustRecord(r.error).Code, "oauth_login_failed");
  EXPECT_EQ(MustRecord(r.error).Cause().Message(),
            "OAuth service rejected the request; sign in again");
  EXPECT_EQ(clierr::Exit(r.error), 3);
  EXPECT_THAT(opened_, IsEmpty());
}

}  // namespace
}  // namespace quinda::auth
