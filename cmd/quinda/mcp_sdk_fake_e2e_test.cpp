// Sessions of `quinda mcp serve` driven by the official MCP TypeScript SDK
// clients: the tools each connection lists, every protocol generation, the
// maintenance tools and a cancelled call.
#include <functional>
#include <map>
#include <optional>

#include "cmd/quinda/mcp_fake_e2e_testing.hpp"

namespace quinda::testbed::e2e {
namespace {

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
         return V1File(
             kServeRepoUUID,
             writes + R"(,"merge_grants":[{"pull_request_id":7,"expected_source_head":")" +
                 kReviewSource + R"(","expected_destination_head":")" + kReviewDestination +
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

}  // namespace
}  // namespace quinda::testbed::e2e
