// The handlers of the pull-request writes of the agent server: one general
// comment, a review publication and a merge. Each checks its arguments, the
// connection's exact grants, the login's local policy and the frozen
// repository, in that order, before its first mutating request; each
// mutating request is marked as one, so the client sends it exactly once.
#pragma once

#include "internal/app/app.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/mcp/server.hpp"

namespace quinda::app {

// The review context budget of a review submission (1 MiB).
inline constexpr int64_t kMCPReviewSubmitBudget = 1048576;

// The handlers of the writes, called once the registration checked the
// arguments (validateMCPWriteInput, write_guards.hpp). held is the
// connection's record, copied when the server was built; grant is the policy
// class of the tool's row.
Result<mcp::ToolReply> mcpPRCommentCreate(const App& app, const mcpConfig& held,
                                          std::string_view grant, const Context& ctx,
                                          const Session& session, const commentCreateInput& in);
Result<mcp::ToolReply> mcpPRMerge(const App& app, const mcpConfig& held, std::string_view grant,
                                  const Context& ctx, const Session& session, const mergeInput& in);
Result<mcp::ToolReply> mcpPRReviewSubmit(const App& app, const mcpConfig& held,
                                         std::string_view grant, const Context& ctx,
                                         const Session& session, const reviewSubmitInput& in);

}  // namespace quinda::app
