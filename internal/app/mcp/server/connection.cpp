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

Status callGate::acquire(const Context& ctx, uint64_t order) {
  {
    std::lock_guard lock(mu_);
    waiting_.insert(order);
  }
  // A waiting call sleeps until a release or the end of its context wakes it.
  const bool won = ctx.WaitUntil([this, order] {
    std::lock_guard lock(mu_);
    if (held_ || *waiting_.begin() != order) return false;
    waiting_.erase(waiting_.begin());
    held_ = true;
    return true;
  });
  if (!won) {
    {
      std::lock_guard lock(mu_);
      waiting_.erase(order);
    }
    // The call behind it may be first now.
    Context::Wake();
    return Fail(ctx.Err());
  }
  if (ctx.Done()) {
    release();
    return Fail(ctx.Err());
  }
  return {};
}

void callGate::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  Context::Wake();
}

size_t callGate::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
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
    mcpConnection& conn, const Context& outer, const mcp::CallToolRequest& call,
    const std::function<Status()>& precheck,
    const std::function<Result<mcp::ToolReply>(const Context& ctx, Session& session)>& body) {
  const auto now = Context::Clock::now();
  // The budget runs from the message's arrival; the review deadline, as
  // before, from here.
  auto deadline =
      Context::DeadlineAfter(call.request ? call.request->received : now, conn.callBudget);
  if (isMCPReviewDeadlineTool(call.name)) {
    deadline = std::min(deadline, Context::DeadlineAfter(now, conn.reviewDeadline));
  }
  Context ctx = outer.WithDeadline(deadline);
  struct releaseDeadline {
    Context c;
    ~releaseDeadline() { c.Cancel(); }
  } release{ctx};
  // A malformed review read neither waits for the gate nor loads the login.
  if (precheck) {
    if (Status s = precheck(); !s) return Fail(s.error());
  }
  const uint64_t order = call.request ? call.request->order : mcp::NextRequestOrder();
  if (Status s = conn.gate.acquire(ctx, order); !s) return Fail(s.error());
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
