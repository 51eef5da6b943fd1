// The runtime record of one agent connection and the registration every tool
// of the connection goes through: the one-slot call gate, the private session
// copy of each call and, on version 1 connections, the wrapper that runs the
// review deadline, the review pre-check, the gate, the copy and the recovery
// capture around the tool's handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/app/mcp/records/review_input.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/mcp/server/targeted_tool.hpp"
#include "internal/app/mcp/server/targets.hpp"
#include "internal/app/session/session.hpp"
#include "internal/auth/refresh_failure.hpp"
#include "internal/base/context.hpp"
#include "internal/base/defect.hpp"
#include "internal/base/error.hpp"
#include "internal/mcp/protocol.hpp"
#include "internal/mcp/server.hpp"

namespace quinda::app {

// The sentence every mutating tool's description ends with.
inline constexpr std::string_view kUncertainWriteSentence =
    " On an uncertain or partial error, inspect recovery read-tool steps before repeating a write. "
    "Human steps require a person.";
// The deadline of the two review reads; the wait for the gate counts against it.
inline constexpr std::chrono::seconds kReviewReadDeadline{60};
// The whole time of one tool call, from the arrival of its message: the
// waits for a worker and for the gate, and every attempt of every request it
// sends. Hosts give up on a call after 60 seconds; a call ends before that,
// so its error record reaches the agent.
inline constexpr std::chrono::seconds kMCPCallBudget{50};
// What a call must have left of its budget once it holds the gate to send
// anything: time for one exchange with Bitbucket to finish.
inline constexpr std::chrono::seconds kMCPLeastExchangeTime{10};

// A gate with one slot: the tool calls of one connection run one at a time,
// in the order they arrived.
class callGate {
 public:
  // Takes the slot, or gives up with the context's error when it ends first.
  // Of the calls that wait, the one that arrived first (the lowest order)
  // takes the slot next. A slot won as the context ends is given back at once.
  Status acquire(const Context& ctx, uint64_t order);
  // A call that arrives now.
  Status acquire(const Context& ctx) { return acquire(ctx, mcp::NextRequestOrder()); }
  void release();
  // The calls waiting for the slot, for tests.
  size_t Waiting();

 private:
  std::mutex mu_;
  bool held_ = false;
  std::set<uint64_t> waiting_;
};

// The start-up check of a version 1 connection, which runs while the server
// already answers: initialize, tools/list and the maintenance tools never
// wait for Bitbucket, while the connection's own tool calls wait for the
// check to end, then run on the session it opened or get the record of its
// failure.
class mcpStartupCheck {
 public:
  // The check passed: the connection's calls run on session from now on.
  void Pass(Session session);
  // The check failed: every call of the connection gets this error result;
  // identity is the saved login's, for the guidance of its record.
  void Refuse(mcp::CallToolResult record, config::AccountIdentity identity);
  // The check was given up before it ended (the agent left, the process is
  // ending): every call fails with err.
  void Abandon(Error err);
  // Waits until the check has ended or ctx has. Nothing when the call may
  // run; else the result it gets instead, or the error it fails with.
  Result<std::optional<mcp::CallToolResult>> Await(const Context& ctx);
  // The session the check opened; a call asks for it once Await let it run.
  Session Opened();
  // Whether the check has failed.
  bool Refused();
  // The login the connection signs in with, as far as the check knows it.
  config::AccountIdentity Identity();

 private:
  void finish();
  std::mutex mu_;
  bool done_ = false;
  Session session_;
  config::AccountIdentity identity_;
  std::optional<mcp::CallToolResult> refusal_;
  Error abandoned_;
};

// The runtime record of one connection. Built once by the server assembly;
// only read while the server serves.
struct mcpConnection {
  Session session;  // the stored session; calls work on copies
  // Version 2: a fresh session for the connection's login, with its identity check.
  std::function<Result<Session>(const Context&)> prepareSession;
  callGate gate;
  std::optional<mcpTargets> targets;  // present exactly on version 2 connections
  // The registered tools recovery guidance may offer as steps.
  std::set<std::string> recoverySteps;
  // Version 1: the connection's record, the rules its writes' arguments are
  // checked under (version 2 calls get theirs from the targeted wrapper).
  mcpConfig writeRules;
  // Version 2 connections of OAuth logins: the login's last recorded refresh
  // failure, which login guidance repeats.
  std::function<auth::OAuthFailureReport()> oauthDiagnostic;
  // The review reads' deadline and every call's budget; tests shorten them.
  std::chrono::milliseconds reviewDeadline = kReviewReadDeadline;
  std::chrono::milliseconds callBudget = kMCPCallBudget;
  // The least time one exchange with Bitbucket is given: a call left with
  // less once it holds the gate sends nothing. Tests shorten it.
  std::chrono::milliseconds leastExchange = kMCPLeastExchangeTime;
  // Version 1 connections served before their start-up check has ended:
  // calls work on copies of the session it opened, not of session.
  std::shared_ptr<mcpStartupCheck> startup;

  // The session a call works on: a deep copy of the stored one (version 1) or
  // of a freshly loaded one (version 2). On failure the stored session's copy
  // is returned beside the error.
  std::pair<Session, Error> prepare(const Context& ctx) const;
};

// The deep copy of a session: sources and the version 2 login are copied, the
// Bitbucket client and the per-call record are shared.
Session cloneMCPSession(const Session& s);

// One tool call of the connection: the call's budget (for the review reads
// their deadline too, when it is the shorter), the pre-check, the gate, the
// call's own session and the recovery capture around body, which gets the
// call's context and session. On the way out the capture runs first, then
// the gate and the deadline are released.
Result<mcp::ToolReply> runMCPCall(
    mcpConnection& conn, const Context& outer, const mcp::CallToolRequest& call,
    const std::function<Status()>& precheck,
    const std::function<Result<mcp::ToolReply>(const Context& ctx, Session& session)>& body);

// Records in the call's recovery state (recovery.hpp) the command context of
// the session the call used; a version 2 call only once its target resolved.
void captureMCPRecovery(const Context& ctx, const Session& session);

// Registers one tool on the connection. A record the library refuses is a
// fault of the assembly and stops the program.
template <class In>
void addMCPTool(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn, mcp::Tool tool,
                mcpToolHandler<In> handler) {
  if (isMCPRecoveryStep(tool.name)) conn->recoverySteps.insert(tool.name);
  const bool write = findMutatingTool(tool.name) != nullptr;
  if (write) tool.description += kUncertainWriteSentence;
  if (conn->targets) {
    addMCPTargetedTool<In>(server, conn, std::move(tool), std::move(handler));
    return;
  }
  Status added = mcp::AddTypedTool<In>(
      server, std::move(tool),
      [conn, write, handler = std::move(handler)](const Context& outer,
                                                  const mcp::CallToolRequest& call,
                                                  const In& in) -> Result<mcp::ToolReply> {
        // A read's ids before the gate; a write's are its argument check's.
        std::function<Status()> precheck;
        if (!write) {
          precheck = [&in]() -> Status {
            if (Status s = validateReviewReadInput(in); !s) return s;
            return validateMCPIds(in);
          };
        }
        return runMCPCall(*conn, outer, call, precheck,
                          [&](const Context& ctx, Session& session) -> Result<mcp::ToolReply> {
                            // The one check of a write's arguments beyond
                            // the schema, as the targeted wrapper runs it.
                            if (write) {
                              Status s = validateMCPWriteInput(conn->writeRules, call.name, in);
                              if (!s) return Fail(s.error());
                            }
                            return handler(ctx, session, call, in);
                          });
      });
  if (!added) Defect("cannot register tool: " + added.error().Message());
}

}  // namespace quinda::app
