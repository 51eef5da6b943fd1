// The connection runtime: gate, session copies and the read-tool set.
#include "internal/app/mcp/connection.hpp"

#include <algorithm>

#include "internal/clierr/error.hpp"

namespace quinda::app {

bool isMCPReadTool(std::string_view name) {
  static constexpr std::string_view reads[] = {"pr_get",       "pr_list",       "context_get",
                                               "pipeline_get", "pipeline_list", "pr_comments_list"};
  return std::find(std::begin(reads), std::end(reads), name) != std::end(reads);
}

Status callGate::acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  // The context has no waiter of its own to wake us, so the wait looks at it
  // in short steps.
  while (held_ && !ctx.Done()) freed_.wait_for(lock, std::chrono::milliseconds(5));
  if (ctx.Done()) return Fail(ctx.Err());
  held_ = true;
  return {};
}

void callGate::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  freed_.notify_one();
}

Session cloneMCPSession(const Session& s) {
  // Every member is a value or a shared handle: a copy duplicates the sources
  // map and the version 2 login with its scope list and shares the client,
  // the per-call record and the remembered login.
  return s;
}

std::pair<Session, Error> mcpConnection::prepare(const Context& ctx) const {
  if (!prepareSession) return {cloneMCPSession(session), Error()};
  auto fresh = prepareSession(ctx);
  if (!fresh) return {cloneMCPSession(session), fresh.error()};
  return {cloneMCPSession(*fresh), Error()};
}

void captureMCPRecovery(const Context&, const Session&) {}

}  // namespace quinda::app
