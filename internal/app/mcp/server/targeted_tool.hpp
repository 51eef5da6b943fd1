// The tool wrapper of version 2 connections. Each call names its repository
// (or takes the connection's one permitted repository) and loads the saved
// login afresh; the wrapper checks the login, runs the write guards of
// mutating tools, resolves and verifies the target, and hands the tool's
// handler what a version 1 call would give it: a session pinned to one
// verified repository and a version 1 record with that repository's grants.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/app/mcp/records/review_input.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/mcp/server/write_guards.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/value.hpp"
#include "internal/mcp/schema.hpp"
#include "internal/mcp/server.hpp"

namespace quinda::app {

struct mcpConnection;

// A tool's handler: the call's context and session, the call and its decoded input.
template <class In>
using mcpToolHandler = std::function<Result<mcp::ToolReply>(
    const Context& ctx, Session& session, const mcp::CallToolRequest& call, const In& in)>;

// The input-record steps of one targeted tool, made by addMCPTargetedTool so
// that the rest of the wrapper is one function for every tool.
struct mcpTargetedSteps {
  // The handler's call once its input has been decoded (and checked).
  using boundCall = std::function<Result<mcp::ToolReply>(const Context& ctx, Session& session,
                                                         const mcp::CallToolRequest& call)>;
  // The tool's own input schema, given or generated from its input record.
  json::Value schema;
  // The checks of a read before the gate, on the raw arguments: the ids an
  // input names, and the review pre-check of the review reads.
  std::function<Status(const json::Value& args)> precheck;
  // Decodes the arguments that remain once the targeting ones are taken out;
  // with write rules also runs validateMCPWriteInput under them, the one
  // check of a write's arguments beyond its schema.
  std::function<Result<boundCall>(const json::Value& args, const mcpConfig* writeRules)> decode;
};

// Registers the tool with the targeting arguments added to its schema and
// the targeted call handler. A schema the library refuses stops the program.
void registerMCPTargetedTool(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn,
                             mcp::Tool tool, mcpTargetedSteps steps);

// Registers one tool of a version 2 connection (conn has targets). tool
// arrives with the naming steps of addMCPTool done.
template <class In>
void addMCPTargetedTool(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn,
                        mcp::Tool tool, mcpToolHandler<In> handler) {
  mcpTargetedSteps steps;
  steps.schema = tool.inputSchema.IsNull() ? mcp::SchemaFor<In>() : tool.inputSchema;
  // A read's ids before the gate; a write's are its argument check's
  // (validateMCPWriteInput, in decode).
  if (findMutatingTool(tool.name) == nullptr) {
    steps.precheck = [review =
                          isMCPReviewPrecheckTool(tool.name)](const json::Value& args) -> Status {
      In in{};
      json::DecodeOptions lenient;
      lenient.allow_unknown_fields = true;
      if (Status s = json::Decode(args, in, lenient); !s) return s;
      if (review) {
        if (Status s = validateReviewReadInput(in); !s) return s;
      }
      return validateMCPIds(in);
    };
  }
  steps.decode = [name = tool.name, handler = std::move(handler)](
                     const json::Value& args,
                     const mcpConfig* rules) -> Result<mcpTargetedSteps::boundCall> {
    In in{};
    if (Status s = json::Decode(args, in); !s) return Fail(s.error());
    if (rules != nullptr) {
      if (Status s = validateMCPWriteInput(*rules, name, in); !s) return Fail(s.error());
    }
    return mcpTargetedSteps::boundCall(
        [handler, in = std::move(in)](const Context& ctx, Session& session,
                                      const mcp::CallToolRequest& call) {
          return handler(ctx, session, call, in);
        });
  };
  registerMCPTargetedTool(server, conn, std::move(tool), std::move(steps));
}

}  // namespace quinda::app
