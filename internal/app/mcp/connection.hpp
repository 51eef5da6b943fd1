// The runtime record of one agent connection and the registration every tool
// of the connection goes through: the one-slot call gate, the private session
// copy of each call and, on version 1 connections, the wrapper that runs the
// review deadline, the review pre-check, the gate, the copy and the recovery
// capture around the tool's handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/app/mcp/connection_file.hpp"
#include "internal/app/mcp/review_input.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/mcp/server.hpp"

namespace quinda::app {

// The sentence every mutating tool's description ends with.
inline constexpr std::string_view kUncertainWriteSentence =
    " On an uncertain or partial error, inspect recovery read-tool steps before repeating a write. "
    "Human steps require a person.";
// The deadline of the two review reads; the wait for the gate counts against it.
inline constexpr std::chrono::seconds kReviewReadDeadline{60};

// The six read tools recovery guidance may offer as steps.
bool isMCPReadTool(std::string_view name);

// A gate with one slot: the tool calls of one connection run one at a time.
class callGate {
 public:
  // Takes the slot, or gives up with the context's error when it ends first.
  // A slot won as the context ends is given back at once.
  Status acquire(const Context& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
};

// The target policy of a version 2 connection; present exactly on version 2
// connections.
struct mcpTargets {
  mcpConfigV2 config;
  std::vector<std::string> activeActions;
  bool currentSession = true;
};

// The runtime record of one connection. Built once by the server assembly;
// only read while the server serves.
struct mcpConnection {
  Session session;  // the stored session; calls work on copies
  // Version 2: a fresh session for the connection's login, with its identity check.
  std::function<Result<Session>(const Context&)> prepareSession;
  callGate gate;
  std::optional<mcpTargets> targets;
  std::set<std::string> readTools;
  // The review reads' deadline; tests shorten it.
  std::chrono::milliseconds reviewDeadline = kReviewReadDeadline;

  // The session a call works on: a deep copy of the stored one (version 1) or
  // of a freshly loaded one (version 2). On failure the stored session's copy
  // is returned beside the error.
  std::pair<Session, Error> prepare(const Context& ctx) const;
};

// The deep copy of a session: sources and the version 2 login are copied, the
// Bitbucket client and the per-call record are shared.
Session cloneMCPSession(const Session& s);

// A tool's handler: the call's context and session, the call and its decoded input.
template <class In>
using mcpToolHandler = std::function<Result<mcp::ToolReply>(
    const Context& ctx, Session& session, const mcp::CallToolRequest& call, const In& in)>;

// Records what recovery guidance needs of the session a call used; the
// recovery state it fills arrives with the recovery middleware.
void captureMCPRecovery(const Context& ctx, const Session& session);

// Registers one tool on the connection. A record the library refuses is a
// fault of the assembly and stops the program.
template <class In>
void addMCPTool(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn, mcp::Tool tool,
                mcpToolHandler<In> handler) {
  if (isMCPReadTool(tool.name)) conn->readTools.insert(tool.name);
  if (findMutatingTool(tool.name) != nullptr) tool.description += kUncertainWriteSentence;
  const bool reviewRead = tool.name == "pr_review_context" || tool.name == "pr_review_read";
  // Version 2 tools take their session from prepare; the targeted checks of
  // each call (repository argument, identity, targets) wrap them as well.
  Status added = mcp::AddTypedTool<In>(
      server, std::move(tool),
      [conn, reviewRead, handler = std::move(handler)](const Context& outer,
                                                       const mcp::CallToolRequest& call,
                                                       const In& in) -> Result<mcp::ToolReply> {
        Context ctx = reviewRead ? outer.WithTimeout(conn->reviewDeadline) : outer;
        struct releaseDeadline {
          Context c;
          bool own;
          ~releaseDeadline() {
            if (own) c.Cancel();
          }
        } deadline{ctx, reviewRead};
        if (Status s = validateReviewReadInput(in); !s) return Fail(s.error());
        if (Status s = conn->gate.acquire(ctx); !s) return Fail(s.error());
        struct releaseGate {
          callGate& g;
          ~releaseGate() { g.release(); }
        } gate{conn->gate};
        auto [session, err] = conn->prepare(ctx);
        struct capture {
          const Context& c;
          const Session& s;
          ~capture() { captureMCPRecovery(c, s); }
        } cap{ctx, session};
        if (err) return Fail(err);
        return handler(ctx, session, call, in);
      });
  if (!added) {
    std::fprintf(stderr, "quinda: cannot register tool: %s\n", added.error().Message().c_str());
    std::abort();
  }
}

}  // namespace quinda::app
