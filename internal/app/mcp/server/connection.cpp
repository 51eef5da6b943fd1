// The connection runtime: gate, session copies and the call's deadline.
#include "internal/app/mcp/server/connection.hpp"

#include <algorithm>

#include "internal/clierr/error.hpp"

namespace quinda::app {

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

void mcpStartupCheck::Pass(Session session) {
  {
    std::lock_guard lock(mu_);
    if (session.ProfileV2) {
      identity_ = profileMCPIdentity(*session.ProfileV2);
    } else {
      identity_.AuthType = session.Profile.AuthType;
    }
    session_ = std::move(session);
  }
  finish();
}

bool mcpStartupCheck::Refused() {
  std::lock_guard lock(mu_);
  return refusal_.has_value();
}

config::AccountIdentity mcpStartupCheck::Identity() {
  std::lock_guard lock(mu_);
  return identity_;
}

Session mcpStartupCheck::Opened() {
  std::lock_guard lock(mu_);
  return cloneMCPSession(session_);
}

void mcpStartupCheck::Refuse(mcp::CallToolResult record, config::AccountIdentity identity) {
  {
    std::lock_guard lock(mu_);
    refusal_ = std::move(record);
    identity_ = std::move(identity);
  }
  finish();
}

void mcpStartupCheck::Abandon(Error err) {
  {
    std::lock_guard lock(mu_);
    abandoned_ = std::move(err);
  }
  finish();
}

void mcpStartupCheck::finish() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  Context::Wake();
}

Result<std::optional<mcp::CallToolResult>> mcpStartupCheck::Await(const Context& ctx) {
  const bool ended = ctx.WaitUntil([this] {
    std::lock_guard lock(mu_);
    return done_;
  });
  if (!ended) return Fail(ctx.Err());
  std::lock_guard lock(mu_);
  if (abandoned_) return Fail(abandoned_);
  return refusal_;
}

Session cloneMCPSession(const Session& s) {
  // Every member is a value or a shared handle: a copy duplicates the sources
  // map and the version 2 login with its scope list and shares the client,
  // the per-call record and the remembered login.
  return s;
}

std::pair<Session, Error> mcpConnection::prepare(const Context& ctx) const {
  if (startup) return {startup->Opened(), Error()};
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
  // Behind the gate, so the calls the check holds still run in the order
  // they arrived once it passes.
  if (conn.startup) {
    auto ended = conn.startup->Await(ctx);
    if (!ended) return Fail(ended.error());
    if (*ended) return mcp::ToolReply{std::make_shared<mcp::CallToolResult>(std::move(**ended))};
  }
  // A call that had time for an exchange when it arrived, but spent it
  // waiting behind earlier calls, sends nothing: a write started now would
  // be cut off by the budget with its outcome unknown.
  const auto had = deadline - (call.request ? call.request->received : now);
  if (had >= conn.leastExchange && deadline - Context::Clock::now() < conn.leastExchange) {
    auto rec = clierr::New("request_timeout",
                           "The call waited too long behind earlier calls to finish in time; "
                           "nothing was sent. Send it again.",
                           8);
    rec->Outcome = std::string(clierr::OutcomeNotSent);
    rec->Retryable = true;
    return clierr::Fail(rec);
  }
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
