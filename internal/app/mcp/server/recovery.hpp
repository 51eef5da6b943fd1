// Recovery guidance of failed tool calls: the per-call recovery state, what a
// call aimed at as read from its raw arguments, the captures the tool
// wrappers and handlers make, the agent error record "quinda.mcp-error.v2"
// with its ordered recovery steps, and the middleware that puts that record
// into every failed result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/mcp/server/connection.hpp"
#include "internal/json/value.hpp"
#include "internal/mcp/server.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

inline constexpr std::string_view kMCPErrorSchema = "quinda.mcp-error.v2";

// What a call aimed at; every member is left out of the record when empty or 0.
struct mcpRecoveryTarget {
  std::string requested_repository;
  int64_t pull_request_id = 0;
  std::string pipeline;
  int64_t comment_id = 0;
  int64_t parent_comment_id = 0;
  int64_t task_id = 0;
};

// One recovery step: call a read tool with exact arguments, or a person must act.
struct mcpRecoveryAction {
  std::string kind;  // "tool" or "human"
  std::string tool;
  json::Value arguments;  // "tool" steps: always an object
  std::string message;
};

// The state of one tools/call, made by the middleware and filled while the
// call runs.
struct mcpRecoveryState {
  const mcpConnection* connection = nullptr;
  model::Context context;
  mcpRecoveryTarget target;
  std::string tool;

  // The agent error record of envelope, with its recovery steps.
  json::Value enrich(const model::ErrorEnvelope& envelope) const;
};

// The state of the call ctx belongs to, or nullptr outside a tools/call.
std::shared_ptr<mcpRecoveryState> mcpRecoveryOf(const Context& ctx);

// The target of raw arguments (name to raw JSON text). Never fails.
mcpRecoveryTarget recoveryTarget(const std::map<std::string, std::string>& arguments);

// Records the pipeline UUID a run reference resolved to.
void captureMCPRun(const Context& ctx, std::string_view pipelineUUID);

// The receiving middleware of one connection.
mcp::Middleware recoveryMiddleware(const std::shared_ptr<mcpConnection>& conn);

}  // namespace quinda::app
