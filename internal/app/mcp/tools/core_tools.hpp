// The handlers of the core agent tools: what the connection is bound to, one
// pull request, and a pull request's diff one UTF-8-safe window at a time.
// They call the pull-request operations and never repeat
// their requests or checks.
#pragma once

#include <functional>

#include "internal/app/mcp/records/envelopes.hpp"
#include "internal/app/mcp/records/review_input.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/server/targets.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/json/value.hpp"
#include "internal/mcp/server.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

// A successful call's reply: the envelope as its output.
mcp::ToolReply mcpReply(const Session& session, json::Value data);

Result<mcp::ToolReply> mcpContextGet(const Session& session, const accountLabelsLoader& labels);
Result<mcp::ToolReply> mcpPRGet(const Context& ctx, const Session& session, const prInput& in);
// followUp is the repository next_call names (version 2 connections only;
// empty: none); id is the call's request id, which the answer repeats. The
// window ends at the limit or where the answer line would outgrow
// mcp::kAnswerLineBytes, whichever comes first.
Result<mcp::ToolReply> mcpPRDiffRead(const Context& ctx, const Session& session,
                                     const boundedPRInput& in, std::string_view followUp = "",
                                     const json::Value& id = json::Value());

}  // namespace quinda::app
