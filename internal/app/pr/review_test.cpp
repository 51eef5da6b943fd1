/*
 * Drives the review decision and submission commands through a harness that stubs HTTP answers by
 * method and path, and checks validateSubmission and parseDiffLineMap directly. A command test
 * stubs answers, runs a command line, then compares the printed output, the requests sent or the
 * failure record. Which requests went out matters as much as the result: a refusal must publish
 * nothing, and a failed publication must not be repeated. The submission tests share one small
 * diff, and their finding line numbers make sense only against it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/pr/submission.hpp"
#include "internal/app/pr/testing.hpp"
#include "internal/app/pr/workflow.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using testing::Failure;
using testing::FailureOf;
using ::testing::HasSubstr;
using testing::kPR42;
using testing::kRangeDiff;
using testing::kRangeDiffstat;
using testing::kSourceHash;
using testing::PullRequestJSON;
using testsupport::Answer;
using testsupport::JSONAnswer;

using testing::kPR;

// GoogleTest constructs the fixture anew for each test, while stubs, output and recorded requests
// build up in h_ within one test.
class DecisionTest : public ::testing::Test {
 protected:
  Failure RunFailure(std::vector<std::string> args) {
    return FailureOf(h_.RunJSON(std::move(args)));
  }
  testing::prHarness h_;
};

// The id is typed as 042 while the stubs sit at kPR, so the number is normalised before it enters
// a path. The single GET serves to compare the head; after the POST nothing is read again.
TEST_F(DecisionTest, ApproveWithTheExpectedHeadSendsAtOnceAfterOneRead) {
  h_.bitbucket.On("GET", kPR, JSONAnswer(PullRequestJSON()));
  // The keys of user arrive as b, a and are expected as a, b below: the answer is printed with
  // sorted keys.
  h_.bitbucket.On("POST", kPR + "/approve",
                  JSONAnswer(R"({"approved":true,"user":{"b":1,"a":2}})"));
  ASSERT_TRUE(h_.RunJSON({"pr", "review", "approve", "042", "--expected-head", kSourceHash}));
  EXPECT_THAT(h_.bitbucket.Seen(), ElementsAre("GET " + kPR, "POST " + kPR + "/approve"));
  EXPECT_EQ(h_.Data(),
            R"({"outcome":"confirmed","review":{"approved":true,"user":{"a":2,"b":1}}})");
  EXPECT_THAT(h_.Out(), HasSubstr(R"("command": "pr.review.approve")"));
  EXPECT_EQ(h_.bitbucket.Requests()[1].body, "");
  ASSERT_EQ(h_.sessions.opened.size(), 1u);
  EXPECT_TRUE(h_.sessions.opened[0].write);
}

// Taking back a decision compares no head, so the DELETE is the only request. A 204 has no body,
// and the printed review is then an empty object.
TEST_F(DecisionTest, WithdrawalsNeedNoHashAndNoRead) {
  h_.bitbucket.On("DELETE", kPR + "/approve", Answer{204, {}, "", {}});
  ASSERT_TRUE(h_.RunJSON({"pr", "review", "unapprove", "42"}));
  EXPECT_THAT(h_.bitbucket.Seen(), ElementsAre("DELETE " + kPR + "/approve"));
  EXPECT_EQ(h_.Data(), R"({"outcome":"confirmed","review":{}})");

  h_.t.out->clear();
  h_.bitbucket.On("DELETE", kPR + "/request-changes", Answer{204, {}, "", {}});
  ASSERT_TRUE(h_.RunJSON({"pr", "review", "withdraw", "42"}));
  EXPECT_THAT(h_.Out(), HasSubstr(R"("command": "pr.review.withdraw")"));
}

// Goes from checks on the command line alone, to the head comparison that costs one GET, to the
// local policy. The request list at the end spans the whole test, so it shows that no refusal sent
// a POST or DELETE.
TEST_F(DecisionTest, RefusalsBeforeAnythingIsSent) {
  const Failure missingHead{
      "invalid_expected-head",
      "expected-head: " +
          currentValuesError("is required when publishing a review decision.", {"42", "ws/repo", ""}),
      2};
  EXPECT_EQ(RunFailure({"pr", "review", "request-changes", "42"}), missingHead);
  EXPECT_EQ(RunFailure({"pr", "review", "approve", "42", "--expected-head", "  "}).code,
            "invalid_expected-head");
  EXPECT_EQ(RunFailure({"pr", "review", "approve", "--expected-head", "x"}).code,
            "invalid_arguments");
  EXPECT_EQ(RunFailure({"pr", "review", "approve", "4x", "--expected-head", "x"}).code,
            "invalid_pr-id");
  EXPECT_TRUE(h_.sessions.opened.empty());

  h_.bitbucket.On("GET", kPR, JSONAnswer(PullRequestJSON()));
  // This head differs from the stubbed one in its last digit only, and that is enough to refuse
  // the approval.
  EXPECT_EQ(RunFailure({"pr", "review", "approve", "42", "--expected-head", "aaaaaaaaaaab"}),
            (Failure{"stale_pull_request", "pull request source head changed", 6}));
  h_.sessions.policy = "read-only";
  EXPECT_EQ(RunFailure({"pr", "review", "unapprove", "42"}).code, "local_policy_denied");
  EXPECT_THAT(h_.bitbucket.Seen(), ElementsAre("GET " + kPR));
}

// The connection breaks during the POST, so the decision may or may not have taken effect. The
// command can neither report success nor send again; it exits with 10 and names the command that
// shows the actual state.
TEST_F(DecisionTest, ALostAnswerNamesTheOneReadCommand) {
  h_.bitbucket.On("POST", kPR + "/request-changes",
                  testsupport::TransportError(Error::Msg("connection reset")));
  h_.bitbucket.On("GET", kPR, JSONAnswer(PullRequestJSON()));
  Status s = h_.RunJSON({"pr", "review", "request-changes", "42", "--expected-head", kSourceHash});
  const clierr::Error& r = testsupport::MustRecord(s.error());
  EXPECT_EQ(r.Code, "mutation_outcome_unknown");
  EXPECT_EQ(clierr::Exit(s.error()), 10);
  EXPECT_THAT(r.Reconciliation, ElementsAre("quinda pr view 42 --repo 'ws/repo' --profile 'work'"));
  EXPECT_EQ(h_.bitbucket.Uses("POST", kPR + "/request-changes"), 1);
}

TEST_F(DecisionTest, TextModeWritesTheHeaderAndTheText) {
  h_.bitbucket.On("DELETE", kPR + "/approve", Answer{204, {}, "", {}});
  ASSERT_TRUE(
      h_.Run({"--output", "table", "--repo", "ws/repo", "pr", "review", "unapprove", "42"}));
  EXPECT_EQ(h_.Out(),
            "Repository: ws/repo\nLogin: work\n"
            "Repository ID: {11111111-2222-3333-4444-555555555555}\n\n"
            "Removed approval from PR #42.\nThis did not merge code.\n"
            "Check: quinda pr view 42 --repo 'ws/repo' --profile 'work'\n"
            "Use --output json for all fields.\n");
}

// --- review submission ---------------------------------------------------------------

TEST(ValidateSubmission, RulesInOrder) {
  // Uses EXPECT because the ASSERT macros need a function returning void. JSON that fails to parse
  // or decode is reported with its text, and the case continues with whatever s then holds.
  auto make = [](std::string json) {
    prx::ReviewSubmission s;
    auto v = json::Parse(json);
    EXPECT_TRUE(v) << json;
    if (v) {
      EXPECT_TRUE(json::Decode(*v, s)) << json;
    }
    return s;
  };
  // Plain concatenation without JSON escaping: id and body must not contain quotes or backslashes,
  // and anchor must be complete JSON, as it goes in unquoted.
  auto finding = [](std::string id, std::string body, std::string anchor) {
    return R"({"client_id":")" + id + R"(","body":")" + body + R"(","anchor":)" + anchor + "}";
  };
  const std::string a = R"({"path":"f","side":"source","start_line":10})";
  const std::string head =
      R"({"schema_version":"quinda.review-submission.v1","decision":"approved",)";
  struct Case {
    std::string json;
    Failure want;
  };
  // 256 KiB is 262144 bytes, so big is one byte over the limit for a body and half is exactly at
  // it.
  const std::string big(262145, 'x');
  const std::string half(262144, 'y');
  // The v2 record also has an unknown decision, yet the schema is reported: it is checked first.
  // In the total-size case each part is legal by itself: a summary of 524288 bytes plus two bodies
  // of 262144 make 1048576, exactly 1 MiB, and the one-byte body of C goes over. The last summary,
  // 524289 bytes, is one over 512 KiB. An id of 129 characters shares its message with empty and
  // duplicate ids.
  const Case cases[] = {
      {head + R"("findings":[)" + finding("A", "b", a) + "]}", {}},
      {R"({"schema_version":"quinda.review-submission.v2","decision":"x"})",
       {"invalid_schema_version", "schema_version: expected quinda.review-submission.v1", 2}},
      {R"({"schema_version":"quinda.review-submission.v1","decision":"Approved"})",
       {"invalid_decision", "decision: expected commented, approved, or changes_requested", 2}},
      {head + R"("findings":[)" + finding("A", "b", a) + "," + finding("A", "c", a) + "]}",
       {"invalid_client_id", "client_id: finding client_id values must be non-empty and unique",
        2}},
      {head + R"("findings":[)" + finding(std::string(129, 'i'), "b", a) + "]}",
       {"invalid_client_id", "client_id: finding client_id values must be non-empty and unique",
        2}},
      {head + R"("findings":[)" + finding("", "b", a) + "]}",
       {"invalid_client_id", "client_id: finding client_id values must be non-empty and unique",
        2}},
      {head + R"("findings":[)" + finding("A", " ", a) + "]}",
       {"invalid_finding.body", "finding.body: cannot be empty", 2}},
      {head + R"("findings":[)" + finding("A", big, a) + "]}",
       {"invalid_finding.body", "finding.body: must not exceed 256 KiB", 2}},
      {head + R"("findings":[)" +
           finding("A", "b", R"({"path":"","side":"source","start_line":1})") + "]}",
       {"invalid_anchor", "anchor: path and positive start_line are required", 2}},
      {head + R"("findings":[)" +
           finding("A", "b", R"({"path":"f","side":"source","start_line":10,"end_line":9})") + "]}",
       {"invalid_anchor", "anchor: end_line must be at least start_line", 2}},
      {head + R"("findings":[)" +
           finding("A", "b", R"({"path":"f","side":"Source","start_line":1})") + "]}",
       {"invalid_anchor.side", "anchor.side: expected source or destination", 2}},
      {head + R"("summary":")" + std::string(524288, 's') + R"(","findings":[)" +
           finding("A", half, a) + "," + finding("B", half, a) + "," + finding("C", "z", a) + "]}",
       {"invalid_submission", "submission: summary and findings must not exceed 1 MiB", 2}},
      {head + R"("summary":")" + std::string(524289, 's') + R"("})",
       {"invalid_summary", "summary: must not exceed 512 KiB", 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf(validateSubmission(make(c.json))), c.want) << c.json.substr(0, 200);
  }
}

TEST(ParseDiffLineMap, SidesAndHunks) {
  // In the first hunk both sides start at 10. A context line takes a number on each side, a minus
  // line on the source only, a plus line on the destination only: old is source 11, new1 and new2
  // are destination 11 and 12, same2 is source 12 and destination 13. The backslash line takes
  // none.
  const std::string diff =
      "diff --git a/f.txt b/f.txt\n"
      "--- a/f.txt\n+++ b/f.txt\n"
      "@@ -10,3 +10,4 @@ ctx\n"
      " same\n-old\n+new1\n+new2\n same2\n\\ No newline\n"
      "diff --git a/new.txt b/new.txt\n"
      "@@ -0,0 +1,2 @@\n+a\n+b\n"
      "diff --git a/gone.txt b/gone.txt\n"
      "@@ -1 +0,0 @@\n-x\n"
      "diff --git a/bin b/bin\nBinary files differ\n";
  diffLines m = parseDiffLineMap(diff);
  EXPECT_THAT(m["f.txt"]["source"], ElementsAre(10, 11, 12));
  EXPECT_THAT(m["f.txt"]["destination"], ElementsAre(10, 11, 12, 13));
  EXPECT_THAT(m["new.txt"]["destination"], ElementsAre(1, 2));
  EXPECT_TRUE(m["new.txt"]["source"].empty());
  // A range without a count, as in -1, covers one line.
  EXPECT_THAT(m["gone.txt"]["source"], ElementsAre(1));
  EXPECT_TRUE(m["bin"]["source"].empty());
  // A plus line counts only inside a hunk of a named file; loose text gives an empty map.
  EXPECT_TRUE(parseDiffLineMap("not a diff\n+x\n").empty());
}

class SubmitTest : public ::testing::Test {
 protected:
  // Pull request 42 changing f.txt: lines 10 to 14 on the destination side.
  void World() {
    h_.bitbucket.On("GET", kPR, JSONAnswer(PullRequestJSON()));
    h_.bitbucket.On("GET", kRangeDiffstat, JSONAnswer(R"({"values":[{"new":{"path":"f.txt"}}]})"));
    h_.bitbucket.On("GET", kPR + "/tasks", JSONAnswer(R"({"values":[]})"));
    h_.bitbucket.On("GET", kPR + "/statuses", JSONAnswer(R"({"values":[]})"));
    Answer diff;
    diff.headers.Set("Content-Type", "text/plain");
    diff.body = "diff --git a/f.txt b/f.txt\n@@ -8,2 +10,5 @@\n same\n+a\n+b\n+c\n same\n";
    h_.bitbucket.On("GET", kRangeDiff, diff);
  }
  // The extra arguments follow the built-in ones, so a second --expected-head among them overrides
  // kSourceHash; the stale case in ChecksBeforeAnyRequest depends on that order.
  Status Submit(const std::string& review, std::vector<std::string> extra = {}) {
    h_.t.app->In = std::make_shared<StringInput>(review);
    std::vector<std::string> args{"pr", "review", "submit", "42", "--expected-head", kSourceHash};
    args.insert(args.end(), extra.begin(), extra.end());
    return h_.RunJSON(args);
  }
  // Also used after failed commands, since a partial submission still prints its receipt under
  // data.
  std::string Receipt() const {
    auto v = json::Parse(h_.Out());
    return v && v->Find("data") ? json::Write(*v->Find("data")) : "<none>";
  }
  testing::prHarness h_;
};

// An end of 0 leaves end_line out. The body is derived from the id, so a published comment can be
// traced to its finding.
std::string Finding(const std::string& id, const std::string& side, int start, int end = 0) {
  return R"({"client_id":")" + id + R"(","body":"about )" + id + R"(","anchor":{"path":"f.txt",)" +
         R"("side":")" + side + R"(","start_line":)" + std::to_string(start) +
         (end ? R"(,"end_line":)" + std::to_string(end) : "") + "}}";
}

const std::string kHead = R"({"schema_version":"quinda.review-submission.v1",)";

TEST_F(SubmitTest, PublishesFindingsSummaryAndDecisionInOrder) {
  World();
  // The second answer has no id. B still counts as completed, but remote_ids holds only 101 and
  // 103, so the two lists cannot be matched by position.
  h_.bitbucket.OnSequence(
      "POST", kPR + "/comments",
      {JSONAnswer(R"({"id":101})"), JSONAnswer(R"({"x":1})"), JSONAnswer(R"({"id":103})")});
  h_.bitbucket.On("POST", kPR + "/approve", JSONAnswer("{}"));
  ASSERT_TRUE(Submit(kHead + R"("decision":"approved","summary":"Looks good","findings":[)" +
                     Finding("A", "destination", 12, 14) + "," + Finding("B", "destination", 12) +
                     "]}"))
      << h_.Err();
  auto reqs = h_.bitbucket.Requests();
  ASSERT_GE(reqs.size(), 4u);
  std::vector<std::string> posts;
  // Reads are in the log too, so only POST bodies are kept. The approve request has no body and
  // ends the list as an empty string.
  for (const auto& r : reqs) {
    if (r.method == "POST") posts.push_back(r.body);
  }
  EXPECT_THAT(
      posts, ElementsAre(
                 R"({"content":{"raw":"about A"},"inline":{"path":"f.txt","start_to":12,"to":14}})",
                 R"({"content":{"raw":"about B"},"inline":{"path":"f.txt","to":12}})",
                 R"({"content":{"raw":"Looks good"}})", ""));
  EXPECT_EQ(Receipt(),
            R"({"receipt":{"outcome":"confirmed","remote_ids":[101,103],"completed":)"
            R"(["inline:A","inline:B","summary","decision"]},"schema_version":)"
            R"("quinda.review-receipt.v1","snapshot":{"destination_hash":"bbbbbbbbbbbb",)"
            R"("source_hash":"aaaaaaaaaaaa"}})");
}

// A is accepted and B refused, which stops the run. Everything from B on is pending, the refused
// item included, and A stays listed as completed because its comment is already published.
TEST_F(SubmitTest, ASecondFindingRefusedLeavesAPartialReceipt) {
  World();
  h_.bitbucket.OnSequence("POST", kPR + "/comments",
                          {JSONAnswer(R"({"id":1})"), JSONAnswer(R"({"error":{}})", 400)});
  h_.bitbucket.Never("POST", kPR + "/approve");
  Status s = Submit(kHead + R"("decision":"approved","summary":"S","findings":[)" +
                    Finding("A", "destination", 11) + "," + Finding("B", "destination", 12) + "," +
                    Finding("C", "source", 8) + "]}");
  const clierr::Error& r = testsupport::MustRecord(s.error());
  EXPECT_EQ(r.Code, "partial_mutation");
  EXPECT_EQ(r.ExitCode, 11);
  EXPECT_EQ(r.Outcome, "partial");
  const std::vector<std::string> recovery{
      "quinda pr comment list 42 --repo 'ws/repo' --profile 'work'",
      "quinda pr view 42 --repo 'ws/repo' --profile 'work'",
      "Check the first pending action's result before trying it again. Later pending actions "
      "were not attempted. One page cannot prove a comment is absent."};
  EXPECT_EQ(r.Reconciliation, recovery);
  EXPECT_EQ(Receipt(),
            R"({"receipt":{"outcome":"partial","remote_ids":[1],"completed":["inline:A"],)"
            R"("pending":["inline:B","inline:C","summary","decision"],"reconciliation":[)"
            R"("quinda pr comment list 42 --repo 'ws/repo' --profile 'work'",)"
            R"("quinda pr view 42 --repo 'ws/repo' --profile 'work'","Check the first pending )"
            R"(action's result before trying it again. Later pending actions were not attempted. )"
            R"(One page cannot prove a comment is absent."]},"schema_version":)"
            R"("quinda.review-receipt.v1"})");
  EXPECT_THAT(h_.Out(), HasSubstr(R"("Bitbucket returned HTTP 400")"));
  EXPECT_EQ(h_.bitbucket.Uses("POST", kPR + "/comments"), 2);
}

// The outcome is partial even with nothing completed. The matched text has pending right after
// outcome, so empty remote_ids and completed are left out. A commented review posts no decision,
// hence the summary is the only pending item.
TEST_F(SubmitTest, TheFirstItemRefusedIsStillPartial) {
  World();
  h_.bitbucket.On("POST", kPR + "/comments", JSONAnswer("{}", 500));
  Status s = Submit(kHead + R"("decision":"commented","summary":"S"})");
  EXPECT_EQ(FailureOf(s).code, "partial_mutation");
  EXPECT_THAT(Receipt(), HasSubstr(R"("receipt":{"outcome":"partial","pending":["summary"],)"));
  EXPECT_EQ(h_.bitbucket.Uses("POST", kPR + "/comments"), 1);  // never repeated
}

TEST_F(SubmitTest, AFailedDecisionLeavesOnlyTheDecisionPending) {
  World();
  h_.bitbucket.On("POST", kPR + "/comments", JSONAnswer(R"({"id":5})"));
  h_.bitbucket.On("POST", kPR + "/request-changes", JSONAnswer("{}", 409));
  Status s = Submit(kHead + R"("decision":"changes_requested","findings":[)" +
                    Finding("A", "source", 8, 9) + "]}");
  EXPECT_EQ(FailureOf(s).code, "partial_mutation");
  EXPECT_THAT(Receipt(), HasSubstr(R"("completed":["inline:A"],"pending":["decision"])"));
  EXPECT_EQ(h_.bitbucket.Requests().back().method, "POST");
}

// The missing flag, the unknown JSON field and the duplicate ids are refused before a session is
// opened. Anchors and the head can only be judged against the pull request, so they cost reads,
// but still no POST.
TEST_F(SubmitTest, ChecksBeforeAnyRequest) {
  EXPECT_EQ(FailureOf(h_.RunJSON({"pr", "review", "submit", "42"})).code, "invalid_expected-head");
  EXPECT_EQ(
      FailureOf(
          Submit(
              R"({"schema_version":"quinda.review-submission.v1","decision":"commented","extra":1})"))
          .code,
      "invalid_json");
  EXPECT_EQ(FailureOf(Submit(kHead + R"("decision":"commented","findings":[)" +
                             Finding("A", "source", 1) + "," + Finding("A", "source", 1) + "]}"))
                .code,
            "invalid_client_id");
  EXPECT_TRUE(h_.sessions.opened.empty());
  EXPECT_TRUE(h_.bitbucket.Requests().empty());

  World();
  struct Case {
    std::string finding;
    Failure want;
  };
  const Case cases[] = {
      {Finding("A", "destination", 15),
       {"invalid_anchor", "anchor: destination f.txt:15-0 is not present in the current diff", 2}},
      {Finding("A", "source", 8, 10),
       {"invalid_anchor", "anchor: source f.txt:8-10 is not present in the current diff", 2}},
      {R"({"client_id":"A","body":"b","anchor":{"path":"other","side":"source","start_line":1}})",
       {"invalid_anchor", "anchor: path is not in the current diffstat: other", 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf(Submit(kHead + R"("decision":"approved","findings":[)" + c.finding + "]}")),
              c.want);
  }
  EXPECT_EQ(
      FailureOf(Submit(kHead + R"("decision":"commented"})", {"--expected-head", "aaaaaaaaaaab"})),
      (Failure{"stale_pull_request", "pull request source head changed before review submission",
               6}));
  for (const auto& r : h_.bitbucket.Requests()) EXPECT_EQ(r.method, "GET");
}

// With no findings, an empty summary and a commented decision there is no action to take. The
// outcome is still confirmed, and the receipt keeps the snapshot but has no completed list.
TEST_F(SubmitTest, NothingToPublishSendsNothing) {
  World();
  ASSERT_TRUE(Submit(kHead + R"("decision":"commented","summary":""})"));
  EXPECT_EQ(Receipt(),
            R"({"receipt":{"outcome":"confirmed"},"schema_version":"quinda.review-receipt.v1",)"
            R"("snapshot":{"destination_hash":"bbbbbbbbbbbb","source_hash":"aaaaaaaaaaaa"}})");
}

}  // namespace
}  // namespace quinda::app
