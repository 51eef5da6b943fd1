/*
 * Runs the OAuth token exchange against a local test bed and checks the request that goes out and
 * the error record that comes back. The fixture starts a bed, builds a client from its
 * environment, and sends forms through exchangeWithClient, while routes added to the bed decide
 * the answer and its recorded requests show what was sent. Further tests call exchange with a
 * recording sleeper, then retryUnsentRefresh with scripted answers, to see when a grant is
 * repeated. The rest check token, error code, outcome and form helpers without a network. A route
 * must be in place before the exchange that needs it, so loops clear and add routes on each pass.
 */
#include "internal/auth/oauth_exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/auth/oauth_testing.hpp"
#include "internal/base/base64.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/json/write.hpp"
#include "tests/support/error_record.hpp"
#include "tests/support/sleeper.hpp"
#include "tests/testbed/net.hpp"

namespace quinda::auth {
namespace {

using testbed::Drop;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// The exchange accepts no other spelling of this URL: PreconditionsFailBeforeAnythingIsSent shows
// that even an added "?x=1" gives oauth_url_invalid. Tests that want to reach the bed therefore
// pass this constant.
const std::string kTokenURL(config::kBitbucketOAuthTokenURL);
// Passes the checks on token answers, so a test that varies the connection, the headers or the
// size sees success unless that variation causes a failure.
constexpr const char* kGoodToken =
    R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,"token_type":"bearer","scope":"account pullrequest"})";

using testsupport::MustRecord;

// The names are listed out of order on purpose of nothing but the grant; the encoded body is
// expected in sorted order, starting with code and code_verifier.
OAuthForm CodeForm() {
  return {{"grant_type", {"authorization_code"}},
          {"code", {"the-code"}},
          {"redirect_uri", {"http://127.0.0.1:53682/callback"}},
          {"code_verifier", {"the-verifier"}}};
}

// The grant type matters to exchange, which repeats an unsent refresh but not an unsent
// authorization code. The token text is distinctive so that SecretsNeverAppearInErrorTexts can
// search error messages for it.
OAuthForm RefreshForm() {
  return {{"grant_type", {"refresh_token"}}, {"refresh_token", {"rt-old-secret"}}};
}

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry over
// between tests. Within one test they are shared by all passes of a loop.
class ExchangeTest : public ::testing::Test {
 protected:
  // The bed must exist before Env() is read through it. A failed ASSERT here returns at once, and
  // GoogleTest then skips the test body, so no test runs with a null client.
  void SetUp() override {
    bed_ = testing::OAuthBed::Start();
    ASSERT_TRUE(bed_);
    client_ = std::make_unique<httpx::Client>(httpx::ClientOptions{bed_->Env()});
  }

  // An empty secret selects the public client form, where the client names itself in the body
  // instead of in an Authorization header.
  Result<tokenResponse> Exchange(const OAuthForm& form, std::string_view secret = "s3cret",
                                 bool require_refresh = true) {
    return exchangeWithClient(Context::Background(), client_.get(), kTokenURL, "client-1", secret,
                              form, require_refresh);
  }

  // Filters by host and path, so a request sent anywhere else is not counted here. Tests that must
  // rule out requests to other places look at bed_->fake->Requests() instead.
  std::vector<testbed::RecordedRequest> TokenRequests() const {
    return bed_->RequestsTo(testbed::kWebHost, "/site/oauth2/access_token");
  }

  // Declared before client_, so it is destroyed after it: the client is gone by the time the bed
  // goes away.
  std::unique_ptr<testing::OAuthBed> bed_;
  std::unique_ptr<httpx::Client> client_;
};

TEST_F(ExchangeTest, ConfidentialClientAuthenticatesWithBasicOnly) {
  bed_->fake->AddRoute(testing::TokenRoute(200, kGoodToken));
  auto token = Exchange(CodeForm());
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->access_token, "at-new");
  EXPECT_EQ(token->refresh_token, "rt-new");
  EXPECT_EQ(token->expires_in, 3600);
  EXPECT_EQ(token->scope, "account pullrequest");
  auto reqs = TokenRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // Basic credentials are the Base64 form of the identifier and the secret joined by a colon, here
  // "client-1:s3cret".
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic " + base64::StdEncode("client-1:s3cret"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  // The comparison is exact, so a client_id in the body would fail it: a client with a secret is
  // named in the header alone. The redirect address shows the escaping, with ":" as %3A and "/" as
  // %2F.
  EXPECT_EQ(reqs[0].body,
            "code=the-code&code_verifier=the-verifier&grant_type=authorization_code&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback");
}

TEST_F(ExchangeTest, PublicClientNamesItselfInTheBody) {
  bed_->fake->AddRoute(testing::TokenRoute(200, kGoodToken));
  // The empty second argument makes this a public client, which has no secret to put in a Basic
  // header.
  ASSERT_TRUE(Exchange(CodeForm(), ""));
  auto reqs = TokenRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].Header("Authorization"));
  EXPECT_THAT(reqs[0].body, HasSubstr("client_id=client-1"));
}

TEST_F(ExchangeTest, TheCallersFormIsOnlyCopiedAndAddedTo) {
  bed_->fake->AddRoute(testing::TokenRoute(200, kGoodToken));
  OAuthForm form = CodeForm();
  // A client_id that is already in the form makes both additions and overwrites visible.
  form["client_id"] = {"given"};
  const OAuthForm before = form;
  ASSERT_TRUE(Exchange(form, "s3cret"));
  // Without a secret the exchange adds its own client_id to its copy of the form. The given value
  // stays first, so the body holds "client_id=given&client_id=client-1&".
  ASSERT_TRUE(Exchange(form, ""));
  // Catches an exchange that adds its client_id to the caller's form; the second call would
  // otherwise leave "client-1" behind in it.
  EXPECT_EQ(form, before);
  auto reqs = TokenRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // The trailing "&" shows that a single client_id is followed directly by the next name, code, in
  // sorted order.
  EXPECT_THAT(reqs[0].body, HasSubstr("client_id=given&"));
  EXPECT_THAT(reqs[0].body, Not(HasSubstr("client-1")));
  EXPECT_THAT(reqs[1].body, HasSubstr("client_id=given&client_id=client-1&"));
}

TEST_F(ExchangeTest, AnswersAreClassifiedWithTheirOutcome) {
  // One answer from the server and the record it must produce. The status is also the expected
  // HTTPStatus, and the body is used again to work out the expected upstream code.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string code;
    int exit;
    std::string outcome;
    std::string message;
  };
  // Shared by failures that do not prove a refusal. The grant may have been used up, so the
  // message asks for a new sign-in rather than a retry.
  const std::string unclassified =
      "OAuth exchange returned an unclassified failure; sign in again before retrying";
  const std::string invalid =
      "Bitbucket accepted the OAuth token exchange but returned an invalid response; "
      "reauthorization is required";
  const std::string incomplete =
      "Bitbucket accepted the OAuth token exchange but omitted required token metadata; "
      "reauthorization is required";
  // Adds the outer braces, so a case can list just the members it varies.
  auto token = [](std::string fields) { return "{" + fields + "}"; };
  // A confirmed rejection needs both a fitting status and a known code: invalid_grant with 400
  // exits with 3, but the same code with 500 is unknown and exits with 10. Success answers fail in
  // two ways. Extra, repeated or wrongly typed members and an empty body are invalid, while a
  // document that decodes but has a missing or unacceptable value is incomplete. So expires_in
  // "60" is invalid, and expires_in 0 is incomplete.
  std::vector<Case> cases = {
      {"400 invalid_grant", 400, R"({"error":"invalid_grant"})", "oauth_exchange_rejected", 3,
       "confirmed_rejected", "OAuth token exchange was rejected; sign in again"},
      {"403 invalid_scope", 403, R"({"error":"invalid_scope","error_description":"x"})",
       "oauth_exchange_rejected", 3, "confirmed_rejected",
       "OAuth token exchange was rejected; sign in again"},
      {"401 invalid_client", 401, R"({"error":"invalid_client"})", "oauth_exchange_rejected", 3,
       "confirmed_rejected",
       "OAuth application authentication was rejected; ask the OAuth service operator to repair "
       "its configuration"},
      {"500 invalid_grant", 500, R"({"error":"invalid_grant"})", "oauth_exchange_outcome_unknown",
       10, "outcome_unknown", unclassified},
      {"400 other code", 400, R"({"error":"unsupported_grant_type"})",
       "oauth_exchange_outcome_unknown", 10, "outcome_unknown", unclassified},
      {"400 temporarily_unavailable", 400, R"({"error":"temporarily_unavailable"})",
       "oauth_exchange_outcome_unknown", 10, "outcome_unknown", unclassified},
      {"400 not JSON", 400, "<html>bad</html>", "oauth_exchange_outcome_unknown", 10,
       "outcome_unknown", unclassified},
      {"400 code of 65 characters", 400, R"({"error":")" + std::string(65, 'a') + "\"}",
       "oauth_exchange_outcome_unknown", 10, "outcome_unknown", unclassified},
      {"400 code with a space", 400, R"({"error":"invalid grant"})",
       "oauth_exchange_outcome_unknown", 10, "outcome_unknown", unclassified},
      {"302 not followed", 302, "", "oauth_exchange_outcome_unknown", 10, "outcome_unknown",
       unclassified},
      {"200 extra member", 200,
       token(
           R"("access_token":"a","refresh_token":"r","expires_in":60,"token_type":"bearer","state":"x")"),
       "oauth_exchange_response_invalid", 10, "outcome_unknown", invalid},
      {"200 duplicate key", 200,
       token(
           R"("access_token":"a","access_token":"b","refresh_token":"r","expires_in":60,"token_type":"bearer")"),
       "oauth_exchange_response_invalid", 10, "outcome_unknown", invalid},
      {"200 expires as string", 200,
       token(R"("access_token":"a","refresh_token":"r","expires_in":"60","token_type":"bearer")"),
       "oauth_exchange_response_invalid", 10, "outcome_unknown", invalid},
      {"200 expires as fraction", 200,
       token(R"("access_token":"a","refresh_token":"r","expires_in":60.5,"token_type":"bearer")"),
       "oauth_exchange_response_invalid", 10, "outcome_unknown", invalid},
      {"200 empty body", 200, "", "oauth_exchange_response_invalid", 10, "outcome_unknown",
       invalid},
      {"200 expires 0", 200,
       token(R"("access_token":"a","refresh_token":"r","expires_in":0,"token_type":"bearer")"),
       "oauth_response_incomplete", 10, "outcome_unknown", incomplete},
      {"200 expires 31536001", 200,
       token(
           R"("access_token":"a","refresh_token":"r","expires_in":31536001,"token_type":"bearer")"),
       "oauth_response_incomplete", 10, "outcome_unknown", incomplete},
      {"200 type mac", 200,
       token(R"("access_token":"a","refresh_token":"r","expires_in":60,"token_type":"mac")"),
       "oauth_response_incomplete", 10, "outcome_unknown", incomplete},
      {"200 no refresh token", 200,
       token(R"("access_token":"a","expires_in":60,"token_type":"bearer")"),
       "oauth_response_incomplete", 10, "outcome_unknown", incomplete},
      {"200 access token with a space", 200,
       token(R"("access_token":"a b","refresh_token":"r","expires_in":60,"token_type":"bearer")"),
       "oauth_response_incomplete", 10, "outcome_unknown", incomplete},
      {"200 access token with a tab", 200,
       token(R"("access_token":"a\tb","refresh_token":"r","expires_in":60,"token_type":"bearer")"),
       "oauth_response_incomplete", 10, "outcome_unknown", incomplete},
      {"200 access token with U+00A0", 200,
       token(
           R"("access_token":"a\u00a0b","refresh_token":"r","expires_in":60,"token_type":"bearer")"),
       "oauth_response_incomplete", 10, "outcome_unknown", incomplete},
      {"200 access token over 32 KiB", 200,
       token(R"("access_token":")" + std::string(32769, 'a') +
             R"(","refresh_token":"r","expires_in":60,"token_type":"bearer")"),
       "oauth_response_incomplete", 10, "outcome_unknown", incomplete},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Removes the previous case's route, so that it cannot answer in place of this one.
    bed_->fake->ClearRoutes();
    testbed::Route r = testing::TokenRoute(tc.status, tc.body, {{"Atl-Traceid", "trace-0123"}});
    // Gives the redirect a real target. A client that followed it would send a second request and
    // fail the count at the end of the loop.
    if (tc.status == 302)
      r.reply.headers.emplace_back("Location", "https://bitbucket.org/elsewhere");
    bed_->fake->AddRoute(r);
    // Counting from here makes the check independent of requests recorded in earlier passes.
    auto before = bed_->fake->Requests().size();
    auto got = Exchange(CodeForm());
    ASSERT_FALSE(got);
    const clierr::Error& e = MustRecord(got.error());
    EXPECT_EQ(e.Code, tc.code);
    EXPECT_EQ(e.ExitCode, tc.exit);
    // The exit code worked out from the error chain agrees with the record here. The two can
    // differ, as EndedContextSendsNothing shows with 130.
    EXPECT_EQ(clierr::Exit(got.error()), tc.exit);
    EXPECT_EQ(e.Outcome, tc.outcome);
    EXPECT_EQ(e.Message, tc.message);
    EXPECT_EQ(e.HTTPStatus, tc.status);
    EXPECT_EQ(e.TraceID, "trace-0123");
    // The HTTP exchange itself completed, so there is no transport error to attach as a cause.
    EXPECT_FALSE(e.Cause());
    // An unknown outcome carries guidance on how to settle it and no upstream detail. A confirmed
    // rejection is the reverse: nothing to settle, but the upstream code is kept.
    if (tc.outcome == "outcome_unknown") {
      EXPECT_THAT(e.Reconciliation, ElementsAre(std::string(kOAuthReconciliation)));
      EXPECT_FALSE(e.Upstream);
    } else {
      EXPECT_THAT(e.Reconciliation, IsEmpty());
      ASSERT_TRUE(e.Upstream);
      // Upstream holds the sanitized code and nothing else, so the error_description "x" in the
      // invalid_scope case must not show up.
      EXPECT_EQ(json::Write(*e.Upstream),
                R"({"error":")" + sanitizeOAuthErrorCode(tc.body) + "\"}");
    }
    // One request each: the redirect is not followed, nothing is repeated.
    EXPECT_EQ(bed_->fake->Requests().size(), before + 1);
  }
}

TEST_F(ExchangeTest, LifetimeBoundsAndBearerInAnyCaseAreAccepted) {
  // Takes the lifetime at both ends of its range, 1 and 31536000. The table above refuses the
  // neighbours 0 and 31536001, so the bounds are inclusive.
  for (std::string fields :
       {R"("expires_in":1,"token_type":"bearer")", R"("expires_in":31536000,"token_type":"Bearer")",
        R"("expires_in":60,"token_type":"BEARER")"}) {
    SCOPED_TRACE(fields);
    bed_->fake->ClearRoutes();
    bed_->fake->AddRoute(
        testing::TokenRoute(200, R"({"access_token":"a","refresh_token":"r",)" + fields + "}"));
    auto got = Exchange(CodeForm());
    EXPECT_TRUE(got) << got.error().Message();
  }
}

TEST_F(ExchangeTest, RefreshTokenIsOptionalOnlyWhenNotRequired) {
  bed_->fake->AddRoute(
      testing::TokenRoute(200, R"({"access_token":"a","expires_in":60,"token_type":"bearer"})"));
  // The same members with a required refresh token give oauth_response_incomplete in the table
  // above, so the last argument alone decides between success and failure.
  EXPECT_TRUE(Exchange(CodeForm(), "s", /*require_refresh=*/false));
}

TEST_F(ExchangeTest, BodyCapHoldsWhateverTheStatus) {
  std::string exact = kGoodToken;
  // JSON allows white space after the document, so padding changes the size without changing the
  // meaning. The subtraction is unsigned and needs kGoodToken to be shorter than the cap.
  exact.append(kMaxTokenAnswerBytes - exact.size(), ' ');
  bed_->fake->AddRoute(testing::TokenRoute(200, exact));
  auto ok = Exchange(CodeForm());
  // A document of exactly 64 KiB is read and decoded.
  ASSERT_TRUE(ok) << ok.error().Message();

  // One more space makes the body 65537 bytes. The size is judged before the status or content: a
  // 400 gives the same code as a 200, although the document itself would still decode.
  for (int status : {200, 400}) {
    SCOPED_TRACE(status);
    bed_->fake->ClearRoutes();
    bed_->fake->AddRoute(testing::TokenRoute(status, exact + " "));
    auto over = Exchange(CodeForm());
    ASSERT_FALSE(over);
    const clierr::Error& e = MustRecord(over.error());
    EXPECT_EQ(e.Code, "oauth_exchange_response_too_large");
    EXPECT_EQ(e.Message,
              "Bitbucket's OAuth token response exceeded Quinda's safe limit; reauthorization is "
              "required");
    EXPECT_EQ(e.ExitCode, 10);
    EXPECT_EQ(e.Outcome, "outcome_unknown");
    EXPECT_EQ(e.HTTPStatus, status);
  }
}

// An identifier is kept whole or dropped whole, never shortened.
TEST_F(ExchangeTest, TraceIdentifierIsKeptOnlyInItsSafeForm) {
  struct Case {
    std::string header;
    std::string kept;
  };
  // The accepted length runs from 8 to 128 characters: 7 and 129 give an empty identifier.
  // Letters, digits, "-" and "_" pass, while one dot is enough to drop the value.
  std::vector<Case> cases = {
      {"abcdefg", ""},
      {"abcdefgh", "abcdefgh"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), ""},
      {"abc.defgh", ""},
      {"AZaz09-_", "AZaz09-_"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header);
    bed_->fake->ClearRoutes();
    // The header name is in lower case here and in mixed case in other tests, so the lookup must
    // ignore case.
    bed_->fake->AddRoute(
        testing::TokenRoute(400, R"({"error":"invalid_grant"})", {{"atl-traceid", tc.header}}));
    auto got = Exchange(CodeForm());
    ASSERT_FALSE(got);
    EXPECT_EQ(MustRecord(got.error()).TraceID, tc.kept);
  }
}

TEST_F(ExchangeTest, RefusedConnectionIsNotSent) {
  testbed::RefusingPort refusing;
  // The proxy setting points at a port that refuses connections, so the client fails while
  // connecting, before any part of the token request can leave.
  httpx::Client dead(httpx::ClientOptions{httpx::FixedEnvironment(
      {{"SSL_CERT_FILE", bed_->fake->CaFile()},
       {"HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", refusing.Port())}})});
  auto got = exchangeWithClient(Context::Background(), &dead, kTokenURL, "client-1", "s3cret",
                                CodeForm(), true);
  ASSERT_FALSE(got);
  const clierr::Error& e = MustRecord(got.error());
  EXPECT_EQ(e.Code, "oauth_refresh_unavailable");
  EXPECT_EQ(e.Message, "OAuth request was not sent; retry when the connection is available");
  EXPECT_EQ(e.ExitCode, 7);
  EXPECT_EQ(e.Outcome, "not_sent");
  // Retryable together with the outcome not_sent is the pair that retryUnsentRefresh requires
  // before it repeats a call.
  EXPECT_TRUE(e.Retryable);
  EXPECT_FALSE(e.Cause());
}

TEST_F(ExchangeTest, ConnectionCutAfterTheRequestIsOutcomeUnknown) {
  // Both drops come after the request has been received. The refresh token may already be spent,
  // so the failure is not retryable, in contrast to a refused connection.
  for (Drop drop : {Drop::kResetAfterRequest, Drop::kCloseAfterRequest}) {
    SCOPED_TRACE(static_cast<int>(drop));
    bed_->fake->ClearRoutes();
    testbed::Route r = testing::TokenRoute(200, kGoodToken);
    r.reply.drop = drop;
    bed_->fake->AddRoute(r);
    auto got = Exchange(RefreshForm());
    ASSERT_FALSE(got);
    const clierr::Error& e = MustRecord(got.error());
    EXPECT_EQ(e.Code, "oauth_exchange_outcome_unknown");
    EXPECT_EQ(e.Message,
              "OAuth token exchange may have reached Bitbucket; reauthorization is required before "
              "retrying");
    EXPECT_EQ(e.ExitCode, 10);
    EXPECT_EQ(e.Outcome, "outcome_unknown");
    EXPECT_FALSE(e.Retryable);
    // The transport error stays attached here, while the record for a refused connection carries
    // no cause.
    EXPECT_TRUE(e.Cause());
    EXPECT_THAT(e.Reconciliation, ElementsAre(std::string(kOAuthReconciliation)));
  }
}

TEST_F(ExchangeTest, BodyCutOffAfterTheHeadIsAnUnreadableAnswer) {
  for (int status : {200, 400}) {
    SCOPED_TRACE(status);
    bed_->fake->ClearRoutes();
    testbed::Route r = testing::TokenRoute(status, kGoodToken, {{"Atl-Traceid", "trace-0123"}});
    // The head arrives in full and the body stops early. Status and trace identifier are therefore
    // known, but the result is not: even a 400 stays unknown, because its error code could not be
    // read.
    r.reply.drop = Drop::kCloseMidBody;
    r.reply.partial_bytes = 5;
    bed_->fake->AddRoute(r);
    const auto before = TokenRequests().size();
    auto got = Exchange(RefreshForm());
    ASSERT_FALSE(got);
    const clierr::Error& e = MustRecord(got.error());
    EXPECT_EQ(e.Code, "oauth_exchange_response_unknown");
    EXPECT_EQ(e.Message,
              "Bitbucket answered the OAuth token exchange, but Quinda could not read the result; "
              "reauthorization is required");
    EXPECT_EQ(e.ExitCode, 10);
    EXPECT_EQ(e.Outcome, "outcome_unknown");
    EXPECT_EQ(e.HTTPStatus, status);
    EXPECT_EQ(e.TraceID, "trace-0123");
    EXPECT_THAT(e.Reconciliation, ElementsAre(std::string(kOAuthReconciliation)));
    // The broken answer must not make the client send the refresh token a second time.
    EXPECT_EQ(TokenRequests().size(), before + 1);
  }
}

TEST_F(ExchangeTest, ResponseHeadsOver32KiBAreNotAccepted) {
  // 30 KiB is 30720 bytes and leaves room for the other headers below the limit of 32768. 40 KiB
  // is 40960 bytes and exceeds it by itself.
  for (std::size_t pad : {std::size_t{30 * 1024}, std::size_t{40 * 1024}}) {
    SCOPED_TRACE(pad);
    bed_->fake->ClearRoutes();
    bed_->fake->AddRoute(testing::TokenRoute(200, kGoodToken, {{"X-Pad", std::string(pad, 'p')}}));
    auto got = Exchange(CodeForm());
    if (pad < 32768) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    const clierr::Error& e = MustRecord(got.error());
    EXPECT_EQ(e.Code, "oauth_exchange_outcome_unknown");
    EXPECT_EQ(e.ExitCode, 10);
    // The oversized head surfaces as a transport error, so it gets the same code as a lost
    // connection rather than one about the response.
    EXPECT_NE(httpx::AsTransportError(e.Cause()), nullptr);
  }
}

TEST_F(ExchangeTest, EndedContextSendsNothing) {
  Context ctx = Context::Background().WithCancel();
  // Canceling before the call makes the result certain: there is no race with a request already
  // under way.
  ctx.Cancel();
  auto got = exchangeWithClient(ctx, client_.get(), kTokenURL, "client-1", "s", CodeForm(), true);
  ASSERT_FALSE(got);
  const clierr::Error& e = MustRecord(got.error());
  EXPECT_EQ(e.Code, "oauth_refresh_canceled");
  EXPECT_EQ(e.Message, "OAuth request was canceled before sending");
  EXPECT_EQ(e.Outcome, "not_sent");
  EXPECT_TRUE(got.error().Is(Canceled()));
  // The chain contains Canceled, and the process exit code becomes 130, the shell convention for
  // an interrupt (128 + 2).
  EXPECT_EQ(clierr::Exit(got.error()), 130);
  EXPECT_THAT(bed_->fake->Requests(), IsEmpty());
}

TEST_F(ExchangeTest, PreconditionsFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string client_id;
    std::string url;
    bool with_client;
    std::string code;
    std::string message;
  };
  // Each case breaks one precondition and leaves the others met, so the code names the check that
  // failed. A query string or another host makes the URL invalid, since the whole URL has to
  // match.
  std::vector<Case> cases = {
      {"no client id", "", kTokenURL, true, "oauth_client_required", "OAuth client ID is required"},
      {"other token URL", "c", "https://bitbucket.org/site/oauth2/access_token?x=1", true,
       "oauth_url_invalid", "direct OAuth requires Quinda's exact Bitbucket OAuth endpoints"},
      {"other host", "c", "https://evil.example/site/oauth2/access_token", true,
       "oauth_url_invalid", "direct OAuth requires Quinda's exact Bitbucket OAuth endpoints"},
      {"no HTTP client", "c", kTokenURL, false, "oauth_client_invalid",
       "OAuth HTTP client is required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = exchangeWithClient(Context::Background(), tc.with_client ? client_.get() : nullptr,
                                  tc.url, tc.client_id, "s", CodeForm(), true);
    ASSERT_FALSE(got);
    const clierr::Error& e = MustRecord(got.error());
    EXPECT_EQ(e.Code, tc.code);
    EXPECT_EQ(e.Message, tc.message);
    EXPECT_EQ(e.ExitCode, 2);
    EXPECT_EQ(e.Outcome, "not_sent");
  }
  // Checked once after the loop, which covers all the cases: a single request from any of them
  // would show up here.
  EXPECT_THAT(bed_->fake->Requests(), IsEmpty());
}

TEST_F(ExchangeTest, RefreshGrantIsRepeatedOnlyWhileNotSent) {
  testbed::RefusingPort refusing;
  ExchangeEnvironment env;
  env.env = httpx::FixedEnvironment(
      {{"SSL_CERT_FILE", bed_->fake->CaFile()},
       {"HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", refusing.Port())}});
  testsupport::RecordingSleeper sleeper;
  // The environment holds a plain pointer, so the sleeper must outlive the calls to exchange.
  // Recording the pauses also spares the test from waiting them out.
  env.sleeper = &sleeper;
  auto refresh = exchange(Context::Background(), kTokenURL, "c", "s", RefreshForm(), true, env);
  ASSERT_FALSE(refresh);
  EXPECT_EQ(MustRecord(refresh.error()).Code, "oauth_refresh_unavailable");
  // Two pauses mean three attempts. No pause follows the last one, because nothing is tried after
  // it.
  EXPECT_THAT(sleeper.Waits(), ElementsAre(2s, 2s));

  // Drops the two pauses of the refresh, so that the next check sees those of the authorization
  // code alone.
  sleeper.Clear();
  auto code = exchange(Context::Background(), kTokenURL, "c", "s", CodeForm(), true, env);
  ASSERT_FALSE(code);
  EXPECT_EQ(MustRecord(code.error()).Code, "oauth_refresh_unavailable");
  // The failure is the same unsent one as before, yet an authorization code is not repeated. The
  // grant type makes the difference.
  EXPECT_THAT(sleeper.Waits(), IsEmpty());

  // A refresh whose answer may have been spent is sent once.
  env.env = bed_->Env();
  // The bed's own environment now replaces the refusing proxy, so this request arrives. A 500
  // leaves open whether the token was used, which must stop the repeats.
  bed_->fake->AddRoute(testing::TokenRoute(500, ""));
  auto unknown = exchange(Context::Background(), kTokenURL, "c", "s", RefreshForm(), true, env);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(MustRecord(unknown.error()).Outcome, "outcome_unknown");
  EXPECT_EQ(TokenRequests().size(), 1u);
  EXPECT_THAT(sleeper.Waits(), IsEmpty());
}

TEST_F(ExchangeTest, SecretsNeverAppearInErrorTexts) {
  // The server's description quotes the refresh token back, which would leak it if the text were
  // copied into a message.
  bed_->fake->AddRoute(testing::TokenRoute(
      400, R"({"error":"invalid_grant","error_description":"rt-old-secret is bad"})"));
  auto got = Exchange(RefreshForm(), "consumer-secret");
  ASSERT_FALSE(got);
  std::string all;
  // Walks from the outer error through its causes until an empty one ends the loop, so a secret
  // hidden in a wrapped error is found as well.
  for (Error e = got.error(); e; e = e.Cause()) all += e.Message() + "\n";
  EXPECT_THAT(all, Not(HasSubstr("rt-old-secret")));
  EXPECT_THAT(all, Not(HasSubstr("consumer-secret")));
  EXPECT_EQ(json::Write(*MustRecord(got.error()).Upstream), R"({"error":"invalid_grant"})");
}

// --- retryUnsentRefresh -------------------------------------------------------

Error recordError(std::string outcome, bool retryable) {
  // The code, message and exit code are fillers. The retry decision under test depends on the two
  // fields set below.
  auto r = clierr::New("e", "e", 7);
  r->Outcome = std::move(outcome);
  r->Retryable = retryable;
  return clierr::ToError(r);
}

TEST(RetryUnsentRefresh, RepeatsOnlyUnsentRetryableFailures) {
  // The scripted answers are handed out in order. The other fields give the expected number of
  // calls, the pauses between them and whether the final result is a token.
  struct Case {
    const char* name;
    std::vector<Result<tokenResponse>> answers;
    int calls;
    int pauses;
    bool ok;
  };
  tokenResponse token{"a", "r", 60, "bearer", "", ""};
  auto unsent = [] { return Result<tokenResponse>(Fail(recordError("not_sent", true))); };
  // Most failing cases have a token waiting behind the failure, so a wrong repeat turns into a
  // visible success. With three unsent failures the token in fourth place must stay unused, as
  // three calls are the limit. A record inside a wrapper still counts, while a plain error without
  // a record ends the loop after one call.
  std::vector<Case> cases = {
      {"two unsent then success", {unsent(), unsent(), token}, 3, 2, true},
      {"three unsent", {unsent(), unsent(), unsent(), token}, 3, 2, false},
      {"unsent but not retryable", {Fail(recordError("not_sent", false)), token}, 1, 0, false},
      {"retryable but outcome unknown",
       {Fail(recordError("outcome_unknown", true)), token},
       1,
       0,
       false},
      {"no record", {Fail(Error::Msg("plain")), token}, 1, 0, false},
      {"record behind a wrapper",
       {Fail(Error::Wrap("ctx", recordError("not_sent", true))), token},
       2,
       1,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A copy, because the callback removes answers as it goes and the case is const. The script
    // must hold at least as many answers as there are calls, since front() on an empty deque is
    // undefined.
    std::deque<Result<tokenResponse>> answers(tc.answers.begin(), tc.answers.end());
    int calls = 0;
    testsupport::RecordingSleeper sleeper;
    auto got = retryUnsentRefresh(
        Context::Background(),
        [&] {
          ++calls;
          auto a = answers.front();
          answers.pop_front();
          return a;
        },
        sleeper);
    EXPECT_EQ(calls, tc.calls);
    EXPECT_EQ(static_cast<int>(sleeper.Waits().size()), tc.pauses);
    for (auto p : sleeper.Waits()) EXPECT_EQ(p, 2s);
    EXPECT_EQ(static_cast<bool>(got), tc.ok);
  }
}

TEST(RetryUnsentRefresh, ContextEndingDuringThePauseReturnsTheLastError) {
  testsupport::RecordingSleeper sleeper;
  // Makes the pause itself fail, as it would if the context ended while waiting.
  sleeper.OnSleep([](const Context&, int) -> Status { return Fail(Canceled()); });
  Error first = recordError("not_sent", true);
  int calls = 0;
  auto got = retryUnsentRefresh(
      Context::Background(),
      [&]() -> Result<tokenResponse> {
        ++calls;
        return Fail(first);
      },
      sleeper);
  ASSERT_FALSE(got);
  EXPECT_EQ(calls, 1);
  // The caller learns why the refresh failed, not that the wait was cut short. The second check
  // makes sure that Canceled has not been added to the chain.
  EXPECT_TRUE(got.error().Is(first));
  EXPECT_FALSE(got.error().Is(Canceled()));
}

// --- pure checks ---------------------------------------------------------------

TEST(ValidOAuthToken, RefusesControlsSpacesAndReplacementCharacters) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The length limit counts bytes and includes 32768. Spaces and controls are refused beyond ASCII
  // too, which requires decoding the UTF-8, but ordinary letters outside ASCII pass. The last case
  // passes an explicit length of 3, because a plain literal would end at its zero byte.
  std::vector<Case> cases = {
      {"abc.DEF-123_~+/=", true},
      {std::string(32768, 'x'), true},
      {std::string(32769, 'x'), false},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},         // U+0085
      {"a\xc2\xa0", false},         // U+00A0
      {"a\xe2\x80\x83", false},     // U+2003
      {"a\xe3\x80\x80", false},     // U+3000
      {"a\xef\xbf\xbd", false},     // U+FFFD
      {"a\xff", false},             // invalid UTF-8
      {"\xc3\xa9t\xc3\xa9", true},  // letters outside ASCII
      {std::string("a\0b", 3), false},
  };
  for (const auto& tc : cases) {
    // Shows at most 20 bytes on failure, which keeps the 32 KiB cases from flooding the output.
    EXPECT_EQ(validOAuthToken(tc.text), tc.ok) << tc.text.substr(0, 20);
  }
}

TEST(SanitizeOAuthErrorCode, KeepsOnlyKnownCodesAndNamesTheRest) {
  struct Case {
    std::string body;
    std::string code;
  };
  // There are two kinds of answer besides the known codes. A well-formed code that is not on the
  // list, an empty string and null become other_rejected. A body that is not one clean object with
  // a usable code gives an empty string: a repeated key, trailing text, a number, a space or a dot
  // in the code. The length limit is 64 characters, so 65 gives an empty string.
  std::vector<Case> cases = {
      {R"({"error":"invalid_grant"})", "invalid_grant"},
      {R"({"error":"invalid_scope"})", "invalid_scope"},
      {R"({"error":"invalid_client","error_description":"d"})", "invalid_client"},
      {R"({"error":"temporarily_unavailable"})", "temporarily_unavailable"},
      {R"({"error":"unauthorized_client"})", "other_rejected"},
      {R"({"error":""})", "other_rejected"},
      {R"({"error":null})", "other_rejected"},
      {R"({"error":7})", ""},
      {R"({"other":"x"})", ""},
      {R"(["invalid_grant"])", ""},
      {R"({"error":"invalid_grant","error":"invalid_grant"})", ""},
      {R"({"error":"invalid_grant"} x)", ""},
      {R"({"error":")" + std::string(64, 'a') + "\"}", "other_rejected"},
      {R"({"error":")" + std::string(65, 'a') + "\"}", ""},
      {R"({"error":"invalid grant"})", ""},
      {R"({"error":"invalid.grant"})", ""},
      {"not json", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(sanitizeOAuthErrorCode(tc.body), tc.code) << tc.body;
}

TEST(OAuthOutcomeUnknown, CarriesExitOutcomeGuidanceAndCause) {
  Error cause = Error::Msg("broker said no");
  Error err = oauthOutcomeUnknown("oauth_refresh_unknown", "may have been used", cause);
  const clierr::Error& e = MustRecord(err);
  EXPECT_EQ(e.Code, "oauth_refresh_unknown");
  EXPECT_EQ(e.Message, "may have been used");
  EXPECT_EQ(e.ExitCode, 10);
  EXPECT_EQ(e.Outcome, "outcome_unknown");
  EXPECT_THAT(e.Reconciliation, ElementsAre(std::string(kOAuthReconciliation)));
  // The original error must remain reachable through the chain, not just have its text copied.
  EXPECT_TRUE(err.Is(cause));
}

TEST(EncodeOAuthForm, SortsNamesAndEscapesAsAQuery) {
  // Names are sorted, while the two values of z keep their given order. A space becomes "+", "&"
  // becomes %26, the two bytes of the accented letter become %C3%A9, and "~-._" stay as they are.
  OAuthForm form = {{"z", {"a b", "c&d"}}, {"a", {"=/?#%"}}, {"m", {"\xc3\xa9~-._"}}};
  EXPECT_EQ(encodeOAuthForm(form), "a=%3D%2F%3F%23%25&m=%C3%A9~-._&z=a+b&z=c%26d");
}

}  // namespace
}  // namespace quinda::auth
