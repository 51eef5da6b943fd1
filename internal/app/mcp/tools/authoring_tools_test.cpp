/*
 * Drives the six authoring tools through a server whose Bitbucket is scripted, and checks both
 * sides of each call: the envelope the agent reads and the request Bitbucket receives. The fixture
 * permits the repository before every test, so a refusal comes from the arguments, the text or the
 * login's policy. Request counts matter as much as error codes here, since a refused call must
 * leave no write behind.
 */
#include "internal/app/mcp/tools/authoring_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/mcp/assembly/tools_testing.hpp"
#include "internal/app/mcp/records/tool_table.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;

const std::string kAuthoringRepo = "/2.0/repositories/ws/repo";

class AuthoringToolsTest : public mcpToolsTest {
 protected:
  void SetUp() override { AllowRepository(); }
  mcpConfig All() {
    return Config({"pr_create", "pr_edit", "pr_comment_reply", "pr_comment_edit", "pr_task_create",
                   "pr_task_edit"});
  }
};

TEST_F(AuthoringToolsTest, RegisteredInOrderWithClosedSchemas) {
  App& app = *h_.t.app;
  // The two servers differ by five enabled names, so anything registered without being enabled
  // would upset the size comparison below.
  auto only = buildMCPServer(app, session_, Config({"pr_task_edit"}));
  auto all = buildMCPServer(app, session_, All());
  std::vector<std::string> names;
  for (const auto& t : all->Tools()) {
    // The authoring tools are the writes whose rows hint their arguments.
    const mcpToolRow* row = findMCPTool(t.name);
    if (row->kind == mcpToolKind::write && !row->hint.empty()) names.push_back(t.name);
  }
  EXPECT_THAT(names, ElementsAre("pr_create", "pr_edit", "pr_comment_reply", "pr_comment_edit",
                                 "pr_task_create", "pr_task_edit"));
  // Six names against one must add exactly five tools; enabling pr_task_edit alone brings none of
  // its siblings.
  EXPECT_EQ(all->Tools().size(), only->Tools().size() + 5);
  // The schema is compared as written text, which also fixes the order of its members. The
  // maxLength 262144 is 256 * 1024, the 256 KiB that the refusal hint states.
  EXPECT_EQ(
      json::Write(authoringSchema({"pull_request_id", "body"}, {})),
      R"({"type":"object","additionalProperties":false,"required":["pull_request_id","body"],)"
      R"("properties":{"pull_request_id":{"type":"integer","minimum":1,)"
      R"("description":"positive pull request ID"},"body":{"type":)"
      R"("string","maxLength":262144,"minLength":1,"description":"Plain text to publish; )"
      R"(multiline text is preserved."}}})");
  // Each row breaks a different rule: an edit that changes nothing, a field the tool does not take
  // (task_id), a null in place of a string, and an empty body, which only a description may have.
  struct Case {
    std::string tool, args, hint;
  } cases[] = {
      {"pr_edit", R"({"pull_request_id":1})",
       "positive pull_request_id and at least one title, description or destination string"},
      {"pr_comment_edit", R"({"pull_request_id":1,"comment_id":2,"task_id":3,"body":"x"})",
       "positive pull_request_id and comment_id; body string"},
      {"pr_edit", R"({"pull_request_id":1,"description":null})",
       "positive pull_request_id and at least one title, description or destination string"},
      {"pr_task_create", R"({"pull_request_id":1,"body":""})",
       "positive pull_request_id; body string"},
  };
  for (const Case& c : cases) {
    bool isError = false;
    json::Value env = Write(c.tool, c.args, &isError, All());
    EXPECT_TRUE(isError) << c.args;
    // The hint, then what the check refused.
    EXPECT_THAT(std::string(env.Find("message")->Str()),
                ::testing::StartsWith("arguments: provide " + c.hint +
                                      ". Do not send null or other fields. Text must not exceed "
                                      "256 KiB; only a description can be empty. Refused: "))
        << c.args;
  }
  // Arguments are refused before the session sends anything, reads included.
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
}

TEST_F(AuthoringToolsTest, ReceiptsNeverRepeatTheText) {
  h_.bitbucket.On("POST", kAuthoringRepo + "/pullrequests",
                  JSONAnswer(R"({"id":9,"title":"T","description":"secret text",)"
                             R"("source":{"branch":{"name":"f"}},"destination":{"branch":)"
                             R"({"name":"main"}},"links":{"html":{"href":"https://x/9"}}})",
                             201));
  // The answer's id, 77, differs from the comment_id 5 in the call. The receipt below expects 5,
  // so an edit reports the id it was asked to change.
  h_.bitbucket.On("PUT", kPR42 + std::string("/comments/5"), JSONAnswer(R"({"id":77})"));
  h_.bitbucket.On("POST", kPR42 + std::string("/comments"), JSONAnswer(R"({"id":6})", 201));
  h_.bitbucket.On("POST", kPR42 + std::string("/tasks"), JSONAnswer(R"({"id":3})", 201));
  // data is the whole receipt and body the whole request, both as written JSON, so one extra
  // member in either fails the row. The edit's newlines and spaces must arrive untrimmed.
  struct Case {
    std::string tool, args, data, body;
  } cases[] = {
      {"pr_create", R"({"title":"T","source":"f","destination":"main"})",
       R"({"destination":"main","outcome":"confirmed","pull_request_id":9,"source":"f",)"
       R"("title":"T","url":"https://x/9"})",
       R"({"destination":{"branch":{"name":"main"}},"source":{"branch":{"name":"f"}},"title":"T"})"},
      {"pr_comment_edit", R"({"pull_request_id":42,"comment_id":5,"body":"\n b \n"})",
       R"({"comment_id":5,"outcome":"confirmed","pull_request_id":42})",
       R"({"content":{"raw":"\n b \n"}})"},
      {"pr_comment_reply", R"({"pull_request_id":42,"parent_comment_id":4,"body":"ok"})",
       R"({"comment_id":6,"outcome":"confirmed","pull_request_id":42})",
       R"({"content":{"raw":"ok"},"parent":{"id":4}})"},
      {"pr_task_create", R"({"pull_request_id":42,"body":"do"})",
       R"({"outcome":"confirmed","pull_request_id":42,"task_id":3})",
       R"({"content":{"raw":"do"}})"},
  };
  for (const Case& c : cases) {
    bool isError = false;
    json::Value env = Write(c.tool, c.args, &isError, All());
    ASSERT_FALSE(isError) << c.tool << json::Write(env);
    EXPECT_EQ(json::Write(*env.Find("data")), c.data) << c.tool;
    // The last recorded request must be the write itself; a read sent after it would break this
    // comparison.
    EXPECT_EQ(h_.bitbucket.Requests().back().body, c.body) << c.tool;
  }
  // One write for each of the four rows.
  EXPECT_EQ(Writes().size(), 4u);
}

TEST_F(AuthoringToolsTest, RefusalsAndAMissingID) {
  h_.bitbucket.On("POST", kAuthoringRepo + "/pullrequests", JSONAnswer("{}", 201));
  bool isError = false;
  // A title of two spaces passes as a string but is refused as text, with its own code and before
  // any write.
  json::Value blank =
      Write("pr_create", R"({"title":"  ","source":"f","destination":"main"})", &isError, All());
  EXPECT_EQ(Code(blank), "invalid_authoring");
  EXPECT_TRUE(Writes().empty());
  // Bitbucket answers 201 without an id. The pull request may exist, so the outcome is partial and
  // the caller is told to look for it instead of sending again.
  json::Value missing =
      Write("pr_create", R"({"title":"T","source":"f","destination":"main"})", &isError, All());
  EXPECT_TRUE(isError);
  EXPECT_EQ(Code(missing), "mutation_response_invalid");
  EXPECT_EQ(missing.Find("outcome")->Str(), "partial");
  // The recovery guidance replaces the client's read command with the
  // connection's own list tool.
  EXPECT_EQ(json::Write(*missing.Find("reconciliation")),
            R"(["Look for the created PR. This is a bounded list; a missing item does not prove )"
            R"(the write failed."])");
  EXPECT_EQ(json::Write(*missing.Find("recovery")),
            R"([{"kind":"tool","tool":"pr_list","arguments":{},"message":"Look for the created )"
            R"(PR. This is a bounded list; a missing item does not prove the write failed."}])");
  // The blank title sent nothing and the missing id sent one request, with no retry.
  EXPECT_EQ(Writes().size(), 1u);

  // A review-write login may comment but not change a pull request.
  h_.sessions.policy = "review-write";
  // The policy is changed on the harness's stored sessions, so a new session has to be opened for
  // the call to run under it.
  session_ = h_.OpenSession();
  json::Value denied = Write("pr_edit", R"({"pull_request_id":42,"title":"x"})", &isError, All());
  EXPECT_EQ(Code(denied), "local_policy_denied");
  // The count is still one: the denial came before the edit was sent.
  EXPECT_EQ(Writes().size(), 1u);
}

}  // namespace
}  // namespace quinda::app
