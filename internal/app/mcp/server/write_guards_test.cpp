/*
 * Checks the write guards from two sides. The first test calls the validators directly with one
 * record that holds exact grants and one that has only the "repository" write scope, and compares
 * the error codes. The second runs verifyFrozen against a fake Bitbucket and counts the requests,
 * which shows when the repository is asked for again.
 */
#include "internal/app/mcp/server/write_guards.hpp"

#include <gtest/gtest.h>

#include "internal/app/mcp/assembly/tools_testing.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

// An empty string stands for success, so one comparison covers both outcomes. Field errors read
// "invalid_" plus the field name, as in "invalid_merge".
std::string guardCode(const Status& s) {
  if (s) return "";
  const clierr::Error* rec = clierr::Find(s.error());
  return rec ? rec->Code : s.error().Message();
}

TEST(ValidateMCPWriteInput, GrantsAndFields) {
  mcpConfig granted;
  granted.merge_grants = std::vector<mergeGrant>{{7, "aaa", "bbb"}};
  granted.pipeline_run_grants = std::vector<pipelineRunGrant>{{"commit", "c0ffee", "deploy"}};
  granted.secret_grants = std::vector<secretGrant>{{"TOKEN", "environment", "CI_TOKEN"}};
  // Holds no grants at all, so whatever passes with it passes through the write scope alone.
  mcpConfig scoped;
  scoped.write_scope = "repository";

  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pr_merge", mergeInput{7, "aaa", "bbb"})), "");
  // The leading space survives validation and breaks the exact match; the scoped record accepts
  // the same input because it compares no heads.
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pr_merge", mergeInput{7, " aaa", "bbb"})),
            "mcp_grant_denied");
  EXPECT_EQ(guardCode(validateMCPWriteInput(scoped, "pr_merge", mergeInput{7, " aaa", "bbb"})), "");
  // The scope waives grants but not the argument checks.
  EXPECT_EQ(guardCode(validateMCPWriteInput(scoped, "pr_merge", mergeInput{0, "aaa", "bbb"})),
            "invalid_merge");

  pipelineRunInput run{"commit", "c0ffee", "deploy", {}};
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pipeline_run", run)), "");
  run.secrets = {{"TOKEN", "environment", "CI_TOKEN"}};
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pipeline_run", run)), "");
  // The first secret has a grant and the second has none, so the whole run is refused, even under
  // the repository scope.
  run.secrets.push_back({"OTHER", "environment", "X"});
  EXPECT_EQ(guardCode(validateMCPWriteInput(scoped, "pipeline_run", run)),
            "mcp_secret_grant_denied");
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pipeline_run",
                                            pipelineRunInput{"commit", "c0ffee", "", {}})),
            "invalid_selector");
  // Two spaces are not an empty selector, so this commit target is accepted where the one before
  // it was not.
  EXPECT_EQ(guardCode(validateMCPWriteInput(scoped, "pipeline_run",
                                            pipelineRunInput{"commit", "c0ffee", "  ", {}})),
            "");
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pipeline_run",
                                            pipelineRunInput{"branch", "main", "", {}})),
            "mcp_grant_denied");
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pipeline_run",
                                            pipelineRunInput{"ref", "main", "", {}})),
            "invalid_target");

  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pipeline_stop", pipelineInput{"  "})),
            "invalid_pipeline");
  resourceAuthoringInput task{42, "text", 0, 0, 0};
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pr_task_create", task)), "");
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pr_task_edit", task)), "invalid_id");
  task.body = " \n";
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pr_task_create", task)), "invalid_body");
  // With no field to change the edit is refused, yet an empty description in the next case counts
  // as a change.
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pr_edit", prEditInput{42, {}, {}, {}})),
            "invalid_authoring");
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pr_edit", prEditInput{42, {}, {}, ""})), "");
  EXPECT_EQ(
      guardCode(validateMCPWriteInput(granted, "pr_comment_create", commentCreateInput{0, "x"})),
      "invalid_pull_request_id");
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pr_review_submit",
                                            reviewSubmitInput{42, " ", json::Value()})),
            "invalid_review");
  // A read tool's input has no overload of its own and lands in the template that accepts
  // everything, so even PR 0 passes.
  EXPECT_EQ(guardCode(validateMCPWriteInput(granted, "pr_get", prInput{0})), "");
}

class FrozenTest : public mcpToolsTest {};

TEST_F(FrozenTest, AskedAgainUnlessTheWrapperVerifiedTheTarget) {
  mcpConfig held = Config();
  h_.bitbucket.On("GET", "/2.0/repositories/ws/repo",
                  JSONAnswer(std::string(R"({"uuid":")") + kPRRepoUUID + "\"}"));
  EXPECT_TRUE(verifyFrozen(Context::Background(), session_, held));
  EXPECT_EQ(h_.bitbucket.Requests().size(), 1u);

  // Only the rules differ from the session here. The refusal sends nothing, which the final
  // request count of 1 also confirms.
  mcpConfig other = held;
  other.repository = "ws/other";
  EXPECT_EQ(guardCode(verifyFrozen(Context::Background(), session_, other)), "mcp_context_changed");

  // A version 2 call whose target was resolved and verified sends nothing.
  Session pinned = session_;
  pinned.requestRepository = "ws/repo";
  pinned.mcpCallConfig = std::make_shared<const mcpConfig>(held);
  // The mismatched record is passed as held on purpose: the pinned session's own call record takes
  // its place, so the check still succeeds.
  EXPECT_TRUE(verifyFrozen(Context::Background(), pinned, other));
  EXPECT_EQ(h_.bitbucket.Requests().size(), 1u);
}

}  // namespace
}  // namespace quinda::app
