// The pipeline tools of the agent server: read one run, read a byte range of
// a step's log, start a permitted run and ask for a run to stop. They call
// the pipeline operations and never repeat their requests or checks.
#pragma once

#include <functional>
#include <memory>

#include "internal/app/app.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/session/session.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/mcp/server.hpp"

namespace quinda::app {

// Opens the keychain the secret references of a run are resolved from.
using mcpVaultProvider = std::function<std::shared_ptr<auth::Vault>()>;

Result<mcp::ToolReply> mcpPipelineGet(const Context& ctx, const Session& session,
                                      const pipelineInput& in);
Result<mcp::ToolReply> mcpPipelineLogsRead(const Context& ctx, const Session& session,
                                           const pipelineLogInput& in);
// The handlers of the two writes, called once the registration checked the
// arguments (validateMCPWriteInput, write_guards.hpp). held is the
// connection's record, copied when the server was built; grant is the policy
// class of the tool's row.
Result<mcp::ToolReply> mcpPipelineRun(const App& app, const mcpConfig& held, std::string_view grant,
                                      const mcpVaultProvider& vault, const Context& ctx,
                                      const Session& session, const pipelineRunInput& in);
Result<mcp::ToolReply> mcpPipelineStop(const App& app, const mcpConfig& held,
                                       std::string_view grant, const Context& ctx,
                                       const Session& session, const pipelineInput& in);

}  // namespace quinda::app
