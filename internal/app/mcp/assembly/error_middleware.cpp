// The error middleware and the maintenance tools' way around a middleware.
#include "internal/app/mcp/assembly/error_middleware.hpp"

#include <utility>

#include "internal/app/mcp/records/envelopes.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {

namespace {

// Turns a failed tool result that carries an error into the error envelope
// as structured content and its JSON as the one text item.
Result<mcp::MethodResult> envelopeResult(mcp::MethodResult r, const Error& err) {
  std::string text = json::Write(model::ToJSON(mcpErrorEnvelope(err)));
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  r.tool->structuredContent = std::move(*parsed);
  r.tool->content = json::Value::MakeArray({mcp::TextContent(std::move(text))});
  return r;
}

}  // namespace

mcp::Middleware mcpErrorMiddlewareWithAccess(std::string access) {
  return [access](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [access, next](const Context& ctx, const std::string& method,
                          const mcp::Request& request) -> Result<mcp::MethodResult> {
      auto r = next(ctx, method, request);
      if (!r || !r->tool || !r->tool->isError || !r->tool->err) return r;
      Error err = r->tool->err;
      auto params = mcp::RawCallToolParams(request);
      if (params && err.Message().starts_with(mcp::kArgumentsInvalid)) {
        const mcpToolRow* row = findMCPTool(params->name);
        // The agent's own mistake, whatever the tool: the library's text
        // names the argument's path and the rule it broke, the tool's hint
        // what it takes.
        std::string text = err.Message().substr(mcp::kArgumentsInvalid.size());
        if (row != nullptr && !row->hint.empty()) {
          text = std::string(row->hint) + " Refused: " + text;
        }
        if (!access.empty() && row != nullptr && row->repositoryArgument) {
          const bool restricted = access == "repository";
          text += restricted
                      ? " Omit repository to use this connection's restriction, or supply its "
                        "exact saved name."
                      : " Supply repository as workspace/repository.";
          if (row->kind == mcpToolKind::write) {
            text += restricted ? " expected_repository_uuid may be omitted, or must match the "
                                 "restriction."
                               : " Also supply expected_repository_uuid from a read.";
          }
        }
        err = clierr::ToError(clierr::Field("arguments", text));
      }
      return envelopeResult(std::move(*r), err);
    };
  };
}

mcp::Middleware mcpRepositoryMiddleware(mcp::Middleware m) {
  return [m](mcp::MethodHandler next) -> mcp::MethodHandler {
    mcp::MethodHandler wrapped = m(next);
    return [next, wrapped](const Context& ctx, const std::string& method,
                           const mcp::Request& request) {
      if (auto params = mcp::RawCallToolParams(request); params && isMCPUpdateTool(params->name)) {
        return next(ctx, method, request);
      }
      return wrapped(ctx, method, request);
    };
  };
}

}  // namespace quinda::app
