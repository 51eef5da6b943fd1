// The login's secrets through `quinda mcp serve`: an answer in pieces, a
// secret or token Bitbucket echoes, and the log ranges an agent reads hold no
// part of them, on both connection kinds.
#include <sys/file.h>

#include <cerrno>

#include "cmd/quinda/mcp_fake_e2e_testing.hpp"
#include "internal/base/base64.hpp"
#include "internal/json/parse.hpp"

namespace quinda::testbed::e2e {
namespace {

// An agent writes pings and reads none of the answers: the server stops
// reading once it holds enough, so the agent's writes wait and the server's
// memory stays within its bounds; once the agent reads, every ping is answered.
// An answer longer than a pipe takes at once goes out in pieces. The id a
// ping's answer repeats is filled with the login's token at every step, so
// that a cut between two pieces falls inside one copy: the answer is masked
// whole before it is cut, and no copy reaches the agent whole or in part.
TEST_F(MCPServeFakeE2E, AnAnswerInPiecesHoldsNoPartOfTheToken) {
  SeedV1Login();
  const std::string token = *kToken.at("QUINDA_API_TOKEN");
  // The login's lock is held, so the start-up check, which opens the login
  // under it, waits: the ping is answered before anything of the login is
  // read, and only the secrets the server learnt of at start mask its answer.
  ASSERT_TRUE(::mkdir((ConfigDir() + "/locks").c_str(), 0700) == 0 || errno == EEXIST);
  const int lock =
      ::open((ConfigDir() + "/locks/oauth-work.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  std::string id;
  while (id.size() < 3 * 4096) id += "-" + token;
  server.Send(R"({"jsonrpc":"2.0","id":")" + id +
              R"(","method":"ping"})"
              "\n");
  const std::string answer = server.Line();
  ASSERT_THAT(answer, ::testing::HasSubstr(R"("result":{})")) << server.Err();
  EXPECT_EQ(answer.find(token.substr(0, 4)), std::string::npos) << answer.substr(0, 200);
  EXPECT_EQ(answer.find(token.substr(token.size() - 4)), std::string::npos);
  EXPECT_TRUE(json::Parse(answer)) << answer.substr(0, 200);
  EXPECT_TRUE(bed_->Fake().Requests().empty()) << "the check did not wait for the login's lock";
  ::close(lock);
  server.CloseInput();
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

// Bitbucket refuses a run and repeats the whole request, secured value
// included: the agent sees the refusal without the value.
Route echoingPipelineRoute() {
  Route echo;
  echo.method = "POST";
  echo.path = "/2.0/repositories/*";
  echo.when = [](const RecordedRequest& r) { return r.path.ends_with("/pipelines"); };
  echo.respond = [](const RecordedRequest& r) {
    Reply reply;
    reply.status = 400;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body =
        R"({"type":"error","error":{"message":"invalid variables","detail":)" + r.body + "}}";
    return reply;
  };
  return echo;
}

TEST_F(MCPServeFakeE2E, AnEchoedSecretNeverReachesTheAgentOnAVersion1Connection) {
  SeedV1Login("admin");
  bed_->Fake().AddRoute(echoingPipelineRoute());
  const std::string file = WriteConnection(
      "v1.json", std::string(R"({"schema_version":"quinda.mcp-config.v1","profile":"work",)") +
                     R"("repository":"acme/app","repository_uuid":")" + kServeRepoUUID +
                     R"(","enabled_tools":["pipeline_run"],"merge_grants":[],)" +
                     R"("pipeline_run_grants":[{"target_type":"branch","ref":"main"}],)" +
                     R"("secret_grants":[{"name":"DEPLOY_KEY","source":"environment",)" +
                     R"("reference":"AGENT_DEPLOY_KEY"}]})");
  const std::string secret = "s3cr3t-deploy-value";
  EnvOverrides env = kToken;
  env["AGENT_DEPLOY_KEY"] = secret;
  json::Value s = SDK(
      file, 16, env,
      R"([{"name":"pipeline_run","arguments":{"target_type":"branch","ref":"main",)"
      R"("secrets":[{"name":"DEPLOY_KEY","source":"environment","reference":"AGENT_DEPLOY_KEY"}]}}])");
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  const json::Value& call = s.Find("calls")->Items().at(0);
  EXPECT_EQ(At(call, "result.code"), R"("upstream_http_400")") << json::Write(call);
  EXPECT_EQ(At(call, "result.upstream.error.detail.variables"),
            R"([{"key":"DEPLOY_KEY","value":"[redacted]","secured":true}])");
  EXPECT_EQ(json::Write(s).find(secret), std::string::npos);
  ASSERT_FALSE(bed_->Fake().Requests().empty());
  EXPECT_THAT(bed_->Fake().Requests().back().body, ::testing::HasSubstr(secret));
}

// Bitbucket refuses every pull request request and echoes the token that
// signed it, and the Authorization field itself, under member names that say
// nothing.
Route echoingTokenRoute(const std::string& token) {
  Route echo;
  echo.path = "/2.0/repositories/*";
  echo.when = [](const RecordedRequest& r) {
    return r.path.find("/pullrequests/") != std::string::npos;
  };
  echo.respond = [token](const RecordedRequest& r) { return EchoingRefusalReply(r, token); };
  return echo;
}

// Each call failed with Bitbucket's refusal, whose echoed token and
// Authorization field are redacted, and neither appears anywhere in the
// session's summary.
void ExpectTokenRedacted(const json::Value& summary, const std::string& token,
                         const std::string& user) {
  ASSERT_EQ(At(summary, "ok"), "true") << json::Write(summary);
  const auto& calls = summary.Find("calls")->Items();
  ASSERT_EQ(calls.size(), 2u);
  for (const json::Value& call : calls) {
    EXPECT_EQ(At(call, "isError"), "true") << json::Write(call);
    EXPECT_EQ(At(call, "result.upstream.error.message"), R"("bad credentials [redacted]")")
        << json::Write(call);
    EXPECT_EQ(At(call, "result.upstream.error.detail"), R"("Basic [redacted]")")
        << json::Write(call);
  }
  const std::string all = json::Write(summary);
  EXPECT_EQ(all.find(token), std::string::npos);
  EXPECT_EQ(all.find(base64::StdEncode(user + ":" + token)), std::string::npos);
}

TEST_F(MCPServeFakeE2E, AnEchoedTokenNeverReachesTheAgentOnAVersion1Connection) {
  SeedV1Login("admin");
  bed_->Fake().AddRoute(echoingTokenRoute("env-secret"));
  json::Value s =
      SDK(V1File(kServeRepoUUID, R"(["pr_comment_create"])"), 16, kToken,
          R"([{"name":"pr_get","arguments":{"pull_request_id":7}},)"
          R"({"name":"pr_comment_create","arguments":{"pull_request_id":7,"body":"b"}}])");
  ExpectTokenRedacted(s, "env-secret", "alice@example.com");
}

// A step log that echoes the login's token, read by an agent from the start
// up to a few bytes into the token, then from there: neither range holds a
// piece of it, and the first says the second starts where it ended.
TEST_F(MCPServeFakeE2E, NoLogRangeAnAgentReadsHoldsPartOfTheToken) {
  SeedV1Login();
  const std::string token = *kToken.at("QUINDA_API_TOKEN");
  const std::string run = "{aaaaaaaa-1111-2222-3333-444444444444}";
  const std::string step = "{bbbbbbbb-1111-2222-3333-444444444444}";
  const std::string log = "step one\necho " + token + "\nstep two\n";
  Route logRoute = RangedLog("/2.0/repositories/*", log);
  logRoute.when = [](const RecordedRequest& r) { return r.path.ends_with("/log"); };
  bed_->Fake().AddRoute(std::move(logRoute));
  Route runRoute = JsonRoute(
      "GET", "/2.0/repositories/*", 200,
      R"({"type":"pipeline","uuid":")" + run +
          R"(","build_number":7,"state":{"name":"IN_PROGRESS"},"target":{"ref_type":"branch",)"
          R"("ref_name":"main"}})");
  runRoute.when = [](const RecordedRequest& r) {
    return r.path.find("/pipelines/") != std::string::npos &&
           r.path.find("/steps/") == std::string::npos;
  };
  bed_->Fake().AddRoute(std::move(runRoute));
  const std::size_t cut = log.find(token) + 6;
  const auto read = [&](std::size_t offset, std::size_t limit) {
    return R"({"name":"pipeline_logs_read","arguments":{"pipeline":")" + run +
           R"(","step_uuid":")" + step + R"(","offset":)" + std::to_string(offset) +
           R"(,"limit":)" + std::to_string(limit) + "}}";
  };
  json::Value s =
      SDK(V1File(kServeRepoUUID), 15, kToken, "[" + read(0, cut) + "," + read(cut, 1000) + "]");
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  const auto& calls = s.Find("calls")->Items();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(At(calls[0], "result.data.text"), R"("step one\necho [redacted]")")
      << json::Write(calls[0]);
  EXPECT_EQ(At(calls[0], "result.data.next_offset"), std::to_string(cut));
  EXPECT_EQ(At(calls[1], "result.data.text"), R"("[redacted]\nstep two\n")")
      << json::Write(calls[1]);
  const std::string texts = At(calls[0], "result.data.text") + At(calls[1], "result.data.text");
  for (std::size_t i = 0; i + 3 <= token.size(); ++i) {
    EXPECT_EQ(texts.find(token.substr(i, 3)), std::string::npos) << texts;
  }
}

TEST_F(MCPTargetedFakeE2E, AnEchoedSecretNeverReachesTheAgentKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  bed_->Fake().AddRoute(echoingPipelineRoute());
  const std::string secret = "s3cr3t-deploy-value";
  json::Value s = RunWithSecret(secret);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  EXPECT_THAT(Codes(s), ::testing::ElementsAre("upstream_http_400"));
  EXPECT_EQ(At(s.Find("calls")->Items()[0], "result.upstream.error.detail.variables"),
            R"([{"key":"DEPLOY_KEY","value":"[redacted]","secured":true}])");
  EXPECT_EQ(json::Write(s).find(secret), std::string::npos);
  EXPECT_THAT(bed_->Fake().Requests().back().body, ::testing::HasSubstr(secret));
}

TEST_F(MCPTargetedFakeE2E, AnEchoedTokenNeverReachesTheAgentKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  bed_->Fake().AddRoute(echoingTokenRoute("stored-secret"));
  const std::string target =
      std::string(R"("repository":"acme/app","expected_repository_uuid":")") + kServeRepoUUID +
      "\"";
  json::Value s =
      SDK(Connection(APILogin(), "accessible", {"pr_comment_create"}), 19, {},
          R"([{"name":"pr_get","arguments":{"pull_request_id":7,"repository":"acme/app"}},)"
          R"({"name":"pr_comment_create","arguments":{"pull_request_id":7,"body":"b",)" +
              target + "}}]");
  ExpectTokenRedacted(s, "stored-secret", APILogin().Username);
}

}  // namespace
}  // namespace quinda::testbed::e2e
