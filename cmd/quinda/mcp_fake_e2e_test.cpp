// `quinda mcp serve` driven by the official MCP TypeScript SDK client, and
// its start-up failures, against the fake Bitbucket.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/app/mcp/records/review_cursor.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/base/base64.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/spawn.hpp"

namespace quinda::testbed::e2e {
namespace {

constexpr const char* kServeRepoUUID = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kOtherUUID = "{99999999-2222-3333-4444-555555555555}";
constexpr const char* kServeAccount = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";

class MCPServeFakeE2E : public FakeE2ETest {
 protected:
  void SeedV1Login(const std::string& policy = "read-only") {
    config::Config v1 = config::Default();
    config::Profile work;
    work.AuthType = "api-token";
    work.Username = "alice@example.com";
    work.Policy = policy;
    v1.Profiles["work"] = work;
    WriteV1(ConfigPath(), v1);
    bed_->Fake().AddRoute(JsonRoute(
        "GET", "/2.0/repositories/acme/app", 200,
        std::string(R"({"uuid":")") + kServeRepoUUID +
            R"(","full_name":"acme/app","workspace":{"uuid":"{aaaaaaaa-0000-0000-0000-000000000001}"},"project":{"uuid":"{aaaaaaaa-0000-0000-0000-000000000002}"}})"));
  }
  std::string WriteConnection(const std::string& name, const std::string& body) {
    std::string path = bed_->Home() + "/" + name;
    WriteFile(path, body);
    return path;
  }
  std::string V1File(const std::string& uuid, const std::string& tools = "null") {
    return WriteConnection(
        "v1.json", std::string(R"({"schema_version":"quinda.mcp-config.v1","profile":"work",)") +
                       R"("repository":"acme/app","repository_uuid":")" + uuid +
                       R"(","enabled_tools":)" + tools + "}");
  }
  std::string V2File(const std::string& tools) {
    return WriteConnection(
        "v2.json", std::string(R"({"schema_version":"quinda.mcp-config.v2","profile":"work",)") +
                       R"("access_mode":"accessible","identity":{"auth_type":"api-token",)" +
                       R"("account_uuid":")" + kServeAccount + R"("},"enabled_tools":)" + tools +
                       "}");
  }
  const EnvOverrides kToken{{"QUINDA_API_TOKEN", "env-secret"},
                            {"QUINDA_EMAIL", "alice@example.com"}};

  // The SDK client's summary line.
  json::Value SDK(const std::string& config, int tools, const EnvOverrides& extra = {},
                  const std::string& calls = "[]") {
    return Node("client.mjs", {config, std::to_string(tools), calls}, extra);
  }
  // The summary line of one of the SDK scripts, run against the program.
  json::Value Node(const std::string& script, const std::vector<std::string>& args,
                   const EnvOverrides& extra) {
    EnvOverrides env = extra;
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> argv = {
        "node", std::string(QUINDA_SOURCE_DIR) + "/tests/mcp_client/" + script, QUINDA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = bed_->Run(
        "/usr/bin/env", argv,
        [&] {
          auto base = QuindaEnvironment(env);
          std::map<std::string, std::optional<std::string>> all;
          for (auto& [k, v] : base) all[k] = v;
          return all;
        }(),
        "", std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return ParseOrNull(r.out);
  }
};

// The maintenance tools through the SDK client: the summary of
// tests/mcp_client/update_client.mjs.
json::Value UpdateSDK(TestBed& bed, const std::map<std::string, std::string>& env,
                      const std::string& config) {
  RunResult r = bed.Run(
      "/usr/bin/env",
      {"node", std::string(QUINDA_SOURCE_DIR) + "/tests/mcp_client/update_client.mjs",
       QUINDA_BINARY, config},
      [&] {
        std::map<std::string, std::optional<std::string>> all;
        for (auto& [k, v] : env) all[k] = v;
        all["PATH"] = "/usr/local/bin:/usr/bin:/bin";
        return all;
      }(),
      "", std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return ParseOrNull(r.out);
}

// The result of the call at index i of the summary, as "code" or "ok".
std::string Outcome(const json::Value& summary, std::size_t i) {
  const json::Value& r = summary.Find("results")->Items().at(i);
  const json::Value* code = r.Find("structured")->Find("code");
  return r.Find("isError")->AsBool() ? (code ? std::string(code->Str()) : "<error>") : "ok";
}

std::vector<std::string> names(const json::Value& summary) {
  std::vector<std::string> out;
  if (const json::Value* tools = summary.Find("tools")) {
    for (const auto& t : tools->Items()) out.emplace_back(t.Find("name")->Str());
  }
  return out;
}

TEST_F(MCPServeFakeE2E, SDKClientSessionOnAVersion2Connection) {
  json::Value s = SDK(V2File(R"(["pr_task_edit","pipeline_stop"])"), 20);
  EXPECT_EQ(At(s, "ok"), "true");
  EXPECT_THAT(names(s),
              ::testing::ElementsAre(
                  "update_check", "update_status", "update_apply", "uninstall_preview",
                  "pipeline_steps_list", "pr_list", "pipeline_list", "pr_comments_list",
                  "context_get", "pr_get", "pr_review_context", "pr_review_read", "pr_diff_read",
                  "pipeline_get", "pipeline_logs_read", "pr_task_edit", "pipeline_stop",
                  "repository_get", "workspace_list", "repository_list"));
  EXPECT_EQ(At(s, "server.name"), R"("quinda")");
  // The connection's login is not saved here: every call reports it, with the
  // agent error record.
  EXPECT_EQ(At(s, "context_get_error"), "true");
  EXPECT_EQ(At(s, "context_get.schema_version"), R"("quinda.mcp-error.v2")");
  EXPECT_EQ(At(s, "context_get.code"), R"("connection_profile_unavailable")");
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

TEST_F(MCPServeFakeE2E, SDKClientSessionOnAVersion1Connection) {
  SeedV1Login();
  json::Value s = SDK(V1File(kServeRepoUUID), 15, kToken);
  EXPECT_EQ(At(s, "ok"), "true");
  EXPECT_EQ(names(s).size(), 15u);
  EXPECT_EQ(At(s, "context_get_error"), "false");
  EXPECT_EQ(At(s, "context_get.schema_version"), R"("quinda.v1")");
  EXPECT_EQ(At(s, "context_get.data.policy"), R"("read-only")");
  EXPECT_EQ(At(s, "context_get.context.repository_uuid"),
            std::string("\"") + kServeRepoUUID + "\"");
}

// A short session of each protocol generation's client: the 2024-11-05
// one, the 2025-03-26 one (answered with the older version it also speaks)
// and the current one connect, list the tools, read and get an error result.
TEST_F(MCPServeFakeE2E, ClientsOfEveryProtocolGenerationConnectAndWork) {
  SeedV1Login();
  const std::string file = V1File(kServeRepoUUID);
  const std::string clients = std::string(QUINDA_SOURCE_DIR) + "/tests/mcp_client/";
  struct Case {
    std::string folder, version;
  } cases[] = {{"sdk-1.0", "2024-11-05"}, {"sdk-1.12", "2024-11-05"}, {".", "2025-11-25"}};
  for (const Case& c : cases) {
    json::Value s = Node("generation.mjs", {clients + c.folder, file}, kToken);
    EXPECT_EQ(At(s, "ok"), "true") << c.folder << ": " << json::Write(s);
    EXPECT_EQ(At(s, "protocolVersion"), "\"" + c.version + "\"") << c.folder;
    EXPECT_EQ(At(s, "tools"), "15") << c.folder;
    EXPECT_EQ(At(s, "read.isError"), "false") << c.folder;
    EXPECT_EQ(At(s, "read.schema_version"), R"("quinda.v1")") << c.folder;
    EXPECT_EQ(At(s, "failed.isError"), "true") << c.folder;
    // A refused argument of pr_get is the agent's own mistake.
    EXPECT_EQ(At(s, "failed.code"), R"("invalid_arguments")") << c.folder;
  }
}

constexpr const char* kReviewSource = "aaaaaaaaaaaa";
constexpr const char* kReviewDestination = "bbbbbbbbbbbb";
const std::string kReviewPR = "/2.0/repositories/acme/app/pullrequests/7";

// Pull request 7 with its source branch at source.
std::string ReviewPRAt(const std::string& source) {
  const std::string side = std::string(R"("repository":{"uuid":")") + kServeRepoUUID + R"("}})";
  return std::string(R"({"id":7,"title":"T","description":"","state":"OPEN",)") +
         R"("source":{"branch":{"name":"f"},"commit":{"hash":")" + source + "\"}," + side +
         R"(,"destination":{"branch":{"name":"main"},"commit":{"hash":")" + kReviewDestination +
         "\"}," + side + "}";
}

// The world of one pull request review under the repository path base: pull
// request 7, its diff with one multi-byte character, its checks, and the
// answers to a comment, an approval and a merge.
void AddReviewWorld(FakeBitbucket& fake, const std::string& base) {
  const std::string pr = base + "/pullrequests/7";
  fake.AddRoute(JsonRoute("GET", pr, 200, ReviewPRAt(kReviewSource)));
  Route diff;
  diff.method = "GET";
  diff.path = base + "/diff/aaaaaaaaaaaa..bbbbbbbbbbbb";
  diff.reply.headers = {{"Content-Type", "text/plain"}};
  diff.reply.body =
      "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1 +1,2 @@\n a\n+\xc3\xa9\n";
  fake.AddRoute(diff);
  fake.AddRoute(JsonRoute("GET", base + "/diffstat/aaaaaaaaaaaa..bbbbbbbbbbbb", 200,
                          R"({"values":[{"new":{"path":"f.txt"},"old":{"path":"f.txt"}}]})"));
  for (const char* list : {"/tasks", "/statuses", "/conflicts"}) {
    fake.AddRoute(JsonRoute("GET", pr + list, 200, R"({"values":[]})"));
  }
  fake.AddRoute(JsonRoute("GET", base + "/branch-restrictions", 200, R"({"values":[]})"));
  fake.AddRoute(JsonRoute("POST", pr + "/comments", 201, R"({"id":100})"));
  fake.AddRoute(JsonRoute("POST", pr + "/approve", 200, R"({"approved":true})"));
  fake.AddRoute(JsonRoute("POST", pr + "/merge", 200, R"({"id":7,"state":"MERGED"})"));
}

// A call cancelled while the fake holds its request: the server stops its
// work and never answers it, and the same call made again gets the gate.
TEST_F(MCPServeFakeE2E, SDKClientCancelsACallTheFakeHolds) {
  SeedV1Login();
  const std::string marker = bed_->Home() + "/held";
  Route held;
  held.method = "GET";
  held.path = kReviewPR;
  held.times = 1;
  held.respond = [marker](const RecordedRequest&) {
    WriteFile(marker, "");
    Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"id":7})";
    r.stall_after = 0;
    return r;
  };
  bed_->Fake().AddRoute(held);
  AddReviewWorld(bed_->Fake(), "/2.0/repositories/acme/app");
  json::Value s =
      Node("client.mjs",
           {V1File(kServeRepoUUID), "15", "[]",
            R"({"name":"pr_get","arguments":{"pull_request_id":7},"marker":")" + marker + "\"}"},
           kToken);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  EXPECT_EQ(At(s, "held.next_error"), "false") << json::Write(s);
  EXPECT_EQ(At(s, "held.next.data.title"), R"("T")");
  // The held request, then the one of the call made again: the cancelled
  // call made no further request.
  std::vector<std::string> reads;
  for (const RecordedRequest& r : bed_->Fake().Requests()) {
    if (r.path.starts_with(kReviewPR)) reads.push_back(r.method + " " + r.path);
  }
  EXPECT_THAT(reads, ::testing::ElementsAre("GET " + kReviewPR, "GET " + kReviewPR));
}

// An agent's calls over that world: read pull request 7 and its diff,
// comment, submit a review and merge. read and write are further arguments
// of the reads and of the writes (empty, or beginning with a comma).
std::string ReviewCalls(const std::string& read, const std::string& write) {
  return std::string(R"([{"name":"pr_get","arguments":{"pull_request_id":7)") + read + "}}," +
         R"({"name":"pr_diff_read","arguments":{"pull_request_id":7,"limit":4096)" + read + "}}," +
         R"({"name":"pr_comment_create","arguments":{"pull_request_id":7,"body":"Looks good.")" +
         write + "}}," +
         R"({"name":"pr_review_submit","arguments":{"pull_request_id":7,"expected_head":")" +
         kReviewSource +
         R"(","submission":{"schema_version":"quinda.review-submission.v1","decision":"approved",)" +
         R"("summary":"Ship it.","findings":[{"client_id":"c1","body":"nice","anchor":)" +
         R"({"path":"f.txt","side":"destination","start_line":2}}]})" + write + "}}," +
         R"({"name":"pr_merge","arguments":{"pull_request_id":7,"expected_source_head":")" +
         kReviewSource + R"(","expected_destination_head":")" + kReviewDestination + "\"" + write +
         "}}]";
}

// An agent reads a pull request and its diff, comments, submits a review and
// merges with a grant, every result checked by the SDK client.
TEST_F(MCPServeFakeE2E, AnAgentReviewsAndMergesAPullRequest) {
  SeedV1Login("admin");
  AddReviewWorld(bed_->Fake(), "/2.0/repositories/acme/app");

  const std::string file = WriteConnection(
      "v1.json", std::string(R"({"schema_version":"quinda.mcp-config.v1","profile":"work",)") +
                     R"("repository":"acme/app","repository_uuid":")" + kServeRepoUUID +
                     R"(","enabled_tools":["pr_comment_create","pr_review_submit","pr_merge"],)" +
                     R"("merge_grants":[{"pull_request_id":7,"expected_source_head":")" +
                     kReviewSource + R"(","expected_destination_head":")" + kReviewDestination +
                     R"("}]})");
  const std::string calls = ReviewCalls("", "");
  json::Value s = SDK(file, 18, kToken, calls);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  const json::Value* results = s.Find("calls");
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->Items().size(), 5u);
  for (const json::Value& call : results->Items()) {
    EXPECT_EQ(At(call, "isError"), "false") << json::Write(call);
    EXPECT_EQ(At(call, "result.schema_version"), R"("quinda.v1")") << json::Write(call);
  }
  const auto& r = results->Items();
  EXPECT_EQ(At(r[0], "result.data.title"), R"("T")");
  EXPECT_EQ(At(r[1], "result.data.revision_check"), R"("immutable_comparison")");
  EXPECT_EQ(At(r[1], "result.data.has_more"), "false");
  EXPECT_EQ(At(r[2], "result.data.comment"), R"({"id":100})");
  EXPECT_EQ(At(r[3], "result.data.completed"), R"(["inline:c1","summary","decision"])");
  EXPECT_EQ(At(r[4], "result.data.state"), R"("merged")");
  std::vector<std::string> writes;
  for (const std::string& line : RequestLines(bed_->Fake(), false)) {
    if (!line.starts_with("GET ")) writes.push_back(line);
  }
  EXPECT_THAT(writes, ::testing::ElementsAre(
                          "POST " + kReviewPR + "/comments", "POST " + kReviewPR + "/comments",
                          "POST " + kReviewPR + "/comments", "POST " + kReviewPR + "/approve",
                          "POST " + kReviewPR + "/merge"));
}

// A version 1 connection whose repository is not the one saved serves its
// tools, each call of the connection telling why it cannot run.
TEST_F(MCPServeFakeE2E, Version1UUIDMismatchIsToldByEveryCall) {
  SeedV1Login();
  json::Value s = SDK(V1File(kOtherUUID), 15, kToken);
  EXPECT_EQ(At(s, "ok"), "true");
  EXPECT_EQ(At(s, "context_get.code"), R"("repository_uuid_mismatch")");
}

// The tool list of every connection kind, read by the SDK client, keeps to
// what the hosts that convert it for a model API take (no const in an input
// schema, no alternatives beside a type, every schema compiling in Ajv's
// strict mode, the whole answer within 64,000 bytes), and every tool but the
// maintenance ones refuses an argument it does not take with an error
// result its output schema admits.
TEST_F(MCPServeFakeE2E, EveryToolListKeepsToTheRulesOfTheHosts) {
  SeedV1Login("admin");
  std::string writes;
  for (const auto& t : app::mcpMutatingTools) {
    writes += (writes.empty() ? "[\"" : ",\"") + std::string(t.name) + "\"";
  }
  writes += "]";
  // Each connection file is written as its case comes (the two version 1
  // kinds share one file name).
  struct Case {
    std::string label;
    std::function<std::string()> config;
    size_t tools;
  } cases[] = {
      {"version 1", [&] { return V1File(kServeRepoUUID); }, 15},
      {"version 1, every write",
       [&] {
         return V1File(kServeRepoUUID,
                       writes +
                           R"(,"merge_grants":[{"pull_request_id":7,"expected_source_head":")" +
                           kReviewSource + R"(","expected_destination_head":")" +
                           kReviewDestination +
                           R"("}],"pipeline_run_grants":[{"target_type":"branch","ref":"main"}])");
       },
       26},
      // The start-up check fails: the connection's tools are listed, and
      // each call gets the check's record.
      {"failed start-up check", [&] { return V1File(kOtherUUID); }, 15},
      {"version 2, development", [&] { return V2File(writes); }, 29},
      {"version 2, one repository",
       [&] {
         return WriteConnection(
             "v2-repository.json",
             std::string(R"({"schema_version":"quinda.mcp-config.v2","profile":"work",)") +
                 R"("access_mode":"repository","repository":"acme/app","repository_uuid":")" +
                 kServeRepoUUID + R"(","identity":{"auth_type":"api-token","account_uuid":")" +
                 kServeAccount + R"("},"enabled_tools":)" + writes + "}");
       },
       27},
  };
  for (const Case& c : cases) {
    json::Value s = Node("schema_rules.mjs", {c.config()}, kToken);
    ASSERT_EQ(At(s, "ok"), "true") << c.label << ": " << json::Write(s);
    EXPECT_EQ(s.Find("tools")->Items().size(), c.tools) << c.label;
    EXPECT_EQ(At(s, "broken"), "[]") << c.label;
    EXPECT_LE(std::stoul(std::string(s.Find("list_bytes")->NumberText())), 64000u) << c.label;
    EXPECT_GT(s.Find("refused")->Items().size(), 0u) << c.label;
  }
}

// Bitbucket refuses the start-up read of the connection's repository and
// echoes the token: the start-up server reports the failure without it.
TEST_F(MCPServeFakeE2E, TheStartUpServerShowsNoEchoOfTheToken) {
  SeedV1Login();
  bed_->Fake().ClearRoutes();
  const std::string token = "Tok+en/Secret=42";
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/acme/app", 401, TokenEchoBody(token)));
  json::Value s = SDK(V1File(kServeRepoUUID), 15,
                      {{"QUINDA_API_TOKEN", token}, {"QUINDA_EMAIL", "alice@example.com"}});
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  EXPECT_EQ(At(s, "context_get_error"), "true");
  EXPECT_THAT(At(s, "context_get.upstream.error.message"), ::testing::HasSubstr("[redacted]"))
      << json::Write(s);
  EXPECT_THAT(TokenEchoesIn(json::Write(s), token), ::testing::IsEmpty()) << json::Write(s);
}

TEST_F(MCPServeFakeE2E, SDKClientUsesTheMaintenanceTools) {
  // A full server, then the lifecycle server of a connection that cannot start.
  SeedV1Login();
  const std::string full = V2File("[]");
  const std::string broken = V1File(kOtherUUID);
  for (const std::string& config : {full, broken}) {
    SCOPED_TRACE(config);
    json::Value s = UpdateSDK(*bed_, QuindaEnvironment(kToken), config);
    ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
    const json::Value& tools = *s.Find("tools");
    EXPECT_EQ(tools.Items()[2].Find("name")->Str(), "update_apply");
    EXPECT_EQ(
        json::Write(*tools.Items()[2].Find("annotations")),
        R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})");
    EXPECT_EQ(json::Write(*tools.Items()[1].Find("annotations")),
              R"({"readOnlyHint":true,"idempotentHint":true,"openWorldHint":false})");
    EXPECT_EQ(Outcome(s, 0), "ok");
    EXPECT_EQ(s.Find("results")->Items()[0].Find("structured")->Find("schema_version")->Str(),
              "quinda.update-status.v1");
    // The preview names categories only, never a path of this home.
    EXPECT_EQ(Outcome(s, 1), "ok");
    const json::Value& preview = *s.Find("results")->Items()[1].Find("structured");
    EXPECT_EQ(preview.Find("schema_version")->Str(), "quinda.uninstall-agent-preview.v1");
    EXPECT_EQ(json::Write(preview).find(bed_->Home()), std::string::npos);
    EXPECT_EQ(Outcome(s, 2), "invalid_arguments");
    EXPECT_EQ(At(s.Find("results")->Items()[2], "structured.message"),
              R"("arguments: This tool accepts an empty object and no other fields.")");
    EXPECT_EQ(
        At(s.Find("results")->Items()[3], "structured.message"),
        R"("arguments: Use the exact expected_version and expected_sha256 from update_check.")");
    EXPECT_EQ(At(s.Find("results")->Items()[4], "structured.message"),
              R"("arguments: Use only expected_version and expected_sha256 from update_check.")");
    // Agent updates are off for this user: nothing is checked or installed.
    EXPECT_EQ(Outcome(s, 5), "agent_updates_disabled");
    EXPECT_EQ(At(s.Find("results")->Items()[5], "structured.status.schema_version"),
              R"("quinda.update-status.v1")");
    for (const auto& r : s.Find("results")->Items()) {
      const std::string name(r.Find("name")->Str());
      if (name == "context_get" && config == full) continue;
      EXPECT_LE(std::stoul(std::string(r.Find("bytes")->NumberText())), 1856u) << name;
      // Plain error envelopes, never the connection's recovery records.
      if (r.Find("isError")->AsBool() && name != "context_get") {
        EXPECT_EQ(r.Find("structured")->Find("schema_version")->Str(), "quinda.error.v1") << name;
      }
    }
    if (config == broken) {
      // The connection's tools are listed; each call of one tells why it
      // cannot run, and what a person must do.
      EXPECT_EQ(tools.Items().size(), 15u);
      EXPECT_EQ(Outcome(s, 6), "repository_uuid_mismatch");
      EXPECT_EQ(
          At(s.Find("results")->Items()[6], "structured.reconciliation"),
          R"(["A person must fix the saved connection, then reconnect. Run quinda auth doctor for its saved login; do not switch accounts or broaden permissions."])");
    }
  }
}

// A flag start-up whose flags cannot make a connection ends the command; one
// whose check against Bitbucket fails serves (AFlagStartUpWhoseCheckFailsTellsEveryCall).
TEST_F(MCPServeFakeE2E, FlagOnlyStartUpFailuresEndTheCommand) {
  SeedV1Login();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string code;
  } cases[] = {
      {{"mcp", "serve", "--profile", "work", "--repo", "acme/app"}, 2, "mcp_context_incomplete"},
      {{"mcp", "serve", "--merge-grant", "1:a"}, 2, "invalid_merge-grant"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "json"});
    RunResult r = Quinda(args, kToken);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    if (!c.code.empty()) {
      EXPECT_EQ(At(ParseOrNull(r.err), "code"), "\"" + c.code + "\"") << r.err;
    }
  }
}

TEST_F(MCPServeFakeE2E, TheEnvironmentNamesTheFileAndEndOfInputEndsTheCommand) {
  RunResult r = Quinda({"mcp", "serve"}, {{"QUINDA_MCP_CONFIG", V2File("[]")}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(MCPServeFakeE2E, ConnectionFileSizeCaps) {
  // A file that is not there, or cannot be read, is named in the record.
  const std::string none = bed_->Home() + "/none.json";
  RunResult missing = Quinda({"mcp", "serve", "--config", none, "-o", "json"});
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_EQ(At(ParseOrNull(missing.err), "code"), R"("connection_file_not_found")");
  EXPECT_THAT(missing.err, ::testing::HasSubstr(none)) << missing.err;
  ASSERT_EQ(::mkdir((bed_->Home() + "/folder.json").c_str(), 0700), 0);
  RunResult folder =
      Quinda({"mcp", "serve", "--config", bed_->Home() + "/folder.json", "-o", "text"});
  EXPECT_EQ(folder.exit_code, 2);
  EXPECT_THAT(folder.err, ::testing::HasSubstr("quinda: The connection file \"")) << folder.err;
  EXPECT_THAT(folder.err, ::testing::HasSubstr("folder.json\" cannot be read (Is a directory)"))
      << folder.err;
  EXPECT_THAT(folder.err, ::testing::HasSubstr("code: connection_file_invalid")) << folder.err;
  // A named pipe nobody writes to is refused at once, never waited on.
  const std::string fifo = bed_->Home() + "/pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunResult piped = Quinda({"mcp", "serve", "--config", fifo, "-o", "json"});
  EXPECT_EQ(piped.exit_code, 2) << piped.err;
  for (size_t size : {size_t{1048576}, size_t{1048577}}) {
    RunResult r = Quinda({"mcp", "serve", "--config",
                          WriteConnection("big.json", std::string(size, ' ')), "-o", "json"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(At(ParseOrNull(r.err), "code"),
              size == 1048576 ? R"("mcp_config_invalid")" : R"("mcp_config_too_large")");
  }
}

// An agent reviews a pull request through the two review tools alone,
// following every next_call until none is left; the SDK checks each result
// against the tool's output schema. The fake filters the diff and the diff
// statistics by path as Bitbucket does, so every file's focused read is
// verified on its own.
TEST_F(MCPServeFakeE2E, AnAgentReviewsAPullRequestThroughTheReviewTools) {
  SeedV1Login();
  const std::string repo = "/2.0/repositories/acme/%7B11111111-2222-3333-4444-555555555555%7D";
  const std::string pr = repo + "/pullrequests/7";
  const std::string side =
      std::string(R"("repository":{"uuid":")") + kServeRepoUUID + R"(","full_name":"acme/app"}})";
  bed_->Fake().AddRoute(JsonRoute(
      "GET", pr, 200,
      std::string(R"({"id":7,"title":"Review me","description":"Why & how","state":"OPEN",)") +
          R"("author":{"uuid":"{aaaaaaaa-0000-0000-0000-000000000001}","display_name":"Ada"},)" +
          R"("participants":[],"source":{"branch":{"name":"f"},"commit":{"hash":")" +
          kReviewSource + "\"}," + side +
          R"(,"destination":{"branch":{"name":"main"},"commit":{"hash":")" + kReviewDestination +
          "\"}," + side + "}"));
  // Three files with 1200 changed lines each, one of them with a space in its
  // name: too large for the overview's diff, so it is read in ranges.
  std::map<std::string, std::string> files;
  for (const char* name : {"a.txt", "b c.txt", "d\xc3\xa9.txt"}) {
    std::string d = std::string("diff --git a/") + name + " b/" + name + "\n--- a/" + name +
                    "\t\n+++ b/" + name + "\t\n@@ -1,600 +1,600 @@\n";
    for (int i = 0; i < 600; ++i) d += "-old " + std::to_string(i) + "\n";
    for (int i = 0; i < 600; ++i) d += "+n\xc3\xa9w " + std::to_string(i) + "\n";
    files[name] = d;
  }
  auto selected = [](const RecordedRequest& req) { return req.Param("path"); };
  Route diff;
  diff.method = "GET";
  diff.path = repo + "/diff/aaaaaaaaaaaa..bbbbbbbbbbbb";
  diff.respond = [files, selected](const RecordedRequest& req) {
    Reply r;
    r.headers = {{"Content-Type", "text/plain"}};
    for (const auto& [name, text] : files) {
      if (!selected(req) || *selected(req) == name) r.body += text;
    }
    return r;
  };
  bed_->Fake().AddRoute(diff);
  Route stat;
  stat.method = "GET";
  stat.path = repo + "/diffstat/aaaaaaaaaaaa..bbbbbbbbbbbb";
  stat.respond = [files, selected](const RecordedRequest& req) {
    Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    std::string values;
    for (const auto& [name, text] : files) {
      if (selected(req) && *selected(req) != name) continue;
      json::Value path = json::Value::String(name);
      values += std::string(values.empty() ? "" : ",") + R"({"status":"modified","old":{"path":)" +
                json::Write(path) + R"(},"new":{"path":)" + json::Write(path) +
                R"(},"lines_added":600,"lines_removed":600})";
    }
    r.body = R"({"values":[)" + values + "]}";
    return r;
  };
  bed_->Fake().AddRoute(stat);
  bed_->Fake().AddRoute(
      JsonRoute("GET", pr + "/statuses", 200, R"({"values":[{"key":"ci","state":"SUCCESSFUL"}]})"));
  bed_->Fake().AddRoute(JsonRoute("GET", pr + "/tasks", 200, R"({"values":[]})"));
  std::vector<std::vector<std::string>> comments(2);
  for (int i = 1; i <= 50; ++i) {
    comments[(i - 1) / 25].push_back(R"({"id":)" + std::to_string(i) +
                                     R"(,"content":{"raw":"comment )" + std::to_string(i) +
                                     R"("},"user":{"display_name":"Bo"}})");
  }
  bed_->Fake().AddRoute(PaginatedRoute(pr + "/comments", comments));

  json::Value s = Node("review_client.mjs", {V1File(kServeRepoUUID), "7", "16384"}, kToken);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  std::string whole;
  for (const auto& [name, text] : files) whole += text;
  EXPECT_EQ(s.Find("diff")->Str(), whole);
  const json::Value& finals = *s.Find("finals");
  // Each file's own diff is verified; the whole diff's last range and the
  // comments' second page stay partial, as they do not prove what came before.
  for (const char* name : {"diff:a.txt", "diff:b c.txt", "diff:d\xc3\xa9.txt"}) {
    const json::Value* f = finals.Find(name);
    ASSERT_NE(f, nullptr) << name << " " << json::Write(finals);
    EXPECT_THAT(f->Str(), ::testing::AnyOf("complete", "partial/continued_range")) << name;
  }
  EXPECT_EQ(At(finals, "diff"), R"("partial/continued_range")");
  EXPECT_EQ(At(finals, "comments"), R"("partial/continued_page")");
  for (const auto& [name, status] : finals.Members()) {
    EXPECT_EQ(status.Str().find("unavailable"), std::string::npos) << name;
  }
}

// A diff full of the login's token, read by an agent through the review
// tools in ranges at the smallest limit: each range is cut from the diff
// masked whole, so the ranges joined hold the replacement and never the token
// put back together from the halves of two ranges.
TEST_F(MCPServeFakeE2E, NoReviewDiffRangeHoldsPartOfTheLoginsToken) {
  SeedV1Login();
  const std::string repo = "/2.0/repositories/acme/%7B11111111-2222-3333-4444-555555555555%7D";
  const std::string pr = repo + "/pullrequests/7";
  bed_->Fake().AddRoute(JsonRoute("GET", pr, 200, ReviewPRAt(kReviewSource)));
  const int lines = 3000;
  std::string diff = "diff --git a/t.txt b/t.txt\n--- a/t.txt\t\n+++ b/t.txt\t\n@@ -0,0 +1," +
                     std::to_string(lines) + " @@\n";
  std::string masked = diff;
  for (int i = 0; i < lines; ++i) {
    diff += "+" + std::string(i % 3, 'x') + "env-secretenv-secret\n";
    masked += "+" + std::string(i % 3, 'x') + "[redacted][redacted]\n";
  }
  Route read;
  read.method = "GET";
  read.path = repo + "/diff/aaaaaaaaaaaa..bbbbbbbbbbbb";
  read.reply.headers = {{"Content-Type", "text/plain"}};
  read.reply.body = diff;
  bed_->Fake().AddRoute(read);
  bed_->Fake().AddRoute(
      JsonRoute("GET", repo + "/diffstat/aaaaaaaaaaaa..bbbbbbbbbbbb", 200,
                R"({"values":[{"status":"modified","old":{"path":"t.txt"},"new":{"path":"t.txt"},)"
                R"("lines_added":)" +
                    std::to_string(lines) + R"(,"lines_removed":0}]})"));
  for (const char* list : {"/statuses", "/tasks", "/comments"}) {
    bed_->Fake().AddRoute(JsonRoute("GET", pr + list, 200, R"({"values":[]})"));
  }

  json::Value s = Node("review_client.mjs", {V1File(kServeRepoUUID), "7", "16384"}, kToken);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s).substr(0, 4096);
  const std::string joined(s.Find("diff")->Str());
  EXPECT_EQ(joined.find("env-secret"), std::string::npos);
  EXPECT_TRUE(joined == masked);
  EXPECT_GT(*s.Find("reads")->AsInt64(), 3);
}

// A diff of control characters, each written as six bytes in the structured
// result and seven more in the text that repeats it, read at the largest
// limit by the SDK client, which closes the session on an answer line over
// 10 MiB: every window ends where its answer reaches the line bound, the next
// call starts exactly there, and the windows joined are the whole diff, the
// login's token in it masked.
TEST_F(MCPServeFakeE2E, TheSDKClientReadsADiffOfControlCharactersWholeAtTheLargestLimit) {
  SeedV1Login();
  bed_->Fake().AddRoute(JsonRoute("GET", kReviewPR, 200, ReviewPRAt(kReviewSource)));
  std::string line = "+";
  for (char c = 1; c < 0x20; ++c) {
    if (c != '\n') line += c;
  }
  line += "\n";
  std::string diff = "diff --git a/f.bin b/f.bin\n--- a/f.bin\n+++ b/f.bin\n@@ -0,0 +1 @@\n";
  std::string masked = diff;
  for (int i = 0; diff.size() < (5u << 19); ++i) {
    const bool secret = i % 4096 == 0;
    diff += secret ? "+env-secret\n" : line;
    masked += secret ? "+[redacted]\n" : line;
  }
  Route read;
  read.method = "GET";
  read.path = "/2.0/repositories/acme/app/diff/aaaaaaaaaaaa..bbbbbbbbbbbb";
  read.reply.headers = {{"Content-Type", "text/plain"}};
  read.reply.body = diff;
  bed_->Fake().AddRoute(read);
  const std::string expected = bed_->Home() + "/expected.diff";
  WriteFile(expected, masked);

  json::Value s =
      Node("diff_reader.mjs", {V1File(kServeRepoUUID), "7", "1048576", expected}, kToken);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s).substr(0, 4096);
  EXPECT_EQ(At(s, "equal"), "true");
  // What a window's text takes in its answer line: escaped once in the
  // structured result and again in the text item.
  auto written = [&](int64_t from, int64_t to) {
    int64_t n = 0;
    for (int64_t i = from; i < to; ++i) {
      const char c = masked[static_cast<std::size_t>(i)];
      n += c == '\n' || c == '\t' || c == '\b' || c == '\f' || c == '\r' ? 5
           : c >= 0 && c < 0x20                                          ? 13
                                                                         : 2;
    }
    return n;
  };
  const auto& windows = s.Find("windows")->Items();
  ASSERT_GT(windows.size(), 1u);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const int64_t from = *windows[i].Items()[0].AsInt64();
    const int64_t to = *windows[i].Items()[1].AsInt64();
    EXPECT_LE(written(from, to), int64_t{4} << 20) << i;
    // Each window but the last ends where the line bound falls, well before
    // the limit: its answer is within a few KiB of the bound.
    if (i + 1 < windows.size()) {
      EXPECT_LT(to - from, 1048576) << i;
      EXPECT_GT(written(from, to), (int64_t{4} << 20) - 8192) << i;
    }
  }
  EXPECT_EQ(*windows.back().Items()[1].AsInt64(), static_cast<int64_t>(masked.size()));
}

// `quinda mcp serve --config FILE` on raw pipes, for what the SDK client
// never does: a flood of calls at once, an agent that stops reading. A
// non-zero address-space limit is set in the child before it starts.
class rawServe {
 public:
  rawServe(const std::string& config, const std::map<std::string, std::string>& env,
           const std::string& folder, rlim_t addressSpace = 0,
           const std::function<void()>& inChild = nullptr)
      : rawServe(std::vector<std::string>{"mcp", "serve", "--config", config}, env, folder,
                 addressSpace, inChild) {}
  // quinda with these arguments.
  rawServe(std::vector<std::string> arguments, const std::map<std::string, std::string>& env,
           const std::string& folder, rlim_t addressSpace = 0,
           const std::function<void()>& inChild = nullptr) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    errPath_ = folder + "/raw-serve.err";
    std::vector<std::string> args{QUINDA_BINARY};
    args.insert(args.end(), arguments.begin(), arguments.end());
    testsupport::ExecArgs exec(std::move(args), env);
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      // As an agent starts it: SIGPIPE ends the process unless it is handled.
      ::signal(SIGPIPE, SIG_DFL);
      if (addressSpace != 0) {
        rlimit limit{addressSpace, addressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      if (inChild) inChild();
      exec.Exec();
    }
    ::close(in[0]);
    ::close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
  }
  ~rawServe() {
    CloseInput();
    CloseOutput();
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // Writes text whole; sent, when given, follows how much has been taken.
  void Send(const std::string& text, std::atomic<size_t>* sent = nullptr) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(toServer_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
      if (sent != nullptr) *sent = done;
    }
  }
  // Reads n lines and gives the last, or "" at the server's end or after the
  // timeout; for many lines, which Line would copy about.
  std::string SkipLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string last;
    size_t start = 0;
    while (n > 0) {
      size_t nl = buffered_.find('\n', start);
      if (nl != std::string::npos) {
        if (--n == 0) last = buffered_.substr(start, nl - start);
        start = nl + 1;
        continue;
      }
      buffered_.erase(0, start);
      start = 0;
      if (!readMore(until)) return "";
    }
    buffered_.erase(0, start);
    return last;
  }
  // How many bytes the server has written that nobody has read yet.
  int Unread() const {
    int n = 0;
    return ::ioctl(fromServer_, FIONREAD, &n) == 0 ? n : -1;
  }
  // Whether the server still runs.
  bool Alive() {
    int st = 0;
    if (status_ < 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_ < 0;
  }
  // The next line the server wrote, or "" at its end or after the timeout.
  std::string Line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
    for (;;) {
      if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      if (!readMore(until)) return "";
    }
  }
  void CloseInput() {
    if (toServer_ >= 0) ::close(toServer_);
    toServer_ = -1;
  }
  void CloseOutput() {
    if (fromServer_ >= 0) ::close(fromServer_);
    fromServer_ = -1;
  }
  // Makes the pipe of the server's output as small as a pipe can be, so
  // that few unread answers fill it.
  void ShrinkOutput() { ::fcntl(fromServer_, F_SETPIPE_SZ, 4096); }
  // The wait status once the server has ended, or -1 after the timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
    while (status_ < 0 && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  std::string Err() const { return ReadFile(errPath_); }

 private:
  // Appends what the server wrote next; false at its end or at until.
  bool readMore(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fromServer_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fromServer_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int toServer_ = -1, fromServer_ = -1;
  int status_ = -1;
  std::string buffered_, errPath_;
};

// A number of /proc/PID/status ("Threads") or the sum of two of /proc/PID/stat
// (user and system clock ticks).
long procStatus(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}
long cpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves terabytes of address space: no limit can be set.
constexpr rlim_t kFloodAddressSpace = 0;
#else
constexpr rlim_t kFloodAddressSpace = rlim_t{3} << 30;
#endif

// Sends a pr_get call (id 1) that the fake holds without answering, and waits
// until it does: the call holds the connection's gate from then on.
void holdTheGate(TestBed& bed, rawServe& server) {
  Route stalled = JsonRoute("GET", "/2.0/repositories/acme/app/pullrequests/1", 200, "{}");
  stalled.reply.stall_after = 0;
  bed.Fake().AddRoute(stalled);
  server.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":1}}})"
      "\n");
  ASSERT_TRUE(bed.Fake().WaitForStalls(1, std::chrono::seconds(60))) << server.Err();
}

std::string contextGet(const std::string& id, const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"context_get","arguments":)" + arguments +
         "}}\n";
}

// A thousand calls at once while the first holds the gate: the server keeps a
// bounded number of threads that sleep while they wait, still answers a ping
// and a cancellation at once, and then answers every other call exactly once.
TEST_F(MCPServeFakeE2E, AFloodOfCallsIsAnsweredOnceEachWithBoundedThreads) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home(),
                  kFloodAddressSpace);
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  std::string flood;
  for (int id = 2; id <= 1000; ++id) flood += contextGet(std::to_string(id));
  server.Send(flood + R"({"jsonrpc":"2.0","id":"p","method":"ping"})" + "\n");
  // Every call before the ping has been read; none can answer yet.
  EXPECT_EQ(server.Line(), R"({"jsonrpc":"2.0","id":"p","result":{}})") << server.Err();
  EXPECT_LE(procStatus(server.Pid(), "Threads"), 32);
  const long before = cpuTicks(server.Pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Waiting calls use no processor time (ticks of 10 ms).
  EXPECT_LE(cpuTicks(server.Pid()) - before, 10);

  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
  std::multiset<std::string> answered;
  for (int i = 2; i <= 1000; ++i) {
    json::Value reply = ParseOrNull(server.Line());
    const json::Value* id = reply.Find("id");
    if (id == nullptr) break;
    EXPECT_NE(reply.Find("result"), nullptr) << json::Write(reply);
    answered.insert(json::Write(*id));
  }
  std::multiset<std::string> all;
  for (int id = 2; id <= 1000; ++id) all.insert(std::to_string(id));
  EXPECT_EQ(answered, all);
  server.CloseInput();
  EXPECT_EQ(server.Line(), "");  // the cancelled call is never answered
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
}

// While calls wait for the gate on every request worker, the maintenance
// tools, which take no gate, are still answered at once.
TEST_F(MCPServeFakeE2E, TheMaintenanceToolsNeverWaitBehindTheGate) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  std::string waiting;
  for (int id = 2; id <= 13; ++id) waiting += contextGet(std::to_string(id));
  server.Send(waiting);
  for (const char* tool : {"update_status", "uninstall_preview"}) {
    server.Send(R"({"jsonrpc":"2.0","id":")" + std::string(tool) +
                R"(","method":"tools/call","params":{"name":")" + tool +
                R"(","arguments":{}}})"
                "\n");
    EXPECT_THAT(server.Line(std::chrono::seconds(20)),
                ::testing::HasSubstr(R"("id":")" + std::string(tool) + R"(","result")"))
        << server.Err();
  }
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
  std::set<std::string> answered;
  for (int i = 2; i <= 13; ++i) {
    json::Value reply = ParseOrNull(server.Line());
    if (reply.Find("id") == nullptr) break;
    answered.insert(json::Write(*reply.Find("id")));
  }
  EXPECT_EQ(answered.size(), 12u);
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
}

// Calls that wait for the gate run, and reach Bitbucket, in the order they
// arrived, once the call that held it ends.
TEST_F(MCPServeFakeE2E, WaitingCallsReachBitbucketInTheOrderTheyArrived) {
  SeedV1Login();
  const std::string prs = "/2.0/repositories/acme/app/pullrequests/";
  for (int n = 2; n <= 7; ++n) {
    Route r = JsonRoute("GET", prs + std::to_string(n), 200, "{}");
    r.reply.delay = std::chrono::milliseconds(20);
    bed_->Fake().AddRoute(r);
  }
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  std::string waiting;
  for (int n = 2; n <= 7; ++n) {
    waiting +=
        R"({"jsonrpc":"2.0","id":)" + std::to_string(n) +
        R"(,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":)" +
        std::to_string(n) + "}}}\n";
  }
  server.Send(waiting);
  // Time for the six calls to reach the gate behind the held one.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
  for (int n = 2; n <= 7; ++n) {
    EXPECT_THAT(server.Line(std::chrono::seconds(20)), ::testing::HasSubstr(R"("result")"))
        << server.Err();
  }
  std::vector<std::string> asked;
  for (const std::string& line : RequestLines(bed_->Fake(), false)) {
    if (line.find(prs) != std::string::npos) asked.push_back(line.substr(line.rfind('/') + 1));
  }
  EXPECT_THAT(asked, ::testing::ElementsAre("1", "2", "3", "4", "5", "6", "7"));
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
}

// Pull request 0, -0 and -1 are refused as arguments; nothing goes upstream.
TEST_F(MCPServeFakeE2E, IdsThatNameNoPullRequestAreRefusedBeforeAnythingIsSent) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  for (const char* id : {"0", "-0", "-1"}) {
    server.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pr_get",)"
                R"("arguments":{"pull_request_id":)" +
                std::string(id) + "}}}\n");
    EXPECT_THAT(server.Line(std::chrono::seconds(20)), ::testing::HasSubstr(R"("isError":true)"))
        << id << server.Err();
  }
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
  for (const std::string& line : RequestLines(bed_->Fake(), false)) {
    EXPECT_EQ(line.find("/pullrequests/"), std::string::npos) << line;
  }
}

// The arguments of a version 1 start-up of acme/app without a connection
// file, with these further flags.
std::vector<std::string> flagServe(std::vector<std::string> extra) {
  std::vector<std::string> args{"mcp", "serve", "--profile", "work", "--repo", "acme/app"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Bitbucket never answers the start-up check's read of acme/app.
void silenceTheStartUpCheck(TestBed& bed) {
  Route silent = JsonRoute("GET", "/2.0/repositories/acme/app", 200, "{}");
  silent.reply.delay = std::chrono::minutes(5);
  bed.Fake().AddRoute(silent);
}

// Whatever Bitbucket does, every version 1 start-up answers the host's
// handshake at once, long before its start-up check could end: initialize,
// tools/list, a ping and an unknown method. A tool call waits for the check,
// which runs out of time, and gets its record well before a host gives up
// on the call; the end of input then ends the server.
TEST_F(MCPServeFakeE2E, ASilentBitbucketAtStartUpHoldsNoHandshake) {
  silenceTheStartUpCheck(*bed_);
  SeedV1Login();
  for (const auto& args : {std::vector<std::string>{"mcp", "serve", "--config",
                                                    V1File(kServeRepoUUID)},
                           flagServe({"--expected-repo-uuid", kServeRepoUUID})}) {
    SCOPED_TRACE(args.back());
    rawServe server(args, QuindaEnvironment(kToken), bed_->Home());
    const auto start = std::chrono::steady_clock::now();
    server.Send(kInitialize + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                              "\n"
                              R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                              "\n"
                              R"({"jsonrpc":"2.0","id":4,"method":"no/such/method"})"
                              "\n");
    std::map<std::string, json::Value> replies;
    for (int i = 0; i < 4; ++i) {
      json::Value reply = ParseOrNull(server.Line(std::chrono::seconds(30)));
      replies[reply.Find("id") ? json::Write(*reply.Find("id")) : "?"] = reply;
    }
    // The check gives Bitbucket 10 s; the host's handshake never waits for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << server.Err();
    EXPECT_NE(replies["0"].Find("result"), nullptr) << json::Write(replies["0"]);
    ASSERT_NE(replies["2"].Find("result"), nullptr) << json::Write(replies["2"]);
    EXPECT_EQ(replies["2"].Find("result")->Find("tools")->Items().size(), 15u);
    EXPECT_EQ(json::Write(replies["3"]), R"({"jsonrpc":"2.0","id":3,"result":{}})");
    EXPECT_EQ(At(replies["4"], "error.code"), "-32601") << json::Write(replies["4"]);
    server.Send(contextGet("5"));
    EXPECT_THAT(server.Line(std::chrono::seconds(60)),
                ::testing::HasSubstr(R"(\"code\":\"request_timeout\")"))
        << server.Err();
    server.CloseInput();
    const int status = server.Wait(std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
  }
}

// A host that gives up during the start-up check (it closes the server's
// input, or its output too) ends the server at once, with exit 0 and nothing
// on standard error, as outside the check: a call that waited for the check
// is given up with it, and an answer nobody can read any more is no failure.
TEST_F(MCPServeFakeE2E, AHostThatLeavesDuringTheStartUpCheckEndsTheServerAtOnce) {
  silenceTheStartUpCheck(*bed_);
  SeedV1Login();
  for (bool output : {false, true}) {
    SCOPED_TRACE(output ? "input and output closed" : "input closed");
    rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
    server.Send(kInitialize);
    ASSERT_THAT(server.Line(std::chrono::seconds(30)), ::testing::HasSubstr(R"("id":0,"result")"))
        << server.Err();
    server.Send(contextGet("1"));
    if (output) server.CloseOutput();
    server.CloseInput();
    const int status = server.Wait(std::chrono::seconds(5));
    ASSERT_NE(status, -1) << "the server still runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
    EXPECT_EQ(server.Err(), "");
  }
}

// A flag start-up whose check fails serves as a connection file's does: the
// handshake is answered, every call of the connection gets the failure's
// record, and the end of input ends the command with exit 0. Nothing was
// saved: the records name the flags as the sources, and the repair is of
// the flags, not of a saved connection; an argument refused before the
// check names them too.
TEST_F(MCPServeFakeE2E, AFlagStartUpWhoseCheckFailsTellsEveryCall) {
  SeedV1Login();
  const std::string fixTheConnection =
      R"(["A person must fix the flags the agent starts quinda mcp serve with, then )"
      R"(reconnect. Run quinda auth doctor for the login they name; do not switch accounts or )"
      R"(broaden permissions."])";
  const std::string flagSources =
      R"({"profile":"flag","repository":"flag","repository_uuid":"flag"})";
  struct Case {
    std::vector<std::string> flags;
    EnvOverrides env;
    std::string code, reconciliation;
  } cases[] = {
      {{"--expected-repo-uuid", kOtherUUID}, kToken, "repository_uuid_mismatch", fixTheConnection},
      {{"--expected-repo-uuid", kServeRepoUUID, "--enable-tool", "pr_comment_create"},
       kToken,
       "mcp_tool_policy_denied",
       fixTheConnection},
      // A login that cannot be opened tells how a person repairs it.
      {{"--expected-repo-uuid", kServeRepoUUID},
       {},
       "credential_vault_unavailable",
       R"(["A person must inspect login \"work\" (api-token) with quinda auth doctor )"
       R"(--profile 'work'. Keep its original login method and server; do not use another )"
       R"(active login. Reconnect after repair."])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.back());
    rawServe server(flagServe(c.flags), QuindaEnvironment(c.env), bed_->Home());
    server.Send(kInitialize);
    ASSERT_THAT(server.Line(std::chrono::seconds(30)), ::testing::HasSubstr(R"("id":0,"result")"))
        << server.Err();
    server.Send(contextGet("1") +
                R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pr_get",)"
                R"("arguments":{"pull_request_id":1}}})"
                "\n"
                R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"pr_get",)"
                R"("arguments":{"pull_request_id":"one"}}})"
                "\n");
    std::map<std::string, json::Value> replies;
    for (int i = 0; i < 3; ++i) {
      json::Value reply = ParseOrNull(server.Line(std::chrono::seconds(60)));
      replies[reply.Find("id") ? json::Write(*reply.Find("id")) : "?"] = reply;
    }
    for (const char* id : {"1", "2"}) {
      EXPECT_EQ(At(replies[id], "result.isError"), "true") << json::Write(replies[id]);
      EXPECT_EQ(At(replies[id], "result.structuredContent.code"), "\"" + c.code + "\"")
          << json::Write(replies[id]);
      EXPECT_EQ(At(replies[id], "result.structuredContent.reconciliation"), c.reconciliation)
          << json::Write(replies[id]);
    }
    for (const char* id : {"1", "2", "3"}) {
      EXPECT_EQ(At(replies[id], "result.structuredContent.context.sources"), flagSources)
          << json::Write(replies[id]);
    }
    EXPECT_EQ(At(replies["3"], "result.structuredContent.code"), R"("invalid_arguments")");
    server.CloseInput();
    const int status = server.Wait(std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
    EXPECT_EQ(server.Err(), "");
  }
}

// A comment sent behind two reads that Bitbucket answers after 23 s each
// reaches the gate with less of its 50 s budget left than one exchange needs:
// it is refused before anything is sent, saying why, instead of being posted
// and cut off with its outcome unknown.
TEST_F(MCPServeFakeE2E, AWriteLeftTooLittleOfItsBudgetIsNotSent) {
  SeedV1Login("admin");
  Route slow = JsonRoute("GET", kReviewPR, 200, ReviewPRAt(kReviewSource));
  slow.reply.delay = std::chrono::seconds(23);
  bed_->Fake().AddRoute(slow);
  Route post = JsonRoute("POST", kReviewPR + "/comments", 201, R"({"id":100})");
  post.reply.delay = std::chrono::seconds(4);
  bed_->Fake().AddRoute(post);
  rawServe server(
      flagServe({"--expected-repo-uuid", kServeRepoUUID, "--enable-tool", "pr_comment_create"}),
      QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(std::chrono::seconds(30)), ::testing::HasSubstr(R"("id":0,"result")"))
      << server.Err();
  auto read = [](const char* id) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + id +
           R"(,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":7}}})"
           "\n";
  };
  // The first read holds the gate before the others come, so they wait for
  // it in the order they arrive.
  server.Send(read("1"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto reached = [this] {
    for (const std::string& line : RequestLines(bed_->Fake(), false)) {
      if (line.ends_with("/pullrequests/7")) return true;
    }
    return false;
  };
  while (!reached() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(reached()) << server.Err();
  server.Send(read("2") +
              R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"pr_comment_create",)"
              R"("arguments":{"pull_request_id":7,"body":"b"}}})"
              "\n");
  std::map<std::string, json::Value> replies;
  for (int i = 0; i < 3; ++i) {
    json::Value reply = ParseOrNull(server.Line(std::chrono::seconds(90)));
    replies[reply.Find("id") ? json::Write(*reply.Find("id")) : "?"] = reply;
  }
  EXPECT_EQ(At(replies["1"], "result.isError"), "<absent>") << json::Write(replies["1"]);
  EXPECT_EQ(At(replies["2"], "result.isError"), "<absent>") << json::Write(replies["2"]);
  const json::Value& comment = replies["3"];
  EXPECT_EQ(At(comment, "result.structuredContent.code"), R"("request_timeout")")
      << json::Write(comment);
  EXPECT_EQ(At(comment, "result.structuredContent.outcome"), R"("not_sent")")
      << json::Write(comment);
  EXPECT_THAT(At(comment, "result.structuredContent.message"),
              ::testing::HasSubstr("waited too long behind earlier calls"));
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
  std::string seen;
  for (const std::string& line : RequestLines(bed_->Fake(), false)) seen += line + "\n";
  EXPECT_EQ(seen.find("POST"), std::string::npos) << seen;
}

// A request that reuses the id of a call still in progress is refused at
// once, naming the id, and runs nothing: its answer could not be told from
// the first call's, nor could a cancellation say which of the two it meant.
TEST_F(MCPServeFakeE2E, ARequestReusingTheIdOfACallInProgressIsRefused) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  server.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":1}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
      "\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(server.Line(std::chrono::seconds(20)),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: id 1 )"
              R"(is already in use by a request in progress"}})")
        << server.Err();
  }
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n"
              R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
              "\n");
  // Once the first call has ended, the id is free again.
  EXPECT_EQ(server.Line(std::chrono::seconds(20)), R"({"jsonrpc":"2.0","id":1,"result":{}})")
      << server.Err();
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
  size_t asked = 0;
  for (const std::string& line : RequestLines(bed_->Fake(), false)) {
    asked += line.ends_with("/pullrequests/1");
  }
  EXPECT_EQ(asked, 1u);
}

// An id is known in every spelling a client reads as the same: while call 1
// holds the gate, calls 1.0 and 1e0 are refused as reusing its id; and a
// message refused unread is answered by its id as sent, however long, and
// whatever the spelling of its key.
TEST_F(MCPServeFakeE2E, IdsInOtherSpellingsAreKnownAndEchoedAsSent) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  for (const char* id : {"1.0", "1e0"}) {
    server.Send(std::string(R"({"jsonrpc":"2.0","id":)") + id +
                R"(,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":1}}})"
                "\n");
    EXPECT_EQ(server.Line(std::chrono::seconds(20)),
              std::string(R"({"jsonrpc":"2.0","id":)") + id +
                  R"(,"error":{"code":-32600,"message":"Invalid Request: id )" + id +
                  R"( is already in use by a request in progress"}})")
        << server.Err();
  }
  // Lines too long for the server to keep (16 MiB).
  const std::string pad(17u << 20, 'x');
  const std::string longId = '"' + std::string(300, 'i') + '"';
  for (const auto& [line, id] :
       {std::pair{R"({"jsonrpc":"2.0","method":"ping","pad":")" + pad + R"(","id":)" + longId + "}",
                  longId},
        std::pair{R"({"jsonrpc":"2.0","method":"ping","pad":")" + pad + R"(","\u0069d":"e"})",
                  std::string(R"("e")")}}) {
    server.Send(line + "\n");
    json::Value reply = ParseOrNull(server.Line(std::chrono::seconds(60)));
    EXPECT_EQ(At(reply, "id"), id) << json::Write(reply).substr(0, 400);
    EXPECT_EQ(At(reply, "error.code"), "-32600") << json::Write(reply).substr(0, 400);
  }
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
}

// A server that crashes while it holds the login's token writes no core,
// even where the shell that started it allows cores of any size.
TEST_F(MCPServeFakeE2E, ACrashWritesNoCore) {
  SeedV1Login();
  const std::string folder = bed_->Home() + "/crash";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto env = QuindaEnvironment(kToken);
  // The sanitizer build writes no core of its own accord.
  env["ASAN_OPTIONS"] = "disable_coredump=0:abort_on_error=0";
  rawServe server(V1File(kServeRepoUUID), env, bed_->Home(), 0, [&folder] {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    (void)::setrlimit(RLIMIT_CORE, &unlimited);
    (void)::chdir(folder.c_str());
  });
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ::kill(server.Pid(), SIGABRT);
  const int status = server.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// What an agent may send that asks for nothing, or for nothing known: a tool
// call sent as a notification runs nothing and holds nothing up, a request
// without a method is refused with its id, an unknown tool's long name is not
// repeated whole, and a batch is refused whole, since 2025-03-26, the one
// version that has batches, is not offered: its client is answered with the
// older version it also speaks.
TEST_F(MCPServeFakeE2E, MessagesThatAskForNothingKnownRunNothing) {
  SeedV1Login();
  Route stalled = JsonRoute("GET", "/2.0/repositories/acme/app/pullrequests/1", 200, "{}");
  stalled.reply.stall_after = 0;
  bed_->Fake().AddRoute(stalled);
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})"
      "\n");
  EXPECT_THAT(server.Line(), ::testing::HasSubstr(R"("protocolVersion":"2024-11-05")"))
      << server.Err();
  server.Send(
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":1}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
      "\n");
  EXPECT_EQ(server.Line(std::chrono::seconds(20)), R"({"jsonrpc":"2.0","id":"p","result":{}})")
      << server.Err();
  server.Send(std::string(R"({"jsonrpc":"2.0","id":"m"})"
                          "\n") +
              R"({"jsonrpc":"2.0","id":"n","method":"tools/call","params":{"name":")" +
              std::string(200000, 'n') +
              R"("}})"
              "\n"
              R"([{"jsonrpc":"2.0","id":"b","method":"ping"}])"
              "\n" +
              contextGet(R"("c")"));
  // The tool calls are answered by the workers, the others in order.
  std::map<std::string, std::string> replies;
  for (int i = 0; i < 4; ++i) {
    std::string line = server.Line();
    json::Value reply = ParseOrNull(line);
    replies[reply.Find("id") ? json::Write(*reply.Find("id")) : "?"] = line;
  }
  EXPECT_THAT(replies[R"("m")"], ::testing::HasSubstr(R"("error":{"code":-32600,)"));
  EXPECT_THAT(replies["null"], ::testing::HasSubstr(R"("error":{"code":-32600,)"));
  EXPECT_THAT(replies[R"("n")"], ::testing::HasSubstr(R"("error":{"code":-32602,)"));
  EXPECT_LT(replies[R"("n")"].size(), 400u);
  EXPECT_THAT(replies[R"("c")"], ::testing::HasSubstr(R"("result")"));
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
  // The notification's pull request was never asked for.
  for (const std::string& line : RequestLines(bed_->Fake(), false)) {
    EXPECT_FALSE(line.ends_with("/pullrequests/1")) << line;
  }
}

// The two tests of the server's bounds measure its memory, which only the
// release build shows as shipped: a sanitizer keeps freed memory, a debug
// build is slow with the data they send.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = true;
#else
constexpr bool kMemoryMeasured = false;
#endif
constexpr const char* kMeasuredElsewhere = "the server's memory is measured in the release build";
// The limit on the server's address space there: far below what holding
// all they send would take.
constexpr rlim_t kBoundedAddressSpace = rlim_t{1024} << 20;
// What the server may take in memory beyond what it had once initialized,
// in kB: the bounds of what it holds, with room for the allocator.
constexpr long kBoundedGrowthKB = 128 << 10;

// Every request worker waits behind a call that holds the gate, and 96 calls
// of 4 MiB each follow: those the queue cannot take are refused at once, the
// server's memory stays within its bounds, and once the gate is free every
// call it took is answered.
TEST_F(MCPServeFakeE2E, CallsPastTheQueuesBoundAreRefusedAndTheServerLives) {
  if (!kMemoryMeasured) GTEST_SKIP() << kMeasuredElsewhere;
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home(),
                  kBoundedAddressSpace);
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  const long before = procStatus(server.Pid(), "VmHWM");
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  std::string waiting;
  for (int id = 2; id <= 8; ++id) waiting += contextGet(std::to_string(id));
  server.Send(waiting);
  const std::string big = R"({"padding":")" + std::string(4 << 20, 'x') + R"("})";
  for (int id = 100; id < 196; ++id) server.Send(contextGet(std::to_string(id), big));
  server.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
              "\n");
  std::set<std::string> refused, answered;
  for (;;) {
    json::Value reply = ParseOrNull(server.Line());
    const json::Value* id = reply.Find("id");
    ASSERT_NE(id, nullptr) << server.Err();
    if (json::Write(*id) == R"("p")") break;
    EXPECT_EQ(At(reply, "error.code"), "-32603") << json::Write(reply).substr(0, 300);
    refused.insert(json::Write(*id));
  }
  EXPECT_TRUE(server.Alive()) << server.Err();
  EXPECT_LT(procStatus(server.Pid(), "VmHWM") - before, kBoundedGrowthKB);
  EXPECT_GT(refused.size(), 0u);
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
  for (size_t i = refused.size(); i < 7 + 96; ++i) {
    json::Value reply = ParseOrNull(server.Line());
    const json::Value* id = reply.Find("id");
    ASSERT_NE(id, nullptr) << server.Err();
    EXPECT_NE(reply.Find("result"), nullptr) << json::Write(reply).substr(0, 300);
    answered.insert(json::Write(*id));
  }
  EXPECT_EQ(answered.size() + refused.size(), 7u + 96u);
  EXPECT_GT(answered.size(), 7u);  // some of the large calls were taken
  server.CloseInput();
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
}

// Pings, each padded to the given size, one after another.
std::string pingsOf(size_t count, size_t pad) {
  const std::string meta = R"(,"params":{"_meta":{"pad":")" + std::string(pad, 'x') + R"("}}})";
  std::string pings;
  pings.reserve(count * (meta.size() + 40));
  for (size_t id = 1; id <= count; ++id) {
    pings += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping")" + meta + "\n";
  }
  return pings;
}

// The agent's side of a flood of pings: writes them on a thread of its own
// while reading nothing, and tells, once the agent's writes stop moving,
// whether the server stopped reading before the end.
class pingFlood {
 public:
  pingFlood(rawServe& server, size_t count, size_t pad)
      : server_(server), count_(count), pings_(pingsOf(count, pad)) {
    agent_ = std::thread([this] { server_.Send(pings_, &sent_); });
  }
  ~pingFlood() {
    if (agent_.joinable()) Finish();
  }
  // Whether the server held the agent back: it stopped reading before the end.
  ::testing::AssertionResult HeldBack() {
    for (size_t seen = 0;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (sent_ == seen || sent_ == pings_.size()) break;
      seen = sent_;
    }
    if (sent_ < pings_.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the server read all " << pings_.size() << " bytes of " << count_ << " pings";
  }
  // Reads every answer and gives the last; a server that answers no more is
  // killed, as it would leave the agent's write blocked.
  std::string Finish() {
    const std::string last = server_.SkipLines(count_);
    if (last.empty()) ::kill(server_.Pid(), SIGKILL);
    agent_.join();
    return last;
  }
  std::string LastAnswer() const {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(count_) + R"(,"result":{}})";
  }

 private:
  rawServe& server_;
  size_t count_;
  std::string pings_;
  std::atomic<size_t> sent_{0};
  std::thread agent_;
};

// What the server may take in resident memory at its peak, whatever an
// agent sends (the figure the README states).
constexpr long kPeakResidentKB = 256 << 10;

// Behind a call that holds the gate, floods of what costs the most once
// parsed: long strings, arrays of small values, deep nesting and many
// queued calls, all under a tight address-space limit. The server lives,
// answers every request once (a refusal by its id, a nesting past the
// parser's depth as a parse error), answers a final ping, and stays within
// its stated peak.
TEST_F(MCPServeFakeE2E, FloodsOfCostlyMessagesLeaveTheServerWithinItsPeak) {
  if (!kMemoryMeasured) GTEST_SKIP() << kMeasuredElsewhere;
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home(),
                  kBoundedAddressSpace);
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  auto withParams = [](int id, const std::string& extra) {
    return R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"context_get",)"
           R"("arguments":{},"extra":)" +
           extra + R"(},"id":)" + std::to_string(id) + "}\n";
  };
  std::string zeros = "[0";
  while (zeros.size() < (4u << 20)) zeros += ",0";
  zeros += "]";
  const std::string text = '"' + std::string(4 << 20, 'x') + '"';
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string* const kinds[] = {&text, &zeros, &deep, &zeros};
  int id = 100, sent = 0, deepSent = 0;
  for (int round = 0; round < 6; ++round) {
    for (const std::string* extra : kinds) {
      server.Send(withParams(id++, *extra));
      ++sent;
      deepSent += extra == &deep;
    }
  }
  for (int i = 0; i < 2000; ++i, ++sent) server.Send(contextGet(std::to_string(id++)));
  server.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
              "\n");
  std::set<std::string> ids;
  int parseErrors = 0, results = 0;
  auto take = [&](const std::string& line) {
    json::Value reply = ParseOrNull(line);
    const json::Value* rid = reply.Find("id");
    if (rid == nullptr) return false;
    if (rid->IsNull()) {
      EXPECT_EQ(At(reply, "error.code"), "-32700") << line.substr(0, 300);
      ++parseErrors;
    } else {
      EXPECT_TRUE(ids.insert(json::Write(*rid)).second)
          << "answered twice: " << line.substr(0, 300);
      results += reply.Find("result") != nullptr;
    }
    return true;
  };
  for (;;) {
    const std::string line = server.Line();
    ASSERT_TRUE(take(line)) << line.substr(0, 300) << server.Err();
    if (ids.contains(R"("p")")) break;
  }
  EXPECT_TRUE(server.Alive()) << server.Err();
  EXPECT_LT(procStatus(server.Pid(), "VmHWM"), kPeakResidentKB);
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
  while (static_cast<int>(ids.size()) - 1 + parseErrors < sent) {
    const std::string line = server.Line();
    ASSERT_TRUE(take(line)) << "answers missing after " << ids.size() << server.Err();
  }
  EXPECT_EQ(parseErrors, deepSent);
  EXPECT_GE(results, 2000);  // every small call, at least
  EXPECT_LT(procStatus(server.Pid(), "VmHWM"), kPeakResidentKB);
  server.CloseInput();
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
}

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
  server.Send(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping"})" "\n");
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

TEST_F(MCPServeFakeE2E, AFloodOfPingsThatNobodyReadsIsHeldBack) {
  if (!kMemoryMeasured) GTEST_SKIP() << kMeasuredElsewhere;
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home(),
                  kBoundedAddressSpace);
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  const long before = procStatus(server.Pid(), "VmHWM");
  // Pings of 1 kB each, 32 MB of them.
  pingFlood flood(server, 32 << 10, 940);
  EXPECT_TRUE(flood.HeldBack());
  EXPECT_TRUE(server.Alive()) << server.Err();
  // The 16 MiB of input the reader may hold, and room for its buffer and the
  // allocator; holding all 32 MB sent is well past it.
  EXPECT_LT(procStatus(server.Pid(), "VmHWM") - before, long{20} << 10);
  EXPECT_EQ(flood.Finish(), flood.LastAnswer()) << server.Err();
  server.CloseInput();
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
}

// Pings of 16 kB each, far fewer than the lines the server may hold: what
// holds the agent back is the bound on the bytes the server holds, about 16 MB
// of the 32 MB sent, since its small output pipe takes few of the answers.
TEST_F(MCPServeFakeE2E, AFloodOfLargePingsIsHeldBackByTheBytesHeld) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home(),
                  kMemoryMeasured ? kBoundedAddressSpace : 0);
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  server.ShrinkOutput();
  const long before = procStatus(server.Pid(), "VmHWM");
  pingFlood flood(server, 2 << 10, 16 << 10);
  EXPECT_TRUE(flood.HeldBack());
  EXPECT_TRUE(server.Alive()) << server.Err();
  if (kMemoryMeasured) {
    EXPECT_LT(procStatus(server.Pid(), "VmHWM") - before, kBoundedGrowthKB / 4);
  }
  EXPECT_EQ(flood.Finish(), flood.LastAnswer()) << server.Err();
  server.CloseInput();
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
}

// An agent that closes its end of the server's output while its input stays
// open has left: the failed write ends the server as the end of input does,
// not by SIGPIPE and not as an internal error.
TEST_F(MCPServeFakeE2E, AnAgentThatStopsReadingEndsTheServerCleanly) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  server.CloseOutput();
  server.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"context_get","arguments":{}}})"
      "\n");
  const int status = server.Wait();
  ASSERT_NE(status, -1) << "the server did not end";
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
  EXPECT_EQ(server.Err(), "");
}

// A host stops its agent server with SIGINT or SIGTERM once the calls are
// answered: the server ends as interrupted and writes nothing on standard error.
TEST_F(MCPServeFakeE2E, ASignalEndsTheServerWithoutAnErrorLine) {
  SeedV1Login();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
    server.Send(kInitialize);
    ASSERT_THAT(server.Line(std::chrono::seconds(10)), ::testing::HasSubstr(R"("id":0,"result")"))
        << server.Err();
    server.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                "\n");
    ASSERT_EQ(server.Line(std::chrono::seconds(10)), R"({"jsonrpc":"2.0","id":1,"result":{}})")
        << server.Err();
    ::kill(server.Pid(), sig);
    const int status = server.Wait(std::chrono::seconds(10));
    ASSERT_NE(status, -1) << "the server did not end at the signal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_EQ(server.Err(), "");
  }
}

// An agent that stops reading while it keeps sending: once the pipe to it
// is full every answer waits, and SIGTERM still ends the server at once, the
// answers it could not send dropped.
TEST_F(MCPServeFakeE2E, SIGTERMEndsAServerWhoseAgentStoppedReading) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  // Pings whose answers are 1 kB each, far more than a pipe holds.
  const std::string id = '"' + std::string(1000, 'p');
  std::string pings;
  for (int i = 0; i < 1000; ++i) {
    pings += R"({"jsonrpc":"2.0","id":)" + id + std::to_string(i) +
             R"(","method":"ping"})"
             "\n";
  }
  std::thread agent([&] { server.Send(pings); });
  // Until the server's answers stop coming: its writes wait for the agent.
  for (int seen = -1, i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (server.Unread() == seen && seen > 0) break;
    seen = server.Unread();
  }
  ASSERT_TRUE(server.Alive()) << server.Err();
  ::kill(server.Pid(), SIGTERM);
  const int status = server.Wait(std::chrono::seconds(5));
  // A server still running would hold the agent's write for ever.
  if (status == -1) ::kill(server.Pid(), SIGKILL);
  server.CloseInput();
  server.CloseOutput();
  agent.join();
  ASSERT_NE(status, -1) << "the server still runs after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << server.Err();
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
  json::Value s = SDK(V1File(kServeRepoUUID), 15, kToken,
                      "[" + read(0, cut) + "," + read(cut, 1000) + "]");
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

// Version 2 connections: every call loads the saved login from the keychain,
// checks it and names its repository.
constexpr const char* kV2WorkspaceUUID = "{aaaaaaaa-0000-0000-0000-000000000001}";
constexpr const char* kV2ProjectUUID = "{aaaaaaaa-0000-0000-0000-000000000002}";
// The verified repository as every call after the target read addresses it.
const std::string kPinned =
    "/2.0/repositories/%7Baaaaaaaa-0000-0000-0000-000000000001%7D/"
    "%7B11111111-2222-3333-4444-555555555555%7D";

class MCPTargetedFakeE2E : public MCPServeFakeE2E {
 protected:
  void SetUp() override {
    MCPServeFakeE2E::SetUp();
    if (HasFatalFailure() || !InSecretService()) return;
    SeedFromThisProcess({"QUINDA_API_TOKEN", "QUINDA_EMAIL", "QUINDA_PROFILE"});
  }
  // A signed-in login "work" whose credential is in the keychain.
  void SeedLogin(const config::ProfileV2& p) {
    WriteV2(ConfigPath(), config::testing::DocumentWith({{"work", p}}, "work"));
    auth::Credential c;
    c.Username = p.Username;
    c.AccessToken = "stored-secret";
    StoreV2Credential("work", p, c);
  }
  static config::ProfileV2 APILogin() {
    config::ProfileV2 p = config::testing::APITokenProfile();
    p.Policy = "admin";
    p.AccountUUID = kServeAccount;
    return p;
  }
  std::string Connection(const config::ProfileV2& login, const std::string& mode,
                         std::vector<std::string> tools, std::vector<app::mergeGrant> merges = {},
                         std::vector<app::scopedSecretGrant> secrets = {},
                         const std::string& repository = "acme/app") {
    app::mcpConfigV2 c;
    c.schema_version = std::string(app::kMCPConfigV2Schema);
    c.profile = "work";
    c.access_mode = mode;
    c.identity = app::profileMCPIdentity(login);
    if (mode == "repository") {
      c.repository = repository;
      c.repository_uuid = kServeRepoUUID;
    }
    c.enabled_tools = std::move(tools);
    if (!merges.empty()) c.merge_grants = std::move(merges);
    if (!secrets.empty()) c.secret_grants = std::move(secrets);
    return WriteConnection("v2-" + mode + ".json", app::connectionFileBytes(c));
  }
  void AddRepository() {
    bed_->Fake().AddRoute(
        JsonRoute("GET", "/2.0/repositories/acme/app", 200,
                  std::string(R"({"uuid":")") + kServeRepoUUID +
                      R"(","full_name":"acme/app","workspace":{"uuid":")" + kV2WorkspaceUUID +
                      R"(","slug":"acme"},"project":{"uuid":")" + kV2ProjectUUID + R"("}})"));
  }
  // One pipeline_run of main on an accessible connection that grants the
  // secured variable DEPLOY_KEY, whose value secret comes from the environment.
  json::Value RunWithSecret(const std::string& secret) {
    const std::string file =
        Connection(APILogin(), "accessible", {"pipeline_run"}, {},
                   {{kServeRepoUUID, "DEPLOY_KEY", "environment", "AGENT_DEPLOY_KEY"}});
    const std::string run =
        std::string(
            R"([{"name":"pipeline_run","arguments":{"target_type":"branch","ref":"main",)") +
        R"("secrets":[{"name":"DEPLOY_KEY","source":"environment","reference":"AGENT_DEPLOY_KEY"}],)" +
        R"("repository":"acme/app","expected_repository_uuid":")" + kServeRepoUUID + R"("}}])";
    return SDK(file, 19, {{"AGENT_DEPLOY_KEY", secret}}, run);
  }
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const std::string& line : RequestLines(bed_->Fake(), false)) {
      if (!line.starts_with("GET ")) out.push_back(line);
    }
    return out;
  }
  // The calls of one SDK session, each as "ok" or its error code.
  std::vector<std::string> Codes(const json::Value& summary) {
    std::vector<std::string> out;
    const json::Value* calls = summary.Find("calls");
    if (calls == nullptr) return {"<no calls> " + json::Write(summary)};
    for (const json::Value& c : calls->Items()) {
      const json::Value* code = c.Find("result")->Find("code");
      out.emplace_back(!c.Find("isError")->AsBool() ? "ok"
                       : code                       ? std::string(code->Str())
                                                    : json::Write(c));
    }
    return out;
  }
};

const json::Value* toolSchema(const json::Value& summary, const std::string& name) {
  for (const json::Value& t : summary.Find("tools")->Items()) {
    if (t.Find("name")->Str() == name) return t.Find("inputSchema");
  }
  return nullptr;
}

TEST_F(MCPTargetedFakeE2E, AnAgentReviewsAndMergesOverAVersion2ConnectionKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  const std::string pr = kPinned + "/pullrequests/7";
  AddReviewWorld(bed_->Fake(), kPinned);

  const std::string file =
      Connection(APILogin(), "repository", {"pr_comment_create", "pr_review_submit", "pr_merge"},
                 {{7, kReviewSource, kReviewDestination}});
  const std::string target =
      std::string(R"("repository":"acme/app","expected_repository_uuid":")") + kServeRepoUUID +
      "\"";
  const std::string calls = ReviewCalls(R"(,"repository":"acme/app")", "," + target);
  json::Value s = SDK(file, 19, {}, calls);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  EXPECT_THAT(Codes(s), ::testing::ElementsAre("ok", "ok", "ok", "ok", "ok"));
  const auto& r = s.Find("calls")->Items();
  ASSERT_EQ(r.size(), 5u);
  for (const json::Value& call : r) {
    EXPECT_EQ(At(call, "result.schema_version"), R"("quinda.v1")") << json::Write(call);
    EXPECT_EQ(
        At(call, "result.context"),
        std::string(R"({"profile":"work","repository":"acme/app","repository_uuid":")") +
            kServeRepoUUID +
            R"(","sources":{"profile":"mcp_connection","repository":"mcp_restriction","repository_uuid":"bitbucket_verified"}})");
  }
  EXPECT_EQ(At(r[0], "result.data.title"), R"("T")");
  EXPECT_EQ(At(r[1], "result.data.has_more"), "false");
  EXPECT_EQ(At(r[2], "result.data.comment"), R"({"id":100})");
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
  EXPECT_EQ(json::Write(*toolSchema(s, "pr_merge")->Find("required")),
            R"(["pull_request_id","expected_source_head","expected_destination_head"])");
  EXPECT_NE(toolSchema(s, "pr_merge")->Find("properties")->Find("expected_repository_uuid"),
            nullptr);
  EXPECT_EQ(At(s.Find("calls")->Items()[0], "result.data.effective_actions"), R"(["pr_merge"])");
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

TEST_F(MCPTargetedFakeE2E, RefusalsSendNoWriteKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  const std::string comment =
      std::string(R"({"name":"pr_comment_create","arguments":{"pull_request_id":7,"body":"b",)") +
      R"("repository":"acme/app","expected_repository_uuid":")" + kOtherUUID + R"("}})";
  json::Value s =
      SDK(Connection(APILogin(), "accessible", {"pr_comment_create"}), 19, {}, "[" + comment + "]");
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  EXPECT_THAT(Codes(s), ::testing::ElementsAre("repository_uuid_mismatch"));
  EXPECT_TRUE(Writes().empty());
  // The schemas the agent saw name the targeting arguments.
  EXPECT_EQ(json::Write(*toolSchema(s, "pr_comment_create")->Find("required")),
            R"(["pull_request_id","body","repository","expected_repository_uuid"])");
  EXPECT_EQ(json::Write(*toolSchema(s, "pr_get")->Find("required")),
            R"(["pull_request_id","repository"])");
  EXPECT_EQ(toolSchema(s, "context_get")->Find("properties")->Find("repository"), nullptr);
  EXPECT_THAT(RequestLines(bed_->Fake(), false),
              ::testing::ElementsAre("GET /2.0/repositories/acme/app"));

  // A login that now belongs to another account is refused before anything
  // is sent; so is a credential from the environment.
  config::ProfileV2 before = APILogin();
  before.AccountUUID = "{bbbbbbbb-0000-0000-0000-000000000009}";
  const std::string read =
      R"([{"name":"pr_get","arguments":{"pull_request_id":7,"repository":"acme/app"}}])";
  json::Value changed = SDK(Connection(before, "accessible", {}), 18, {}, read);
  EXPECT_THAT(Codes(changed), ::testing::ElementsAre("connection_identity_changed"));
  json::Value env = SDK(Connection(APILogin(), "accessible", {}), 18, kToken, read);
  EXPECT_THAT(Codes(env), ::testing::ElementsAre("connection_environment_credentials"));
  EXPECT_EQ(RequestLines(bed_->Fake(), false).size(), 1u);
}

TEST_F(MCPTargetedFakeE2E, ATokenBoundaryRefusalSendsNothingKeyring) {
  REQUIRE_SECRET_SERVICE();
  config::ProfileV2 token = config::testing::RepositoryTokenProfile();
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
  EXPECT_EQ(json::Write(s).find(secret), std::string::npos);
  EXPECT_THAT(Writes(), ::testing::ElementsAre("POST " + kPinned + "/pipelines"));
  const auto requests = bed_->Fake().Requests();
  EXPECT_THAT(requests.back().body, ::testing::HasSubstr(R"("key":"DEPLOY_KEY","value":")" +
                                                         secret + R"(","secured":true)"));
}

TEST_F(MCPTargetedFakeE2E, ALostAnswerIsReportedOnceAndNeverRepeatedKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  Route lost = JsonRoute("POST", kPinned + "/pullrequests/7/comments", 201, R"({"id":1})");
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

// --- failed calls and collection pages as an agent meets them ---------------

// Where the review and list tools of a version 1 connection send their
// requests: the workspace by name, the repository by UUID.
const std::string kReviewedV1 = "/2.0/repositories/acme/%7B11111111-2222-3333-4444-555555555555%7D";

// One failed call of every tool that declares an output schema, with the
// code of the error record it must hand the agent. repository is a further
// argument (empty, or beginning with a comma). The world is AddReviewWorld's
// under the tools' repository path and a pipeline list that Bitbucket
// answers without values.
struct failedCall {
  std::string tool, arguments, code;
};
std::vector<failedCall> FailedCalls(const std::string& repository) {
  const std::string stale =
      std::string(
          R"("snapshot":{"schema_version":"quinda.review-snapshot.v1","repository_uuid":")") +
      kServeRepoUUID +
      R"(","pull_request_id":7,"source_hash":"cccccccccccc","destination_hash":")" +
      kReviewDestination + "\"}";
  return {
      {"pr_list",
       R"({"cursor":"https://api.bitbucket.org/2.0/repositories/acme/other/pullrequests?page=2&pagelen=25&state=OPEN")" +
           repository + "}",
       "invalid_continuation"},
      {"pipeline_list", R"({"page_size":5)" + repository + "}", "invalid_list_page"},
      {"pr_comments_list", R"({"pull_request_id":9)" + repository + "}", "upstream_http_404"},
      {"pipeline_steps_list",
       R"({"pipeline":"{aaaaaaaa-1111-2222-3333-444444444499}")" + repository + "}",
       "upstream_http_404"},
      {"pr_review_context", R"({"pull_request_id":9)" + repository + "}", "upstream_http_404"},
      {"pr_review_read",
       R"({"pull_request_id":7,"component":"description",)" + stale + repository + "}",
       "stale_review_snapshot"},
  };
}
void AddFailingWorld(FakeBitbucket& fake, const std::string& base) {
  fake.AddRoute(JsonRoute("GET", base + "/pipelines", 200, R"({"values":null})"));
  AddReviewWorld(fake, base);
}
std::string PagerCalls(const std::vector<failedCall>& calls) {
  std::string out = "[";
  for (const failedCall& c : calls) {
    out += std::string(out.size() > 1 ? "," : "") + R"({"name":")" + c.tool + R"(","arguments":)" +
           c.arguments + "}";
  }
  return out + "]";
}
// Each call of the pager's summary failed with its own code, and the SDK took
// every error record it was handed.
void ExpectErrorRecords(const json::Value& summary, const std::vector<failedCall>& calls) {
  ASSERT_EQ(At(summary, "ok"), "true") << json::Write(summary);
  const auto& lists = summary.Find("lists")->Items();
  ASSERT_EQ(lists.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const json::Value* error = lists[i].Find("pages")->Items().at(0).Find("error");
    ASSERT_NE(error, nullptr) << calls[i].tool << " " << json::Write(lists[i]);
    EXPECT_EQ(At(*error, "schema_version"), R"("quinda.mcp-error.v2")") << calls[i].tool;
    EXPECT_EQ(At(*error, "code"), "\"" + calls[i].code + "\"") << calls[i].tool;
  }
}

TEST_F(MCPServeFakeE2E, EveryFailedCallHandsTheAgentItsErrorRecord) {
  SeedV1Login();
  AddFailingWorld(bed_->Fake(), kReviewedV1);
  const auto calls = FailedCalls("");
  ExpectErrorRecords(Node("pager.mjs", {V1File(kServeRepoUUID), PagerCalls(calls)}, kToken), calls);
}

TEST_F(MCPTargetedFakeE2E, EveryFailedCallHandsTheAgentItsErrorRecordKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  AddFailingWorld(bed_->Fake(), kPinned);
  const auto calls = FailedCalls(R"(,"repository":"acme/app")");
  ExpectErrorRecords(
      Node("pager.mjs", {Connection(APILogin(), "accessible", {}), PagerCalls(calls)}, {}), calls);
}

// Pull request 7 of AddReviewWorld under base, with checks, tasks and
// comments of three pages each (25, 25 and 2 items) whose next links name the
// repository as link does.
void AddPagedReviewWorld(FakeBitbucket& fake, const std::string& base, const std::string& link) {
  std::vector<std::vector<std::string>> checks(3), tasks(3), comments(3);
  for (int i = 1; i <= 52; ++i) {
    const auto page = static_cast<std::size_t>(std::min((i - 1) / 25, 2));
    const std::string n = std::to_string(i);
    checks[page].push_back(R"({"key":"ci-)" + n + R"(","state":"SUCCESSFUL"})");
    tasks[page].push_back(R"({"id":)" + n + R"(,"state":"UNRESOLVED","content":{"raw":"t"}})");
    comments[page].push_back(R"({"id":)" + n +
                             R"(,"content":{"raw":"c"},"user":{"display_name":"Bo"}})");
  }
  const std::string pr = base + "/pullrequests/7", next = link + "/pullrequests/7";
  fake.AddRoute(PaginatedRoute(pr + "/statuses", checks, next + "/statuses"));
  fake.AddRoute(PaginatedRoute(pr + "/tasks", tasks, next + "/tasks"));
  fake.AddRoute(PaginatedRoute(pr + "/comments", comments, next + "/comments"));
  AddReviewWorld(fake, base);
}

// The spellings of the repository in Bitbucket's next links that continue
// the collection, and one that leaves it.
struct linkSpelling {
  std::string name, link;
  bool continues;
};
const linkSpelling kLinkSpellings[] = {
    {"slugs", "/2.0/repositories/acme/app", true},
    {"workspace slug and repository UUID", kReviewedV1, true},
    {"workspace and repository UUIDs", kPinned, true},
    {"another repository", "/2.0/repositories/acme/other", false},
};

// The review client's summary after following every continuation: each
// collection read whole, or, when the links leave the repository, refused.
void ExpectEveryPage(const json::Value& summary, bool continues) {
  ASSERT_EQ(At(summary, "ok"), "true") << json::Write(summary);
  EXPECT_EQ(At(summary, "errors"), "[]");
  for (const char* component : {"checks", "tasks", "comments"}) {
    const json::Value* keys = summary.Find("items")->Find(component);
    const std::string final(
        summary.Find("finals")->Find(std::string("context:") + component)->Str());
    if (!continues) {
      EXPECT_EQ(keys, nullptr) << component;
      EXPECT_THAT(final, ::testing::StartsWith("unavailable")) << component;
      continue;
    }
    ASSERT_NE(keys, nullptr) << component << " " << json::Write(summary);
    std::set<std::string> distinct;
    for (const json::Value& k : keys->Items()) distinct.insert(json::Write(k));
    EXPECT_EQ(keys->Items().size(), 52u) << component;
    EXPECT_EQ(distinct.size(), 52u) << component;
    EXPECT_EQ(final, "partial/more_pages") << component;
  }
}

TEST_F(MCPServeFakeE2E, TheReviewToolsReadEveryPageWhateverTheLinksCallTheRepository) {
  for (const linkSpelling& c : kLinkSpellings) {
    SCOPED_TRACE(c.name);
    bed_->Fake().ClearRoutes();
    SeedV1Login();
    AddPagedReviewWorld(bed_->Fake(), kReviewedV1, c.link);
    ExpectEveryPage(Node("review_client.mjs", {V1File(kServeRepoUUID), "7", "1048576"}, kToken),
                    c.continues);
  }
}

TEST_F(MCPTargetedFakeE2E, TheReviewToolsReadEveryPageWhateverTheLinksCallTheRepositoryKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  const std::string file = Connection(APILogin(), "repository", {});
  for (const linkSpelling& c : kLinkSpellings) {
    SCOPED_TRACE(c.name);
    bed_->Fake().ClearRoutes();
    AddRepository();
    AddPagedReviewWorld(bed_->Fake(), kPinned, c.link);
    ExpectEveryPage(Node("review_client.mjs", {file, "7", "1048576"}, {}), c.continues);
  }
}

// The pipelines of the repository under base, newest first over two pages
// (builds 4 and 3, then 2 and 1), and the steps of build 1 over two pages,
// whose next links name the repository as link does.
const std::string kWalkRun = "{aaaaaaaa-1111-2222-3333-000000000001}";
void AddPipelineWalkWorld(FakeBitbucket& fake, const std::string& base, const std::string& link) {
  auto run = [](int n) {
    return R"({"uuid":"{aaaaaaaa-1111-2222-3333-00000000000)" + std::to_string(n) +
           R"(}","build_number":)" + std::to_string(n) + R"(,"state":{"name":"COMPLETED"}})";
  };
  auto step = [](int n) {
    return R"({"uuid":"{bbbbbbbb-1111-2222-3333-00000000000)" + std::to_string(n) +
           R"(}","name":"s","state":{"name":"COMPLETED"}})";
  };
  fake.AddRoute(PaginatedRoute(base + "/pipelines", {{run(4), run(3)}, {run(2), run(1)}},
                               link + "/pipelines"));
  const std::string steps = "/pipelines/%7Baaaaaaaa-1111-2222-3333-000000000001%7D";
  fake.AddRoute(JsonRoute("GET", base + steps, 200, run(1)));
  fake.AddRoute(PaginatedRoute(base + steps + "/steps", {{step(1), step(2)}, {step(3), step(4)}},
                               link + steps + "/steps"));
}

// One connection's walks over AddPipelineWalkWorld: a build number found on
// the first page and on the second, and the steps list started from a build
// number and from the run's UUID. Each continues when the links name the
// verified repository, in whatever spelling, and is refused otherwise.
void ExpectPipelineWalks(const json::Value& get, const json::Value& pages, bool continues) {
  ASSERT_EQ(At(get, "ok"), "true") << json::Write(get);
  const auto& calls = get.Find("calls")->Items();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(At(pages, "ok"), "true") << json::Write(pages);
  const auto& lists = pages.Find("lists")->Items();
  ASSERT_EQ(lists.size(), 2u);
  const std::string steps =
      R"([["{bbbbbbbb-1111-2222-3333-000000000001}","{bbbbbbbb-1111-2222-3333-000000000002}"],)"
      R"(["{bbbbbbbb-1111-2222-3333-000000000003}","{bbbbbbbb-1111-2222-3333-000000000004}"]])";
  if (continues) {
    EXPECT_EQ(At(calls[0], "result.data.build_number"), "3") << json::Write(calls[0]);
    EXPECT_EQ(At(calls[1], "result.data.build_number"), "1") << json::Write(calls[1]);
    for (const json::Value& list : lists) {
      EXPECT_EQ(json::Write(*list.Find("pages")), steps);
    }
    return;
  }
  for (const json::Value& call : calls) {
    EXPECT_EQ(At(call, "result.code"), R"("repository_target_changed")") << json::Write(call);
  }
  // The walk behind the build number stops; the first steps page of the UUID
  // is read, and its next link refused.
  const std::string codes[] = {"repository_target_changed", "invalid_upstream_continuation"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& page = lists[i].Find("pages")->Items();
    ASSERT_EQ(page.size(), 1u) << json::Write(lists[i]);
    EXPECT_EQ(At(page[0], "error.code"), "\"" + codes[i] + "\"") << json::Write(lists[i]);
  }
}

const std::string kPipelineWalkGets = R"([{"name":"pipeline_get","arguments":{"pipeline":"#3"}},)"
                                      R"({"name":"pipeline_get","arguments":{"pipeline":"#1"}}])";
const std::string kPipelineWalkSteps =
    std::string(R"([{"name":"pipeline_steps_list","arguments":{"pipeline":"#1","page_size":2}},)") +
    R"({"name":"pipeline_steps_list","arguments":{"pipeline":")" + kWalkRun +
    R"(","page_size":2}}])";

TEST_F(MCPServeFakeE2E, PipelineWalksFollowLinksThatNameTheRepositoryEitherWay) {
  for (const linkSpelling& c : kLinkSpellings) {
    SCOPED_TRACE(c.name);
    bed_->Fake().ClearRoutes();
    SeedV1Login();
    AddPipelineWalkWorld(bed_->Fake(), "/2.0/repositories/acme/app", c.link);
    const std::string file = V1File(kServeRepoUUID);
    ExpectPipelineWalks(SDK(file, 15, kToken, kPipelineWalkGets),
                        Node("pager.mjs", {file, kPipelineWalkSteps}, kToken), c.continues);
  }
}

TEST_F(MCPTargetedFakeE2E, PipelineWalksFollowLinksThatNameTheRepositoryEitherWayKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  const std::string file = Connection(APILogin(), "repository", {});
  for (const linkSpelling& c : kLinkSpellings) {
    SCOPED_TRACE(c.name);
    bed_->Fake().ClearRoutes();
    AddRepository();
    AddPipelineWalkWorld(bed_->Fake(), kPinned, c.link);
    ExpectPipelineWalks(SDK(file, 16, {}, kPipelineWalkGets),
                        Node("pager.mjs", {file, kPipelineWalkSteps}, {}), c.continues);
  }
}

// Pull requests at the edges of what the review records allow, beside
// AddReviewWorld's pull request 7 under base: 11 with "participants": null,
// 12 without references but a commit of its own and 13 with a hash that is
// no text; and pull request 7's checks, whose next link names the page after
// the last a cursor may. (Line counts that wrap are no JSON number the SDK's
// client reads exactly; the review tools' own tests cover them.)
void AddReviewEdgeWorld(FakeBitbucket& fake, const std::string& base) {
  const std::string pr = base + "/pullrequests/";
  fake.AddRoute(JsonRoute(
      "GET", pr + "7/statuses", 200,
      R"({"values":[{"key":"ci","state":"SUCCESSFUL"}],"next":"https://api.bitbucket.org)" + pr +
          R"(7/statuses?page=2147483647&pagelen=1"})"));
  const std::string repo = std::string(R"("repository":{"uuid":")") + kServeRepoUUID + "\"}";
  auto body = [](int id, const std::string& members) {
    return R"({"id":)" + std::to_string(id) + R"(,"title":"T","description":"","state":"OPEN",)" +
           members + "}";
  };
  auto sides = [&](const std::string& source, const std::string& destination) {
    return R"("source":{"branch":{"name":"f"},"commit":{"hash":")" + source + "\"}," + repo +
           R"(},"destination":{"branch":{"name":"main"},"commit":{"hash":")" + destination +
           "\"}," + repo + "}";
  };
  fake.AddRoute(
      JsonRoute("GET", pr + "11", 200,
                body(11, sides(kReviewSource, kReviewDestination) + R"(,"participants":null)")));
  fake.AddRoute(JsonRoute("GET", pr + "12", 200, body(12, R"("commit":{"hash":"aaaaaaaaaaaa"})")));
  fake.AddRoute(JsonRoute(
      "GET", pr + "13", 200,
      body(13, R"("source":{"commit":{"hash":7},)" + repo +
                   R"(},"destination":{"commit":{"hash":"bbbbbbbbbbbb"},)" + repo + "}")));
  Route lists;
  lists.method = "GET";
  lists.path = pr + "*";
  lists.when = [](const RecordedRequest& r) {
    return r.path.ends_with("/statuses") || r.path.ends_with("/tasks") ||
           r.path.ends_with("/comments");
  };
  lists.reply.headers = {{"Content-Type", "application/json"}};
  lists.reply.body = R"({"values":[]})";
  fake.AddRoute(lists);
  AddReviewWorld(fake, base);
}

// The calls of AddReviewEdgeWorld; extra is added to each call's arguments.
std::string ReviewEdgeCalls(const std::string& extra) {
  app::reviewCursor last;
  last.revision_check = "immutable_comparison";
  last.component = "checks";
  last.snapshot = {"quinda.review-snapshot.v1", kServeRepoUUID, 7, kReviewSource,
                   kReviewDestination};
  last.page = 2147483646;
  last.page_size = 1;
  last.limit = 262144;
  auto overview = [&](int id) {
    return R"({"name":"pr_review_context","arguments":{"pull_request_id":)" + std::to_string(id) +
           extra + "}}";
  };
  return "[" + overview(11) + "," + overview(12) + "," + overview(13) +
         R"(,{"name":"pr_review_read","arguments":{"pull_request_id":7,"snapshot":)" +
         json::Write(json::Encode(last.snapshot)) + R"(,"component":"checks","page_size":1,)" +
         R"("cursor":")" + app::encodeReviewCursor(last) + "\"" + extra + "}}]";
}

// Each call of ReviewEdgeCalls ends as its record rules say: a refusal of the
// whole call, or the one component unavailable.
void ExpectReviewEdges(const json::Value& summary) {
  ASSERT_EQ(At(summary, "ok"), "true") << json::Write(summary);
  const auto& calls = summary.Find("calls")->Items();
  ASSERT_EQ(calls.size(), 4u);
  auto completion = [](const json::Value& c) {
    return At(c, "status") + "/" + At(c, "reason_code");
  };
  const json::Value* overview = calls[0].Find("result")->Find("data");
  ASSERT_EQ(At(calls[0], "isError"), "false") << json::Write(calls[0]);
  EXPECT_EQ(completion(*overview->Find("completeness")->Find("participants")),
            R"("unavailable"/"content_unavailable")");
  EXPECT_EQ(At(*overview, "participants"), "null");
  EXPECT_EQ(At(calls[1], "result.code"), R"("review_snapshot_unavailable")")
      << json::Write(calls[1]);
  EXPECT_EQ(At(calls[2], "result.code"), R"("invalid_list_page")") << json::Write(calls[2]);
  ASSERT_EQ(At(calls[3], "isError"), "false") << json::Write(calls[3]);
  const json::Value* read = calls[3].Find("result")->Find("data");
  EXPECT_EQ(completion(*read->Find("completeness")), R"("unavailable"/"content_unavailable")");
  EXPECT_EQ(At(*read, "next_call"), "null");
}

TEST_F(MCPServeFakeE2E, ReviewAnswersAtTheEdgesOfTheirRecords) {
  SeedV1Login();
  AddReviewEdgeWorld(bed_->Fake(), kReviewedV1);
  ExpectReviewEdges(SDK(V1File(kServeRepoUUID), 15, kToken, ReviewEdgeCalls("")));
}

TEST_F(MCPTargetedFakeE2E, ReviewAnswersAtTheEdgesOfTheirRecordsKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  AddReviewEdgeWorld(bed_->Fake(), kPinned);
  ExpectReviewEdges(SDK(Connection(APILogin(), "accessible", {}), 18, {},
                        ReviewEdgeCalls(R"(,"repository":"acme/app")")));
}

// A review whose pull request moves after the overview: every further read
// is refused with the stale snapshot's error record, which the agent sees.
TEST_F(MCPServeFakeE2E, AReviewThatGoesStaleHandsTheAgentItsErrorRecords) {
  SeedV1Login();
  const std::string pr = kReviewedV1 + "/pullrequests/7";
  // The overview reads the heads when it begins and when it ends.
  Route before = JsonRoute("GET", pr, 200, ReviewPRAt(kReviewSource));
  before.times = 2;
  bed_->Fake().AddRoute(before);
  bed_->Fake().AddRoute(JsonRoute("GET", pr, 200, ReviewPRAt("cccccccccccc")));
  AddPagedReviewWorld(bed_->Fake(), kReviewedV1, kReviewedV1);
  json::Value s = Node("review_client.mjs", {V1File(kServeRepoUUID), "7", "1048576"}, kToken);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  const auto& errors = s.Find("errors")->Items();
  ASSERT_FALSE(errors.empty()) << json::Write(s);
  for (const json::Value& e : errors) {
    EXPECT_EQ(At(e, "tool"), R"("pr_review_read")");
    EXPECT_EQ(At(e, "schema_version"), R"("quinda.mcp-error.v2")");
    EXPECT_EQ(At(e, "code"), R"("stale_review_snapshot")");
  }
}

// A page cursor handed out before the pull request moved names a page of the
// earlier state: brought back with the current snapshot it is refused, so
// the agent restarts the list rather than skip its first page.
TEST_F(MCPServeFakeE2E, AReviewCursorOfAnEarlierSnapshotIsRefused) {
  SeedV1Login();
  AddPagedReviewWorld(bed_->Fake(), kReviewedV1, kReviewedV1);
  auto checks = [](const char* source, const std::string& cursor) {
    return std::string(R"({"name":"pr_review_read","arguments":{"pull_request_id":7,)") +
           R"("snapshot":{"schema_version":"quinda.review-snapshot.v1","repository_uuid":")" +
           kServeRepoUUID + R"(","pull_request_id":7,"source_hash":")" + source +
           R"(","destination_hash":")" + kReviewDestination + R"("},"component":"checks")" +
           (cursor.empty() ? "" : R"(,"cursor":")" + cursor + "\"") + "}}";
  };
  json::Value before =
      SDK(V1File(kServeRepoUUID), 15, kToken, "[" + checks(kReviewSource, "") + "]");
  ASSERT_EQ(At(before, "ok"), "true") << json::Write(before);
  const json::Value& page1 = before.Find("calls")->Items().at(0);
  ASSERT_EQ(At(page1, "isError"), "false") << json::Write(page1);
  const std::string cursor(page1.Find("result")
                               ->Find("data")
                               ->Find("next_call")
                               ->Find("arguments")
                               ->Find("cursor")
                               ->Str());

  // The source branch moves on; the first page of the new state is read, and
  // the cursor of the earlier one is brought back with the new snapshot.
  bed_->Fake().ClearRoutes();
  SeedV1Login();
  bed_->Fake().AddRoute(
      JsonRoute("GET", kReviewedV1 + "/pullrequests/7", 200, ReviewPRAt("cccccccccccc")));
  AddPagedReviewWorld(bed_->Fake(), kReviewedV1, kReviewedV1);
  json::Value after =
      SDK(V1File(kServeRepoUUID), 15, kToken,
          "[" + checks("cccccccccccc", "") + "," + checks("cccccccccccc", cursor) + "]");
  ASSERT_EQ(At(after, "ok"), "true") << json::Write(after);
  const auto& calls = after.Find("calls")->Items();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(At(calls[0], "isError"), "false") << json::Write(calls[0]);
  EXPECT_EQ(At(calls[1], "isError"), "true") << json::Write(calls[1]);
  EXPECT_EQ(At(calls[1], "result.schema_version"), R"("quinda.mcp-error.v2")");
  EXPECT_EQ(At(calls[1], "result.code"), R"("invalid_continuation")");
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
  bed_->Fake().AddRoute(lost);
  AddReviewWorld(bed_->Fake(), kPinned);
  bed_->Fake().AddRoute(JsonRoute(
      "GET", kPinned + "/pullrequests/7/comments", 200,
      R"({"pagelen":25,"size":1,"page":1,"values":[{"id":1,"content":{"raw":"b"},"user":null}]})"));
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
    follow.push_back(json::Value::MakeObject(
        {{"name", *step.Find("tool")}, {"arguments", *step.Find("arguments")}}));
  }
  ASSERT_EQ(follow.size(), 2u);
  json::Value followed = SDK(file, 17, {}, json::Write(json::Value::MakeArray(std::move(follow))));
  ASSERT_EQ(At(followed, "ok"), "true") << json::Write(followed);
  EXPECT_THAT(Codes(followed), ::testing::ElementsAre("ok", "ok"));
}

}  // namespace
}  // namespace quinda::testbed::e2e
