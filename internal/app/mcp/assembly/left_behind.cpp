// The grace of a call that may change something, and the report of one
// its host left behind.
#include "internal/app/mcp/assembly/left_behind.hpp"

#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/output/writer.hpp"

namespace quinda::app {

namespace {

// Whether a call of the tool may change something outside the server.
bool changesSomething(std::string_view name) {
  const mcpToolRow* row = findMCPTool(name);
  return row != nullptr &&
         (row->kind == mcpToolKind::write || row->annotations.readOnlyHint == false);
}

}  // namespace

void mcpLeaveOptions(App& app, mcp::ServerOptions& options) {
  options.lingers = changesSomething;
  options.leftBehind = [&app](std::string_view tool, const std::string& answer) {
    if (app.Err) (void)app.Err->Write(mcpLeftBehindLine(tool, answer));
  };
}

std::string mcpLeftBehindLine(std::string_view tool, const std::string& answer) {
  // The record as the agent would have read it: JSON, so nothing in it can
  // act on a terminal; the secrets are masked there and by the error stream.
  std::string record = "none";
  if (auto reply = json::Parse(answer); reply && reply->IsObject()) {
    const json::Value* result = reply->Find("result");
    const json::Value* structured =
        result != nullptr && result->IsObject() ? result->Find("structuredContent") : nullptr;
    if (structured != nullptr) {
      record = json::Write(*structured);
    } else if (const json::Value* error = reply->Find("error")) {
      record = json::Write(*error);
    }
  }
  return "quinda: the agent left while " + std::string(tool) +
         " was running, before it read the outcome: " + record + "\n";
}

}  // namespace quinda::app
