// The connection runtime: gate, session copies and the read-tool set.
#include "internal/app/mcp/server/connection.hpp"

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
  // A waiting call sleeps until a release or the end of its context wakes it.
  const bool won = ctx.WaitUntil([this] {
    bool free = false;
    return held_.compare_exchange_strong(free, true);
  });
  if (!won) return Fail(ctx.Err());
  if (ctx.Done()) {
    release();
    return Fail(ctx.Err());
  }
  return {};
}

void callGate::release() {
  held_ = false;
  Context::Wake();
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

}  // namespace quinda::app
