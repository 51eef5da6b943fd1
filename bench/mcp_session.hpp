// The MCP session the benchmarks time: a version 2 connection file that
// starts without contacting anything, and the client's opening messages
// (initialize, notifications/initialized, tools/list) before the end of
// input.
#pragma once

#include <fstream>
#include <string>

namespace quinda::bench {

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
  std::ofstream(input)
      << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      << "\n"
      << R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      << "\n"
      << R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      << "\n";
  return {config, input};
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
