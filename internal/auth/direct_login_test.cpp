/*
 * Runs the direct sign-in end to end against a fake Bitbucket and a simulated browser, then checks
 * the client id, endpoint and random string helpers by themselves. A fixture test scripts the
 * callback targets the browser visits, registers the routes the fake should answer, runs the login
 * on the test's own thread, and then looks at the result, the printed text, the browser's answers
 * and the requests the fake recorded. The callback travels over a real loopback socket on the
 * fixed kCallbackPort, so the browser needs a thread of its own, and that thread must be joined
 * before its answers are read.
 */
#include "internal/auth/direct_login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "internal/auth/oauth_callback.hpp"
#include "internal/auth/oauth_testing.hpp"
#include "internal/base/base64.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/oauthwire/pkce.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/error_record.hpp"

namespace quinda::auth {
namespace {

using testing::CallbackGet;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RawHTTP;
using namespace std::chrono_literals;

// With the fixture clock at 1700000000, expires_in 7200 gives the expiry the success test expects.
// The scopes are the three of kScopes, separated by spaces here and by commas there.
constexpr const char* kTokenBody =
    R"({"access_token":"at-direct","refresh_token":"rt-direct","expires_in":7200,"token_type":"bearer","scope":"account pipeline pullrequest:write"})";
// A test of a scope shortfall hands AddBitbucket a shorter list in place of this one.
constexpr const char* kScopes = "account, pipeline, pullrequest:write";

// Values stay percent-encoded, which is why the tests expect redirect_uri as "http%3A%2F%2F...". A
// repeated name keeps its last value, and a url without '?' gives an empty map. Form bodies are
// parsed with it too, after a '?' is put in front.
std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  std::string_view rest = q == std::string::npos ? "" : std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    // After the last pair amp is npos, and npos + 1 wraps to 0: without this break nothing would
    // be removed and the loop would not end.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Keeps the order and any repeated names, both of which the map of queryOf loses, so a test can
// demand an exact parameter list. The url must contain a '?'.
std::vector<std::string> queryNames(const std::string& url) {
  std::vector<std::string> names;
  auto q = url.find('?');
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    names.emplace_back(pair.substr(0, pair.find('=')));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return names;
}

// A browser that comes back to the callback after the address was shown.
struct FakeBrowser {
  // The callback targets to visit, made from the state of the address.
  std::function<std::vector<std::string>(const std::string& state)> visits;
  Status result;  // what the opener reports
  // Lets the opener return to the login before the first callback is sent.
  std::chrono::milliseconds delay{20};
  std::vector<std::string> opened;
  // Written by the browser thread, one HTTP status per visited target in order; read it only after
  // Join.
  std::vector<int> answers;
  std::thread thread;

  // The opener captures this object, not a copy, so visits, result and delay are read when the
  // address is opened, and the FakeBrowser must outlive every use of the opener.
  URLOpener Opener() {
    return [this](const std::string& address) -> Status {
      opened.push_back(address);
      std::string state = queryOf(address)["state"];
      // Assigning to a std::thread that is still joinable terminates the process, so a second
      // address may be opened only after Join.
      thread = std::thread([this, state] {
        std::this_thread::sleep_for(delay);
        for (const auto& target : visits(state))
          answers.push_back(RawHTTP(kCallbackPort, CallbackGet(target)).Status());
      });
      // Reported at once while the visits go on in the background, so a failing opener can still
      // be followed by a good callback.
      return result;
    };
  }
  // Does nothing if no address was opened or the thread was already joined, so Login and the
  // destructor can both call it.
  void Join() {
    if (thread.joinable()) thread.join();
  }
  // Destroying a joinable std::thread would terminate the whole test program.
  ~FakeBrowser() { Join(); }
};

using testsupport::MustRecord;

// Each test starts from a setup whose login succeeds once AddBitbucket has registered its routes;
// the tests then change the one thing they are about.
class DirectLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed_ = testing::OAuthBed::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // bed_.
    ASSERT_TRUE(bed_);
    env_.env = bed_->Env();
    env_.clock = &clock_;
    // The default visit brings back the state taken from the shown address, as a granted
    // authorisation would.
    browser_.visits = [](const std::string& state) {
      return std::vector<std::string>{"/callback?state=" + state + "&code=the-code"};
    };
    env_.open_url = browser_.Opener();
    options_.Policy = "review-write";
    // The spaces are deliberate: the success test expects "client-1" in both the address and the
    // Basic header, which shows that the flag value is trimmed.
    options_.ClientID = " client-1 ";
    options_.ClientSecret = "consumer-secret";
    options_.OpenBrowser = true;
    options_.Output = &out_;
  }

  // Joins the browser before returning, so that a test can read browser_.answers without racing
  // the thread that fills it.
  OAuthLoginResult Login(const Context& ctx = Context::Background()) {
    auto r = OAuthLogin(ctx, options_, env_);
    browser_.Join();
    return r;
  }

  // Registers the token exchange and the account check together. Tests whose login should end
  // before the exchange mostly leave this out.
  void AddBitbucket(std::string token = kTokenBody, std::string scopes = kScopes) {
    bed_->fake->AddRoute(testing::TokenRoute(200, std::move(token)));
    bed_->fake->AddRoute(testing::UserRoute(std::move(scopes)));
  }

  std::vector<testbed::RecordedRequest> TokenRequests() const {
    return bed_->RequestsTo(testbed::kWebHost, "/site/oauth2/access_token");
  }

  // Declared first, so it is constructed before the other members and destroyed after them, when
  // the browser thread has already been joined.
  testing::CallbackPortLock port_lock_;
  std::unique_ptr<testing::OAuthBed> bed_;
  testsupport::FixedClock clock_{1700000000};
  FakeBrowser browser_;
  LoginEnvironment env_;
  OAuthLoginOptions options_;
  std::ostringstream out_;
};

// Follows one login through all its steps: the address, the callback, the exchange and the account
// check, with the values that must carry over from one to the next.
TEST_F(DirectLoginTest, CompletesAgainstTheFakes) {
  AddBitbucket();
  auto r = Login();
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_EQ(r.credential.Type, "oauth");
  EXPECT_EQ(r.credential.AccessToken, "at-direct");
  EXPECT_EQ(r.credential.RefreshToken, "rt-direct");
  EXPECT_EQ(r.credential.ClientSecret, "consumer-secret");
  EXPECT_EQ(r.credential.ExpiresAt, 1700000000 + 7200);
  EXPECT_EQ(r.identity.AccountUUID, "{0a1b2c3d-0000-4000-8000-00000000abcd}");
  EXPECT_EQ(r.identity.AccountLabel, "Ada Lovelace");
  EXPECT_THAT(r.identity.MissingScopes, IsEmpty());
  EXPECT_THAT(browser_.answers, ElementsAre(200));

  // The address: Bitbucket's authorisation endpoint with exactly six parameters in order.
  ASSERT_EQ(browser_.opened.size(), 1u);
  const std::string& address = browser_.opened[0];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(address.rfind(std::string(config::kBitbucketOAuthAuthorizeURL) + "?", 0), 0u);
  EXPECT_THAT(queryNames(address),
              ElementsAre("client_id", "code_challenge", "code_challenge_method", "redirect_uri",
                          "response_type", "state"));
  // The map is enough for the values, since the check above has already fixed the names, their
  // order and their number.
  auto q = queryOf(address);
  EXPECT_EQ(q["client_id"], "client-1");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["redirect_uri"], "http%3A%2F%2F127.0.0.1%3A53682%2Fcallback");
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["state"].size(), 43u);
  EXPECT_EQ(out_.str(), "Open this URL to authorize Quinda: " + address + "\n");

  // The exchange proves the verifier whose challenge went to the browser.
  auto reqs = TokenRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"),
            "Basic " + base64::StdEncode("client-1:consumer-secret"));
  auto form = queryOf("?" + reqs[0].body);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "the-code");
  EXPECT_EQ(form["redirect_uri"], "http%3A%2F%2F127.0.0.1%3A53682%2Fcallback");
  EXPECT_EQ(form["code_verifier"].size(), 64u);
  EXPECT_EQ(q["code_challenge"], oauthwire::Challenge(form["code_verifier"]));
  // The client is identified by the Basic header alone and is not repeated in the form.
  EXPECT_FALSE(form.contains("client_id"));

  auto probes = bed_->RequestsTo(testbed::kApiHost, "/2.0/user");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].Header("Authorization"), "Bearer at-direct");
}

// The first three targets each have one defect: a wrong state, a trailing slash in the path, and
// an extra scope parameter. Each is answered with 400 and does not end the wait. The good target
// has to come last, because it completes the login.
TEST_F(DirectLoginTest, WrongCallbacksLeaveTheLoginWaitingForTheRightOne) {
  AddBitbucket();
  browser_.visits = [](const std::string& state) {
    return std::vector<std::string>{"/callback?state=wrong&code=x",
                                    "/callback/?state=" + state + "&code=x",
                                    "/callback?state=" + state + "&code=x&scope=account",
                                    "/callback?state=" + state + "&code=the-code"};
  };
  env_.open_url = browser_.Opener();
  auto r = Login();
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_THAT(browser_.answers, ElementsAre(400, 400, 400, 200));
  // The rejected callbacks carried the code "x", so finding "the-code" here shows that none of
  // them was used.
  auto form = queryOf("?" + TokenRequests().at(0).body);
  EXPECT_EQ(form["code"], "the-code");
}

// A callback with the right state and an error parameter is a final answer, unlike a malformed
// one: the browser gets 401, the login fails and no token request is made.
TEST_F(DirectLoginTest, DenialEndsTheLogin) {
  browser_.visits = [](const std::string& state) {
    return std::vector<std::string>{"/callback?state=" + state +
                                    "&error=access_denied&error_description=no+thanks"};
  };
  env_.open_url = browser_.Opener();
  auto r = Login();
  ASSERT_FALSE(r.ok());
  const clierr::Error& e = MustRecord(r.error);
  EXPECT_EQ(e.Code, "oauth_callback_invalid");
  EXPECT_EQ(e.Message, "OAuth authorization was not granted");
  EXPECT_EQ(e.ExitCode, 3);
  EXPECT_EQ(e.Outcome, "");
  EXPECT_THAT(browser_.answers, ElementsAre(401));
  EXPECT_THAT(TokenRequests(), IsEmpty());
  EXPECT_TRUE(r.credential.AccessToken.empty());
}

// The caller's deadline of 200 ms ends the wait long before kCallbackWaitLimit of 180 seconds
// would.
TEST_F(DirectLoginTest, NoCallbackBeforeTheDeadlineTimesOut) {
  browser_.visits = [](const std::string&) { return std::vector<std::string>{}; };
  env_.open_url = browser_.Opener();
  auto r = Login(Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(r.ok());
  const clierr::Error& e = MustRecord(r.error);
  EXPECT_EQ(e.Code, "oauth_timeout");
  EXPECT_EQ(e.Message, "OAuth callback timed out");
  EXPECT_EQ(clierr::Exit(r.error), 8);
}

// A cancelled context and an expired one end the same wait differently: this gives exit 130 and an
// error that matches Canceled(), a deadline gives oauth_timeout and exit 8.
TEST_F(DirectLoginTest, InterruptWhileWaitingEndsAsInterrupted) {
  browser_.visits = [](const std::string&) { return std::vector<std::string>{}; };
  env_.open_url = browser_.Opener();
  Context ctx = Context::Background().WithCancel();
  // The lambda holds a copy of ctx, and cancelling that copy has to reach the login. The 100 ms
  // let the login get as far as its wait.
  std::thread interrupt([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto r = Login(ctx);
  // Joined before the assertions, because a failing ASSERT returns from the test and would destroy
  // a joinable thread.
  interrupt.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error.Is(Canceled()));
  EXPECT_EQ(MustRecord(r.error).Code, "oauth_login_canceled");
  EXPECT_EQ(clierr::Exit(r.error), 130);
}

TEST_F(DirectLoginTest, CodeArrivingAsTheTimeRunsOutIsNotExchanged) {
  // The opener brings the code back, then keeps the login busy past its deadline.
  env_.open_url = [](const std::string& address) -> Status {
    std::string state = queryOf(address)["state"];
    RawHTTP(kCallbackPort, CallbackGet("/callback?state=" + state + "&code=late"));
    // The deadline is 150 ms and this sleep 300 ms, so the code is already there when the time is
    // up. The login must then fail with oauth_refresh_canceled, not oauth_timeout.
    std::this_thread::sleep_for(300ms);
    return {};
  };
  // With the token route in place a late exchange could succeed, so the empty request list is the
  // login's own doing.
  AddBitbucket();
  auto r = Login(Context::Background().WithTimeout(150ms));
  ASSERT_FALSE(r.ok());
  const clierr::Error& e = MustRecord(r.error);
  EXPECT_EQ(e.Code, "oauth_refresh_canceled");
  EXPECT_EQ(clierr::Exit(r.error), 8);
  EXPECT_THAT(TokenRequests(), IsEmpty());
}

// The listener must be open before the address is printed or the browser started, otherwise the
// user could authorise with nobody there to receive the code.
TEST_F(DirectLoginTest, BusyPortFailsBeforeAnythingIsShown) {
  auto holder = CallbackServer::Listen(kCallbackPort);
  ASSERT_TRUE(holder) << holder.error().Message();
  auto r = Login();
  ASSERT_FALSE(r.ok());
  const clierr::Error& e = MustRecord(r.error);
  EXPECT_EQ(e.Code, "oauth_callback_unavailable");
  EXPECT_EQ(e.Message,
            "Quinda could not open its local OAuth callback on 127.0.0.1:53682; close any other "
            "Quinda login and retry");
  EXPECT_EQ(e.ExitCode, 6);
  EXPECT_TRUE(e.Cause());
  EXPECT_EQ(out_.str(), "");
  EXPECT_THAT(browser_.opened, IsEmpty());
}

TEST_F(DirectLoginTest, InputChecksComeBeforeTheListener) {
  // Holding the port proves that none of these got as far as listening.
  auto holder = CallbackServer::Listen(kCallbackPort);
  ASSERT_TRUE(holder);
  // An empty environment keeps QUINDA_OAUTH_CLIENT_ID from supplying the client id that the first
  // two cases take away.
  env_.env = httpx::FixedEnvironment({});
  struct Case {
    const char* name;
    std::function<void(OAuthLoginOptions&)> change;
    std::string code;
    std::string message;
    std::string outcome;
  };
  // Each case spoils one aspect of options that are otherwise valid. The first also shows that a
  // client id of blanks counts as empty and that an empty policy is reported as read-only. The
  // client id failures have no outcome, the others say "not_sent".
  std::vector<Case> cases = {
      {"no client id, empty policy",
       [](auto& o) {
         o.ClientID = "  ";
         o.Policy = "";
       },
       "oauth_client_not_configured",
       "this build has no default Quinda OAuth client for policy read-only; use a supported "
       "official tier or the advanced --oauth-client-id option",
       ""},
      {"no client id, admin",
       [](auto& o) {
         o.ClientID = "";
         o.Policy = "admin";
       },
       "oauth_client_not_configured",
       "this build has no default Quinda OAuth client for policy admin; use a supported official "
       "tier or the advanced --oauth-client-id option",
       ""},
      {"no secret", [](auto& o) { o.ClientSecret = ""; }, "oauth_private_consumer_required",
       "direct OAuth requires a private consumer secret; official and organization OAuth use the "
       "broker protocol",
       "not_sent"},
      {"other authorize URL",
       [](auto& o) { o.AuthorizeURL = "https://evil.example/site/oauth2/authorize"; },
       "oauth_url_invalid", "direct OAuth requires Quinda's exact Bitbucket OAuth endpoints",
       "not_sent"},
      {"other token URL",
       [](auto& o) { o.TokenURL = "https://bitbucket.org/site/oauth2/access_token/"; },
       "oauth_url_invalid", "direct OAuth requires Quinda's exact Bitbucket OAuth endpoints",
       "not_sent"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy for each case, so that no change leaks into the next one.
    OAuthLoginOptions o = options_;
    tc.change(o);
    auto r = OAuthLogin(Context::Background(), o, env_);
    ASSERT_FALSE(r.ok());
    const clierr::Error& e = MustRecord(r.error);
    EXPECT_EQ(e.Code, tc.code);
    EXPECT_EQ(e.Message, tc.message);
    EXPECT_EQ(e.ExitCode, 2);
    EXPECT_EQ(e.Outcome, tc.outcome);
  }
  EXPECT_THAT(browser_.opened, IsEmpty());
}

// The user route leaves out pipeline although the token body still lists it, so the account check
// decides. The code is already spent by then, hence outcome_unknown and exit 10, and the tokens
// are withheld from the result.
TEST_F(DirectLoginTest, ScopeShortfallAfterTheExchangeIsOutcomeUnknown) {
  AddBitbucket(kTokenBody, "account, pullrequest:write");
  auto r = Login();
  ASSERT_FALSE(r.ok());
  const clierr::Error& e = MustRecord(r.error);
  EXPECT_EQ(e.Code, "oauth_post_exchange_verification_unknown");
  EXPECT_EQ(e.Message,
            "OAuth authorization succeeded but identity or scope verification failed; "
            "reauthorization is required");
  EXPECT_EQ(e.ExitCode, 10);
  EXPECT_EQ(e.Outcome, "outcome_unknown");
  EXPECT_THAT(e.Reconciliation, ElementsAre(std::string(kOAuthReconciliation)));
  EXPECT_EQ(MustRecord(e.Cause()).Code, "credential_scope_missing");
  EXPECT_TRUE(r.credential.AccessToken.empty());
  EXPECT_TRUE(r.credential.RefreshToken.empty());
}

// The token body claims pipeline:write while the user route grants only pipeline. The verified
// header wins, and the disagreement fails the login instead of being ignored.
TEST_F(DirectLoginTest, AdvisoryScopesContradictingTheHeaderAreOutcomeUnknown) {
  AddBitbucket(
      R"({"access_token":"a","refresh_token":"r","expires_in":60,"token_type":"bearer","scopes":"account pipeline:write pullrequest:write"})");
  auto r = Login();
  ASSERT_FALSE(r.ok());
  const clierr::Error& e = MustRecord(r.error);
  EXPECT_EQ(e.Code, "oauth_token_scope_mismatch");
  EXPECT_EQ(e.ExitCode, 10);
  EXPECT_EQ(e.Outcome, "outcome_unknown");
  EXPECT_EQ(e.Cause().Message(),
            "token response scope metadata does not match the verified scope header");
  EXPECT_TRUE(r.credential.AccessToken.empty());
}

// A refusal by the token endpoint is a definite answer, so the outcome is confirmed_rejected, and
// the account is not looked up because there is no token to check.
TEST_F(DirectLoginTest, ExchangeErrorsAreReturnedUnchanged) {
  bed_->fake->AddRoute(testing::TokenRoute(400, R"({"error":"invalid_grant"})"));
  auto r = Login();
  ASSERT_FALSE(r.ok());
  const clierr::Error& e = MustRecord(r.error);
  EXPECT_EQ(e.Code, "oauth_exchange_rejected");
  EXPECT_EQ(e.ExitCode, 3);
  EXPECT_EQ(e.Outcome, "confirmed_rejected");
  EXPECT_THAT(bed_->RequestsTo(testbed::kApiHost, "/2.0/user"), IsEmpty());
}

// The address is printed whether or not the browser starts, so the user can still open it by hand;
// the login goes on waiting, and no message about the failure is added.
TEST_F(DirectLoginTest, FailingOpenerChangesNothing) {
  AddBitbucket();
  browser_.result = Fail("no display");
  env_.open_url = browser_.Opener();
  auto r = Login();
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_THAT(out_.str(), HasSubstr("Open this URL to authorize Quinda: "));
  EXPECT_EQ(out_.str().find("Could not"), std::string::npos);
}

// A null Output must be tolerated, and the opener must not be called when OpenBrowser is false.
// The login still listens, so it ends by the timeout and not at once.
TEST_F(DirectLoginTest, WithoutBrowserOrOutputNothingIsShownAndTheLoginWaits) {
  options_.OpenBrowser = false;
  options_.Output = nullptr;
  auto r = Login(Context::Background().WithTimeout(150ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(MustRecord(r.error).Code, "oauth_timeout");
  EXPECT_THAT(browser_.opened, IsEmpty());
  EXPECT_EQ(out_.str(), "");
}

TEST(ResolveOAuthClientID, FlagThenEnvironmentThenBuildDefault) {
  auto env = httpx::FixedEnvironment({{"QUINDA_OAUTH_CLIENT_ID", "\t from-env \n"}});
  EXPECT_EQ(ResolveOAuthClientID("  from-flag ", "read-only", env), "from-flag");
  EXPECT_EQ(ResolveOAuthClientID("   ", "read-only", env), "from-env");
  // The bytes are U+3000 before the x and U+00A0 after it, so trimming has to cover Unicode spaces
  // as well as ASCII ones.
  EXPECT_EQ(ResolveOAuthClientID("\xe3\x80\x80x\xc2\xa0", "admin", env), "x");
  for (std::string policy : {"", "read-only", "review-write", "automation", "admin"}) {
    EXPECT_EQ(ResolveOAuthClientID("", policy, httpx::FixedEnvironment({})), "") << policy;
  }
}

TEST(NormalizeDirectOAuthEndpoints, OnlyBitbucketsOwnEndpoints) {
  auto defaults = NormalizeDirectOAuthEndpoints("", "");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->first, config::kBitbucketOAuthAuthorizeURL);
  EXPECT_EQ(defaults->second, config::kBitbucketOAuthTokenURL);
  EXPECT_TRUE(NormalizeDirectOAuthEndpoints(config::kBitbucketOAuthAuthorizeURL,
                                            config::kBitbucketOAuthTokenURL));
  // An upper-case host, an explicit default port and a plain http scheme are all refused, since
  // the match is on the exact text and not on equivalent addresses. The other endpoint is left
  // empty, so only the given one can be the cause.
  for (auto [a, t] : std::vector<std::pair<std::string, std::string>>{
           {"https://BITBUCKET.org/site/oauth2/authorize", ""},
           {"", "https://bitbucket.org:443/site/oauth2/access_token"},
           {"http://bitbucket.org/site/oauth2/authorize", ""}}) {
    auto got = NormalizeDirectOAuthEndpoints(a, t);
    ASSERT_FALSE(got) << a << t;
    EXPECT_EQ(MustRecord(got.error()).Code, "oauth_url_invalid");
  }
}

TEST(RandomURLSafe, LengthsOfStateAndVerifier) {
  auto state = randomURLSafe(32);
  auto verifier = randomURLSafe(48);
  ASSERT_TRUE(state && verifier);
  // Unpadded base64 carries 6 bits a character: 32 bytes are 256 bits and need 43 characters, 48
  // bytes are 384 bits and fill exactly 64.
  EXPECT_EQ(state->size(), 43u);
  EXPECT_EQ(verifier->size(), 64u);
  EXPECT_TRUE(base64::UrlDecode(*verifier));
  EXPECT_NE(*state, *randomURLSafe(32));
}

}  // namespace
}  // namespace quinda::auth
