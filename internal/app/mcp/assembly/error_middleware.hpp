// The error middleware: a failed tool call that carries an error becomes
// the agent's error envelope, an agent's invalid arguments a field error
// with the tool's hint and what the connection's access asks for.
#pragma once

#include <string>

#include "internal/mcp/server.hpp"

namespace quinda::app {

// The error middleware; access is "", "accessible" or "repository".
mcp::Middleware mcpErrorMiddlewareWithAccess(std::string access);
// Lets the maintenance tools bypass m.
mcp::Middleware mcpRepositoryMiddleware(mcp::Middleware m);

}  // namespace quinda::app
