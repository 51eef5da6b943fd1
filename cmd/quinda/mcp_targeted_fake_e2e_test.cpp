// Version 2 connections of `quinda mcp serve`: every call loads the saved
// login from the keychain, checks it and names its repository; refusals,
// boundaries, secrets in a pipeline run, a lost answer and recovery.
#include "cmd/quinda/mcp_fake_e2e_testing.hpp"

namespace quinda::testbed::e2e {
namespace {

// Find walks into the summary, so the returned schema belongs to it and must not outlive it. A
// tool that is not listed gives nullptr, and callers that dereference the result rely on the tool
// being listed.
const json::Value* toolSchema(const json::Value& summary, const std::string& name) {
  for (const json::Value& t : summary.Find("tools")->Items()) {
    if (t.Find("name")->Str() == name) return t.Find("inputSchema");
  }
  return nullptr;
}

// Five calls go through one session: two reads, a comment, a review and a merge. The connection
// has to allow each of the three writes by name, and its pull request entry carries the commits
// the calls work against.
TEST_F(MCPTargetedFakeE2E, AnAgentReviewsAndMergesOverAVersion2ConnectionKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  const std::string pr = kPinned + "/pullrequests/7";
  AddReviewWorld(bed_->Fake(), kPinned);

  const std::string file =
      Connection(APILogin(), "repository", {"pr_comment_create", "pr_review_submit", "pr_merge"},
                 {{7, kReviewSource, kReviewDestination}});
  // The target names the repository twice, by slug and by UUID, so a write can be checked against
  // the record Bitbucket returns. The fragments handed to ReviewCalls start with a comma because
  // they continue an argument list.
  const std::string target =
      std::string(R"("repository":"acme/app","expected_repository_uuid":")") + kServeRepoUUID +
      "\"";
  const std::string calls = ReviewCalls(R"(,"repository":"acme/app")", "," + target);
  json::Value s = SDK(file, 19, {}, calls);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  EXPECT_THAT(Codes(s), ::testing::ElementsAre("ok", "ok", "ok", "ok", "ok"));
  const auto& r = s.Find("calls")->Items();
  // This has to be an ASSERT: the checks below index r[0] to r[4]. r refers into s, so s must stay
  // alive and unchanged until the end.
  ASSERT_EQ(r.size(), 5u);
  for (const json::Value& call : r) {
    EXPECT_EQ(At(call, "result.schema_version"), R"("quinda.v1")") << json::Write(call);
    // The context is compared as exact JSON text, key order included. The sources part tells which
    // values the connection supplied and that the UUID came from Bitbucket's answer.
    EXPECT_EQ(
        At(call, "result.context"),
        std::string(R"({"profile":"work","repository":"acme/app","repository_uuid":")") +
            kServeRepoUUID +
            R"(","sources":{"profile":"mcp_connection","repository":"mcp_restriction","repository_uuid":"bitbucket_verified"}})");
  }
  EXPECT_EQ(At(r[0], "result.data.title"), R"("T")");
  EXPECT_EQ(At(r[1], "result.data.has_more"), "false");
  EXPECT_EQ(At(r[2], "result.data.comment"), R"({"id":100})");
  // One review call does three steps, and each is a request of its own: two comments and an
  // approval. With the single comment before it and the merge after it, that makes the 1 + 3 + 1 =
  // 5 writes listed below.
  EXPECT_EQ(At(r[3], "result.data.completed"), R"(["inline:c1","summary","decision"])");
  EXPECT_EQ(At(r[4], "result.data.state"), R"("merged")");
  // Exactly one request per mutation, each inside the verified repository.
  EXPECT_THAT(Writes(),
              ::testing::ElementsAre("POST " + pr + "/comments", "POST " + pr + "/comments",
                                     "POST " + pr + "/comments", "POST " + pr + "/approve",
                                     "POST " + pr + "/merge"));
}

TEST_F(MCPTargetedFakeE2E, ARestrictedConnectionListsTheArgumentsAsOptionalKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  json::Value s = SDK(Connection(APILogin(), "repository", {"pr_merge"}), 17, {},
                      R"([{"name":"context_get","arguments":{}}])");
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  // A connection restricted to one repository already settles the target, so neither targeting
  // argument is required. The next check shows that they stay in the properties, where an agent
  // may still pass them.
  EXPECT_EQ(json::Write(*toolSchema(s, "pr_merge")->Find("required")),
            R"(["pull_request_id","expected_source_head","expected_destination_head"])");
  EXPECT_NE(toolSchema(s, "pr_merge")->Find("properties")->Find("expected_repository_uuid"),
            nullptr);
  EXPECT_EQ(At(s.Find("calls")->Items()[0], "result.data.effective_actions"), R"(["pr_merge"])");
  // context_get is answered from the connection alone: neither listing the tools nor this call
  // sends a request to Bitbucket.
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

TEST_F(MCPTargetedFakeE2E, RefusalsSendNoWriteKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  // The slug is right but the expected UUID is another repository's, so the write has to be
  // refused once the two are compared.
  const std::string comment =
      std::string(R"({"name":"pr_comment_create","arguments":{"pull_request_id":7,"body":"b",)") +
      R"("repository":"acme/app","expected_repository_uuid":")" + kOtherUUID + R"("}})";
  json::Value s =
      SDK(Connection(APILogin(), "accessible", {"pr_comment_create"}), 19, {}, "[" + comment + "]");
  // A refused call does not make the session fail: ok stays true and the refusal is found in the
  // call's own code.
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  EXPECT_THAT(Codes(s), ::testing::ElementsAre("repository_uuid_mismatch"));
  EXPECT_TRUE(Writes().empty());
  // The schemas the agent saw name the targeting arguments.
  EXPECT_EQ(json::Write(*toolSchema(s, "pr_comment_create")->Find("required")),
            R"(["pull_request_id","body","repository","expected_repository_uuid"])");
  // A read needs the repository but not its UUID; only the write above requires both.
  EXPECT_EQ(json::Write(*toolSchema(s, "pr_get")->Find("required")),
            R"(["pull_request_id","repository"])");
  EXPECT_EQ(toolSchema(s, "context_get")->Find("properties")->Find("repository"), nullptr);
  // The mismatch can only be seen in the repository's record, so exactly this one read goes out
  // before the refusal.
  EXPECT_THAT(RequestLines(bed_->Fake(), false),
              ::testing::ElementsAre("GET /2.0/repositories/acme/app"));

  // A login that now belongs to another account is refused before anything
  // is sent; so is a credential from the environment.
  config::ProfileV2 before = APILogin();
  // The connection is written for this other account while the keychain still holds the seeded
  // login, so the two disagree when the call loads it.
  before.AccountUUID = "{bbbbbbbb-0000-0000-0000-000000000009}";
  const std::string read =
      R"([{"name":"pr_get","arguments":{"pull_request_id":7,"repository":"acme/app"}}])";
  json::Value changed = SDK(Connection(before, "accessible", {}), 18, {}, read);
  EXPECT_THAT(Codes(changed), ::testing::ElementsAre("connection_identity_changed"));
  // Here the token is passed to SDK where the other sessions pass an empty value. The connection
  // matches the saved login, so the environment credential is the one reason left to refuse.
  json::Value env = SDK(Connection(APILogin(), "accessible", {}), 18, kToken, read);
  EXPECT_THAT(Codes(env), ::testing::ElementsAre("connection_environment_credentials"));
  // Requests add up over all sessions of the test. The count is still the 1 from the first
  // session, so neither later refusal sent anything, not even a repository lookup.
  EXPECT_EQ(RequestLines(bed_->Fake(), false).size(), 1u);
}

TEST_F(MCPTargetedFakeE2E, ATokenBoundaryRefusalSendsNothingKeyring) {
  REQUIRE_SECRET_SERVICE();
  config::ProfileV2 token = config::testing::RepositoryTokenProfile();
  // A repository token is bound to one repository, so the resource and the repository carry the
  // same UUID. The call below asks for another one in the same workspace.
  token.ResourceUUID = kServeRepoUUID;
  token.RepositoryUUID = kServeRepoUUID;
  token.DefaultRepository = "acme/app";
  token.WorkspaceUUID = kV2WorkspaceUUID;
  SeedLogin(token);
  const std::string read = std::string(R"([{"name":"pr_get","arguments":{"pull_request_id":7,)") +
                           R"("repository":"acme/)" + kOtherUUID + R"("}}])";
  json::Value s = SDK(Connection(token, "accessible", {}), 18, {}, read);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  EXPECT_THAT(Codes(s), ::testing::ElementsAre("repository_not_permitted"));
  // The login itself records its boundary, so the refusal comes before the repository is looked
  // up. No repository route is set up here for that reason.
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

TEST_F(MCPTargetedFakeE2E, APipelineRunKeepsItsSecretsInTheBodyKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  bed_->Fake().AddRoute(JsonRoute(
      "POST", kPinned + "/pipelines", 201,
      R"({"uuid":"{cccccccc-0000-0000-0000-000000000003}","build_number":4,"state":{"name":"PENDING"}})"));
  const std::string secret = "s3cr3t-deploy-value";
  json::Value s = RunWithSecret(secret);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  EXPECT_THAT(Codes(s), ::testing::ElementsAre("ok"));
  EXPECT_EQ(At(s.Find("calls")->Items()[0], "result.data.pipeline.build_number"), "4");
  // The whole summary is searched, so the secret may not turn up in a result, an error or a tool
  // description.
  EXPECT_EQ(json::Write(s).find(secret), std::string::npos);
  EXPECT_THAT(Writes(), ::testing::ElementsAre("POST " + kPinned + "/pipelines"));
  const auto requests = bed_->Fake().Requests();
  // The secret must still reach Bitbucket, marked as secured. back() is the last request, so this
  // also relies on nothing being sent after the POST.
  EXPECT_THAT(requests.back().body, ::testing::HasSubstr(R"("key":"DEPLOY_KEY","value":")" +
                                                         secret + R"(","secured":true)"));
}

TEST_F(MCPTargetedFakeE2E, ALostAnswerIsReportedOnceAndNeverRepeatedKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  Route lost = JsonRoute("POST", kPinned + "/pullrequests/7/comments", 201, R"({"id":1})");
  // The fake receives the request and then closes without answering, so the client cannot know
  // whether the comment was made. The route has no limit on its uses: a retry would also be taken
  // and would show as a second line in Writes().
  lost.reply.drop = Drop::kCloseAfterRequest;
  bed_->Fake().AddRoute(lost);
  const std::string comment =
      std::string(R"([{"name":"pr_comment_create","arguments":{"pull_request_id":7,"body":"b",)") +
      R"("repository":"acme/app","expected_repository_uuid":")" + kServeRepoUUID + R"("}}])";
  json::Value s = SDK(Connection(APILogin(), "accessible", {"pr_comment_create"}), 19, {}, comment);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  EXPECT_THAT(Codes(s), ::testing::ElementsAre("mutation_outcome_unknown"));
  EXPECT_EQ(At(s.Find("calls")->Items()[0], "result.outcome"), R"("outcome_unknown")");
  EXPECT_THAT(Writes(), ::testing::ElementsAre("POST " + kPinned + "/pullrequests/7/comments"));
}

// A connection restricted to a repository it stores by its UUIDs: every
// recovery step of a failed write is accepted exactly as it is given.
TEST_F(MCPTargetedFakeE2E, RecoveryStepsOfARestrictedConnectionCanBeFollowedKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  bed_->Fake().AddRoute(JsonRoute("GET", kPinned, 200,
                                  std::string(R"({"uuid":")") + kServeRepoUUID +
                                      R"(","full_name":"acme/app","workspace":{"uuid":")" +
                                      kV2WorkspaceUUID + R"(","slug":"acme"},"project":{"uuid":")" +
                                      kV2ProjectUUID + R"("}})"));
  // The comment's answer is lost once; the world answers everything after.
  Route lost = JsonRoute("POST", kPinned + "/pullrequests/7/comments", 201, R"({"id":1})");
  lost.reply.drop = Drop::kCloseAfterRequest;
  lost.times = 1;
  // Order matters: this route has to come before the review world, or the world would answer the
  // first POST and nothing would be lost.
  bed_->Fake().AddRoute(lost);
  AddReviewWorld(bed_->Fake(), kPinned);
  // The listing holds a comment with the body "b" that the failed call sent, so a recovery step
  // that reads the comments finds the write.
  bed_->Fake().AddRoute(JsonRoute(
      "GET", kPinned + "/pullrequests/7/comments", 200,
      R"({"pagelen":25,"size":1,"page":1,"values":[{"id":1,"content":{"raw":"b"},"user":null}]})"));
  // The connection stores the repository as workspace UUID, slash, repository UUID. The failed
  // call names no repository, so the recovery steps have to take this spelling from the
  // connection.
  const std::string stored = std::string(kV2WorkspaceUUID) + "/" + kServeRepoUUID;
  const std::string file =
      Connection(APILogin(), "repository", {"pr_comment_create"}, {}, {}, stored);
  json::Value failed =
      SDK(file, 17, {},
          R"([{"name":"pr_comment_create","arguments":{"pull_request_id":7,"body":"b"}}])");
  ASSERT_EQ(At(failed, "ok"), "true") << json::Write(failed);
  ASSERT_THAT(Codes(failed), ::testing::ElementsAre("mutation_outcome_unknown"));
  json::Value::Array follow;
  for (const json::Value& step :
       failed.Find("calls")->Items()[0].Find("result")->Find("recovery")->Items()) {
    ASSERT_EQ(step.Find("kind")->Str(), "tool") << json::Write(step);
    EXPECT_EQ(step.Find("arguments")->Find("repository")->Str(), stored);
    // The tool and its arguments are copied over untouched: adding or correcting anything here
    // would hide a step that cannot be followed as given.
    follow.push_back(json::Value::MakeObject(
        {{"name", *step.Find("tool")}, {"arguments", *step.Find("arguments")}}));
  }
  ASSERT_EQ(follow.size(), 2u);
  // The steps run in a new session from the same connection file, so they cannot depend on
  // anything the failed session remembered.
  json::Value followed = SDK(file, 17, {}, json::Write(json::Value::MakeArray(std::move(follow))));
  ASSERT_EQ(At(followed, "ok"), "true") << json::Write(followed);
  EXPECT_THAT(Codes(followed), ::testing::ElementsAre("ok", "ok"));
}

}  // namespace
}  // namespace quinda::testbed::e2e
