// Server assembly: the connection object of each connection version, the
// server's identity and middlewares in their order, every tool in its order
// and condition, and the error middleware that turns failed calls into the
// agent's error envelope.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/app/app.hpp"
#include "internal/app/mcp/records/envelopes.hpp"
#include "internal/app/mcp/server/connection.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/session/session.hpp"
#include "internal/mcp/server.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

// Where a version 1 connection's record came from: a connection file, or
// the flags of mcp serve alone (nothing saved). The records of its calls
// name that source, and a failed start-up tells a person to repair it.
enum class mcpRecordOrigin { file, flags };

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
// What a connection whose start-up check failed reports (mcpStartupRefusal):
// the start-up error's envelope, code and message bounded, and exactly one
// repair line, which names what a person repairs: the saved connection, or
// the flags.
model::ErrorEnvelope mcpLifecycleReport(const Error& startup, const std::string& profile,
                                        mcpRecordOrigin origin = mcpRecordOrigin::file);

// How every agent server ends a call its host left behind: the writes and
// update_apply, which may have changed something already, have the
// library's grace when the host leaves; one abandoned then, or whose answer
// could not be written, is reported on the App's standard error, since the
// agent may never read it.
void mcpLeaveOptions(App& app, mcp::ServerOptions& options);
// That report: one line naming the tool and its outcome record.
std::string mcpLeftBehindLine(std::string_view tool, const std::string& answer);

// The error middleware; access is "", "accessible" or "repository".
mcp::Middleware mcpErrorMiddlewareWithAccess(std::string access);
// Lets the maintenance tools bypass m.
mcp::Middleware mcpRepositoryMiddleware(mcp::Middleware m);

// The per-call identity check of a version 2 connection.
Status mcpIdentityCheck(const mcpConfigV2& cfg, const config::ProfileV2& login);

}  // namespace quinda::app
