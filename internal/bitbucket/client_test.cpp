/*
 * Drives Client::Do and the repository pin end to end against a fake API behind a recording proxy,
 * using the fixture's fake_, proxy_ and sleeper_. A test queues routes, builds a client with
 * MakeClient, sends, and then checks both the returned response or error record and what arrived
 * (APIRequests) and which waits were asked for. Routes for the same method and path answer in the
 * order they were added: one given a count gives way to the next after that many answers, one
 * without a count keeps answering. The order of AddRoute calls is therefore part of each scenario.
 */
#include "internal/bitbucket/client.hpp"

#include <thread>

#include "internal/bitbucket/recovery.hpp"
#include "internal/bitbucket/testing.hpp"
#include "internal/httpx/transport_error.hpp"
#include "tests/support/deadline.hpp"

namespace quinda::bitbucket {
namespace {

using testbed::JsonRoute;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace testing;

// The workspace, repository and pull request number in these paths come back in expected results:
// the read commands after a lost mutation name "7" and "acme/web", and the pin tests bind to
// "acme/web". Change them together.
constexpr const char* kClientPRs = "/2.0/repositories/acme/web/pullrequests";
constexpr const char* kPR = "/2.0/repositories/acme/web/pullrequests/7";
constexpr const char* kComments = "/2.0/repositories/acme/web/pullrequests/7/comments";

// Adds request builders to the API fixture. They fill only the basics, so a test sets Retry,
// MaxBytes, AllowedStatus and the like on the returned value before sending it.
class DoTest : public FakeAPITest {
 protected:
  // Mutation and Retry stay false, so a request made here gets its repeated tries from being a GET
  // alone. Tests that overwrite Method with POST lose them unless they also set Retry.
  Request Get(std::string path) {
    Request r;
    r.Method = "GET";
    r.Path = std::move(path);
    return r;
  }
  // A comment posted as a mutation.
  Request NewComment() {
    // Retry is left false here; the lost-mutation test turns it on to show that Mutation outranks
    // it.
    Request r = Get(kComments);
    r.Method = "POST";
    r.Body = R"({"content":{"raw":"hi"}})";
    r.Mutation = true;
    return r;
  }
};

// Checks the defaults of a request that sets no header of its own: the signature, the User-Agent
// made from the version, and a JSON Accept.
TEST_F(DoTest, SignsIdentifiesAndAsksForJSONThroughTheProxy) {
  fake_->AddRoute(JsonRoute("GET", kPR, 200, R"({"id":7})"));
  auto client = MakeClient(Bearer("secret-1"));
  auto r = client->Do(Context::Background(), Get(kPR));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, R"({"id":7})");
  EXPECT_EQ(r->Header.Get("Content-Type"), "application/json");
  auto seen = APIRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer secret-1");
  EXPECT_EQ(seen[0].Header("User-Agent"), "quinda/1.2.3");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].sni, testbed::kApiHost);
  // One request gives exactly one tunnel, to the API host on port 443. A connection that went
  // round the proxy would leave this list empty.
  EXPECT_THAT(proxy_->Targets(), ElementsAre("api.bitbucket.org:443"));
}

TEST_F(DoTest, APITokenIsSentAsBasicAuthentication) {
  fake_->AddRoute(JsonRoute("GET", "/2.0/user", 200, "{}"));
  auto client = MakeClient(std::make_shared<TokenCredential>("api-token", "tok", "me@example.com"));
  ASSERT_TRUE(client->Do(Context::Background(), Get("/2.0/user")));
  EXPECT_EQ(APIRequests().at(0).Header("Authorization"),
            "Basic " + base64::StdEncode("me@example.com:tok"));
}

// "  delete " has to reach the wire as "DELETE". The 204 also shows that Do takes an empty answer
// to a mutation as success; only JSON with a destination looks at emptiness.
TEST_F(DoTest, MethodIsTrimmedAndUpperCased) {
  fake_->AddRoute(JsonRoute("DELETE", kPR + std::string("/approve"), 204, ""));
  Request r = Get(kPR + std::string("/approve"));
  r.Method = "  delete ";
  r.Mutation = true;
  auto resp = MakeClient()->Do(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 204);
  EXPECT_EQ(APIRequests().at(0).method, "DELETE");
}

// The count of 2 makes the first two sends fail and lets the third find the 200. The wait doubles
// from 100 ms to 200 ms, and nothing is waited for after the success.
TEST_F(DoTest, ReadRetriesTransportFailuresWithGrowingWaits) {
  fake_->AddRoute(Answer("GET", kPR, Reset(), 2));
  fake_->AddRoute(JsonRoute("GET", kPR, 200, "{}"));
  auto r = MakeClient()->Do(Context::Background(), Get(kPR));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(APIRequests().size(), 3u);
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(100ms, 200ms));
}

// The reset route has no count, so every try fails. Three sends have two gaps, hence two waits: no
// time is spent waiting after the last failure.
TEST_F(DoTest, ThreeTransportFailuresGiveTransportError) {
  fake_->AddRoute(Answer("GET", kPR, Reset()));
  auto r = MakeClient()->Do(Context::Background(), Get(kPR));
  const auto& rec = RecordOf(r);
  EXPECT_EQ(rec.Code, "transport_error");
  EXPECT_EQ(rec.Message,
            "Bitbucket request failed: the connection closed before Bitbucket answered");
  EXPECT_EQ(rec.ExitCode, 7);
  // The transport error stays reachable as the record's cause, so a caller can still inspect it
  // beneath the general code.
  EXPECT_NE(httpx::AsTransportError(rec.Cause()), nullptr);
  EXPECT_EQ(APIRequests().size(), 3u);
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(100ms, 200ms));
}

// A read whose first copy went out on a reused connection that then closed
// without an answer: libcurl would send it again on a fresh connection within
// the same attempt, a fourth send; each send is one of the three attempts.
TEST_F(DoTest, AReadOnAReusedConnectionThatClosesIsSentThreeTimes) {
  // This first exchange exists to leave an open connection behind. The later check that both
  // requests carry the same connection number guards the scenario: on a fresh connection the
  // resend in question would not arise and the count below would prove nothing.
  fake_->AddRoute(JsonRoute("GET", "/2.0/user", 200, "{}"));
  testbed::Reply closed;
  closed.drop = testbed::Drop::kCloseAfterRequest;
  fake_->AddRoute(Answer("GET", kPR, closed));
  auto client = MakeClient();
  ASSERT_TRUE(client->Do(Context::Background(), Get("/2.0/user")));
  auto r = client->Do(Context::Background(), Get(kPR));
  ASSERT_FALSE(r);
  auto seen = APIRequests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].connection, seen[0].connection)
      << "the first read went out on a reused connection";
  // Counts only the sends for the pull request, since the list also holds the /2.0/user request.
  // Each comparison adds 0 or 1.
  std::size_t reads = 0;
  for (const auto& q : seen) reads += q.path == kPR;
  EXPECT_EQ(reads, 3u);
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(100ms, 200ms));
}

// The answer's head arrived, then its body broke off, or the command's time
// ran out while it came: the read is not repeated, and the record says which.
TEST_F(DoTest, ReadWhoseBodyIsLostIsSentOnceAndNamesTheResponse) {
  // One way of losing the body after the head has come. The expected exit differs by cause: 7 for
  // a broken transfer, 8 for the command's time limit.
  struct Case {
    const char* name;
    testbed::Reply reply;
    std::chrono::milliseconds deadline;  // 0: none
    const char* code;
    int exit;
  };
  // The body is 202 bytes of valid JSON, 200 spaces and "{}", and the fake stops after 10 of them.
  // The head has arrived by then, so only the 300 ms deadline can end the exchange.
  testbed::Reply stalled = JsonReply(200, std::string(200, ' ') + "{}");
  stalled.stall_after = 10;
  const Case cases[] = {
      {"broken body", CutMidBody(), 0ms, "response_read_error", 7},
      {"time limit", stalled, 300ms, "request_timeout", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the first case's route, which has no count, would go on answering in the second
    // case.
    fake_->ClearRoutes();
    // Recorded requests outlive ClearRoutes, so each case counts from where the last one ended.
    const std::size_t before = APIRequests().size();
    fake_->AddRoute(Answer("GET", kPR, c.reply));
    Context ctx = c.deadline.count() > 0 ? Context::Background().WithTimeout(c.deadline)
                                         : Context::Background();
    auto r = MakeClient()->Do(ctx, Get(kPR));
    const clierr::Error& rec = RecordOf(r);
    EXPECT_EQ(rec.Code, c.code);
    EXPECT_TRUE(rec.Retryable);
    EXPECT_EQ(clierr::Exit(r.error()), c.exit);
    const httpx::TransportError* t = httpx::AsTransportError(r.error());
    ASSERT_NE(t, nullptr);
    // A status on the transport error marks that an answer had begun. That separates this failure,
    // sent once, from a reset before any answer, which a read tries three times.
    EXPECT_EQ(t->ResponseStatus(), 200);
    EXPECT_EQ(APIRequests().size() - before, 1u);
  }
  EXPECT_THAT(sleeper_.Waits(), IsEmpty());
}

// A status line alone does not settle a mutation: with the body cut off, the outcome is unknown.
// The message says the response could not be read, unlike the one for a request that got no
// response at all.
TEST_F(DoTest, MutationWhoseBodyBreaksOffCouldNotBeRead) {
  fake_->AddRoute(Answer("POST", kComments, CutMidBody()));
  auto client = MakeClient();
  client->SetRecoveryProfile("work");
  auto resp = client->Do(Context::Background(), NewComment());
  const auto& rec = RecordOf(resp);
  EXPECT_EQ(rec.Code, "mutation_outcome_unknown");
  EXPECT_EQ(rec.Message, "the mutation response could not be read");
  EXPECT_EQ(rec.ExitCode, 10);
  EXPECT_EQ(rec.Outcome, "outcome_unknown");
  EXPECT_FALSE(rec.Reconciliation.empty());
  EXPECT_NE(httpx::AsTransportError(rec.Cause()), nullptr);
  EXPECT_EQ(APIRequests().size(), 1u);
}

// One row of the status retry table. sent counts all requests including the first, so the expected
// number of waits is sent - 1.
struct RetryCase {
  std::string name;
  std::string method;
  bool retry;
  int status;
  std::size_t sent;
};

class StatusRetryTest : public DoTest, public ::testing::WithParamInterface<RetryCase> {};

// Mutation stays false even for the POST rows, so a failure keeps its plain upstream_http_ code
// and the retry flag alone decides whether a POST is repeated. A 503 to a POST with Retry gives 3
// sends and 2 waits; without it, 1 send and none.
TEST_P(StatusRetryTest, RetriesOnlyTransientStatusesOfRepeatableRequests) {
  const RetryCase& c = GetParam();
  fake_->AddRoute(Answer(c.method, kComments, JsonReply(c.status, R"({"error":{}})")));
  Request r = Get(kComments);
  r.Method = c.method;
  r.Retry = c.retry;
  auto resp = MakeClient()->Do(Context::Background(), r);
  const auto& rec = RecordOf(resp);
  EXPECT_EQ(rec.Code, "upstream_http_" + std::to_string(c.status));
  EXPECT_EQ(rec.HTTPStatus, c.status);
  EXPECT_EQ(APIRequests().size(), c.sent);
  EXPECT_EQ(sleeper_.Waits().size(), c.sent - 1);
}

// 429, 502, 503 and 504 are the repeated statuses here. 500 stands apart: it is sent once, though
// its error record still calls itself retryable, as the next test shows.
INSTANTIATE_TEST_SUITE_P(Cases, StatusRetryTest,
                         ::testing::Values(RetryCase{"PostWithoutRetry503", "POST", false, 503, 1},
                                           RetryCase{"PostWithRetry503", "POST", true, 503, 3},
                                           RetryCase{"Get429", "GET", false, 429, 3},
                                           RetryCase{"Get502", "GET", false, 502, 3},
                                           RetryCase{"Get504", "GET", false, 504, 3},
                                           RetryCase{"Get500NeverRetried", "GET", false, 500, 1},
                                           RetryCase{"Get404", "GET", false, 404, 1}),
                         [](const auto& info) { return info.param.name; });

// Retryable is advice to the caller and does not mean that Do tried again. Both failures here come
// from a single send, the POST because it is not repeatable and the GET because its status is 500,
// yet both are marked retryable with exit 7.
TEST_F(DoTest, StatusErrorsCarryExitCodeAndRetryability) {
  fake_->AddRoute(Answer("POST", kComments, JsonReply(503, "{}")));
  fake_->AddRoute(Answer("GET", kComments, JsonReply(500, "{}")));
  Request post = Get(kComments);
  post.Method = "POST";
  const auto& unavailable = RecordOf(MakeClient()->Do(Context::Background(), post));
  EXPECT_EQ(unavailable.ExitCode, 7);
  EXPECT_TRUE(unavailable.Retryable);
  EXPECT_EQ(unavailable.Message, "Bitbucket returned HTTP 503");
  const auto& internal = RecordOf(MakeClient()->Do(Context::Background(), Get(kComments)));
  EXPECT_EQ(internal.ExitCode, 7);
  EXPECT_TRUE(internal.Retryable);
}

// Resending could post the comment twice, so after the reset the client stops at one send without
// waiting and hands back read commands instead.
TEST_F(DoTest, LostMutationIsSentOnceAndReportedAsUnknownOutcome) {
  fake_->AddRoute(Answer("POST", kComments, Reset()));
  auto client = MakeClient();
  client->SetRecoveryProfile("work");
  Request r = NewComment();
  r.Retry = true;  // a mutation is never repeated, whatever else it says
  auto resp = client->Do(Context::Background(), r);
  const auto& rec = RecordOf(resp);
  EXPECT_EQ(rec.Code, "mutation_outcome_unknown");
  EXPECT_EQ(rec.Message, "the request may have reached Bitbucket but no response was received");
  EXPECT_EQ(rec.ExitCode, 10);
  EXPECT_EQ(clierr::Exit(resp.error()), 10);
  EXPECT_EQ(rec.Outcome, "outcome_unknown");
  // The commands are derived from the request path and the profile:
  // ".../acme/web/pullrequests/7/comments" gives the view of pull request 7 and its comment list,
  // both with --repo acme/web and --profile work. The order is checked too, with the note last.
  EXPECT_THAT(rec.Reconciliation,
              ElementsAre("quinda pr view 7 --repo acme/web --profile work",
                          "quinda pr comment list 7 --repo acme/web --profile work",
                          kReconciliationListNote));
  EXPECT_EQ(APIRequests().size(), 1u);
  EXPECT_THAT(sleeper_.Waits(), IsEmpty());
  // The record tells nothing of the request itself.
  EXPECT_THAT(rec.Text(), ::testing::Not(HasSubstr("token-0")));
}

// The Mutation flag decides, not the method. The same reset on an unmarked GET is sent three times
// and ends with exit 7; here it is one send and exit 10.
TEST_F(DoTest, MutationMarkedGetIsNotRepeatedEither) {
  fake_->AddRoute(Answer("GET", kPR, Reset()));
  Request r = Get(kPR);
  r.Mutation = true;
  const auto& rec = RecordOf(MakeClient()->Do(Context::Background(), r));
  EXPECT_EQ(rec.ExitCode, 10);
  EXPECT_EQ(APIRequests().size(), 1u);
}

// The 401 route has no count, so the new credential is refused as well. The second 401 must end
// the call with exit 3; refreshing on every 401 would loop for as long as the server refuses.
TEST_F(DoTest, OAuthRefreshesOnceAfter401AndStopsAtASecond401) {
  fake_->AddRoute(Answer("GET", kPR, JsonReply(401, R"({"error":{"message":"expired"}})")));
  auto client = MakeClient(Bearer("old"));
  std::atomic<int> refreshes{0};
  // The refresher receives the credential that was refused, not merely a signal to refresh, so it
  // can tell which token failed.
  client->SetOAuthRefresher([&](const Context&, const CredentialPtr& refused) {
    ++refreshes;
    EXPECT_EQ(static_cast<const TokenCredential&>(*refused).Token(), "old");
    return Result<CredentialPtr>(Bearer("new"));
  });
  auto r = client->Do(Context::Background(), Get(kPR));
  const auto& rec = RecordOf(r);
  EXPECT_EQ(rec.Code, "upstream_http_401");
  EXPECT_EQ(rec.ExitCode, 3);
  EXPECT_EQ(refreshes.load(), 1);
  auto seen = APIRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer old");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer new");
  // The client keeps the refreshed credential for later requests.
  EXPECT_EQ(static_cast<const TokenCredential&>(*client->CurrentCredential()).Token(), "new");
}

// A read normally has three tries and the refresh raises that to four: 401 with the old token,
// then 503, 503 and 200 with the new one. If the 401 used up one of the three, the call would end
// on the second 503. Four sends leave three gaps and there are three waits, so the send after the
// refresh waits too.
TEST_F(DoTest, RefreshAddsOneAttemptToARead) {
  fake_->AddRoute(Answer("GET", kPR, JsonReply(401, "{}"), 1));
  fake_->AddRoute(Answer("GET", kPR, JsonReply(503, "{}"), 2));
  fake_->AddRoute(JsonRoute("GET", kPR, 200, R"({"id":7})"));
  auto client = MakeClient(Bearer("old"));
  int refreshes = 0;
  client->SetOAuthRefresher([&](const Context&, const CredentialPtr&) {
    ++refreshes;
    return Result<CredentialPtr>(Bearer("new"));
  });
  auto r = client->Do(Context::Background(), Get(kPR));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(APIRequests().size(), 4u);
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(100ms, 200ms, 400ms));
}

// A mutation otherwise has a single attempt. Repeating it after a 401 is different from repeating
// it after a lost answer: Bitbucket did answer, and refused the request, so the outcome is known.
TEST_F(DoTest, RefreshGivesAPostOneMoreAttempt) {
  fake_->AddRoute(Answer("POST", kComments, JsonReply(401, "{}"), 1));
  fake_->AddRoute(Answer("POST", kComments, JsonReply(201, R"({"id":1})")));
  auto client = MakeClient(Bearer("old"));
  client->SetOAuthRefresher(
      [](const Context&, const CredentialPtr&) { return Result<CredentialPtr>(Bearer("new")); });
  Request r = Get(kComments);
  r.Method = "POST";
  r.Mutation = true;
  auto resp = client->Do(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(APIRequests().size(), 2u);
}

// The type string of the credential decides whether the refresher is called, even when one is set.
// Each of the two types ends at its first 401 with exit 3, giving two requests in total. The
// username is there because an api-token credential cannot sign without it.
TEST_F(DoTest, OnlyOAuthCredentialsAreRefreshed) {
  fake_->AddRoute(Answer("GET", kPR, JsonReply(401, "{}")));
  for (const char* type : {"api-token", "access-token"}) {
    auto client = MakeClient(std::make_shared<TokenCredential>(type, "t", "user"));
    int refreshes = 0;
    client->SetOAuthRefresher([&](const Context&, const CredentialPtr&) {
      ++refreshes;
      return Result<CredentialPtr>(Bearer("new"));
    });
    EXPECT_EQ(RecordOf(client->Do(Context::Background(), Get(kPR))).ExitCode, 3) << type;
    EXPECT_EQ(refreshes, 0) << type;
  }
  EXPECT_EQ(APIRequests().size(), 2u);
}

// The check of AllowedStatus comes before the handling of a 401. In the other order, a caller that
// asked to see the 401 would instead trigger a refresh and a second request.
TEST_F(DoTest, AllowedStatusIsReturnedBeforeAnyRefresh) {
  fake_->AddRoute(Answer("GET", kPR, JsonReply(401, "{}")));
  auto client = MakeClient();
  int refreshes = 0;
  client->SetOAuthRefresher([&](const Context&, const CredentialPtr&) {
    ++refreshes;
    return Result<CredentialPtr>(Bearer("new"));
  });
  Request r = Get(kPR);
  r.AllowedStatus = {401};
  auto resp = client->Do(Context::Background(), r);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 401);
  EXPECT_EQ(refreshes, 0);
}

// When the refresh fails, the caller gets the refresher's own error and not a record of the 401
// that led to it.
TEST_F(DoTest, RefresherErrorIsReturnedUnchanged) {
  fake_->AddRoute(Answer("GET", kPR, JsonReply(401, "{}")));
  auto client = MakeClient();
  const Error refusal = Error::Msg("refresh refused");
  client->SetOAuthRefresher(
      [&](const Context&, const CredentialPtr&) -> Result<CredentialPtr> { return Fail(refusal); });
  auto r = client->Do(Context::Background(), Get(kPR));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(refusal));
}

// The bound is inclusive: 33554432 bytes pass and one more is refused. The value 40000000 is the
// telling one, because taken literally it would let the 33554433-byte body through; it has to fall
// back to the default just as 0 and -1 do.
TEST_F(DoTest, ByteLimitOutOfRangeMeansThirtyTwoMebibytes) {
  const std::string exact(kMaxResponseBytes, 'x');
  fake_->AddRoute(Answer("GET", kPR, JsonReply(200, exact), 1));
  fake_->AddRoute(Answer("GET", kPR, JsonReply(200, exact + "y")));
  Request r = Get(kPR);
  r.MaxBytes = 0;
  auto resp = MakeClient()->Do(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Body.size(), exact.size());
  for (std::int64_t max : {std::int64_t{-1}, std::int64_t{40000000}}) {
    r.MaxBytes = max;
    auto rec = RecordOf(MakeClient()->Do(Context::Background(), r));
    EXPECT_EQ(rec.Code, "response_too_large") << max;
    EXPECT_EQ(rec.Message, "response exceeded the configured byte limit");
    EXPECT_EQ(rec.ExitCode, 7);
  }
}

// With MaxBytes at 10, a body of 10 bytes is accepted and one of 11 is refused.
TEST_F(DoTest, BodyOverTheCallersLimitIsRefused) {
  fake_->AddRoute(Answer("GET", kPR, JsonReply(200, "0123456789"), 1));
  fake_->AddRoute(Answer("GET", kPR, JsonReply(200, "0123456789A")));
  Request r = Get(kPR);
  r.MaxBytes = 10;
  ASSERT_TRUE(MakeClient()->Do(Context::Background(), r));
  EXPECT_EQ(RecordOf(MakeClient()->Do(Context::Background(), r)).Code, "response_too_large");
  EXPECT_EQ(APIRequests().size(), 2u);  // a size refusal is not tried again
}

// The 201 says the comment was probably stored, but its 64 bytes exceed the limit of 16 and the
// answer cannot be used. For a mutation this must not look like a plain failure that invites a
// resend, so the size error becomes the cause of an unknown outcome.
TEST_F(DoTest, OversizedMutationAnswerIsAnUnknownOutcome) {
  fake_->AddRoute(Answer("POST", kComments, JsonReply(201, std::string(64, 'x'))));
  Request r = Get(kComments);
  r.Method = "POST";
  r.Mutation = true;
  r.MaxBytes = 16;
  const auto& rec = RecordOf(MakeClient()->Do(Context::Background(), r));
  EXPECT_EQ(rec.Code, "mutation_outcome_unknown");
  EXPECT_EQ(rec.Message, "the mutation response could not be read");
  EXPECT_EQ(rec.ExitCode, 10);
  EXPECT_FALSE(rec.Reconciliation.empty());
  const clierr::Error* cause = clierr::Find(rec.Cause());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Code, "response_too_large");
}

// Parameters are ordered by name (fields, q, state). Values of the same name keep their order, the
// path's own before those of Query, so the title filter precedes the author filter and neither
// replaces the other.
TEST_F(DoTest, QueryIsMergedSortedAndEncoded) {
  fake_->AddRoute(JsonRoute("GET", kClientPRs, 200, "{}"));
  Request r = Get(std::string(kClientPRs) + "?state=OPEN&q=title+~+%22fix%22");
  r.Query["q"].push_back("author.nickname=\"me\"");
  r.Query["fields"].push_back("values.id");
  ASSERT_TRUE(MakeClient()->Do(Context::Background(), r));
  EXPECT_EQ(APIRequests().at(0).query,
            "fields=values.id&q=title+~+%22fix%22&q=author.nickname%3D%22me%22&state=OPEN");
}

// %7E is the telling part: decoding the path and encoding it again could turn it into "~", and the
// target would no longer match. The fragment is for the client side only and is cut off before
// sending.
TEST_F(DoTest, PathGoesOutWithTheCallersEscaping) {
  const std::string path = "/2.0/repositories/acme/web/src/main/docs%20and%20read%7Eme.md";
  fake_->AddRoute(Answer("GET", "/2.0/repositories/acme/web/src/*", JsonReply(200, "{}")));
  ASSERT_TRUE(MakeClient()->Do(Context::Background(), Get(path + "#fragment")));
  EXPECT_EQ(APIRequests().at(0).target, path);
}

// "x-custom-thing" and "X-Custom-Thing" are one header, and both values go out in the order added.
// Accept behaves differently from an appended value: the caller's replaces the default, so only
// one is sent.
TEST_F(DoTest, CallerHeadersAreCanonicalAndAcceptReplacesTheDefault) {
  fake_->AddRoute(JsonRoute("GET", kPR + std::string("/diff"), 200, "diff"));
  Request r = Get(kPR + std::string("/diff"));
  r.Header.Add("accept", "text/plain");
  r.Header.Add("x-custom-thing", "a");
  r.Header.Add("X-Custom-Thing", "b");
  ASSERT_TRUE(MakeClient()->Do(Context::Background(), r));
  auto seen = APIRequests().at(0);
  EXPECT_THAT(seen.HeaderValues("Accept"), ElementsAre("text/plain"));
  EXPECT_THAT(seen.HeaderValues("X-Custom-Thing"), ElementsAre("a", "b"));
}

// A request that must be refused locally. An empty header name means that the path alone is at
// fault.
struct RefusedCase {
  std::string name;
  std::string path;
  std::string header;
  std::string value;
  std::string code;
  std::string message;
};

class RefusedBeforeSendingTest : public DoTest,
                                 public ::testing::WithParamInterface<RefusedCase> {};

// The catch-all route would answer any request, so a missed check shows up as a success with a
// recorded request. The empty proxy list goes further than the empty request list: not even a
// connection was opened.
TEST_P(RefusedBeforeSendingTest, NothingLeaves) {
  const RefusedCase& c = GetParam();
  fake_->AddRoute(JsonRoute("", "*", 200, "{}"));
  Request r = Get(c.path);
  if (!c.header.empty()) r.Header.Add(c.header, c.value);
  const auto& rec = RecordOf(MakeClient()->Do(Context::Background(), r));
  EXPECT_EQ(rec.Code, c.code);
  EXPECT_EQ(rec.Message, c.message);
  EXPECT_EQ(rec.ExitCode, 2);
  EXPECT_THAT(fake_->Requests(), IsEmpty());
  EXPECT_THAT(proxy_->Targets(), IsEmpty());
}

// Messages quote the header name as the caller wrote it, "authorization" in lower case included.
// The dot-segment path would resolve to /2.0/repositories/acme/web, still inside the API, and is
// refused all the same: the presence of the segments counts, not where they lead.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBeforeSendingTest,
    ::testing::Values(
        RefusedCase{"AuthorizationHeader", kPR, "authorization", "Basic eA==", "invalid_header",
                    "header: authorization cannot be overridden"},
        RefusedCase{"HostHeader", kPR, "Host", "evil.example", "invalid_header",
                    "header: Host cannot be overridden"},
        RefusedCase{"HeaderValueWithNewline", kPR, "X-Note", "a\r\nX-Injected: 1", "invalid_header",
                    "header: X-Note contains invalid characters"},
        RefusedCase{"HeaderNameWithSpace", kPR, "X Note", "a", "invalid_header",
                    "header: X Note contains invalid characters"},
        RefusedCase{"AbsoluteURL", "https://evil.example/2.0/user", "", "", "invalid_path",
                    "path: API path must be an absolute-origin path beginning with /2.0/"},
        RefusedCase{"OtherVersion", "/3.0/user", "", "", "invalid_path",
                    "path: only /2.0 routes are supported; use --allow-removed-v1 for the "
                    "unsupported escape hatch"},
        RefusedCase{"DotSegments", "/2.0/repositories/acme/web/pullrequests/7/comments/../../..",
                    "", "", "invalid_path", "path: API path must not contain dot segments"},
        RefusedCase{"BadQuery", "/2.0/repositories/acme/web/pullrequests?q=%zz", "", "",
                    "invalid_path",
                    "path: query string could not be read: invalid URL escape \"%zz\""}),
    [](const auto& info) { return info.param.name; });

// Signing happens before anything is sent, so a credential that cannot sign costs no request. The
// record stays general, and the particular reason is kept in its cause.
TEST_F(DoTest, CredentialThatCannotSignStopsTheRequest) {
  fake_->AddRoute(JsonRoute("GET", kPR, 200, "{}"));
  const auto& rec =
      RecordOf(MakeClient(std::make_shared<TokenCredential>("api-token", "t"))  // no username
                   ->Do(Context::Background(), Get(kPR)));
  EXPECT_EQ(rec.Code, "authentication_invalid");
  EXPECT_EQ(rec.Message, "could not apply credential");
  EXPECT_EQ(rec.ExitCode, 3);
  EXPECT_EQ(rec.Cause().Message(), "incomplete API token credential");
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

// Do does not follow a redirect even when it stays on the API origin; that is the work of
// ReadWithRedirects. Listing 302 in AllowedStatus is how a caller gets at the Location header.
TEST_F(DoTest, RedirectIsAnErrorUnlessAllowed) {
  fake_->AddRoute(testbed::RedirectRoute("GET", kPR, "https://api.bitbucket.org/2.0/user"));
  const auto& rec = RecordOf(MakeClient()->Do(Context::Background(), Get(kPR)));
  EXPECT_EQ(rec.Code, "upstream_http_302");
  EXPECT_EQ(rec.ExitCode, 2);
  Request allowed = Get(kPR);
  allowed.AllowedStatus = {302};
  auto r = MakeClient()->Do(Context::Background(), allowed);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->Header.Get("Location"), "https://api.bitbucket.org/2.0/user");
  EXPECT_EQ(APIRequests().size(), 2u);  // the redirect itself is never followed
}

TEST_F(DoTest, UpstreamBodyIsRedactedAndMadeSafeForTerminals) {
  testbed::Reply reply = JsonReply(
      404, R"({"type":"error","error":{"message":"gone\u001b[2J","access_token":"live-secret"}})");
  reply.headers.emplace_back("X-Request-Id", "req-1");
  reply.headers.emplace_back("Atl-Traceid", "trace-1");
  fake_->AddRoute(Answer("GET", kPR, reply));
  const auto& rec = RecordOf(MakeClient()->Do(Context::Background(), Get(kPR)));
  EXPECT_EQ(rec.Code, "upstream_http_404");
  EXPECT_EQ(rec.ExitCode, 5);
  EXPECT_FALSE(rec.Retryable);
  // Both trace headers are present, and X-Request-Id is the one that is reported.
  EXPECT_EQ(rec.TraceID, "req-1");
  ASSERT_TRUE(rec.Upstream.has_value());
  const json::Value* error = rec.Upstream->Find("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Find("access_token")->Str(), "[redacted]");
  EXPECT_EQ(error->Find("message")->Str().find('\x1b'), std::string::npos);
  EXPECT_THAT(error->Find("message")->Str(), HasSubstr("gone"));
}

TEST_F(DoTest, CancellationDuringAWaitIsReturnedAsIs) {
  fake_->AddRoute(Answer("GET", kPR, JsonReply(503, "{}")));
  Context ctx = Context::Background().WithCancel();
  // The hook cancels the context but reports the sleep as successful, so Do has to look at the
  // context again after the wait. Trusting the sleeper's result alone would send a second request.
  // The captured copy of ctx shares its cancellation with the one passed to Do.
  sleeper_.OnSleep([ctx](const Context&, int) -> Status {
    ctx.Cancel();
    return {};
  });
  auto r = MakeClient()->Do(ctx, Get(kPR));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled()));
  EXPECT_EQ(clierr::Exit(r.error()), 130);
  EXPECT_EQ(APIRequests().size(), 1u);
}

// A context that ended before the request left, as when a signal comes while
// a command prepares a mutation, is no unknown outcome: nothing was sent.
TEST_F(DoTest, ARequestWhoseContextEndedFirstIsNotSent) {
  fake_->AddRoute(JsonRoute("POST", kComments, 201, "{}"));
  Context canceled = Context::Background().WithCancel();
  canceled.Cancel();
  // An ended context comes in two kinds: cancelled (exit 130) and past its deadline (exit 8), the
  // latter made by a deadline one second ago.
  const struct {
    Context ctx;
    const char* code;
    int exit;
  } cases[] = {
      {canceled, "request_interrupted", 130},
      {Context::Background().WithDeadline(Context::Clock::now() - 1s), "request_timeout", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The mutation is the critical half: it must not end with exit 10 and commands to check an
    // outcome, as a request lost on the way would.
    for (bool mutation : {true, false}) {
      Request req = NewComment();
      req.Mutation = mutation;
      auto r = MakeClient()->Do(c.ctx, req);
      ASSERT_FALSE(r);
      const auto* rec = r.error().As<clierr::Error>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Code, c.code);
      EXPECT_EQ(rec->Outcome, clierr::OutcomeNotSent);
      EXPECT_EQ(clierr::Exit(r.error()), c.exit);
    }
  }
  EXPECT_THAT(APIRequests(), IsEmpty());
}

// The command's deadline passes while a read waits for its answer: the read
// is abandoned as timed out, is not tried again, and changed nothing.
TEST_F(DoTest, DeadlineDuringAnExchangeEndsWithExitEight) {
  testbed::Reply slow = JsonReply(200, "{}");
  // The delay is far longer than the deadline, so no head arrives before time runs out. The record
  // says OutcomeNotSent although the fake saw one request, because a read leaves nothing to
  // reconcile.
  slow.delay = 60s;
  fake_->AddRoute(Answer("GET", kPR, slow));
  Context ctx = Context::Background().WithTimeout(testsupport::Scaled(500ms));
  auto r = MakeClient()->Do(ctx, Get(kPR));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  EXPECT_EQ(clierr::Exit(r.error()), 8);
  const auto& rec = RecordOf(r);
  EXPECT_EQ(rec.Code, "request_timeout");
  EXPECT_EQ(rec.Outcome, clierr::OutcomeNotSent);
  EXPECT_EQ(APIRequests().size(), 1u);
  EXPECT_THAT(sleeper_.Waits(), IsEmpty());
}

// An interrupt while a read waits to be tried again ends it as interrupted,
// with nothing to reconcile, instead of as the bare cancellation of the wait.
TEST_F(DoTest, AnInterruptBetweenAttemptsEndsTheReadAsInterrupted) {
  fake_->AddRoute(Answer("GET", kPR, JsonReply(503, "{}")));
  Context ctx = Context::Background().WithCancel();
  // Here the sleep itself fails with the cancellation, unlike the earlier test whose hook returned
  // success. Do must turn that bare error into a record with its own code and outcome.
  sleeper_.OnSleep([&ctx](const Context&, int) -> Status {
    ctx.Cancel();
    return Fail(Canceled());
  });
  auto r = MakeClient()->Do(ctx, Get(kPR));
  const auto& rec = RecordOf(r);
  EXPECT_EQ(rec.Code, "request_interrupted");
  EXPECT_EQ(rec.Outcome, clierr::OutcomeNotSent);
  EXPECT_EQ(clierr::Exit(r.error()), 130);
  EXPECT_EQ(APIRequests().size(), 1u);
}

// Four threads send three requests each through the same client, so 12 must succeed. The counter
// is atomic because all threads raise it, and the joins come before it is read and before the
// captured locals go out of scope.
TEST_F(DoTest, ConcurrentRequestsShareOneClient) {
  fake_->AddRoute(JsonRoute("GET", kPR, 200, R"({"id":7})"));
  auto client = MakeClient();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        if (client->Do(Context::Background(), Get(kPR))) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
}

// The pin: a client bound to one repository sends nothing outside it.
class PinTest : public DoTest {};

// The repository's own path, with nothing after its name, counts as inside the pin.
TEST_F(PinTest, RequestsInsideTheRepositoryPass) {
  fake_->AddRoute(JsonRoute("GET", "/2.0/repositories/acme/web", 200, "{}"));
  fake_->AddRoute(JsonRoute("GET", kPR, 200, "{}"));
  auto pinned = MakeClient()->WithRepositoryTarget("acme/web");
  ASSERT_TRUE(pinned);
  EXPECT_TRUE((*pinned)->Do(Context::Background(), Get("/2.0/repositories/acme/web")));
  EXPECT_TRUE((*pinned)->Do(Context::Background(), Get(kPR)));
  EXPECT_EQ(APIRequests().size(), 2u);
}

TEST_F(PinTest, RequestsOutsideTheRepositoryAreRefusedUnsent) {
  fake_->AddRoute(JsonRoute("", "*", 200, "{}"));
  auto client = MakeClient();
  auto pinned = client->WithRepositoryTarget("acme/web");
  ASSERT_TRUE(pinned);
  // Each path tests one edge of the match. web2 shares the prefix but not the segment, ACME
  // differs only in case, and /2.0/repositories/acme is the parent. The %2525 path does lie under
  // acme/web, but decodes to "a%25b", which still holds an escape and could be read differently
  // when decoded again, so it is refused too.
  for (const char* path :
       {"/2.0/repositories/acme/web2", "/2.0/repositories/acme/other/pullrequests", "/2.0/user",
        "/2.0/repositories/ACME/web/pullrequests", "/2.0/repositories/acme/web/src/main/a%2525b",
        "/2.0/repositories/acme"}) {
    auto r = (*pinned)->Do(Context::Background(), Get(path));
    const auto& rec = RecordOf(r);
    EXPECT_EQ(rec.Code, "repository_target_changed") << path;
    EXPECT_EQ(rec.ExitCode, 4) << path;
    EXPECT_EQ(rec.Message,
              "Bitbucket's continuation or redirect left the verified repository. No request "
              "was sent to that target; restart the read with the intended repository.");
  }
  EXPECT_THAT(fake_->Requests(), IsEmpty());
  // The client the pin was made from is not bound by it.
  EXPECT_TRUE(client->Do(Context::Background(), Get("/2.0/user")));
}

// The refresh happens through the pinned client, yet the next request of the original client
// carries the new token. Were the credential copied at pinning, that request would go out with
// "Bearer old".
TEST_F(PinTest, PinnedClientSharesCredentialAndRefresh) {
  fake_->AddRoute(Answer("GET", kPR, JsonReply(401, "{}"), 1));
  fake_->AddRoute(JsonRoute("GET", kPR, 200, "{}"));
  fake_->AddRoute(JsonRoute("GET", "/2.0/user", 200, "{}"));
  auto client = MakeClient(Bearer("old"));
  client->SetOAuthRefresher(
      [](const Context&, const CredentialPtr&) { return Result<CredentialPtr>(Bearer("new")); });
  auto pinned = client->WithRepositoryTarget("acme/web");
  ASSERT_TRUE(pinned);
  ASSERT_TRUE((*pinned)->Do(Context::Background(), Get(kPR)));
  ASSERT_TRUE(client->Do(Context::Background(), Get("/2.0/user")));
  EXPECT_EQ(APIRequests().back().Header("Authorization"), "Bearer new");
}

// The later pin replaces the earlier one and is not combined with it. If both held, the acme/api
// request would be refused as well, since no path lies in both repositories.
TEST_F(PinTest, APinnedClientPinnedAgainKeepsOnlyTheLaterPin) {
  fake_->AddRoute(JsonRoute("", "*", 200, "{}"));
  auto web = MakeClient()->WithRepositoryTarget("acme/web");
  ASSERT_TRUE(web);
  auto api = (*web)->WithRepositoryTarget("acme/api");
  ASSERT_TRUE(api);
  EXPECT_TRUE((*api)->Do(Context::Background(), Get("/2.0/repositories/acme/api/pullrequests")));
  EXPECT_EQ(RecordOf((*api)->Do(Context::Background(), Get(kClientPRs))).ExitCode, 4);
}

// As a path segment ".." would name the parent of the workspace and not a repository, so the pin
// is refused when it is made, before there is a client to send with.
TEST_F(PinTest, PinOfARepositoryWithDotPartsIsRefused) {
  auto pinned = MakeClient()->WithRepositoryTarget("acme/..");
  EXPECT_EQ(RecordOf(pinned).Code, "invalid_repository");
}

}  // namespace
}  // namespace quinda::bitbucket
