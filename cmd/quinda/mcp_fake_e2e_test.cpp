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
