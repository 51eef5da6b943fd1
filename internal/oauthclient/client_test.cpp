/*
 * Drives the broker client against local servers and checks what it sends, which answers it
 * accepts and how it reports failure. A typical fixture test registers routes on the fake, builds
 * a client from the fixture's options, calls one operation and compares the result with the
 * requests the fake recorded. Pauses and the login's expiry clock normally share one fake time, so
 * a login of many seconds ends at once and its waits can be listed exactly. Routes have to be in
 * place before the call, and loops that add routes clear the old ones first, so that one case
 * cannot answer for another.
 */
#include "internal/oauthclient/client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/ascii.hpp"
#include "internal/oauthwire/pkce.hpp"
#include "tests/support/percent.hpp"
#include "tests/testbed/connect_proxy.hpp"
#include "tests/testbed/fake_bitbucket.hpp"
#include "tests/testbed/net.hpp"

namespace quinda::oauthclient {
namespace {

using testbed::Drop;
using testbed::FakeBitbucket;
using testbed::JsonRoute;
using testbed::RecordedRequest;
using testbed::Reply;
using testbed::Route;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Serves both as the broker's login_id and as the state in the authorisation URL, which have to
// match. It must also pass the nonce check on login_id, which the value "short" fails below.
constexpr const char* kLoginId = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kClientId = "broker-client";
// Passes checkedToken as it stands, so a test that gets this body and still fails does so because
// of the status, the size or the connection and not because of the token.
constexpr const char* kToken =
    R"({"access_token":"at-1","refresh_token":"rt-1","token_type":"bearer","expires_in":7200})";

// Time that moves only when the client waits: every wait is recorded and
// returns at once, unless the context has ended.
struct FakeTime {
  // Guards offset and waits, which Pause changes and the other two methods read; base keeps its
  // first value.
  std::mutex mu;
  Context::Clock::time_point base = Context::Clock::now();
  std::chrono::milliseconds offset{0};
  std::vector<std::chrono::milliseconds> waits;

  // The returned function keeps a pointer to this object, so the FakeTime must outlive each client
  // made with it. The context is tested first: an ended one fails without recording a wait or
  // moving the time.
  Waiter Pause() {
    return [this](const Context& ctx, std::chrono::milliseconds d) -> Status {
      if (ctx.Done()) return Fail(ctx.Err());
      std::lock_guard<std::mutex> g(mu);
      waits.push_back(d);
      offset += d;
      return {};
    };
  }
  // Moves only through Pause on the same object: after waits of 2 s and 2 s it reads base + 4 s,
  // however long the test has really run.
  SteadyNow Now() {
    return [this] {
      std::lock_guard<std::mutex> g(mu);
      return base + offset;
    };
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard<std::mutex> g(mu);
    return waits;
  }
};

using testsupport::PercentEscaped;

// Gives each test its own fake broker, origin and fake time. Since time_ lives for the whole test,
// its list of waits grows over all calls made with Options(); a test that checks waits case by
// case needs a FakeTime per case.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeBitbucket::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an unset
    // fake_.
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f);
    origin_ = fake_->LoopbackOrigin();
  }

  ClientOptions Options() {
    ClientOptions o;
    // Replaces the default process environment, so the result does not depend on the variables of
    // the machine; the fake's CA file lets the client accept its certificate.
    o.env = httpx::FixedEnvironment({{"SSL_CERT_FILE", fake_->CaFile()}});
    // The pause and the clock must come from the same FakeTime. With a fake pause but a real
    // clock, a pending login would poll without rest until the expiry passed in real time.
    o.pause = time_.Pause();
    o.now = time_.Now();
    return o;
  }

  Client MakeClient() { return MakeClient(Options()); }
  Client MakeClient(ClientOptions o) {
    auto c = Client::New(origin_, std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

  // An answer that Discovery accepts. The callback must be exactly origin plus /v1/oauth/callback,
  // so it is built from the origin of this run. The doubled braces are fmt's escape for literal
  // ones.
  std::string DiscoveryBody() const {
    return fmt::format(
        R"({{"protocol_version":"quinda.oauth.simple.v1","client_id":"{}","callback_url":"{}/v1/oauth/callback"}})",
        kClientId, origin_);
  }

  // A URL that passes the checks in Login: client_id as in the discovery answer, the broker's
  // callback percent-escaped as redirect_uri, and state equal to the login id. The extra text is
  // appended as it is, so a further parameter has to bring its own "&".
  std::string AuthorizationURL(std::string extra = "") const {
    return fmt::format(
        "https://bitbucket.org/site/oauth2/authorize?client_id={}&redirect_uri={}&state={}&"
        "response_type=code{}",
        kClientId, PercentEscaped(origin_ + "/v1/oauth/callback"), kLoginId, extra);
  }

  // The default interval of 2 and lifetime of 60 seconds are accepted values, so a case can break
  // one field and leave the rest good. The url goes into the JSON unescaped and must not contain
  // quotes or backslashes.
  std::string AuthorizeBody(const std::string& url, int interval = 2, int expires = 60,
                            const std::string& login_id = kLoginId) const {
    return fmt::format(
        R"({{"login_id":"{}","authorization_url":"{}","expires_in":{},"interval":{}}})", login_id,
        url, expires, interval);
  }

  // Registers the two answers that take Login as far as the opener. Polls need AddPolls as well.
  // The added code_challenge parameter shows that a parameter beyond the checked ones does not
  // make the URL invalid.
  void AddLoginStart(int interval = 2, int expires = 60) {
    fake_->AddRoute(JsonRoute("GET", "/.well-known/quinda-oauth", 200, DiscoveryBody()));
    fake_->AddRoute(
        JsonRoute("POST", "/v1/oauth/authorize", 200,
                  AuthorizeBody(AuthorizationURL("&code_challenge=x"), interval, expires)));
  }

  // The token poll answers 202 `pending` times, then with `final`.
  void AddPolls(int pending, Reply final) {
    // Held through a shared pointer because std::function needs a copyable callable, which an
    // atomic member would prevent, and because copies of the route must go on with the same count.
    auto count = std::make_shared<std::atomic<int>>(0);
    Route r;
    r.method = "POST";
    r.path = "/v1/oauth/token";
    r.respond = [count, pending, final](const RecordedRequest&) {
      // fetch_add returns the count before the increment: with pending = 3, calls that read 0, 1
      // and 2 get 202 and the fourth gets the final reply. With pending = 0 the first poll is
      // already final.
      if (count->fetch_add(1) < pending) return Reply{.status = 202};
      return final;
    };
    fake_->AddRoute(r);
  }

  // Filters by path alone, whatever the method, and returns copies in the order in which the fake
  // lists them.
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_->Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // Appends Content-Type after the caller's headers, so callers pass only what is special to their
  // case, such as Retry-After.
  static Reply JsonReply(int status, std::string body, testbed::Fields headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return Reply{.status = status, .headers = std::move(headers), .body = std::move(body)};
  }

  std::unique_ptr<FakeBitbucket> fake_;
  std::string origin_;
  // Clients built from Options() point into this member. They are locals of the test bodies and so
  // are gone before the fixture is destroyed.
  FakeTime time_;
};

// Stands in for the browser: it notes the URL and reports success, so Login goes on to poll. It
// holds a reference, so the vector must live until Login has returned. An empty vector afterwards
// proves that nothing was opened.
OpenURL Recorder(std::vector<std::string>& opened) {
  return [&opened](const std::string& url) -> Status {
    opened.push_back(url);
    return {};
  };
}

// Records a failure but still returns an object with default fields when the error holds no
// RequestError, so the checks that follow can run. The result may refer to the error passed in, so
// keep the failed result alive while reading it.
const RequestError& MustRequestError(const Error& err) {
  static const RequestError none;
  const RequestError* e = AsRequestError(err);
  if (e == nullptr) {
    ADD_FAILURE() << "no RequestError in: " << err.Message();
    return none;
  }
  return *e;
}

// Both refusals come from New itself, before any request, and their texts are compared in full
// because New passes the origin rule's error on unchanged.
TEST_F(BrokerTest, NewRefusesOriginsWithTheOriginRuleText) {
  auto http = Client::New("http://broker.example.com");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().Message(),
            "OAuth origin requires HTTPS; HTTP is allowed only on literal loopback");
  auto path = Client::New("https://broker.example.com/base");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(),
            "OAuth origin must be an HTTPS origin without a path, credentials, query or fragment");
}

TEST_F(BrokerTest, DiscoveryChecksProtocolClientAndCallback) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const std::string cb = origin_ + "/v1/oauth/callback";
  // An unknown key is tolerated, but the values are compared exactly: a single trailing slash on
  // the callback or other letter case in the protocol name is enough to refuse the configuration.
  std::vector<Case> cases = {
      {"exact", DiscoveryBody(), true},
      {"extra key",
       fmt::format(R"({{"protocol_version":"quinda.oauth.simple.v1","client_id":"c",)"
                   R"("callback_url":"{}","extra":1}})",
                   cb),
       true},
      {"trailing slash",
       fmt::format(R"({{"protocol_version":"quinda.oauth.simple.v1",)"
                   R"("client_id":"c","callback_url":"{}/"}})",
                   cb),
       false},
      {"protocol case",
       fmt::format(R"({{"protocol_version":"Quinda.OAuth.Simple.V1",)"
                   R"("client_id":"c","callback_url":"{}"}})",
                   cb),
       false},
      {"empty client",
       fmt::format(R"({{"protocol_version":"quinda.oauth.simple.v1",)"
                   R"("client_id":"","callback_url":"{}"}})",
                   cb),
       false},
  };
  Client c = MakeClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this the good answer of the first case could still be served to the later ones.
    fake_->ClearRoutes();
    fake_->AddRoute(JsonRoute("GET", "/.well-known/quinda-oauth", 200, tc.body));
    auto d = c.Discovery(Context::Background());
    if (tc.ok) {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(d->callback_url, cb);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), "unsupported OAuth service configuration");
    }
  }
}

TEST_F(BrokerTest, DiscoveryRequestCarriesOnlyAcceptAndNoUserAgent) {
  fake_->AddRoute(JsonRoute("GET", "/.well-known/quinda-oauth", 200, DiscoveryBody()));
  ASSERT_TRUE(MakeClient().Discovery(Context::Background()));
  auto reqs = RequestsTo("/.well-known/quinda-oauth");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].Header("Content-Type"));
  EXPECT_FALSE(reqs[0].Header("User-Agent"));
  // Checks the full header list, so a header that the HTTP layer adds by itself fails the test
  // too, not just the two named above.
  for (const auto& [name, value] : reqs[0].headers) {
    EXPECT_TRUE(ascii::EqualFold(name, "Host") || ascii::EqualFold(name, "Accept")) << name;
  }
}

TEST_F(BrokerTest, LoginPollsUntilTheTokenArrives) {
  AddLoginStart(/*interval=*/3, /*expires=*/60);
  // Three pending answers and then the token make four polls.
  AddPolls(3, JsonReply(200, kToken));
  std::vector<std::string> opened;
  auto token = MakeClient().Login(Context::Background(), Recorder(opened));
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->access_token, "at-1");
  EXPECT_EQ(token->refresh_token, "rt-1");
  EXPECT_EQ(token->expires_in, 7200);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], AuthorizationURL("&code_challenge=x"));
  // The first poll goes out without a wait, so four polls have three waits between them, each of
  // the 3 seconds the broker asked for rather than a fixed pause.
  EXPECT_THAT(time_.Waits(), ElementsAre(3s, 3s, 3s));

  // The polls prove the verifier whose challenge started the login.
  auto authorize = RequestsTo("/v1/oauth/authorize");
  auto polls = RequestsTo("/v1/oauth/token");
  ASSERT_EQ(authorize.size(), 1u);
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(authorize[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(authorize[0].Header("Accept"), "application/json");
  json::Value a, p;
  ASSERT_TRUE(json::DecodeText(authorize[0].body, a));
  ASSERT_TRUE(json::DecodeText(polls[0].body, p));
  ASSERT_TRUE(a.Find("code_challenge") && p.Find("code_verifier") && p.Find("login_id"));
  EXPECT_EQ(p.Find("login_id")->Str(), kLoginId);
  // 43 characters is the shortest verifier that PKCE allows.
  EXPECT_EQ(p.Find("code_verifier")->Str().size(), 43u);
  EXPECT_TRUE(oauthwire::ValidNonce(p.Find("code_verifier")->Str()));
  // Recomputes the challenge from the verifier sent later. If the client made a new verifier after
  // the authorise request, the two would no longer match.
  EXPECT_EQ(a.Find("code_challenge")->Str(), oauthwire::Challenge(p.Find("code_verifier")->Str()));
  // Each poll must repeat the same login id and verifier, since the broker can match them only
  // with the challenge it was given at the start.
  for (const auto& poll : polls) EXPECT_EQ(poll.body, polls[0].body);
}

// Each case spoils one detail of an otherwise good answer, so a refusal can be traced to that
// detail. Every case must end with the same message, before the opener runs and before any poll.
TEST_F(BrokerTest, LoginRefusesAuthorizationAnswersThatFailACheck) {
  const std::string good = AuthorizationURL();
  struct Case {
    const char* name;
    std::string body;
  };
  auto swap = [&](std::string from, std::string to) {
    std::string url = good;
    url.replace(url.find(from), from.size(), to);
    return AuthorizeBody(url);
  };
  // Port 443 is refused although it is the default for https, so the host is not judged by where
  // it leads. The numbers lie just outside the limits: 0 and 11 for the interval, 0 and 301 for
  // the lifetime, while a lifetime of 300 is used successfully in the login limit test.
  std::vector<Case> cases = {
      {"explicit port 443", swap("bitbucket.org/", "bitbucket.org:443/")},
      {"other host", swap("bitbucket.org/", "bitbucket.org.evil.example/")},
      {"http scheme", swap("https://", "http://")},
      {"user information", swap("https://", "https://user@")},
      {"fragment", AuthorizeBody(good + "#frag")},
      {"other path", swap("/site/oauth2/authorize", "/site/oauth2/authorize/")},
      {"response type token", swap("response_type=code", "response_type=token")},
      {"state differs", swap(std::string("state=") + kLoginId, "state=other")},
      {"client differs", swap("client_id=broker-client", "client_id=other")},
      {"redirect differs", swap("redirect_uri=", "redirect_uri=x")},
      {"interval 0", AuthorizeBody(good, 0)},
      {"interval 11", AuthorizeBody(good, 11)},
      {"expires 301", AuthorizeBody(good, 2, 301)},
      {"expires 0", AuthorizeBody(good, 2, 0)},
      {"login id not a nonce", AuthorizeBody(good, 2, 60, "short")},
  };
  Client c = MakeClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->ClearRoutes();
    fake_->AddRoute(JsonRoute("GET", "/.well-known/quinda-oauth", 200, DiscoveryBody()));
    fake_->AddRoute(JsonRoute("POST", "/v1/oauth/authorize", 200, tc.body));
    std::vector<std::string> opened;
    auto token = c.Login(Context::Background(), Recorder(opened));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), "OAuth service returned an invalid authorization URL");
    EXPECT_THAT(opened, IsEmpty());
  }
  // Stands after the loop because it covers all cases together: none of them may have reached the
  // polling step.
  EXPECT_THAT(RequestsTo("/v1/oauth/token"), IsEmpty());
}

TEST_F(BrokerTest, LoginWithoutOpenFailsAfterTheAuthorizeRequest) {
  AddLoginStart();
  // nullptr becomes an empty OpenURL. Login notices it only once the authorisation URL has been
  // obtained, which is why one authorise request is expected below.
  auto token = MakeClient().Login(Context::Background(), nullptr);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "browser authorization callback is required");
  EXPECT_EQ(RequestsTo("/v1/oauth/authorize").size(), 1u);
  EXPECT_THAT(RequestsTo("/v1/oauth/token"), IsEmpty());
}

TEST_F(BrokerTest, LoginReturnsTheOpenersError) {
  AddLoginStart();
  auto token = MakeClient().Login(Context::Background(),
                                  [](const std::string&) -> Status { return Fail("no display"); });
  ASSERT_FALSE(token);
  // The opener's error comes back with its text unchanged, and it ends the login: no token route
  // is registered here.
  EXPECT_EQ(token.error().Message(), "no display");
}

TEST_F(BrokerTest, LoginExpiresWhenThePollStaysPending) {
  AddLoginStart(/*interval=*/2, /*expires=*/7);
  // Far more pending answers than the login can use up, so the token is never served and only the
  // expiry can end the polling.
  AddPolls(1000, JsonReply(200, kToken));
  std::vector<std::string> opened;
  auto token = MakeClient().Login(Context::Background(), Recorder(opened));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "OAuth login expired; sign in again");
  // Polls at 0, 2, 4 and 6 seconds; the expiry fires one second into the last wait.
  EXPECT_THAT(time_.Waits(), ElementsAre(2s, 2s, 2s, 1s));
  // The wait cut short by the expiry is not followed by another poll: 2 + 2 + 2 + 1 makes 7
  // seconds, and the login ends there.
  EXPECT_EQ(RequestsTo("/v1/oauth/token").size(), 4u);
}

TEST_F(BrokerTest, LoginLimitEndsThePollingWithTheDeadline) {
  AddLoginStart(/*interval=*/1, /*expires=*/300);
  AddPolls(100000, JsonReply(200, kToken));
  ClientOptions o = Options();
  // Only this limit runs in real time. The pause set below does not move the fake clock, so the
  // 300-second expiry cannot fire. At 5 ms a pause, 300 ms leaves room for about 60 polls, far
  // fewer than the 100000 pending answers.
  o.login_limit = 300ms;
  // Real short waits, so the real login limit strikes long before the expiry.
  o.pause = [](const Context& ctx, std::chrono::milliseconds) { return ctx.SleepFor(5ms); };
  std::vector<std::string> opened;
  auto token = MakeClient(std::move(o)).Login(Context::Background(), Recorder(opened));
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Is(DeadlineExceeded())) << token.error().Message();
}

TEST_F(BrokerTest, LoginEndsWithTheCallersCancellation) {
  AddLoginStart(1, 300);
  AddPolls(100000, JsonReply(200, kToken));
  ClientOptions o = Options();
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> waits{0};
  // Cancels the caller's context during the third wait and then reports the state of the context
  // that Login passed in, so the test also shows that the cancellation reaches it. The lambda
  // refers to ctx and waits, which are declared before the client and outlive the call.
  o.pause = [&](const Context& c, std::chrono::milliseconds) -> Status {
    if (++waits == 3) ctx.Cancel();
    if (c.Done()) return Fail(c.Err());
    return {};
  };
  std::vector<std::string> opened;
  auto token = MakeClient(std::move(o)).Login(ctx, Recorder(opened));
  ASSERT_FALSE(token);
  // Tells the caller's cancellation apart from the login limit, which gives DeadlineExceeded.
  EXPECT_TRUE(token.error().Is(Canceled())) << token.error().Message();
}

TEST_F(BrokerTest, LoginPollAnswersOtherThanPendingAndOk) {
  struct Case {
    const char* name;
    Reply reply;
    const char* message;
  };
  // The 302 is treated as a rejection and not followed. The 201 carries a valid token and is still
  // refused, because only 200 counts as the final answer of a poll. An answer that cannot be
  // decoded and a decoded token that fails checkedToken have different messages.
  std::vector<Case> cases = {
      {"gone", JsonReply(410, "{}"), "OAuth login expired or was already consumed; sign in again"},
      {"declined", JsonReply(403, "{}"), "Bitbucket authorization was declined"},
      {"rate limited", JsonReply(429, "{}"),
       "OAuth service is rate limited; wait briefly, then sign in again"},
      {"server error", JsonReply(500, "{}"), "OAuth service rejected the request; sign in again"},
      {"redirect", Reply{.status = 302, .headers = {{"Location", "https://elsewhere/"}}},
       "OAuth service rejected the request; sign in again"},
      {"created", JsonReply(201, kToken), "unexpected OAuth token response"},
      {"empty 200", JsonReply(200, ""), "invalid OAuth service response; sign in again"},
      {"not JSON", JsonReply(200, "<html>"), "invalid OAuth service response; sign in again"},
      {"two values", JsonReply(200, std::string(kToken) + "{}"),
       "invalid OAuth service response; sign in again"},
      {"no refresh token",
       JsonReply(200, R"({"access_token":"a","token_type":"bearer","expires_in":60})"),
       "OAuth service returned an invalid token; sign in again"},
  };
  Client c = MakeClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->ClearRoutes();
    AddLoginStart();
    // No pending answers, so the very first poll receives the reply of the case.
    AddPolls(0, tc.reply);
    std::vector<std::string> opened;
    auto token = c.Login(Context::Background(), Recorder(opened));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), tc.message);
  }
}

TEST_F(BrokerTest, LenientAnswersToleratesUnknownRepeatedAndCaseFoldedKeys) {
  AddLoginStart();
  // One body covers the three liberties: ACCESS_TOKEN is matched without letter case, the second
  // refresh_token replaces the first, and the unknown array is skipped.
  AddPolls(0, JsonReply(200, R"({"ACCESS_TOKEN":"a","refresh_token":"r","refresh_token":"r2",)"
                             R"("token_type":"BEARER","expires_in":60,"unknown":[1,2]})"));
  std::vector<std::string> opened;
  auto token = MakeClient().Login(Context::Background(), Recorder(opened));
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->access_token, "a");
  EXPECT_EQ(token->refresh_token, "r2");
  EXPECT_EQ(token->token_type, "BEARER");
}

TEST(CheckedToken, AcceptsOnlyCompleteBearerTokensWithASaneLifetime) {
  struct Case {
    oauthwire::Token token;
    bool ok;
  };
  // The initialisers are positional, so they depend on the order of the fields in the record. The
  // lifetimes 1 and 31536000 are the accepted ends of the range, with 0 and 31536001 just outside.
  std::vector<Case> cases = {
      {{"a", "r", "bearer", 1, ""}, true},         {{"a", "r", "Bearer", 31536000, "scope"}, true},
      {{"a", "r", "BEARER", 60, ""}, true},        {{"a", "r", "bearer", 0, ""}, false},
      {{"a", "r", "bearer", 31536001, ""}, false}, {{"a", "r", "mac", 60, ""}, false},
      {{"", "r", "bearer", 60, ""}, false},        {{"a", "", "bearer", 60, ""}, false},
  };
  for (const auto& tc : cases) {
    auto got = checkedToken(tc.token);
    EXPECT_EQ(static_cast<bool>(got), tc.ok) << tc.token.token_type << tc.token.expires_in;
    if (got) {
      // The type is compared without letter case but not normalised: "Bearer" comes back as
      // "Bearer".
      EXPECT_EQ(got->token_type, tc.token.token_type);
    } else {
      EXPECT_EQ(got.error().Message(), "OAuth service returned an invalid token; sign in again");
    }
  }
}

TEST_F(BrokerTest, RefreshReturnsACheckedToken) {
  fake_->AddRoute(JsonRoute("POST", "/v1/oauth/refresh", 200, kToken));
  auto token = MakeClient().Refresh(Context::Background(), "old-refresh");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->access_token, "at-1");
  auto reqs = RequestsTo("/v1/oauth/refresh");
  ASSERT_EQ(reqs.size(), 1u);
  // Compares the whole body, so an additional field or changed spacing in the request would fail
  // here.
  EXPECT_EQ(reqs[0].body, R"({"refresh_token":"old-refresh"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

TEST_F(BrokerTest, RefreshWithoutTokenSendsNothing) {
  auto token = MakeClient().Refresh(Context::Background(), "");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "refresh token is missing");
  // The missing token is noticed before any network use, so not even discovery is requested.
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

TEST_F(BrokerTest, RefreshOnAnEndedContextIsNotSent) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto token = MakeClient().Refresh(ctx, "r");
  ASSERT_FALSE(token);
  const RequestError& e = MustRequestError(token.error());
  EXPECT_EQ(e.Code, "request_canceled");
  EXPECT_EQ(e.Outcome, "not_sent");
  EXPECT_EQ(e.HTTPStatus, 0);
  // The outcome is not_sent and yet not retryable: with the context ended, another attempt could
  // not succeed either.
  EXPECT_FALSE(e.Retryable);
  EXPECT_THAT(fake_->Requests(), IsEmpty());
  EXPECT_EQ(token.error().Message(),
            "OAuth refresh was not sent; retry when the service is available");
}

// The body that, together with status 429, marks a refresh as not sent and repeatable. The same
// body on a 503 is classified as outcome_unknown further down.
constexpr const char* kRateLimited =
    R"({"error":"rate_limited","message":"slow down","outcome":"not_sent"})";

TEST_F(BrokerTest, RefreshRateLimitHonoursASmallRetryAfter) {
  struct Case {
    const char* name;
    testbed::Fields headers;
    std::chrono::milliseconds wait;
  };
  // Whole seconds of 1 and 4 are obeyed, while 9, 0 and a date fall back to the default pause of 2
  // seconds. These cases do not settle where between 4 and 9 the limit lies.
  std::vector<Case> cases = {
      {"retry after 4", {{"Retry-After", "4"}}, 4s},
      {"retry after 1", {{"Retry-After", "1"}}, 1s},
      {"retry after 9", {{"Retry-After", "9"}}, 2s},
      {"retry after 0", {{"Retry-After", "0"}}, 2s},
      {"retry after date", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 2s},
      {"none", {}, 2s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->ClearRoutes();
    // A new fake time for each case, because time_ would collect the waits of all cases and the
    // check for a single wait would fail from the second one on.
    FakeTime time;
    ClientOptions o = Options();
    o.pause = time.Pause();
    Route limited;
    limited.method = "POST";
    limited.path = "/v1/oauth/refresh";
    // Serves the 429 once; the second request then falls through to the route added after it,
    // which returns the token.
    limited.times = 1;
    limited.reply = JsonReply(429, kRateLimited, tc.headers);
    fake_->AddRoute(limited);
    fake_->AddRoute(JsonRoute("POST", "/v1/oauth/refresh", 200, kToken));
    auto token = MakeClient(std::move(o)).Refresh(Context::Background(), "r");
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_THAT(time.Waits(), ElementsAre(tc.wait));
  }
}

TEST_F(BrokerTest, RefreshGivesUpAfterThreeRateLimitedAnswers) {
  Route limited;
  limited.method = "POST";
  limited.path = "/v1/oauth/refresh";
  limited.reply = JsonReply(429, kRateLimited, {{"Retry-After", "3"}});
  fake_->AddRoute(limited);
  auto token = MakeClient().Refresh(Context::Background(), "r");
  ASSERT_FALSE(token);
  const RequestError& e = MustRequestError(token.error());
  EXPECT_EQ(e.Code, "rate_limited");
  EXPECT_EQ(e.Outcome, "not_sent");
  EXPECT_TRUE(e.Retryable);
  EXPECT_EQ(e.HTTPStatus, 429);
  EXPECT_EQ(e.RetryAfter, 3s);
  // Three requests but only two waits: after the last attempt the error is returned at once. Its
  // RetryAfter still tells the caller how long the broker asked to wait.
  EXPECT_EQ(RequestsTo("/v1/oauth/refresh").size(), 3u);
  EXPECT_THAT(time_.Waits(), ElementsAre(3s, 3s));
}

TEST_F(BrokerTest, RefreshErrorBodiesAreClassifiedStrictly) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string code;
    std::string outcome;
    int upstream;
    std::string correlation;
    bool retryable;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  // A confirmed rejection is kept only with status 502, one of the three named codes and an
  // upstream status of 400, 401 or 403. Otherwise the result is refresh_failed with
  // outcome_unknown. If the body passes the strict decoder, its upstream status survives even
  // then: "not a 502" still reports 400. If decoding fails, as with an unknown or repeated key or
  // a body over 65536 bytes, all details are dropped. A correlation id is kept only as 32
  // lower-case hex digits.
  std::vector<Case> cases = {
      {"confirmed invalid_grant", 502,
       R"({"error":"invalid_grant","message":"m","outcome":"confirmed_rejected","upstream_status":400,"correlation_id":")" +
           id + "\"}",
       "invalid_grant", "confirmed_rejected", 400, id, false},
      {"confirmed invalid_client 401", 502,
       R"({"error":"invalid_client","message":"m","outcome":"confirmed_rejected","upstream_status":401})",
       "invalid_client", "confirmed_rejected", 401, "", false},
      {"confirmed invalid_scope 403", 502,
       R"({"error":"invalid_scope","message":"m","outcome":"confirmed_rejected","upstream_status":403})",
       "invalid_scope", "confirmed_rejected", 403, "", false},
      {"upstream 500", 502,
       R"({"error":"invalid_grant","message":"m","outcome":"confirmed_rejected","upstream_status":500})",
       "refresh_failed", "outcome_unknown", 500, "", false},
      {"not a 502", 400,
       R"({"error":"invalid_grant","message":"m","outcome":"confirmed_rejected","upstream_status":400})",
       "refresh_failed", "outcome_unknown", 400, "", false},
      {"other code", 502,
       R"({"error":"server_error","message":"m","outcome":"confirmed_rejected","upstream_status":400})",
       "refresh_failed", "outcome_unknown", 400, "", false},
      {"upper-case correlation", 500,
       R"({"error":"x","message":"m","correlation_id":"0123456789ABCDEF0123456789ABCDEF"})",
       "refresh_failed", "outcome_unknown", 0, "", false},
      {"31-character correlation", 500,
       R"({"error":"x","message":"m","correlation_id":"0123456789abcdef0123456789abcde"})",
       "refresh_failed", "outcome_unknown", 0, "", false},
      {"unknown key drops details", 502,
       R"({"error":"invalid_grant","message":"m","outcome":"confirmed_rejected","upstream_status":400,"correlation_id":")" +
           id + R"(","extra":true})",
       "refresh_failed", "outcome_unknown", 0, "", false},
      {"duplicate key drops details", 429,
       R"({"error":"rate_limited","error":"rate_limited","message":"m","outcome":"not_sent"})",
       "refresh_failed", "outcome_unknown", 0, "", false},
      {"over 64 KiB drops details", 502,
       R"({"error":"invalid_grant","message":")" + std::string(70000, 'm') +
           R"(","outcome":"confirmed_rejected","upstream_status":400})",
       "refresh_failed", "outcome_unknown", 0, "", false},
      {"rate limited with upstream status", 429,
       R"({"error":"rate_limited","message":"m","outcome":"not_sent","upstream_status":429})",
       "refresh_failed", "outcome_unknown", 429, "", false},
      {"rate limited outcome unknown", 429,
       R"({"error":"rate_limited","message":"m","outcome":"outcome_unknown"})", "refresh_failed",
       "outcome_unknown", 0, "", false},
      {"rate limited on 503", 503, kRateLimited, "refresh_failed", "outcome_unknown", 0, "", false},
      {"5xx without body", 500, "", "refresh_failed", "outcome_unknown", 0, "", false},
      {"redirect", 302, "", "refresh_failed", "outcome_unknown", 0, "", false},
  };
  Client c = MakeClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->ClearRoutes();
    fake_->AddRoute(JsonRoute("POST", "/v1/oauth/refresh", tc.status, tc.body));
    // Counting relative to this value makes the check below hold whether or not requests of
    // earlier cases are still on record.
    auto before = RequestsTo("/v1/oauth/refresh").size();
    auto token = c.Refresh(Context::Background(), "r");
    ASSERT_FALSE(token);
    const RequestError& e = MustRequestError(token.error());
    EXPECT_EQ(e.Code, tc.code);
    EXPECT_EQ(e.Outcome, tc.outcome);
    // HTTPStatus is the broker's own status, while UpstreamStatus is the number the broker reports
    // in its body; a confirmed rejection has, for example, 502 and 400.
    EXPECT_EQ(e.HTTPStatus, tc.status);
    EXPECT_EQ(e.UpstreamStatus, tc.upstream);
    EXPECT_EQ(e.CorrelationID, tc.correlation);
    EXPECT_EQ(e.Retryable, tc.retryable);
    // None of these may be repeated: the refresh token may have been spent.
    EXPECT_EQ(RequestsTo("/v1/oauth/refresh").size(), before + 1);
  }
}

TEST_F(BrokerTest, RefreshAnswerBodyCapIsOneMebibyte) {
  std::string exact = kToken;
  // JSON allows blanks after the value, so the padded body of exactly 1048576 bytes still decodes
  // to the token. Only its length is on trial, and the single blank added later takes it over the
  // cap.
  exact.append(kMaxAnswerBytes - exact.size(), ' ');
  fake_->AddRoute(JsonRoute("POST", "/v1/oauth/refresh", 200, exact));
  auto ok = MakeClient().Refresh(Context::Background(), "r");
  ASSERT_TRUE(ok) << ok.error().Message();

  fake_->ClearRoutes();
  fake_->AddRoute(JsonRoute("POST", "/v1/oauth/refresh", 200, exact + " "));
  auto over = MakeClient().Refresh(Context::Background(), "r");
  ASSERT_FALSE(over);
  const RequestError& e = MustRequestError(over.error());
  EXPECT_EQ(e.Code, "response_unreadable");
  EXPECT_EQ(e.Outcome, "outcome_unknown");
  // The status had already arrived when the body proved too long, so it is kept, although the
  // token inside could not be used.
  EXPECT_EQ(e.HTTPStatus, 200);
  EXPECT_EQ(over.error().Message(), "OAuth refresh did not complete reliably; sign in again");
}

TEST_F(BrokerTest, RefreshAnswersThatAreNotAValidTokenAreOutcomeUnknown) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // Unlike a login poll, a refresh has no pending state, so 202 is as invalid as a body that does
  // not parse. The outcome is unknown in each case because the broker answered with success and
  // may already have used up the old refresh token.
  std::vector<Case> cases = {
      {"pending", 202, ""},
      {"not JSON", 200, "nope"},
      {"wrong type", 200, R"({"access_token":1})"},
      {"fails the check", 200,
       R"({"access_token":"a","refresh_token":"r","token_type":"mac","expires_in":60})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->ClearRoutes();
    fake_->AddRoute(JsonRoute("POST", "/v1/oauth/refresh", tc.status, tc.body));
    auto token = MakeClient().Refresh(Context::Background(), "r");
    ASSERT_FALSE(token);
    const RequestError& e = MustRequestError(token.error());
    EXPECT_EQ(e.Code, "response_invalid");
    EXPECT_EQ(e.Outcome, "outcome_unknown");
    EXPECT_EQ(e.HTTPStatus, tc.status);
  }
}

TEST_F(BrokerTest, RefreshToARefusingPortIsNotSentAndRepeatedThreeTimes) {
  testbed::RefusingPort refusing;
  ClientOptions o = Options();
  auto c = Client::New(fmt::format("https://127.0.0.1:{}", refusing.Port()), std::move(o));
  ASSERT_TRUE(c);
  auto token = c->Refresh(Context::Background(), "r");
  ASSERT_FALSE(token);
  const RequestError& e = MustRequestError(token.error());
  EXPECT_EQ(e.Code, "connection_unavailable");
  EXPECT_EQ(e.Outcome, "not_sent");
  EXPECT_TRUE(e.Retryable);
  // No answer arrived that could name a pause, so the default of 2 seconds is reported and used
  // for both waits.
  EXPECT_EQ(e.RetryAfter, 2s);
  EXPECT_EQ(e.HTTPStatus, 0);
  // Two waits stand for three attempts; the refused connections never reach the fake, so its
  // request log cannot show them.
  EXPECT_THAT(time_.Waits(), ElementsAre(2s, 2s));
}

TEST_F(BrokerTest, RefreshPauseEndedByTheContextReturnsTheRequestError) {
  testbed::RefusingPort refusing;
  ClientOptions o = Options();
  // Fails at the first wait, after one refused attempt, as if the context had ended during the
  // pause.
  o.pause = [](const Context&, std::chrono::milliseconds) -> Status { return Fail(Canceled()); };
  auto c = Client::New(fmt::format("https://127.0.0.1:{}", refusing.Port()), std::move(o));
  ASSERT_TRUE(c);
  auto token = c->Refresh(Context::Background(), "r");
  ASSERT_FALSE(token);
  // The error of the last attempt takes precedence over the pause's own error, so the caller still
  // learns that nothing was sent and the refresh token remains unused.
  EXPECT_FALSE(token.error().Is(Canceled()));
  EXPECT_EQ(MustRequestError(token.error()).Code, "connection_unavailable");
}

TEST_F(BrokerTest, RefreshCutOffAfterTheRequestIsOutcomeUnknownAndNotRepeated) {
  for (Drop drop : {Drop::kResetAfterRequest, Drop::kCloseAfterRequest, Drop::kCloseMidBody}) {
    SCOPED_TRACE(static_cast<int>(drop));
    fake_->ClearRoutes();
    Route r = JsonRoute("POST", "/v1/oauth/refresh", 200, kToken);
    r.reply.drop = drop;
    // Five bytes are fewer than kToken has, so a body cut off there is incomplete.
    r.reply.partial_bytes = 5;
    fake_->AddRoute(r);
    auto before = RequestsTo("/v1/oauth/refresh").size();
    auto token = MakeClient().Refresh(Context::Background(), "r");
    ASSERT_FALSE(token);
    const RequestError& e = MustRequestError(token.error());
    // A body that broke off follows a whole answer, whose status is kept.
    const bool answered = drop == Drop::kCloseMidBody;
    EXPECT_EQ(e.Code, answered ? "response_unreadable" : "refresh_failed");
    EXPECT_EQ(e.HTTPStatus, answered ? 200 : 0);
    EXPECT_EQ(e.Outcome, "outcome_unknown");
    EXPECT_FALSE(e.Retryable);
    // Here the request had reached the broker before the connection broke. Sending it again could
    // present a refresh token that is already spent, so one request is the limit.
    EXPECT_EQ(RequestsTo("/v1/oauth/refresh").size(), before + 1);
  }
}

TEST_F(BrokerTest, ResponseHeadsOver32KiBAreNotAccepted) {
  // 30 KiB is 30720 bytes and leaves room below 32768 for the other headers, while 40 KiB is over
  // the limit by itself.
  for (std::size_t pad : {std::size_t{30 * 1024}, std::size_t{40 * 1024}}) {
    SCOPED_TRACE(pad);
    fake_->ClearRoutes();
    Route r = JsonRoute("POST", "/v1/oauth/refresh", 200, kToken);
    r.reply.headers.emplace_back("X-Pad", std::string(pad, 'p'));
    fake_->AddRoute(r);
    auto token = MakeClient().Refresh(Context::Background(), "r");
    if (pad < 32768) {
      EXPECT_TRUE(token) << token.error().Message();
      continue;
    }
    ASSERT_FALSE(token);
    const RequestError& e = MustRequestError(token.error());
    // An oversized head gives refresh_failed, as a connection lost before the answer does, whereas
    // an oversized body gives response_unreadable.
    EXPECT_EQ(e.Code, "refresh_failed");
    EXPECT_EQ(e.Outcome, "outcome_unknown");
  }
}

// The first and last cases have the same outcome but different texts, so invalid_client is decided
// by its code. The rate-limited case gets its text from not_sent, and the last one falls through
// to the general advice to sign in again.
TEST(RequestErrorText, DependsOnCodeThenOutcome) {
  RequestError e;
  e.Code = "invalid_client";
  e.Outcome = "confirmed_rejected";
  EXPECT_EQ(e.Text(),
            "OAuth application authentication was rejected; ask the OAuth service operator to "
            "repair its configuration");
  e.Code = "rate_limited";
  e.Outcome = "not_sent";
  EXPECT_EQ(e.Text(), "OAuth refresh was not sent; retry when the service is available");
  e.Code = "invalid_grant";
  e.Outcome = "confirmed_rejected";
  EXPECT_EQ(e.Text(), "OAuth refresh did not complete reliably; sign in again");
}

TEST(BrokerProxy, HttpsBrokerOnANameIsReachedThroughTheEnvironmentsProxy) {
  auto f = FakeBitbucket::Start();
  ASSERT_TRUE(f) << f.error().Message();
  // The proxy is given the fake's port, so a tunnel requested for the named host ends at the fake
  // and no name has to be resolved outside the test.
  auto proxy = testbed::ConnectProxy::Start((*f)->Port());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  const std::string origin = std::string("https://") + testbed::kStorageHost;
  (*f)->AddRoute(JsonRoute(
      "GET", "/.well-known/quinda-oauth", 200,
      fmt::format(
          R"({{"protocol_version":"quinda.oauth.simple.v1","client_id":"c","callback_url":"{}/v1/oauth/callback"}})",
          origin)));
  ClientOptions o;
  // The CA file is needed besides the proxy because TLS runs through the tunnel to the fake
  // itself.
  o.env = httpx::FixedEnvironment(
      {{"SSL_CERT_FILE", (*f)->CaFile()}, {"HTTPS_PROXY", (*proxy)->Url()}});
  auto c = Client::New(origin, std::move(o));
  ASSERT_TRUE(c);
  auto d = c->Discovery(Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  // The origin names no port, so the tunnel must ask for 443, the https default. Exactly one
  // target also shows that the request did not go round the proxy.
  EXPECT_THAT((*proxy)->Targets(), ElementsAre(std::string(testbed::kStorageHost) + ":443"));
}

TEST(BrokerPlainHttp, LiteralLoopbackBrokerIsReachedDirectly) {
  httplib::Server server;
  // Binding comes before listening because the port is part of the origin, which both the client
  // and the callback URL in the answer need.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string origin = fmt::format("http://127.0.0.1:{}", port);
  server.Get("/.well-known/quinda-oauth", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        fmt::format(
            R"({{"protocol_version":"quinda.oauth.simple.v1","client_id":"c","callback_url":"{}/v1/oauth/callback"}})",
            origin),
        "application/json");
  });
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  testbed::RefusingPort refusing;
  ClientOptions o;
  // Nothing accepts connections on this port, so if the client used any of the three proxy
  // variables for the loopback origin, discovery would fail.
  const std::string dead_proxy = fmt::format("http://127.0.0.1:{}", refusing.Port());
  o.env = httpx::FixedEnvironment(
      {{"http_proxy", dead_proxy}, {"HTTPS_PROXY", dead_proxy}, {"ALL_PROXY", dead_proxy}});
  auto c = Client::New(origin, std::move(o));
  ASSERT_TRUE(c);
  auto d = c->Discovery(Context::Background());
  c = Fail("done");  // drops the client's idle connection, so the server stops at once
  server.stop();
  t.join();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->client_id, "c");
}

}  // namespace
}  // namespace quinda::oauthclient
