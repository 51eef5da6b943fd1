// The MCP session the benchmarks time: a version 2 connection file that
// starts without contacting anything, and the client's opening messages
// (initialize, notifications/initialized, tools/list) before the end of
// input.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace quinda::bench {

// The client's opening messages, one line each.
inline std::vector<std::string> mcpSessionMessages() {
  return {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"};
}

// Writes the connection file and the session input into folder; gives the
// paths {connection file, session input}.
inline std::pair<std::string, std::string> writeMCPSession(const std::string& folder) {
  std::string config = folder + "/v2.json";
  std::string input = folder + "/session.jsonl";
  std::ofstream(config)
      << R"({"schema_version":"quinda.mcp-config.v2","profile":"work","access_mode":"accessible",)"
         R"("identity":{"auth_type":"api-token","account_uuid":"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"},)"
         R"("enabled_tools":[]})"
      << "\n";
  std::ofstream lines(input);
  for (const std::string& message : mcpSessionMessages()) lines << message << "\n";
  return {config, input};
}

// The flags of a version 1 start-up from flags alone (the saved login
// "work", the repository and its UUID), and the saved login itself, written
// under config (the XDG configuration folder); its token comes from the
// environment (mcpFlagLoginEnvironment). Without network its start-up check
// loads the transport and then fails.
inline std::vector<std::string> writeMCPFlagStartup(const std::string& config) {
  ::mkdir(config.c_str(), 0700);
  ::mkdir((config + "/quinda").c_str(), 0700);
  const std::string file = config + "/quinda/config.json";
  std::ofstream(file)
      << R"({"schema_version":"quinda.config.v1","active_profile":"work","profiles":{)"
         R"("work":{"auth_type":"api-token","username":"ada@example.com","policy":"read-only"}}})";
  ::chmod(file.c_str(), 0600);
  return {"--profile", "work", "--repo", "ws/repo", "mcp", "serve", "--expected-repo-uuid",
          "{11111111-2222-3333-4444-555555555555}"};
}
inline std::vector<std::string> mcpFlagLoginEnvironment() {
  return {"QUINDA_API_TOKEN=ATATT3xFfGF0-bench-token-value-0123456789",
          "QUINDA_EMAIL=ada@example.com"};
}

// Writes a version 2 connection file of every action (the development
// permissions, the longest tool list) into folder; gives its path.
inline std::string writeMCPDevelopmentConnection(const std::string& folder) {
  std::string config = folder + "/development.json";
  std::ofstream(config)
      << R"({"schema_version":"quinda.mcp-config.v2","profile":"work","access_mode":"accessible",)"
         R"("identity":{"auth_type":"api-token","account_uuid":"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"},)"
         R"("enabled_tools":["pr_comment_create","pr_review_submit","pr_merge","pipeline_run",)"
         R"("pipeline_stop","pr_create","pr_edit","pr_comment_reply","pr_comment_edit",)"
         R"("pr_task_create","pr_task_edit"]})"
      << "\n";
  return config;
}

}  // namespace quinda::bench
