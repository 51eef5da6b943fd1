/*
 * Runs the three write tools against a scripted Bitbucket server and checks both the reply
 * envelope and the requests that reached the server. The fixtures build on one another: the base
 * one scripts the repository read, and the merge and review ones add a World that scripts the
 * reads their tool makes before writing. Write calls a tool by name with JSON arguments under a
 * given connection config, and Writes lists the mutating requests sent so far. Refusal tests
 * therefore assert an error code together with an unchanged or empty list of writes.
 */
#include "internal/app/mcp/tools/write_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/mcp/assembly/tools_testing.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using testsupport::Answer;

const std::string kWriteRepo = "/2.0/repositories/ws/repo";
using testing::kPR;
// Stands for a branch that moved: it differs from the source head that the merge and review
// arguments expect.
const std::string kNewHead = "cccccccccccc";

class WriteToolsTest : public mcpToolsTest {
 protected:
  // Each tool checks the frozen repository before it writes, so the read behind that check has to
  // be answered in every test here.
  void SetUp() override { AllowRepository(); }
};

// The cases sit on both sides of the size limit: 262144 characters pass and 262145 are refused. A
// body of spaces alone is refused, yet spaces around real text are kept and sent as they are.
TEST_F(WriteToolsTest, CommentBodiesAndTheOnePost) {
  const std::string path = kPR + "/comments";
  h_.bitbucket.Allow("POST", path, JSONAnswer(R"({"id":7})", 201));
  struct Case {
    std::string body, code;
  } cases[] = {
      {"   ", "invalid_body"},
      {std::string(262145, 'x'), "invalid_body"},
      {std::string(262144, 'x'), ""},
      {"  keeps its spaces \n", ""},
  };
  // The server is shared by all cases, so its list of writes keeps growing. The counter holds the
  // expected total: it stays at 0 through the two refusals and ends at 2.
  size_t posts = 0;
  for (const Case& c : cases) {
    bool isError = false;
    json::Value env =
        Write("pr_comment_create",
              R"({"pull_request_id":42,"body":)" + json::Write(json::Value::String(c.body)) + "}",
              &isError, Config({"pr_comment_create"}));
    if (!c.code.empty()) {
      EXPECT_TRUE(isError);
      EXPECT_EQ(Code(env), c.code);
      EXPECT_EQ(Writes().size(), posts) << "a refused body sent nothing";
      continue;
    }
    ASSERT_FALSE(isError) << json::Write(env);
    EXPECT_EQ(Data(env, "outcome"), R"("confirmed")");
    EXPECT_EQ(Data(env, "comment"), R"({"id":7})");
    ++posts;
    ASSERT_EQ(Writes().size(), posts);
    // The last request must be the POST itself, with the text nested under content.raw and not
    // trimmed.
    EXPECT_EQ(h_.bitbucket.Requests().back().body,
              R"({"content":{"raw":)" + json::Write(json::Value::String(c.body)) + "}}");
  }
}

TEST_F(WriteToolsTest, RefusalsBeforeAnyWrite) {
  // A read-only login, a repository that changed its UUID.
  h_.sessions.policy = "read-only";
  // The session is opened again after each policy change so that the next call runs under the new
  // policy.
  session_ = h_.OpenSession();
  bool isError = false;
  json::Value denied = Write("pr_comment_create", R"({"pull_request_id":42,"body":"hi"})", &isError,
                             Config({"pr_comment_create"}));
  EXPECT_EQ(Code(denied), "local_policy_denied");
  h_.sessions.policy = "admin";
  session_ = h_.OpenSession();
  // Replaces the repository answer from SetUp with one that has another UUID. The path is the
  // same, so only the identity check can notice the change.
  h_.bitbucket.Allow("GET", kWriteRepo,
                     JSONAnswer(R"({"uuid":"{99999999-2222-3333-4444-555555555555}"})"));
  json::Value moved = Write("pr_comment_create", R"({"pull_request_id":42,"body":"hi"})", &isError,
                            Config({"pr_comment_create"}));
  EXPECT_EQ(Code(moved), "repository_uuid_mismatch");
  EXPECT_TRUE(Writes().empty());
}

TEST_F(WriteToolsTest, ADroppedAnswerIsUnknownAndNotRepeated) {
  // The transport fails instead of answering, which leaves open whether the comment was created.
  // The reply must say so, and the single entry in Writes shows that the POST was not tried again.
  h_.bitbucket.Allow("POST", kPR + "/comments", testsupport::TransportError(Fail("reset").error()));
  bool isError = false;
  json::Value env = Write("pr_comment_create", R"({"pull_request_id":42,"body":"hi"})", &isError,
                          Config({"pr_comment_create"}));
  EXPECT_TRUE(isError);
  EXPECT_EQ(Code(env), "mutation_outcome_unknown");
  EXPECT_EQ(env.Find("outcome")->Str(), "outcome_unknown");
  EXPECT_THAT(Writes(), ElementsAre("POST " + kPR + "/comments"));
}

class MergeToolTest : public WriteToolsTest {
 protected:
  // Takes the successive answers to reads of the pull request; tasks, statuses, conflicts and
  // branch restrictions are empty lists, so nothing there blocks a merge. An empty vector leaves
  // the pull request route as it was, for cases refused before that read.
  void World(std::vector<Answer> prs) {
    if (!prs.empty()) {
      // A route scripted again keeps its count of uses: the answers already
      // served stand first.
      std::vector<Answer> answers(static_cast<size_t>(h_.bitbucket.Uses("GET", kPR)),
                                  JSONAnswer("{}"));
      answers.insert(answers.end(), prs.begin(), prs.end());
      // If the route was already read three times, three "{}" fillers come first and the fourth
      // read gets the first answer of this case.
      h_.bitbucket.OnSequence("GET", kPR, std::move(answers));
    }
    h_.bitbucket.Allow("GET", kPR + "/tasks", JSONAnswer(R"({"values":[]})"));
    h_.bitbucket.Allow("GET", kPR + "/statuses", JSONAnswer(R"({"values":[]})"));
    h_.bitbucket.Allow("GET", kPR + "/conflicts", JSONAnswer(R"({"values":[]})"));
    h_.bitbucket.Allow("GET", kWriteRepo + "/branch-restrictions", JSONAnswer(R"({"values":[]})"));
  }
  mcpConfig Granted() {
    mcpConfig c = Config({"pr_merge"});
    // The grant is bound to one pull request and one pair of heads, so changing any of the three
    // in the arguments no longer matches it.
    c.merge_grants = std::vector<mergeGrant>{{42, kSourceHash, kDestinationHash}};
    return c;
  }
  static std::string Args(const std::string& source = kSourceHash) {
    return R"({"pull_request_id":42,"expected_source_head":")" + source +
           R"(","expected_destination_head":")" + kDestinationHash + R"("})";
  }
};

TEST_F(MergeToolTest, MergesWithAnExactGrant) {
  // Two answers are needed because the pull request is read for the preflight and again just
  // before the merge. Both show the expected heads.
  World({JSONAnswer(PullRequestJSON()), JSONAnswer(PullRequestJSON())});
  h_.bitbucket.On("POST", kPR + "/merge", JSONAnswer(R"({"id":42,"state":"MERGED"})"));
  bool isError = false;
  json::Value env = Write("pr_merge", Args(), &isError, Granted());
  ASSERT_FALSE(isError) << json::Write(env);
  EXPECT_EQ(Data(env, "state"), R"("merged")");
  EXPECT_EQ(Data(env, "atomic_head_guard"), "false");
  EXPECT_THAT(Writes(), ElementsAre("POST " + kPR + "/merge"));
  EXPECT_EQ(h_.bitbucket.Requests().back().body, "{}");
}

// The cases stop at successive stages. A blank head fails the argument check, a missing or padded
// one fails the grant, a new head on the first read is stale, and a new head on the second read is
// caught just before the merge.
TEST_F(MergeToolTest, HeadChecks) {
  struct Case {
    std::string name, args;
    std::vector<Answer> prs;
    mcpConfig cfg;
    std::string code;
  } cases[] = {
      {"no grant", Args(), {}, Config({"pr_merge"}), "mcp_grant_denied"},
      {"padded head", Args(std::string(" ") + kSourceHash), {}, Granted(), "mcp_grant_denied"},
      {"stale", Args(), {JSONAnswer(PullRequestJSON(kNewHead))}, Granted(), "stale_pull_request"},
      {"moved before the merge",
       Args(),
       {JSONAnswer(PullRequestJSON()), JSONAnswer(PullRequestJSON(kNewHead))},
       Granted(),
       "head_changed_before_merge"},
      {"blank head",
       R"({"pull_request_id":42,"expected_source_head":" ","expected_destination_head":"b"})",
       {},
       Granted(),
       "invalid_merge"},
  };
  for (Case& c : cases) {
    World(c.prs);
    bool isError = false;
    json::Value env = Write("pr_merge", c.args, &isError, c.cfg);
    EXPECT_TRUE(isError) << c.name;
    EXPECT_EQ(Code(env), c.code) << c.name;
    EXPECT_TRUE(Writes().empty()) << c.name;
  }
  // Write scope "repository" waives the grant; the heads are still checked.
  mcpConfig open = Config({"pr_merge"});
  // The config has no merge grants, so reaching "stale_pull_request" proves that the call got past
  // the grant check and was stopped by the head comparison.
  open.write_scope = "repository";
  World({JSONAnswer(PullRequestJSON(kNewHead))});
  bool isError = false;
  EXPECT_EQ(Code(Write("pr_merge", Args(), &isError, open)), "stale_pull_request");
}

class ReviewToolTest : public WriteToolsTest {
 protected:
  void World() {
    h_.bitbucket.Allow("GET", kPR, JSONAnswer(PullRequestJSON()));
    h_.bitbucket.Allow(
        "GET", testing::kRangeDiffstat,
        JSONAnswer(R"({"values":[{"new":{"path":"f.txt"},"old":{"path":"f.txt"}}]})"));
    h_.bitbucket.Allow("GET", kPR + "/tasks", JSONAnswer(R"({"values":[]})"));
    h_.bitbucket.Allow("GET", kPR + "/statuses", JSONAnswer(R"({"values":[]})"));
    Answer diff;
    diff.headers.Set("Content-Type", "text/plain");
    diff.body =
        "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,3 @@\n a\n+b\n c\n";
    h_.bitbucket.Allow("GET", kRangeDiff, diff);
  }
  // The defaults describe an approval with a summary, which publishes the findings, then the
  // summary, then the decision. The strings are pasted in without escaping, so they must not
  // contain quotes or backslashes.
  static std::string Args(const std::string& head, const std::string& findings,
                          const std::string& summary = "done",
                          const std::string& decision = "approved") {
    return R"({"pull_request_id":42,"expected_head":")" + head +
           R"(","submission":{"schema_version":"quinda.review-submission.v1","decision":")" +
           decision + R"(","summary":")" + summary + R"(","findings":[)" + findings + "]}}";
  }
  static std::string Finding(const std::string& id, int line) {
    return R"({"client_id":")" + id +
           R"(","body":"look","anchor":{"path":"f.txt","side":"destination","start_line":)" +
           std::to_string(line) + "}}";
  }
};

TEST_F(ReviewToolTest, ASummaryFailureLeavesTheDecisionPending) {
  World();
  // Findings and the summary are posted to the same route, so the order of the answers decides
  // what fails: the two findings succeed and the third POST, the summary, gets a 500.
  h_.bitbucket.OnSequence("POST", kPR + "/comments",
                          {JSONAnswer(R"({"id":1})", 201), JSONAnswer(R"({"id":2})", 201),
                           JSONAnswer(R"({"error":{"message":"no"}})", 500)});
  // The approval must not be sent once the summary has failed, otherwise the decision would stand
  // without its explanation.
  h_.bitbucket.Never("POST", kPR + "/approve");
  bool isError = false;
  json::Value env =
      Write("pr_review_submit", Args(kSourceHash, Finding("one", 2) + "," + Finding("two", 3)),
            &isError, Config({"pr_review_submit"}));
  ASSERT_TRUE(isError);
  const json::Value* receipt = env.Find("data")->Find("receipt");
  ASSERT_NE(receipt, nullptr) << json::Write(env);
  EXPECT_EQ(receipt->Find("outcome")->Str(), "partial");
  // Completed steps carry the client ids of the findings, in the order they were posted, and the
  // remote ids 1 and 2 line up with them.
  EXPECT_EQ(json::Write(*receipt->Find("completed")), R"(["inline:one","inline:two"])");
  EXPECT_EQ(json::Write(*receipt->Find("pending")), R"(["summary","decision"])");
  EXPECT_EQ(json::Write(*receipt->Find("remote_ids")), "[1,2]");
  // The recovery guidance puts its reads into the receipt and the agent
  // error record into error_details.
  const json::Value& details = *env.Find("data")->Find("error_details");
  EXPECT_EQ(details.Find("schema_version")->Str(), "quinda.mcp-error.v2");
  EXPECT_EQ(details.Find("outcome")->Str(), "partial");
  EXPECT_EQ(json::Write(*receipt->Find("reconciliation")),
            json::Write(*details.Find("reconciliation")));
  std::vector<std::string> tools;
  for (const json::Value& step : details.Find("recovery")->Items()) {
    tools.push_back(std::string(step.Find("tool")->Str()) + " " +
                    json::Write(*step.Find("arguments")));
  }
  EXPECT_THAT(tools, ElementsAre(R"(pr_comments_list {"pull_request_id":42})",
                                 R"(pr_get {"pull_request_id":42})"));
  // Two findings and the failed summary make three; the failed POST was not repeated.
  EXPECT_EQ(Writes().size(), 3u);
}

TEST_F(ReviewToolTest, RefusalsBeforeAnyWrite) {
  World();
  struct Case {
    // In the second and third cases the first finding is valid on its own, so an empty list of
    // writes shows that the whole submission is checked before anything is posted.
    std::string name, args, code;
  } cases[] = {
      {"moved head", Args(kNewHead, Finding("one", 2)), "stale_or_incomplete_review_context"},
      {"line outside the diff", Args(kSourceHash, Finding("one", 2) + "," + Finding("two", 9)),
       "invalid_anchor"},
      {"duplicate ids", Args(kSourceHash, Finding("one", 2) + "," + Finding("one", 3)),
       "invalid_client_id"},
      // The argument check of every connection refuses it as a whole.
      {"no head", Args("", ""), "invalid_review"},
  };
  for (const Case& c : cases) {
    bool isError = false;
    json::Value env = Write("pr_review_submit", c.args, &isError, Config({"pr_review_submit"}));
    EXPECT_TRUE(isError) << c.name;
    EXPECT_EQ(Code(env), c.code) << c.name;
  }
  EXPECT_TRUE(Writes().empty());
  // A plain comment-only review publishes nothing and is confirmed.
  bool isError = false;
  // With no findings, an empty summary and the decision "commented" there is nothing to send. The
  // receipt then holds only its outcome, since the empty lists are left out of the JSON.
  json::Value env = Write("pr_review_submit", Args(kSourceHash, "", "", "commented"), &isError,
                          Config({"pr_review_submit"}));
  ASSERT_FALSE(isError) << json::Write(env);
  EXPECT_EQ(json::Write(*env.Find("data")), R"({"outcome":"confirmed"})");
}

}  // namespace
}  // namespace quinda::app
