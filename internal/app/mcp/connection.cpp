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

bool isMCPReviewDeadlineTool(std::string_view name) {
  return name == "pr_review_context" || name == "pr_review_read";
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

Result<mcp::ToolReply> runMCPCall(
    mcpConnection& conn, const Context& outer, bool reviewRead,
    const std::function<Status()>& precheck,
    const std::function<Result<mcp::ToolReply>(const Context& ctx, Session& session)>& body) {
  Context ctx = reviewRead ? outer.WithTimeout(conn.reviewDeadline) : outer;
  struct releaseDeadline {
    Context c;
    bool own;
    ~releaseDeadline() {
      if (own) c.Cancel();
    }
  } deadline{ctx, reviewRead};
  // A malformed review read neither waits for the gate nor loads the login.
  if (precheck) {
    if (Status s = precheck(); !s) return Fail(s.error());
  }
  if (Status s = conn.gate.acquire(ctx); !s) return Fail(s.error());
  struct releaseGate {
    callGate& g;
    ~releaseGate() { g.release(); }
  } gate{conn.gate};
  auto [session, err] = conn.prepare(ctx);
  struct capture {
    const Context& c;
    const Session& s;
    ~capture() { captureMCPRecovery(c, s); }
  } cap{ctx, session};
  if (err) return Fail(err);
  return body(ctx, session);
}

void captureMCPRecovery(const Context&, const Session&) {}

}  // namespace quinda::app
