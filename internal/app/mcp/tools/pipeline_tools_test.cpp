/*
 * Runs the pipeline tools with fake Bitbucket answers and checks the envelopes, the writes that
 * were sent and the request body. Most calls go by tool name with a configuration that grants the
 * tool under test, so schema, grants and handler all take part; one test calls the log handler
 * directly to reach its own checks. Tests of refusals also look at the recorded requests or
 * writes, since a correct error code alone would not show that nothing was sent. The last two
 * tests plant secret values and search the replies for them.
 */
#include "internal/app/mcp/tools/pipeline_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/mcp/assembly/tools_testing.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToolsRepo = "/2.0/repositories/ws/repo";
const std::string kToolsRunUUID = "{aaaaaaaa-1111-2222-3333-444444444444}";
// The braced UUID of kToolsRunUUID with its braces percent-encoded, so both constants have to be
// changed together.
const std::string kToolsRunPath =
    kToolsRepo + "/pipelines/%7Baaaaaaaa-1111-2222-3333-444444444444%7D";

// uuid is pasted in unchecked, which lets a test answer with a malformed or differently written
// one.
std::string runJSON(const std::string& uuid) {
  return R"({"uuid":")" + uuid + R"(","build_number":12,"state":{"name":"IN_PROGRESS"}})";
}

class PipelineToolsTest : public mcpToolsTest {
 protected:
  void SetUp() override { AllowRepository(); }
};

TEST_F(PipelineToolsTest, LogRangesAreCheckedBeforeTheRunIsResolved) {
  // The input schema holds the range's bounds; the handler checks them too.
  struct Case {
    // The first two cases break the schema's bounds and end as invalid_arguments. The empty
    // step_uuid passes the schema and is caught by the handler, hence the other code.
    const char* args;
    const char* code;
  } cases[] = {
      {R"({"pipeline":"#1","step_uuid":"s","offset":0,"limit":262145})", "invalid_arguments"},
      {R"({"pipeline":"#1","step_uuid":"s","offset":-1,"limit":10})", "invalid_arguments"},
      {R"({"pipeline":"#1","step_uuid":"","offset":0,"limit":10})", "invalid_log_range"},
  };
  for (const Case& c : cases) {
    bool isError = false;
    json::Value env = Write("pipeline_logs_read", c.args, &isError, Config());
    EXPECT_TRUE(isError) << c.args;
    EXPECT_EQ(Code(env), c.code) << c.args;
  }
  // Calling the handler directly goes past the schema, so these two ranges, one below and one
  // above the bounds, reach the handler's own check.
  for (const pipelineLogInput& over :
       {pipelineLogInput{"#1", "s", -1, 10}, pipelineLogInput{"#1", "s", 0, kMaxMCPLogRange + 1}}) {
    auto r = mcpPipelineLogsRead(Context::Background(), session_, over);
    ASSERT_FALSE(r);
    EXPECT_EQ(clierr::Find(r.error())->Code, "invalid_log_range");
  }
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
}

TEST_F(PipelineToolsTest, GetReadsOneRun) {
  h_.bitbucket.On("GET", kToolsRunPath, JSONAnswer(runJSON(kToolsRunUUID)));
  bool isError = false;
  json::Value env =
      Write("pipeline_get", R"({"pipeline":")" + kToolsRunUUID + "\"}", &isError, Config());
  ASSERT_FALSE(isError) << json::Write(env);
  EXPECT_EQ(Data(env, "uuid"), "\"" + kToolsRunUUID + "\"");
  EXPECT_EQ(Data(env, "build_number"), "12");
}

TEST_F(PipelineToolsTest, StopRefusesARunWithoutAValidUUID) {
  h_.bitbucket.On("GET", kToolsRunPath, JSONAnswer(runJSON("not-a-uuid")));
  // The UUID in the answer is malformed although the one asked for is valid. The stop must not be
  // sent to a path built from that answer.
  h_.bitbucket.Never("POST", kToolsRepo + "/pipelines/not-a-uuid/stopPipeline");
  bool isError = false;
  json::Value bad = Write("pipeline_stop", R"({"pipeline":")" + kToolsRunUUID + "\"}", &isError,
                          Config({"pipeline_stop"}));
  EXPECT_TRUE(isError);
  EXPECT_EQ(Code(bad), "invalid_pipeline");
  EXPECT_TRUE(Writes().empty());

  // Bitbucket's unbraced upper-case form is normalised before the stop.
  h_.bitbucket.On("GET", kToolsRunPath,
                  JSONAnswer(runJSON("AAAAAAAA-1111-2222-3333-444444444444")));
  // Registered only under the braced lower-case path, so the stop finds an answer only if the
  // upper-case UUID was normalised first.
  h_.bitbucket.On("POST", kToolsRunPath + "/stopPipeline", JSONAnswer("", 204));
  json::Value env = Write("pipeline_stop", R"({"pipeline":")" + kToolsRunUUID + "\"}", &isError,
                          Config({"pipeline_stop"}));
  ASSERT_FALSE(isError) << json::Write(env);
  EXPECT_EQ(json::Write(*env.Find("data")),
            R"({"pipeline_uuid":")" + kToolsRunUUID + R"(","state":"stop_requested"})");
  EXPECT_THAT(Writes(), ElementsAre("POST " + kToolsRunPath + "/stopPipeline"));
}

TEST_F(PipelineToolsTest, RunSendsSecretsOnlyInTheBody) {
  h_.t.app->environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "CI_TOKEN") return std::string("s3cr3t-value");
    return std::nullopt;
  };
  h_.bitbucket.On("POST", kToolsRepo + "/pipelines", JSONAnswer(runJSON(kToolsRunUUID), 201));
  mcpConfig cfg = Config({"pipeline_run"});
  // The grant covers branch main with no selector, and the secret grant covers TOKEN from
  // CI_TOKEN. The refused cases below each step outside one of these or use a target that is not
  // valid.
  cfg.pipeline_run_grants = std::vector<pipelineRunGrant>{{"branch", "main", ""}};
  cfg.secret_grants = std::vector<secretGrant>{{"TOKEN", "environment", "CI_TOKEN"}};
  const std::string secret =
      R"("secrets":[{"name":"TOKEN","source":"environment","reference":"CI_TOKEN"}])";
  // In order: a branch that isn't granted, a secret that isn't granted, a commit without a
  // selector, and an unknown target type.
  struct Case {
    std::string args, code;
  } cases[] = {
      {R"({"target_type":"branch","ref":"dev",)" + secret + "}", "mcp_grant_denied"},
      {R"({"target_type":"branch","ref":"main","secrets":[{"name":"T","source":"environment",)"
       R"("reference":"OTHER"}]})",
       "mcp_secret_grant_denied"},
      {R"({"target_type":"commit","ref":"abc"})", "invalid_selector"},
      {R"({"target_type":"pr","ref":"abc"})", "invalid_target"},
  };
  for (const Case& c : cases) {
    bool isError = false;
    EXPECT_EQ(Code(Write("pipeline_run", c.args, &isError, cfg)), c.code) << c.args;
  }
  // None of the four cases may have reached Bitbucket, and the success below can then expect
  // exactly one write.
  EXPECT_TRUE(Writes().empty());

  bool isError = false;
  json::Value env = Write("pipeline_run", R"({"target_type":"branch","ref":"main",)" + secret + "}",
                          &isError, cfg);
  ASSERT_FALSE(isError) << json::Write(env);
  EXPECT_EQ(Data(env, "outcome"), R"("confirmed")");
  EXPECT_THAT(json::Write(env), Not(HasSubstr("s3cr3t-value")));
  ASSERT_THAT(Writes(), ElementsAre("POST " + kToolsRepo + "/pipelines"));
  // The value belongs in the body, marked as secured. Together with the check on the envelope this
  // shows that it goes to Bitbucket and not back to the agent.
  EXPECT_EQ(h_.bitbucket.Requests().back().body,
            R"({"target":{"ref_name":"main","ref_type":"branch","type":"pipeline_ref_target"},)"
            R"("variables":[{"key":"TOKEN","value":"s3cr3t-value","secured":true}]})");
}

// Bitbucket's refusal repeats the secured values: in its message, nested in
// its details, as a member name, or as a body that is no JSON. None of it
// reaches the agent, in any form the record could carry it.
TEST_F(PipelineToolsTest, ARunRemovesItsSecretsFromTheErrorItReturns) {
  // The escape sequence makes the value differ between its raw, JSON-escaped and
  // terminal-sanitised forms, so removing the raw text alone would not be enough.
  const std::string value = "s3cr3t-\x1b[31m-value";
  h_.t.app->environment = [&value](const std::string& name) -> std::optional<std::string> {
    if (name == "CI_TOKEN") return value;
    // This secret is the beginning of the longer one. Were it replaced first, "-value" would be
    // left over from the other, which the check for "-value" below would catch.
    if (name == "CI_SHORT") return std::string("s3cr3t");
    return std::nullopt;
  };
  mcpConfig cfg = Config({"pipeline_run"});
  cfg.pipeline_run_grants = std::vector<pipelineRunGrant>{{"branch", "main", ""}};
  cfg.secret_grants = std::vector<secretGrant>{{"TOKEN", "environment", "CI_TOKEN"},
                                               {"SHORT", "environment", "CI_SHORT"}};
  const std::string args = R"({"target_type":"branch","ref":"main","secrets":[)"
                           R"({"name":"TOKEN","source":"environment","reference":"CI_TOKEN"},)"
                           R"({"name":"SHORT","source":"environment","reference":"CI_SHORT"}]})";
  // Written as a JSON string to get the escaped form. The substr below takes off the two quotes so
  // that it fits inside the message string.
  const std::string echoed = json::Write(json::Value::String(value));
  // The first body is valid JSON with the secrets in the message, as a nested value and as a
  // member name. The second is not JSON and carries the raw value.
  const std::string bodies[] = {
      R"({"error":{"message":"variable TOKEN=)" + echoed.substr(1, echoed.size() - 2) +
          R"( is invalid","detail":{"variables":[{"key":"SHORT","value":"s3cr3t"}],)"
          R"("s3cr3t":"seen"}}})",
      "<html>TOKEN " + value + " and s3cr3t refused</html>",
  };
  for (const std::string& body : bodies) {
    h_.bitbucket.On("POST", kToolsRepo + "/pipelines", JSONAnswer(body, 400));
    bool isError = false;
    json::Value env = Write("pipeline_run", args, &isError, cfg);
    EXPECT_TRUE(isError);
    EXPECT_EQ(Code(env), "upstream_http_400") << body;
    const std::string text = json::Write(env);
    EXPECT_THAT(text, Not(HasSubstr("s3cr3t"))) << text;
    EXPECT_THAT(text, Not(HasSubstr("-value"))) << text;
    // The marker shows that the text was kept and the secrets replaced, not that the whole message
    // was dropped.
    EXPECT_THAT(text, HasSubstr("[redacted]")) << text;
  }
}

}  // namespace
}  // namespace quinda::app
