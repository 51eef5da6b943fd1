// `quinda mcp serve` driven by the official MCP TypeScript SDK client, and
// its start-up failures, against the fake Bitbucket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cmd/quinda/fake_e2e.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::testbed::e2e {
namespace {

constexpr const char* kRepoUUID = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kOtherUUID = "{99999999-2222-3333-4444-555555555555}";
constexpr const char* kAccount = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";

class MCPServeFakeE2E : public FakeE2ETest {
 protected:
  void SeedV1Login() {
    config::Config v1 = config::Default();
    config::Profile work;
    work.AuthType = "api-token";
    work.Username = "alice@example.com";
    work.Policy = "read-only";
    v1.Profiles["work"] = work;
    WriteV1(ConfigPath(), v1);
    bed_->Fake().AddRoute(JsonRoute(
        "GET", "/2.0/repositories/acme/app", 200,
        std::string(R"({"uuid":")") + kRepoUUID +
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
                       R"("account_uuid":")" + kAccount + R"("},"enabled_tools":)" + tools + "}");
  }
  const EnvOverrides kToken{{"QUINDA_API_TOKEN", "env-secret"},
                            {"QUINDA_EMAIL", "alice@example.com"}};

  // The SDK client's summary line.
  json::Value SDK(const std::string& config, int tools, const EnvOverrides& extra = {}) {
    EnvOverrides env = extra;
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    RunResult r = bed_->Run(
        "/usr/bin/env",
        {"node", std::string(QUINDA_SOURCE_DIR) + "/tests/mcp_client/client.mjs", QUINDA_BINARY,
         config, std::to_string(tools)},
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
  return r.Find("isError")->AsBool() ? (code ? code->Str() : "<error>") : "ok";
}

std::vector<std::string> names(const json::Value& summary) {
  std::vector<std::string> out;
  if (const json::Value* tools = summary.Find("tools")) {
    for (const auto& t : tools->Items()) out.push_back(t.Find("name")->Str());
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
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

TEST_F(MCPServeFakeE2E, SDKClientSessionOnAVersion1Connection) {
  SeedV1Login();
  json::Value s = SDK(V1File(kRepoUUID), 15, kToken);
  EXPECT_EQ(At(s, "ok"), "true");
  EXPECT_EQ(names(s).size(), 15u);
  EXPECT_EQ(At(s, "context_get.code"), R"("tool_unavailable")");
}

TEST_F(MCPServeFakeE2E, Version1UUIDMismatchServesTheLifecycleServer) {
  SeedV1Login();
  json::Value s = SDK(V1File(kOtherUUID), 5, kToken);
  EXPECT_EQ(At(s, "ok"), "true");
  EXPECT_EQ(At(s, "context_get.code"), R"("repository_uuid_mismatch")");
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
      const std::string name = r.Find("name")->Str();
      if (name == "context_get" && config == full) continue;
      EXPECT_LE(std::stoul(r.Find("bytes")->NumberText()), 1856u) << name;
      // Plain error envelopes, never the connection's recovery records.
      if (r.Find("isError")->AsBool()) {
        EXPECT_EQ(r.Find("structured")->Find("schema_version")->Str(), "quinda.error.v1") << name;
      }
    }
    if (config == broken) {
      EXPECT_EQ(tools.Items().size(), 5u);
      EXPECT_EQ(tools.Items()[4].Find("name")->Str(), "context_get");
      EXPECT_EQ(Outcome(s, 6), "repository_uuid_mismatch");
      EXPECT_EQ(
          At(s.Find("results")->Items()[6], "structured.reconciliation"),
          R"(["A person must fix the saved connection, then reconnect. Run quinda auth doctor for its saved login; do not switch accounts or broaden permissions."])");
    }
  }
}

TEST_F(MCPServeFakeE2E, FlagOnlyStartUpFailuresEndTheCommand) {
  SeedV1Login();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string code;
  } cases[] = {
      {{"mcp", "serve", "--profile", "work", "--repo", "acme/app"}, 2, "mcp_context_incomplete"},
      {{"mcp", "serve", "--profile", "work", "--repo", "acme/app", "--expected-repo-uuid",
        kOtherUUID},
       6,
       "repository_uuid_mismatch"},
      {{"mcp", "serve", "--profile", "work", "--repo", "acme/app", "--expected-repo-uuid",
        kRepoUUID, "--enable-tool", "pr_comment_create"},
       4,
       "mcp_tool_policy_denied"},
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
  RunResult missing =
      Quinda({"mcp", "serve", "--config", bed_->Home() + "/none.json", "-o", "json"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(At(ParseOrNull(missing.err), "code"), R"("internal_error")");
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

}  // namespace
}  // namespace quinda::testbed::e2e
