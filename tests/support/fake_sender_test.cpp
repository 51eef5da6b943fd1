/*
 * Exercises the fake through the same Sender closure a client would hold, then checks the recorded
 * requests, the use counts and the failures it raises. Where a failure is the expected result,
 * EXPECT_NONFATAL_FAILURE catches it and demands exactly one that contains the given text, so
 * these tests also prove that no extra failure is added. Every other fake must have its required
 * routes used up, since its destructor would fail the test. The last two tests cover
 * RecordingSleeper and FailureOf.
 */
#include "tests/support/fake_sender.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/base/context.hpp"
#include "tests/support/error_record.hpp"
#include "tests/support/sleeper.hpp"

namespace quinda::testsupport {
namespace {

using ::testing::ElementsAre;

// Sends one request straight through the seam, with no client, so no headers are added and no
// retries happen.
Result<httpx::Response> send(bitbucket::Sender& s, const std::string& method,
                             const std::string& target, std::string body = "") {
  httpx::Request r;
  r.method = method;
  r.url = "https://api.bitbucket.org" + target;
  r.body = std::move(body);
  return s(Context::Background(), r);
}

TEST(FakeSender, AnswersScriptedRoutesAndRecordsEveryRequest) {
  FakeSender fake;
  fake.OnJSON("GET", "/2.0/user", R"({"uuid":"{u}"})");
  fake.On("DELETE", "/2.0/repositories/ws/repo", {204, {{"X-Request-Id", "r1"}}, ""});
  auto s = fake.Sender();

  // No route carries this query, so the lookup falls back to the path; Targets keeps the query
  // while Seen drops it.
  auto user = send(s, "GET", "/2.0/user?fields=uuid");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 200);
  EXPECT_EQ(user->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(user->body, R"({"uuid":"{u}"})");
  auto gone = send(s, "DELETE", "/2.0/repositories/ws/repo");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 204);
  EXPECT_EQ(gone->headers.Get("X-Request-Id"), "r1");
  ASSERT_TRUE(send(s, "GET", "/2.0/user"));

  EXPECT_THAT(fake.Targets(), ElementsAre("GET /2.0/user?fields=uuid",
                                          "DELETE /2.0/repositories/ws/repo", "GET /2.0/user"));
  EXPECT_THAT(fake.Seen(),
              ElementsAre("GET /2.0/user", "DELETE /2.0/repositories/ws/repo", "GET /2.0/user"));
  // Both GETs count here, the one with the query too, because the path route served them.
  EXPECT_EQ(fake.Uses("GET", "/2.0/user"), 2);
  EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST(FakeSender, AnExactQueryWinsOverThePathAlone) {
  FakeSender fake;
  fake.OnJSON("GET", "/2.0/items", R"({"page":1})");
  fake.OnJSON("GET", "/2.0/items?page=2", R"({"page":2})");
  auto s = fake.Sender();
  EXPECT_EQ(send(s, "GET", "/2.0/items?page=2")->body, R"({"page":2})");
  // page=3 has no route of its own and falls to the path route; this call also uses that route,
  // which would otherwise be reported as unused.
  EXPECT_EQ(send(s, "GET", "/2.0/items?page=3")->body, R"({"page":1})");
}

TEST(FakeSender, ASequenceAnswersOnceEachThenFails) {
  FakeSender fake;
  fake.OnSequence("GET", "/2.0/user",
                  {JSONAnswer("{}", 503), TransportError(Error::Msg("connection reset")),
                   JSONAnswer(R"({"uuid":"{u}"})")});
  auto s = fake.Sender();
  EXPECT_EQ(send(s, "GET", "/2.0/user")->status, 503);
  auto lost = send(s, "GET", "/2.0/user");
  // A scripted transport error comes back as a failed Result rather than as a response with a
  // status.
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "connection reset");
  EXPECT_EQ(send(s, "GET", "/2.0/user")->status, 200);
  EXPECT_NONFATAL_FAILURE((void)send(s, "GET", "/2.0/user"), "past its 3 scripted answers");
  // Four, not three: the call past the end is counted too.
  EXPECT_EQ(fake.Uses("GET", "/2.0/user"), 4);
}

TEST(FakeSender, AnUnexpectedRequestFailsWithTheRequestPrinted) {
  FakeSender fake;
  auto s = fake.Sender();
  // The body follows the URL directly in the expected text because send sets no headers. The
  // status check inside the block has to pass, or there would be two failures.
  EXPECT_NONFATAL_FAILURE(
      {
        auto r = send(s, "POST", "/2.0/repositories/ws/repo/issues", R"({"title":"t"})");
        EXPECT_EQ(r->status, 404);
      },
      "POST https://api.bitbucket.org/2.0/repositories/ws/repo/issues\n  body: {\"title\":\"t\"}");
}

TEST(FakeSender, ARequestMarkedNeverFails) {
  FakeSender fake;
  fake.Never("POST", "/2.0/repositories/ws/repo/pullrequests");
  auto s = fake.Sender();
  // The path has no route either, yet only the Never failure may appear; a second one about an
  // unexpected request would break this check.
  EXPECT_NONFATAL_FAILURE((void)send(s, "POST", "/2.0/repositories/ws/repo/pullrequests"),
                          "must never be sent");
}

TEST(FakeSender, AnUnusedRouteFailsAtVerifyAndAtTheEnd) {
  // The fake lives inside the block so that its destructor runs while failures are being caught.
  // Exactly one failure shows that the destructor does not repeat what Verify reported.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeSender fake;
        fake.OnJSON("GET", "/2.0/user", "{}");
        fake.Verify();
      },
      "scripted route never used: GET /2.0/user");
  // No call to Verify here: the destructor alone has to report the route.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeSender fake;
        fake.OnJSON("GET", "/2.0/workspaces/ws", "{}");
      },
      "scripted route never used: GET /2.0/workspaces/ws");
  // A sequence counts as used up only when every answer was served; one call of two is still a
  // failure.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeSender fake;
        fake.OnSequence("GET", "/2.0/user", {JSONAnswer("{}"), JSONAnswer("{}")});
        auto s = fake.Sender();
        (void)send(s, "GET", "/2.0/user");
      },
      "used 1 of its 2 scripted answers");
}

TEST(FakeSender, AnAllowedRouteMayGoUnused) {
  FakeSender fake;
  fake.AllowJSON("GET", "/2.0/user", "{}");
  fake.AllowJSON("GET", "/2.0/workspaces/ws", "{}");
  auto s = fake.Sender();
  EXPECT_EQ(send(s, "GET", "/2.0/user")->status, 200);
  // The workspace route was never requested, and Verify must accept that because Allow marks it
  // optional.
  fake.Verify();
  EXPECT_EQ(fake.Uses("GET", "/2.0/user"), 1);
}

TEST(FakeSender, TheHookRunsBeforeEachAnswerAndMayScriptAgain) {
  FakeSender fake;
  fake.OnJSON("GET", "/2.0/user", R"({"n":1})");
  // Scripts the route again in the middle of a request, which would deadlock if the hook ran under
  // the fake's lock. The first request already gets n = 2, as the lookup comes after the hook.
  fake.Before([&](const httpx::Request&) { fake.OnJSON("GET", "/2.0/user", R"({"n":2})"); });
  auto s = fake.Sender();
  EXPECT_EQ(send(s, "GET", "/2.0/user")->body, R"({"n":2})");
}

TEST(RecordingSleeper, RecordsPausesRunsTheHookAndEndsWithTheContext) {
  RecordingSleeper sleeper([](const Context&, int call) -> Status {
    // Calls are numbered from 1, so the first Sleep succeeds and the second returns this error.
    if (call == 2) return Fail(Error::Msg("stop"));
    return {};
  });
  using std::chrono::milliseconds;
  EXPECT_TRUE(sleeper.Sleep(Context::Background(), milliseconds(5)));
  EXPECT_FALSE(sleeper.Sleep(Context::Background(), milliseconds(7)));
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  // The hook gives no error for call 3, so the failure comes from the cancelled context; the 9 ms
  // wait is recorded all the same.
  EXPECT_FALSE(sleeper.Sleep(ctx, milliseconds(9)));
  EXPECT_THAT(sleeper.Waits(), ElementsAre(milliseconds(5), milliseconds(7), milliseconds(9)));
  EXPECT_EQ(sleeper.Count(), 3);
}

TEST(FailureOf, GivesCodeMessageAndExit) {
  // Success equals a default Failure: empty code, empty message, exit 0.
  EXPECT_EQ(FailureOf(Status{}), Failure{});
  Status plain = Fail(Error::Msg("plain"));
  EXPECT_EQ(FailureOf(plain).code, "<no record>");
  EXPECT_EQ(FailureOf(plain).message, "plain");
}

}  // namespace
}  // namespace quinda::testsupport
