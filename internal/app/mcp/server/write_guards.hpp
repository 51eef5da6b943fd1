// What stands between an agent's write and Bitbucket: the rules of the call
// (the per-call record of a version 2 call, else the connection's own), the
// check that the call still targets the frozen repository, and the result of
// a write that happened only in part. Plain functions: nothing is retried and
// nothing is written here.
#pragma once

#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/mcp/server.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

// The write rules of a call: the session's per-call record when the targeted
// wrapper set one, else the connection's record held since start-up.
const mcpConfig& mcpWriteRules(const Session& session, const mcpConfig& held);

// Whether an exact merge grant covers the input, or the write scope waives it.
bool mcpMergePermitted(const mcpConfig& rules, const mergeInput& in);
// The same for a pipeline target.
bool mcpPipelineTargetPermitted(const mcpConfig& rules, const pipelineRunInput& in);
// Whether every secret reference has an exact secret grant, whatever the
// write scope.
bool mcpSecretsGranted(const mcpConfig& rules, const pipelineRunInput& in);

// The argument and grant checks of a write, by input record: the one check
// of a write's arguments beyond its schema, with one text for each refusal.
// The targeted wrapper runs it before it resolves or contacts the target, a
// version 1 call once it holds the gate; the handlers check nothing of it
// again. A refusal means nothing was sent. Records of any other type pass.
template <class In>
Status validateMCPWriteInput(const mcpConfig&, std::string_view, const In&) {
  return {};
}
Status validateMCPWriteInput(const mcpConfig& rules, std::string_view tool,
                             const prCreateInput& in);
Status validateMCPWriteInput(const mcpConfig& rules, std::string_view tool, const prEditInput& in);
Status validateMCPWriteInput(const mcpConfig& rules, std::string_view tool,
                             const pipelineRunInput& in);
Status validateMCPWriteInput(const mcpConfig& rules, std::string_view tool, const mergeInput& in);
Status validateMCPWriteInput(const mcpConfig& rules, std::string_view tool,
                             const pipelineInput& in);
Status validateMCPWriteInput(const mcpConfig& rules, std::string_view tool,
                             const resourceAuthoringInput& in);
Status validateMCPWriteInput(const mcpConfig& rules, std::string_view tool,
                             const commentCreateInput& in);
Status validateMCPWriteInput(const mcpConfig& rules, std::string_view tool,
                             const reviewSubmitInput& in);

// The call's repository and UUID must be the rules'; unless a version 2
// wrapper already resolved and verified the target, Bitbucket is asked for
// the repository's UUID once more. Sends nothing that changes anything.
Status verifyFrozen(const Context& ctx, const Session& session, const mcpConfig& held);

// The result of a write that stopped part way: an error result whose
// envelope data holds the receipt, the sanitised error text and the error's
// envelope.
mcp::ToolReply mcpPartial(const model::Context& context, const Error& err,
                          const model::MutationReceipt& receipt);

}  // namespace quinda::app
