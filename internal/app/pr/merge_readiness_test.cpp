/*
 * Drives the read-only checks that come before a merge, and the merge request itself, against a
 * scripted Bitbucket. The fixture registers the answers, then Run opens a session and returns the
 * typed pull request beside a JSON readiness record. Requests go out in a fixed order (pull
 * request, tasks, statuses, conflicts, restrictions), and the test that breaks off early relies on
 * it. A part that cannot be read or is cut short lowers the completeness flag, and ready then
 * stays false. The last test calls submitMerge directly with three different answers.
 */
#include "internal/app/pr/merge_readiness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/pr/testing.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using testing::kPR42;
using testing::PullRequestJSON;
using testsupport::Answer;
using testsupport::JSONAnswer;

using testing::kPR;
using testing::kRestrictions;

// An answer counts as free of conflicts only in the known empty shapes. A "values" array decides
// alone, even beside a non-empty "conflicts"; when "values" is not an array it does not settle the
// matter. Unknown shapes, such as a lone "size" or a scalar, count as conflicts, so that an
// unexpected answer blocks the merge instead of letting it through.
TEST(HasConflicts, Shapes) {
  struct Case {
    const char* json;
    bool want;
  };
  const Case cases[] = {
      {"null", false},
      {"[]", false},
      {"[1]", true},
      {"{}", false},
      {R"({"size":0})", true},
      {R"({"values":[],"conflicts":[1]})", false},
      {R"({"values":{},"conflicts":[1]})", true},
      {R"({"conflicts":[]})", false},
      {R"("x")", true},
      {"0", true},
      {"false", true},
  };
  for (const Case& c : cases) {
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(hasConflicts(*v), c.want) << c.json;
  }
}

class PreflightTest : public ::testing::Test {
 protected:
  // The tasks and statuses are the bare contents of a "values" array, so "" means an empty list.
  // The conflicts and restrictions are whole answers, because tests also give these two an error
  // status or a different shape.
  void World(const std::string& tasks, const std::string& statuses, Answer conflicts,
             Answer restrictions) {
    h_.bitbucket.On("GET", kPR, JSONAnswer(PullRequestJSON()));
    h_.bitbucket.On("GET", kPR + "/tasks", JSONAnswer(R"({"values":[)" + tasks + "]}"));
    h_.bitbucket.On("GET", kPR + "/statuses", JSONAnswer(R"({"values":[)" + statuses + "]}"));
    h_.bitbucket.On("GET", kPR + "/conflicts", std::move(conflicts));
    h_.bitbucket.On("GET", kRestrictions, std::move(restrictions));
  }
  Result<mergeReadiness> Run(const Context& ctx = Context::Background()) {
    return mergePreflight(ctx, h_.OpenSession(), "42");
  }
  testing::prHarness h_;
};

TEST_F(PreflightTest, ReadyWhenEverythingWasReadAndNothingBlocks) {
  // The restriction is sent with "z" before "a" and expected back with "a" first, which pins the
  // sorting of keys inside list items.
  World("", "", JSONAnswer(R"({"values":[]})"), JSONAnswer(R"({"values":[{"z":1,"a":2}]})"));
  auto r = Run();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->pullRequest.state, "OPEN");
  EXPECT_EQ(json::Write(r->readiness),
            R"({"branch_restrictions":[{"a":2,"z":1}],"branch_restrictions_authorized":true,)"
            R"("conflicts":{"values":[]},"has_conflicts":false,"non_successful_statuses":0,)"
            R"("observable_state":"OPEN","readiness":{"complete":true},"ready":true,)"
            R"("statuses_count":0,"unresolved_tasks":0})");
  // ElementsAre compares the whole sequence, so an added, repeated or reordered request fails
  // here.
  EXPECT_THAT(
      h_.bitbucket.Seen(),
      ::testing::ElementsAre("GET " + kPR, "GET " + kPR + "/tasks", "GET " + kPR + "/statuses",
                             "GET " + kPR + "/conflicts", "GET " + kRestrictions));
}

TEST_F(PreflightTest, CountsStatesWithoutRegardToCase) {
  // A task without a state counts as unresolved and "resolved" in lower case does not, which gives
  // 1. Of the four statuses two are successful in either case, yet the non-successful count is 1
  // and not 2: an entry can add to the total without adding to that count.
  World(R"({"state":"resolved"},{"id":2})",
        R"({"state":"SUCCESSFUL"},{"state":"successful"},{"state":"INPROGRESS"},{"key":"x"})",
        JSONAnswer("[]"), JSONAnswer(R"({"values":[]})"));
  auto r = Run();
  ASSERT_TRUE(r);
  const json::Value& v = r->readiness;
  EXPECT_EQ(json::Write(*v.Find("unresolved_tasks")), "1");
  EXPECT_EQ(json::Write(*v.Find("statuses_count")), "4");
  EXPECT_EQ(json::Write(*v.Find("non_successful_statuses")), "1");
  EXPECT_EQ(json::Write(*v.Find("ready")), "false");
  EXPECT_EQ(json::Write(*v.Find("readiness")), R"({"complete":true})");
}

TEST_F(PreflightTest, UnreadablePartsLeaveItIncompleteWithoutFailing) {
  // Here has_conflicts is false and the restrictions are empty, just as for a ready pull request.
  // The null conflicts, the authorized flag and "complete":false are what tell unread from empty,
  // and they must keep ready false.
  World("", "", JSONAnswer(R"({"error":{}})", 404), JSONAnswer(R"({"error":{}})", 403));
  auto r = Run();
  ASSERT_TRUE(r) << r.error().Message();
  const json::Value& v = r->readiness;
  EXPECT_EQ(json::Write(*v.Find("conflicts")), "null");
  EXPECT_EQ(json::Write(*v.Find("has_conflicts")), "false");
  EXPECT_EQ(json::Write(*v.Find("branch_restrictions")), "[]");
  EXPECT_EQ(json::Write(*v.Find("branch_restrictions_authorized")), "false");
  EXPECT_EQ(json::Write(*v.Find("readiness")), R"({"complete":false})");
  EXPECT_EQ(json::Write(*v.Find("ready")), "false");
}

TEST_F(PreflightTest, ACancelledConflictsReadEndsIt) {
  h_.bitbucket.On("GET", kPR, JSONAnswer(PullRequestJSON()));
  h_.bitbucket.On("GET", kPR + "/tasks", JSONAnswer(R"({"values":[]})"));
  h_.bitbucket.On("GET", kPR + "/statuses", JSONAnswer(R"({"values":[]})"));
  // The read breaks off because the command was interrupted.
  h_.bitbucket.On("GET", kPR + "/conflicts", testsupport::TransportError(Canceled()));
  // The restrictions are read after the conflicts, so a request for them would show that the
  // cancellation was taken for a merely unreadable part, as the 404 above is.
  h_.bitbucket.Never("GET", kRestrictions);
  auto r = Run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled()));
}

TEST_F(PreflightTest, AnItemLimitWithPagesLeftIsIncomplete) {
  std::string page;
  // Twenty pages of 50 tasks make 1000 items. They are all resolved, so the count of 0 cannot
  // block the merge and the unread pages alone must make the record incomplete.
  for (int i = 0; i < 50; ++i) page += std::string(i ? "," : "") + R"({"state":"RESOLVED"})";
  h_.bitbucket.On("GET", kPR, JSONAnswer(PullRequestJSON()));
  std::vector<Answer> pages;
  // Page i links to page i + 1, so the twentieth still names page 21 and the walk stops with
  // something left to read.
  for (int i = 1; i <= 20; ++i) {
    pages.push_back(JSONAnswer(R"({"values":[)" + page + R"(],"next":"https://api.bitbucket.org)" +
                               kPR + "/tasks?page=" + std::to_string(i + 1) + R"("})"));
  }
  h_.bitbucket.OnSequence("GET", kPR + "/tasks", pages);
  h_.bitbucket.On("GET", kPR + "/statuses", JSONAnswer(R"({"values":[]})"));
  h_.bitbucket.On("GET", kPR + "/conflicts", JSONAnswer("[]"));
  h_.bitbucket.On("GET", kRestrictions, JSONAnswer(R"({"values":[]})"));
  auto r = Run();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(json::Write(*r->readiness.Find("unresolved_tasks")), "0");
  EXPECT_EQ(json::Write(*r->readiness.Find("readiness")), R"({"complete":false})");
  EXPECT_EQ(json::Write(*r->readiness.Find("ready")), "false");
}

TEST(SubmitMerge, TellsAQueuedMergeFromAnAnswer) {
  testing::prHarness h;
  Session s = h.OpenSession();
  const std::string path = kPR + "/merge";
  const json::Value body =
      json::Value::MakeObject({{"close_source_branch", json::Value::Bool(false)}});
  // The body says MERGED but the status is 202. The status decides: the merge is only queued, and
  // the state stays empty instead of being taken from the body.
  h.bitbucket.On("POST", path, JSONAnswer(R"({"state":"MERGED"})", 202));
  auto queued = submitMerge(Context::Background(), *s.Client, path, body);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->response.Status, 202);
  EXPECT_EQ(queued->pullRequest.state, "");
  EXPECT_EQ(h.bitbucket.Requests()[0].body, R"({"close_source_branch":false})");

  h.bitbucket.On("POST", path, JSONAnswer(R"({"state":"MERGED"})", 200));
  auto merged = submitMerge(Context::Background(), *s.Client, path, body);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->pullRequest.state, "MERGED");

  // A 200 whose body cannot be decoded comes after the change was sent, so it is reported as a
  // partial outcome with its own exit code, not as a plain decoding failure.
  h.bitbucket.On("POST", path, JSONAnswer("not json", 200));
  auto bad = submitMerge(Context::Background(), *s.Client, path, body);
  ASSERT_FALSE(bad);
  const clierr::Error& r = testsupport::MustRecord(bad.error());
  EXPECT_EQ(r.Code, "mutation_response_invalid");
  EXPECT_EQ(r.ExitCode, 11);
  EXPECT_EQ(r.Outcome, "partial");
  EXPECT_EQ(r.HTTPStatus, 200);
}

}  // namespace
}  // namespace quinda::app
