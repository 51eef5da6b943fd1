// The authoring tools of the agent server: create and edit a pull request,
// reply to and edit a comment, create and edit a task. Each checks its text
// through the bodies the authoring commands build, then the login's policy
// and the frozen repository, and sends exactly one request; the receipt never
// repeats the text that was sent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/mcp/server/connection.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/mcp/server.hpp"

namespace quinda::app {

// One comment or task tool; the id it names is its row's resourceId
// (tool_table.hpp).
struct resourceAuthoringTool {
  std::string_view name;
  std::string_view kind;  // "comment" or "task"
  std::string_view method;
  std::string_view description;
};
extern const std::vector<resourceAuthoringTool> resourceAuthoringTools;

// The closed input schema of one tool: the required names, then the
// optional ones.
json::Value authoringSchema(const std::vector<std::string>& required,
                            const std::vector<std::string>& optional);

// Registers pr_create, pr_edit and the rows of resourceAuthoringTools, in
// that order, each only when enabled holds it.
void addMCPAuthoring(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn,
                     const std::function<bool(std::string_view)>& enabled, const App& app,
                     const mcpConfig& held);

// The write all six share: policy class, frozen repository, one request
// marked as a mutation, the receipt. kind is "pr", "comment" or "task".
Result<mcp::ToolReply> writeMCPAuthoring(const App& app, const Context& ctx, const Session& session,
                                         std::string_view policyClass, std::string_view method,
                                         const json::Value& body, const mcpConfig& held,
                                         const std::string& path, std::string_view kind,
                                         int64_t pullRequestID, int64_t resourceID);

}  // namespace quinda::app
