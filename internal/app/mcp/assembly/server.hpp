// Server assembly: the connection object of each connection version, the
// server's identity and middlewares in their order, and every tool in its
// order and condition. The error middleware (error_middleware.hpp), the report of a call
// its host left behind (left_behind.hpp), the identity check
// (identity_check.hpp), the start-up report (startup_report.hpp) and the
// input schemas no record says (input_schemas.hpp) have files of their own.
#pragma once

#include <memory>
#include <string>

#include "internal/app/app.hpp"
#include "internal/app/mcp/assembly/startup_report.hpp"
#include "internal/app/mcp/records/envelopes.hpp"
#include "internal/app/mcp/server/connection.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/session/session.hpp"
#include "internal/mcp/server.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

// Version 1 served while its start-up check runs: the connection's tool
// calls wait for check, which the caller ends with the session it opened or
// the record of its failure (mcpStartupRefusal).
struct mcpCheckedServer {
  std::unique_ptr<mcp::Server> server;
  std::shared_ptr<mcpStartupCheck> check;
};
mcpCheckedServer buildMCPServerBehindCheck(App& app, const mcpConfig& cfg,
                                           mcpRecordOrigin origin = mcpRecordOrigin::file);
// What every call of a connection whose start-up check failed gets: the
// lifecycle report of the failure as an error result.
mcp::CallToolResult mcpStartupRefusal(const Error& startup, const std::string& profile,
                                      mcpRecordOrigin origin = mcpRecordOrigin::file);
// Version 2: checks the record, then a connection whose calls each load the
// saved login through sessions and check its identity.
Result<std::unique_ptr<mcp::Server>> buildRecoveringMCPServerV2(App& app, sessionOpener sessions,
                                                                const mcpConfigV2& cfg);
// Every tool but the discovery tools.
std::unique_ptr<mcp::Server> buildMCPConnectionServer(App& app,
                                                      const std::shared_ptr<mcpConnection>& conn,
                                                      const mcpConfig& cfg);

}  // namespace quinda::app
