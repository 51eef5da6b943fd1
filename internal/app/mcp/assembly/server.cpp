// Server assembly: every tool in its order and condition, the middlewares
// in theirs.
#include "internal/app/mcp/assembly/server.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>

#include "internal/app/auth/oauth_diagnostics.hpp"
#include "internal/app/mcp/assembly/error_middleware.hpp"
#include "internal/app/mcp/assembly/identity_check.hpp"
#include "internal/app/mcp/assembly/input_schemas.hpp"
#include "internal/app/mcp/assembly/left_behind.hpp"
#include "internal/app/mcp/records/review_input.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/review/tools.hpp"
#include "internal/app/mcp/server/recovery.hpp"
#include "internal/app/mcp/tools/authoring_tools.hpp"
#include "internal/app/mcp/tools/core_tools.hpp"
#include "internal/app/mcp/tools/discovery.hpp"
#include "internal/app/mcp/tools/lists.hpp"
#include "internal/app/mcp/tools/pipeline_steps.hpp"
#include "internal/app/mcp/tools/pipeline_tools.hpp"
#include "internal/app/mcp/tools/updates.hpp"
#include "internal/app/mcp/tools/write_tools.hpp"
#include "internal/auth/vault.hpp"
#include "internal/clierr/error.hpp"
#include "internal/contextx/resolve.hpp"

namespace quinda::app {

namespace {

// The update tools and notices of one server, over the application's own
// release check service and update clients.
std::shared_ptr<mcpUpdates> appUpdates(App& app) {
  auto updates = std::make_shared<mcpUpdates>(std::make_shared<mcpMaintenanceUpdates>(app));
  // Holds app by reference, so the App must outlive the server that carries these updates. The
  // variable is looked up when env is called, not when the server is built.
  updates->env = [&app](std::string_view name) { return app.getenv(std::string(name)); };
  return updates;
}

// The server of one connection with its identity, options and receiving
// middlewares, and the update tools, which come first.
std::unique_ptr<mcp::Server> connectionServerWithMiddlewares(
    App& app, const std::shared_ptr<mcpConnection>& conn) {
  // The updates object comes first because the options are derived from it, and the same object
  // later registers its tools on the finished server.
  auto updates = appUpdates(app);
  mcp::ServerOptions options = mcpUpdateServerOptions(updates);
  // The maintenance tools take no gate, so they must not wait for a worker
  // that a call waiting for the gate holds either.
  options.ownLane = isMCPUpdateTool;
  // Has to run before the server is constructed below, since the options are handed over at
  // construction.
  mcpLeaveOptions(app, options);
  auto server = std::make_unique<mcp::Server>(mcp::Implementation{"quinda", buildVersion}, options);
  // Only a version 2 connection has targets, and they must be set before this call. A version 1
  // connection passes an empty access mode to the error middleware.
  const std::string access = conn->targets ? conn->targets->config.access_mode : "";
  // A middleware added later wraps those added before it. A call therefore goes through the update
  // middleware, then recovery, then the error middleware, and its result comes back in reverse.
  // Swapping these two lines would take the error middleware's results out of recovery's reach.
  server->AddReceivingMiddleware(mcpRepositoryMiddleware(mcpErrorMiddlewareWithAccess(access)));
  server->AddReceivingMiddleware(mcpRepositoryMiddleware(recoveryMiddleware(conn)));
  // Added last, so the update middleware runs outermost.
  updates->addTools(*server);
  return server;
}

// context_get and pr_get.
void addConnectionContextAndPRReads(mcp::Server& s, const std::shared_ptr<mcpConnection>& conn) {
  addMCPTool<emptyInput>(
      s, conn,
      mcpToolOf("context_get",
                "Return the immutable profile, repository, repository UUID, and local policy "
                "frozen at startup."),
      [](const Context&, Session& session, const mcp::CallToolRequest&, const emptyInput&) {
        // Hands over a loader instead of loaded labels, so registering the tool reads no account
        // labels.
        return mcpContextGet(session, [] { return config::LoadAccountLabels(); });
      });
  addMCPTool<prInput>(s, conn,
                      mcpToolOf("pr_get", "Read one pull request from the frozen repository."),
                      [](const Context& ctx, Session& session, const mcp::CallToolRequest&,
                         const prInput& in) { return mcpPRGet(ctx, session, in); });
}

// pr_diff_read, pipeline_get and pipeline_logs_read.
void addConnectionDiffAndPipelineReads(mcp::Server& s, const std::shared_ptr<mcpConnection>& conn) {
  addMCPTool<boundedPRInput>(
      s, conn,
      mcpToolOf(
          "pr_diff_read",
          "Read a UTF-8 diff byte range, checking both PR heads before and after. Start at offset "
          "zero; execute next_call to continue with the returned snapshot. Nonzero offsets "
          "require snapshot. Same-repository diffs target immutable commits; fork fallback "
          "observes heads and cannot exclude change-and-revert races. Limit is 1..1048576 bytes.",
          prDiffReadInputSchema()),
      [conn](const Context& ctx, Session& session, const mcp::CallToolRequest& call,
             const boundedPRInput& in) {
        // A version 1 connection has no targets and passes an empty follow-up repository. The id
        // of the request goes along too, or a default JSON value when the call carries no request.
        // The handler shares ownership of conn, so the connection lives as long as the handler
        // does.
        return mcpPRDiffRead(ctx, session, in,
                             conn->targets ? conn->targets->followUpRepository(session) : "",
                             call.request != nullptr ? call.request->id : json::Value());
      });
  addMCPTool<pipelineInput>(
      s, conn, mcpToolOf("pipeline_get", "Read a pipeline by UUID or #build-number."),
      [](const Context& ctx, Session& session, const mcp::CallToolRequest&,
         const pipelineInput& in) { return mcpPipelineGet(ctx, session, in); });
  addMCPTool<pipelineLogInput>(
      s, conn,
      mcpToolOf(
          "pipeline_logs_read",
          "Read a step-log byte range. A step UUID, offset, and limit are mandatory; limit is at "
          "most 256 KiB."),
      [](const Context& ctx, Session& session, const mcp::CallToolRequest&,
         const pipelineLogInput& in) { return mcpPipelineLogsRead(ctx, session, in); });
}

// Whether the record enables a write tool by name: none, when it names no
// tools. The test reads cfg, which outlives it.
std::function<bool(std::string_view)> enabledConnectionTools(const mcpConfig& cfg) {
  // Captures cfg by reference, so the returned test is for use during registration and must not be
  // stored in a tool handler that runs later.
  return [&cfg](std::string_view name) {
    // A missing list and an empty one give the same answer: no write tool is enabled. Names are
    // matched exactly, so an entry that equals no tool name simply enables nothing.
    if (!cfg.enabled_tools) return false;
    return std::find(cfg.enabled_tools->begin(), cfg.enabled_tools->end(), name) !=
           cfg.enabled_tools->end();
  };
}

// pr_comment_create, pr_review_submit and pr_merge, each only when enabled.
void addConnectionGrantedPRWrites(mcp::Server& s, const std::shared_ptr<mcpConnection>& conn,
                                  const std::function<bool(std::string_view)>& on, App& app,
                                  const mcpConfig& cfg) {
  // The test runs once, at registration. A tool that is not enabled is never added here, so it is
  // missing from the tool list instead of being refused when called.
  if (on("pr_comment_create")) {
    addMCPTool<commentCreateInput>(
        s, conn,
        mcpToolOf("pr_comment_create",
                  "Create one comment after re-verifying the frozen repository UUID."),
        [&app, cfg](const Context& ctx, Session& session, const mcp::CallToolRequest& call,
                    const commentCreateInput& in) {
          // The handler owns a copy of cfg because the caller's record is a local that is gone
          // once the server is returned, while app is only referenced and must outlive the server.
          // The grant is looked up by the called tool's own name, which ties the check to the tool
          // that was asked for.
          return mcpPRCommentCreate(app, cfg, mcpToolGrant(call.name), ctx, session, in);
        });
  }
  if (on("pr_review_submit")) {
    addMCPTool<reviewSubmitInput>(
        s, conn,
        mcpToolOf(
            "pr_review_submit",
            "Validate and publish an ordered, non-atomic review against an expected source head.",
            reviewSubmitInputSchema()),
        [&app, cfg](const Context& ctx, Session& session, const mcp::CallToolRequest& call,
                    const reviewSubmitInput& in) {
          return mcpPRReviewSubmit(app, cfg, mcpToolGrant(call.name), ctx, session, in);
        });
  }
  if (on("pr_merge")) {
    addMCPTool<mergeInput>(
        s, conn,
        mcpToolOf("pr_merge",
                  "Merge a permitted PR in the configured repository; requires current source and "
                  "destination hashes."),
        [&app, cfg](const Context& ctx, Session& session, const mcp::CallToolRequest& call,
                    const mergeInput& in) {
          return mcpPRMerge(app, cfg, mcpToolGrant(call.name), ctx, session, in);
        });
  }
}

// pipeline_run and pipeline_stop, each only when enabled.
void addConnectionGrantedPipelineWrites(mcp::Server& s, const std::shared_ptr<mcpConnection>& conn,
                                        const std::function<bool(std::string_view)>& on, App& app,
                                        const mcpConfig& cfg) {
  if (on("pipeline_run")) {
    addMCPTool<pipelineRunInput>(
        s, conn,
        mcpToolOf("pipeline_run",
                  "Run a permitted target in the configured repository; secret references need "
                  "separate permission."),
        [&app, cfg](const Context& ctx, Session& session, const mcp::CallToolRequest& call,
                    const pipelineRunInput& in) {
          // Passes a factory, so a keyring vault is created only if the run asks for one.
          // Registration and the start of a call do not create it.
          return mcpPipelineRun(
              app, cfg, mcpToolGrant(call.name),
              [] { return std::make_shared<auth::KeyringVault>(); }, ctx, session, in);
        });
  }
  if (on("pipeline_stop")) {
    // Takes the same input type as pipeline_get, so a change to pipelineInput affects both the
    // read and this write.
    addMCPTool<pipelineInput>(
        s, conn,
        mcpToolOf(
            "pipeline_stop",
            "Request that a pipeline stop; this reports requested, not terminal stopped state."),
        [&app, cfg](const Context& ctx, Session& session, const mcp::CallToolRequest& call,
                    const pipelineInput& in) {
          return mcpPipelineStop(app, cfg, mcpToolGrant(call.name), ctx, session, in);
        });
  }
}

}  // namespace

// Builds a connection without targets, which makes it version 1, and returns the server at once
// together with its pending check. The session context filled in here is provisional: it describes
// calls made before the check has opened a session.
mcpCheckedServer buildMCPServerBehindCheck(App& app, const mcpConfig& cfg, mcpRecordOrigin origin) {
  auto conn = std::make_shared<mcpConnection>();
  // What the record of a call tells before the check has opened a session:
  // a flag start-up names the flags, as the check's session does.
  conn->session.Context.profile = cfg.profile;
  conn->session.Context.repository = cfg.repository;
  conn->session.Context.repository_uuid = cfg.repository_uuid;
  if (origin == mcpRecordOrigin::flags) {
    auto& sources = conn->session.Context.sources;
    // Pairs each source name with a pointer to its value, and only values that are not empty get a
    // source. With profile "work" and no repository or UUID, sources holds the single entry
    // "profile".
    for (const auto& [name, value] :
         {std::pair{"profile", &cfg.profile}, std::pair{"repository", &cfg.repository},
          std::pair{"repository_uuid", &cfg.repository_uuid}}) {
      if (!value->empty()) sources[name] = contextx::kSourceFlag;
    }
  } else {
    // With a saved record, the profile is the only value given a source, even when the record also
    // names a repository.
    conn->session.Context.sources = {{"profile", kSourceMCPConnection}};
  }
  // The connection and the caller share one check object. Ending it through out.check is what lets
  // the calls waiting on this connection proceed or be refused.
  conn->startup = std::make_shared<mcpStartupCheck>();
  mcpCheckedServer out;
  out.check = conn->startup;
  out.server = buildMCPConnectionServer(app, conn, cfg);
  return out;
}

mcp::CallToolResult mcpStartupRefusal(const Error& startup, const std::string& profile,
                                      mcpRecordOrigin origin) {
  return mcpUpdateResult(model::ToJSON(mcpLifecycleReport(startup, profile, origin)), true);
}

// Refuses a bad record or a missing loader before any connection exists. It then fills in the
// connection completely and only afterwards builds the server, because the build reads
// conn->targets to tell the two versions apart.
Result<std::unique_ptr<mcp::Server>> buildRecoveringMCPServerV2(App& app, sessionOpener sessions,
                                                                const mcpConfigV2& record) {
  mcpConfigV2 cfg = record;  // the connection's own copy, lists included
  if (Status s = validateMCPConfigV2(cfg); !s) return Fail(s.error());
  // An empty opener is caught here, at start-up, and reported as invalid_profile, instead of
  // failing on the first call that needs a session.
  if (!sessions) {
    return clierr::Fail(clierr::Field("profile", "a saved session loader is required"));
  }
  auto conn = std::make_shared<mcpConnection>();
  conn->session.Context.profile = cfg.profile;
  conn->session.Context.sources = {{"profile", kSourceMCPConnection}};
  mcpTargets targets;
  targets.config = cfg;
  targets.profile = savedMCPProfile(cfg.profile);
  // A record without a list becomes an empty list of active actions, which agrees with
  // enabledConnectionTools registering no write tools for it.
  targets.activeActions = cfg.enabled_tools.value_or(std::vector<std::string>{});
  targets.currentSession = true;
  targets.labels = [] { return config::LoadAccountLabels(); };
  conn->targets = std::move(targets);
  if (cfg.identity.AuthType == "oauth") {
    // The diagnostic source is created once, and the profile name is copied into the closure,
    // since cfg ends with this function while the connection lives on.
    conn->oauthDiagnostic = [source = keychainOAuthDiagnostic(), name = cfg.profile] {
      return source(name);
    };
  }
  // Runs for the calls, long after this function has returned, so it keeps its own copies of the
  // opener and the record. The identity check below copies the record again for the same reason.
  conn->prepareSession = [sessions, cfg](const Context& ctx) -> Result<Session> {
    sessionOptions o;
    o.refreshOAuth = true;
    o.recoverTransitions = true;
    o.profileOnly = true;
    o.requireStored = true;
    o.checkProfile = [cfg](const config::ProfileV2& login) { return mcpIdentityCheck(cfg, login); };
    // Only the profile is given. The other two options stay empty even when the record restricts
    // the connection to one repository; that restriction is kept in conn->targets.
    return sessions(ctx, contextx::Options{cfg.profile, "", ""}, false, false, o);
  };
  // Only the list of enabled tools is carried over, to decide which write tools are registered.
  // The remaining version 2 settings reach the calls through conn->targets.
  mcpConfig tools;
  tools.enabled_tools = cfg.enabled_tools;
  auto server = buildMCPConnectionServer(app, conn, tools);
  // The discovery tools come last.
  addMCPDiscovery(*server, conn);
  return server;
}

// Expects conn to be prepared by its caller, with targets already set for version 2. It creates
// the server with its middlewares, then adds the reads, then the enabled writes.
std::unique_ptr<mcp::Server> buildMCPConnectionServer(App& app,
                                                      const std::shared_ptr<mcpConnection>& conn,
                                                      const mcpConfig& record) {
  // A separate copy, so the write rules and handlers do not depend on the caller's record staying
  // alive or unchanged.
  const mcpConfig cfg = cloneMCPConfig(record);
  // A version 1 connection's writes are checked under its own record.
  if (!conn->targets) conn->writeRules = cfg;
  std::unique_ptr<mcp::Server> server = connectionServerWithMiddlewares(app, conn);
  mcp::Server& s = *server;
  // The order of these calls is the order in which the tools are listed. With no writes enabled,
  // version 1 lists 15 tools, and all 11 writes make it 26. Version 2 adds three discovery tools
  // after this function returns, giving 18 and 29.
  addMCPPipelineSteps(s, conn);
  addMCPLists(s, conn);
  addConnectionContextAndPRReads(s, conn);
  addMCPReviewTools(s, conn);
  addConnectionDiffAndPipelineReads(s, conn);
  const auto on = enabledConnectionTools(cfg);
  // Writes are listed in the order of this code, not of the record. A record naming pipeline_stop
  // before pr_task_edit still lists pr_task_edit first, because the authoring tools are added
  // before the pipeline writes.
  addMCPAuthoring(s, conn, on, app, cfg);
  addConnectionGrantedPRWrites(s, conn, on, app, cfg);
  addConnectionGrantedPipelineWrites(s, conn, on, app, cfg);
  return server;
}

}  // namespace quinda::app
