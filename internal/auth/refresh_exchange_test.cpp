/*
 * Tests how a failed or successful broker refresh reaches the refresh code. One group feeds
 * hand-made request errors to brokerRefreshError and compares the resulting record field by field.
 * The other runs brokerRefreshExchange against a fake HTTPS broker on the loopback address, and
 * checks the request body, the number of requests and the number of waits between tries. Together
 * they fix the rule that only a request known not to have been sent is tried again.
 */
#include "internal/auth/refresh_exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/oauth_testing.hpp"
#include "internal/auth/refresh_testing.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/write.hpp"
#include "tests/testbed/net.hpp"

namespace quinda::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two statuses differ on purpose: 400 must come out as the record's own HTTPStatus and 401 as
// "http_status" in its upstream details, so a mix-up of the two fails the test.
Error requestError(std::string code, std::string outcome, bool retryable = false) {
  oauthclient::RequestError e;
  e.Code = std::move(code);
  e.Outcome = std::move(outcome);
  e.Retryable = retryable;
  e.HTTPStatus = 400;
  e.UpstreamStatus = 401;
  e.CorrelationID = "0123456789abcdef0123456789abcdef";
  return e.ToError();
}

// The rows pair each outcome with its record. The first two differ in retryable alone, which shows
// that the flag is carried over from the request error and not derived from "not_sent". Of the two
// confirmed rejections, invalid_client asks the operator to act and gives no reconciliation step,
// while invalid_grant asks for a new browser login. The last row puts the request error under a
// wrapper, so it must be searched for in the chain.
TEST(BrokerRefreshError, IsDecidedByTheRequestErrorsOutcome) {
  // Shared by the rejected grant and both unknown outcomes, as in each of them a new sign-in is
  // the way forward.
  const std::string unknown_message =
      "Broker refresh did not complete; sign in again with this saved profile's original OAuth "
      "method";
  const std::vector<std::string> browser = {std::string(kBrokerReconciliation)};
  struct Case {
    const char* name;
    Error failure;
    std::string code, message, outcome;
    int exit;
    bool retryable;
    std::vector<std::string> reconciliation;
  } cases[] = {
      {"not sent",
       requestError("connection_unavailable", "not_sent", true),
       "oauth_refresh_unavailable",
       "OAuth refresh was not sent. Retry when the service is available; the saved login has "
       "been preserved.",
       "not_sent",
       7,
       true,
       {}},
      {"canceled",
       requestError("request_canceled", "not_sent", false),
       "oauth_refresh_unavailable",
       "OAuth refresh was not sent. Retry when the service is available; the saved login has "
       "been preserved.",
       "not_sent",
       7,
       false,
       {}},
      {"invalid client",
       requestError("invalid_client", "confirmed_rejected"),
       "oauth_exchange_rejected",
       "OAuth application authentication was rejected; ask the OAuth service operator to repair "
       "its configuration",
       "confirmed_rejected",
       3,
       false,
       {}},
      {"invalid grant", requestError("invalid_grant", "confirmed_rejected"),
       "oauth_exchange_rejected", unknown_message, "confirmed_rejected", 3, false, browser},
      {"unknown", requestError("refresh_failed", "outcome_unknown"), "oauth_broker_refresh_failed",
       unknown_message, "outcome_unknown", 10, false, browser},
      {"wrapped", Error::Wrap("ctx", requestError("response_invalid", "outcome_unknown")),
       "oauth_broker_refresh_failed", unknown_message, "outcome_unknown", 10, false, browser},
  };
  // The status, trace and upstream checks use constants because every row's failure is built by
  // requestError with the same values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = brokerRefreshError(c.failure);
    const clierr::Error* r = clierr::Find(got);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Message, c.message);
    EXPECT_EQ(r->ExitCode, c.exit);
    EXPECT_EQ(r->Outcome, c.outcome);
    EXPECT_EQ(r->Retryable, c.retryable);
    EXPECT_EQ(r->Reconciliation, c.reconciliation);
    EXPECT_EQ(r->HTTPStatus, 400);
    EXPECT_EQ(r->TraceID, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(r->Upstream);
    EXPECT_EQ(r->Upstream->Find("http_status")->AsInt64(), 401);
    EXPECT_FALSE(r->Cause()) << "the broker client's error is not kept";
  }
}

// An error that holds no request error says nothing about whether the service got the request, so
// it must be given the cautious outcome, with exit code 10 and the browser login step. There are
// no upstream details to pass on, so Upstream stays unset.
TEST(BrokerRefreshError, OtherFailuresAreOutcomeUnknown) {
  Error got = brokerRefreshError(Error::Msg("tls handshake failed"));
  const clierr::Error* r = clierr::Find(got);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, "oauth_broker_refresh_failed");
  EXPECT_EQ(r->ExitCode, 10);
  EXPECT_EQ(r->Outcome, "outcome_unknown");
  EXPECT_THAT(r->Reconciliation, ElementsAre(std::string(kBrokerReconciliation)));
  EXPECT_FALSE(r->Upstream);
  EXPECT_FALSE(r->Cause());
}

// Each test gets a new fake broker and a profile that points to it. A test may change profile_
// before Send, since Send builds a new exchange from the current members on each call.
class BrokerExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed_ = testing::OAuthBed::Start();
    ASSERT_TRUE(bed_);
    profile_ = config::testing::SimpleOAuthProfile();
    profile_.OAuthMode = "organization";
    profile_.OAuthIssuerOrigin = bed_->fake->LoopbackOrigin();
    // The client is given the fake's CA file through this fixed environment, so its TLS check can
    // accept the fake's certificate.
    options_.env = httpx::FixedEnvironment({{"SSL_CERT_FILE", bed_->fake->CaFile()}});
    // Replaces the real wait between tries: it notes the delay and returns success at once. The
    // tests stay fast, and the length of pauses_ tells how many times the client was about to try
    // again.
    options_.pause = [this](const Context&, std::chrono::milliseconds d) -> Status {
      pauses_.push_back(d);
      return {};
    };
  }
  // The host is set here because routes must match the loopback origin that SetUp puts in the
  // profile.
  void Broker(testbed::Route r) {
    r.host = "127.0.0.1";
    bed_->fake->AddRoute(std::move(r));
  }
  // The three "ignored" texts stand where the direct exchange needs its token URL, client id and
  // secret. A request that still arrives at the broker's path shows that the address comes from
  // the profile.
  Result<tokenResponse> Send() {
    return brokerRefreshExchange(profile_, options_)(Context::Background(), "ignored", "ignored",
                                                     "ignored", refreshTokenForm("rt-old"), true);
  }
  // Counts over the whole test: the requests recorded so far stay in the list when routes are
  // replaced.
  std::vector<testbed::RecordedRequest> Refreshes() const {
    return bed_->RequestsTo("127.0.0.1", "/v1/oauth/refresh");
  }

  std::unique_ptr<testing::OAuthBed> bed_;
  config::ProfileV2 profile_;
  oauthclient::ClientOptions options_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(BrokerExchangeTest, SendsOnlyTheRefreshTokenAndKeepsTheScopeText) {
  Broker(testbed::JsonRoute(
      "POST", "/v1/oauth/refresh", 200,
      R"({"access_token":"at-b","refresh_token":"rt-b","token_type":"Bearer","expires_in":7200,"scope":"account repository"})"));
  auto got = Send();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->access_token, "at-b");
  EXPECT_EQ(got->refresh_token, "rt-b");
  EXPECT_EQ(got->token_type, "Bearer");
  EXPECT_EQ(got->expires_in, 7200);
  EXPECT_EQ(got->scope, "account repository");
  // The answer's text lands in scope alone; scopes is a separate field and must stay empty.
  EXPECT_EQ(got->scopes, "");
  auto sent = Refreshes();
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole body, so any further member sent to the broker would fail here.
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"rt-old"})");
}

// Both halves are answers after which the refresh token may already be used up, so a second try is
// not allowed in either.
TEST_F(BrokerExchangeTest, RejectionAndUnknownAnswersAreSentOnce) {
  Broker(testbed::JsonRoute(
      "POST", "/v1/oauth/refresh", 502,
      R"({"error":"invalid_client","message":"consumer refused","outcome":"confirmed_rejected","upstream_status":401,"correlation_id":"0123456789abcdef0123456789abcdef"})"));
  auto rejected = Send();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(testing::Describe(rejected.error()),
            "oauth_exchange_rejected 3 OAuth application authentication was rejected; ask the "
            "OAuth service operator to repair its configuration");
  const clierr::Error* r = clierr::Find(rejected.error());
  EXPECT_EQ(r->HTTPStatus, 502);
  EXPECT_EQ(r->TraceID, "0123456789abcdef0123456789abcdef");
  // The 502 above is the broker's own status; the 401 it reported as "upstream_status" is stored
  // here as "http_status".
  EXPECT_EQ(json::Write(*r->Upstream), R"({"error":"invalid_client","http_status":401})");
  EXPECT_TRUE(r->Reconciliation.empty());
  EXPECT_EQ(Refreshes().size(), 1u);

  bed_->fake->ClearRoutes();
  testbed::Route cut =
      testbed::JsonRoute("POST", "/v1/oauth/refresh", 200, R"({"access_token":"x"})");
  // The connection closes after the request was read, so the client can't know whether the refresh
  // took place, and the result is an unknown outcome.
  cut.reply.drop = testbed::Drop::kCloseAfterRequest;
  Broker(cut);
  auto unknown = Send();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(clierr::Find(unknown.error())->Code, "oauth_broker_refresh_failed");
  EXPECT_EQ(clierr::Exit(unknown.error()), 10);
  // One request from the first half plus one from this half; a retry would make it three.
  EXPECT_EQ(Refreshes().size(), 2u);
  EXPECT_THAT(pauses_, IsEmpty());
}

// A refused connection proves that nothing was sent, which makes this the case where trying again
// is harmless.
TEST_F(BrokerExchangeTest, RefusedBrokerIsNotSentAfterThreeTries) {
  testbed::RefusingPort refusing;
  profile_.OAuthIssuerOrigin = fmt::format("https://127.0.0.1:{}", refusing.Port());
  auto got = Send();
  ASSERT_FALSE(got);
  const clierr::Error* r = clierr::Find(got.error());
  EXPECT_EQ(r->Code, "oauth_refresh_unavailable");
  EXPECT_EQ(r->ExitCode, 7);
  EXPECT_EQ(r->Outcome, "not_sent");
  EXPECT_TRUE(r->Reconciliation.empty());
  // Three tries have two waits between them.
  EXPECT_EQ(pauses_.size(), 2u);
}

// The origin is turned down before any request is made. The error then carries no error record at
// all, unlike the failures above, so a caller can't count on clierr::Find giving a result.
TEST_F(BrokerExchangeTest, OriginTheClientRefusesEndsTheExchange) {
  profile_.OAuthIssuerOrigin = "http://broker.example.com";
  auto got = Send();
  ASSERT_FALSE(got);
  EXPECT_EQ(clierr::Find(got.error()), nullptr);
  EXPECT_TRUE(bed_->fake->Requests().empty());
}

}  // namespace
}  // namespace quinda::auth
