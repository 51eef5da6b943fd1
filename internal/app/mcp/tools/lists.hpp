// The list tools pr_list, pipeline_list and pr_comments_list, rows of the
// table of list tools (list_kinds.hpp): one checked page of the call's
// repository per call, every item projected into a small fixed record
// (list_items.hpp), and a cursor of our own that the next call checks
// against the tool, the repository, the pull request, the filters and the
// page size before anything is sent.
#pragma once

#include <memory>
#include <string_view>

#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/server/connection.hpp"
#include "internal/app/mcp/tools/list_kinds.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/mcp/server.hpp"

namespace quinda::app {

// One call of a list tool; targets is absent on version 1 connections.
Result<json::Value> mcpList(const Context& ctx, const Session& session, std::string_view tool,
                            const mcpTargets* targets, const mcpListInput& in);

// Registers every row of the table of list tools, in its order.
void addMCPLists(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn);

}  // namespace quinda::app
