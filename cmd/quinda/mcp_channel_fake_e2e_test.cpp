// The agent channel of `quinda mcp serve` as hosts drive it, over every kind
// of connection, against the fake Bitbucket: every line the server writes is
// JSON whatever the login's token, a null for an optional argument is that
// argument omitted, and no schema of a list holds a bare boolean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/json/write.hpp"

namespace quinda::testbed::e2e {
namespace {

constexpr const char* kChannelRepoUUID = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kChannelStrangerUUID = "{99999999-2222-3333-4444-555555555555}";
constexpr const char* kChannelAccountUUID = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";

// A token of n digits: the secret whose spelling as a number no answer may
// rewrite in place.
std::string channelDigitToken(std::size_t n) {
  std::string out;
  while (out.size() < n) out += "9753186420";
  return out.substr(0, n);
}

class MCPChannelFakeE2E : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    if (HasFatalFailure()) return;
    SeedAPITokenLogin("admin");
    bed_->Fake().AddRoute(JsonRoute(
        "GET", "/2.0/repositories/acme/app", 200,
        std::string(R"({"uuid":")") + kChannelRepoUUID +
            R"(","full_name":"acme/app","workspace":{"uuid":"{aaaaaaaa-0000-0000-0000-000000000001}"},"project":{"uuid":"{aaaaaaaa-0000-0000-0000-000000000002}"}})"));
  }
  std::string Connection(const std::string& name, const std::string& body) {
    const std::string path = bed_->Home() + "/" + name;
    WriteFile(path, body);
    return path;
  }
  // Every tool a connection may enable, as a JSON list.
  static std::string everyWrite() {
    std::string out;
    for (const auto& t : app::mcpMutatingTools) {
      out += (out.empty() ? "[\"" : ",\"") + std::string(t.name) + "\"";
    }
    return out + "]";
  }
  std::string V1(const std::string& uuid, const std::string& extra = "") {
    return Connection("v1.json",
                      std::string(R"({"schema_version":"quinda.mcp-config.v1","profile":"work",)") +
                          R"("repository":"acme/app","repository_uuid":")" + uuid +
                          R"(","enabled_tools":)" + (extra.empty() ? "null" : extra) + "}");
  }
  std::string V2(const std::string& mode) {
    std::string body =
        std::string(R"({"schema_version":"quinda.mcp-config.v2","profile":"work",)") +
        R"("access_mode":")" + mode + "\",";
    if (mode == "repository") {
      body +=
          std::string(R"("repository":"acme/app","repository_uuid":")") + kChannelRepoUUID + "\",";
    }
    return Connection("v2-" + mode + ".json",
                      body + R"("identity":{"auth_type":"api-token","account_uuid":")" +
                          kChannelAccountUUID + R"("},"enabled_tools":)" + everyWrite() + "}");
  }
  // The summary of tests/mcp_client/channel.mjs over quinda with these
  // arguments, the login's token being token.
  json::Value Channel(const std::vector<std::string>& args, const std::string& token) {
    json::Value list = json::Value::MakeArray();
    for (const std::string& a : args) list.Push(json::Value::String(a));
    return SDKScript("channel.mjs", {json::Write(list), token},
                     {{"QUINDA_API_TOKEN", token}, {"QUINDA_EMAIL", kEmail}},
                     std::chrono::seconds(120));
  }
};

std::vector<std::string> configuredServe(const std::string& config) {
  return {"mcp", "serve", "--config", config};
}

// Every kind of connection, each with a token of another length: every line
// the server writes parses as JSON and holds no copy of the token (the
// answers to pings whose id spells it, as a number or inside a string, to
// requests it refuses with that id, and to tool calls made under it); every
// tool takes a null for each optional argument as that argument omitted and
// refuses a null for a required one, naming it; every result, failed or not,
// is one its output schema admits; and no schema of the list holds a bare
// true or false where a schema goes.
TEST_F(MCPChannelFakeE2E, EveryLineOfEveryConnectionIsJSONWhateverTheToken) {
  struct Case {
    std::string label;
    std::function<std::vector<std::string>()> args;
    std::size_t tokenLength;
  } cases[] = {
      {"version 1", [&] { return configuredServe(V1(kChannelRepoUUID)); }, 8},
      {"version 1, every write",
       [&] {
         return configuredServe(V1(
             kChannelRepoUUID, everyWrite() + R"(,"merge_grants":[{"pull_request_id":7,)"
                                              R"("expected_source_head":"aaaaaaaaaaaa",)"
                                              R"("expected_destination_head":"bbbbbbbbbbbb"}],)"
                                              R"("pipeline_run_grants":[{"target_type":"branch",)"
                                              R"("ref":"main"}])"));
       },
       11},
      {"version 1 from flags",
       [&] {
         return std::vector<std::string>{"mcp",
                                         "serve",
                                         "--profile",
                                         "work",
                                         "--repo",
                                         "acme/app",
                                         "--expected-repo-uuid",
                                         kChannelRepoUUID,
                                         "--enable-tool",
                                         "pr_comment_create"};
       },
       16},
      {"failed start-up check", [&] { return configuredServe(V1(kChannelStrangerUUID)); }, 19},
      {"version 2, development", [&] { return configuredServe(V2("accessible")); }, 25},
      {"version 2, one repository", [&] { return configuredServe(V2("repository")); }, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string token = channelDigitToken(c.tokenLength);
    json::Value s = Channel(c.args(), token);
    ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
    EXPECT_GT(s.Find("tools")->Items().size(), 5u);
    EXPECT_GT(std::stoul(At(s, "calls")), s.Find("tools")->Items().size());
    EXPECT_EQ(At(s, "invalid_lines"), "[]");
    EXPECT_EQ(At(s, "token_lines"), "[]");
    EXPECT_EQ(At(s, "aside_answered"), At(s, "aside_sent"));
    EXPECT_EQ(At(s, "boolean_schemas"), "[]");
    EXPECT_EQ(At(s, "null_disagreements"), "[]");
    EXPECT_EQ(At(s, "required_nulls_unnamed"), "[]");
    EXPECT_EQ(At(s, "schema_failures"), "[]");
    EXPECT_EQ(At(s, "exit"), "0");
    EXPECT_EQ(At(s, "stderr"), "\"\"");
  }
}

}  // namespace
}  // namespace quinda::testbed::e2e
