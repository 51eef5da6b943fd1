// Server assembly and the error middleware.
#include "internal/app/mcp/assembly/server.hpp"

#include <algorithm>
#include <utility>

#include "internal/app/auth/oauth_diagnostics.hpp"
#include "internal/app/mcp/records/review_input.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/review/tools.hpp"
#include "internal/app/mcp/server/recovery.hpp"
#include "internal/app/mcp/tools/authoring_tools.hpp"
#include "internal/app/mcp/tools/core_tools.hpp"
#include "internal/app/mcp/tools/discovery.hpp"
#include "internal/app/mcp/tools/lists.hpp"
#include "internal/app/mcp/tools/lists_schema.hpp"
#include "internal/app/mcp/tools/pipeline_steps.hpp"
#include "internal/app/mcp/tools/pipeline_tools.hpp"
#include "internal/app/mcp/tools/updates.hpp"
#include "internal/app/mcp/tools/write_tools.hpp"
#include "internal/auth/vault.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/output/writer.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

namespace {

// pr_diff_read's arguments, written out: its record leaves the limit
// optional, the tool asks for it.
const json::Value& prDiffReadInputSchema() {
  static const json::Value schema = [] {
    using V = json::Value;
    auto integer = [](int64_t minimum) {
      return V::MakeObject({{"type", V::String("integer")}, {"minimum", V::Int(minimum)}});
    };
    V limit = integer(1);
    limit.Set("maximum", V::Int(1048576));
    return V::MakeObject(
        {{"type", V::String("object")},
         {"additionalProperties", V::Bool(false)},
         {"required", V::MakeArray({V::String("pull_request_id"), V::String("limit")})},
         {"properties",
          V::MakeObject(
              {{"pull_request_id", describedSchema(integer(1), kPullRequestIdText)},
               {"offset", describedSchema(integer(0),
                                          "Byte offset in the diff: 0 at first, "
                                          "then next_call's offset.")},
               {"limit", describedSchema(std::move(limit), "Bytes to read, 1..1048576.")},
               {"snapshot", describedSchema(snapshotSchema(),
                                            "The snapshot of the preceding read; required for a "
                                            "nonzero offset.")}})}});
  }();
  return schema;
}

// pr_review_submit's arguments, with the review submission record's schema
// as the submission: every member is asked for but a finding's end line
// (the record itself leaves an empty summary or finding list out when it is
// written).
const json::Value& reviewSubmitInputSchema() {
  static const json::Value schema = [] {
    using V = json::Value;
    V submission = mcp::SchemaFor<prx::ReviewSubmission>();
    V::Array required;
    for (const char* name : {"schema_version", "decision", "summary", "findings"}) {
      required.push_back(V::String(name));
    }
    submission.Set("required", V::MakeArray(std::move(required)));
    V input = mcp::SchemaFor<reviewSubmitInput>();
    V& listed = *input.Find("properties")->Find("submission");
    submission.Set("description", *listed.Find("description"));
    listed = std::move(submission);
    return input;
  }();
  return schema;
}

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

// The update tools and notices of one server, over the application's own
// release check service and update clients.
std::shared_ptr<mcpUpdates> appUpdates(App& app) {
  auto updates = std::make_shared<mcpUpdates>(std::make_shared<mcpMaintenanceUpdates>(app));
  updates->env = [&app](std::string_view name) { return app.getenv(std::string(name)); };
  return updates;
}

// Whether a call of the tool may change something outside the server.
bool changesSomething(std::string_view name) {
  const mcpToolRow* row = findMCPTool(name);
  return row != nullptr &&
         (row->kind == mcpToolKind::write || row->annotations.readOnlyHint == false);
}

}  // namespace

void mcpLeaveOptions(App& app, mcp::ServerOptions& options) {
  options.lingers = changesSomething;
  options.leftBehind = [&app](std::string_view tool, const std::string& answer) {
    if (app.Err) (void)app.Err->Write(mcpLeftBehindLine(tool, answer));
  };
}

std::string mcpLeftBehindLine(std::string_view tool, const std::string& answer) {
  // The record as the agent would have read it: JSON, so nothing in it can
  // act on a terminal; the secrets are masked there and by the error stream.
  std::string record = "none";
  if (auto reply = json::Parse(answer); reply && reply->IsObject()) {
    const json::Value* result = reply->Find("result");
    const json::Value* structured =
        result != nullptr && result->IsObject() ? result->Find("structuredContent") : nullptr;
    if (structured != nullptr) {
      record = json::Write(*structured);
    } else if (const json::Value* error = reply->Find("error")) {
      record = json::Write(*error);
    }
  }
  return "quinda: the agent left while " + std::string(tool) +
         " was running, before it read the outcome: " + record + "\n";
}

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

Status mcpIdentityCheck(const mcpConfigV2& cfg, const config::ProfileV2& login) {
  config::ConfigV2 doc = config::DefaultV2();
  doc.Profiles = std::map<std::string, config::ProfileV2>{{cfg.profile, login}};
  if (!config::ValidateV2(doc)) {
    return clierr::Fail(clierr::New(
        "connection_profile_unavailable",
        "This connection's saved login metadata is invalid. Run auth doctor for this profile.", 3));
  }
  if (!(profileMCPIdentity(login) == cfg.identity)) {
    return clierr::Fail(clierr::New(
        "connection_identity_changed",
        "This saved login identifies a different account, token boundary or OAuth application. "
        "Use MCP setup to choose it explicitly.",
        4));
  }
  return {};
}

mcpCheckedServer buildMCPServerBehindCheck(App& app, const mcpConfig& cfg, mcpRecordOrigin origin) {
  auto conn = std::make_shared<mcpConnection>();
  // What the record of a call tells before the check has opened a session:
  // a flag start-up names the flags, as the check's session does.
  conn->session.Context.profile = cfg.profile;
  conn->session.Context.repository = cfg.repository;
  conn->session.Context.repository_uuid = cfg.repository_uuid;
  if (origin == mcpRecordOrigin::flags) {
    auto& sources = conn->session.Context.sources;
    for (const auto& [name, value] :
         {std::pair{"profile", &cfg.profile}, std::pair{"repository", &cfg.repository},
          std::pair{"repository_uuid", &cfg.repository_uuid}}) {
      if (!value->empty()) sources[name] = contextx::kSourceFlag;
    }
  } else {
    conn->session.Context.sources = {{"profile", kSourceMCPConnection}};
  }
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

Result<std::unique_ptr<mcp::Server>> buildRecoveringMCPServerV2(App& app, sessionOpener sessions,
                                                                const mcpConfigV2& record) {
  mcpConfigV2 cfg = record;  // the connection's own copy, lists included
  if (Status s = validateMCPConfigV2(cfg); !s) return Fail(s.error());
  if (!sessions) {
    return clierr::Fail(clierr::Field("profile", "a saved session loader is required"));
  }
  auto conn = std::make_shared<mcpConnection>();
  conn->session.Context.profile = cfg.profile;
  conn->session.Context.sources = {{"profile", kSourceMCPConnection}};
  mcpTargets targets;
  targets.config = cfg;
  targets.profile = savedMCPProfile(cfg.profile);
  targets.activeActions = cfg.enabled_tools.value_or(std::vector<std::string>{});
  targets.currentSession = true;
  targets.labels = [] { return config::LoadAccountLabels(); };
  conn->targets = std::move(targets);
  if (cfg.identity.AuthType == "oauth") {
    conn->oauthDiagnostic = [source = keychainOAuthDiagnostic(), name = cfg.profile] {
      return source(name);
    };
  }
  conn->prepareSession = [sessions, cfg](const Context& ctx) -> Result<Session> {
    sessionOptions o;
    o.refreshOAuth = true;
    o.recoverTransitions = true;
    o.profileOnly = true;
    o.requireStored = true;
    o.checkProfile = [cfg](const config::ProfileV2& login) { return mcpIdentityCheck(cfg, login); };
    return sessions(ctx, contextx::Options{cfg.profile, "", ""}, false, false, o);
  };
  mcpConfig tools;
  tools.enabled_tools = cfg.enabled_tools;
  auto server = buildMCPConnectionServer(app, conn, tools);
  // The discovery tools come last.
  addMCPDiscovery(*server, conn);
  return server;
}

std::unique_ptr<mcp::Server> buildMCPConnectionServer(App& app,
                                                      const std::shared_ptr<mcpConnection>& conn,
                                                      const mcpConfig& record) {
  const mcpConfig cfg = cloneMCPConfig(record);
  // A version 1 connection's writes are checked under its own record.
  if (!conn->targets) conn->writeRules = cfg;
  auto updates = appUpdates(app);
  mcp::ServerOptions options = mcpUpdateServerOptions(updates);
  // The maintenance tools take no gate, so they must not wait for a worker
  // that a call waiting for the gate holds either.
  options.ownLane = isMCPUpdateTool;
  mcpLeaveOptions(app, options);
  auto server = std::make_unique<mcp::Server>(mcp::Implementation{"quinda", buildVersion}, options);
  const std::string access = conn->targets ? conn->targets->config.access_mode : "";
  server->AddReceivingMiddleware(mcpRepositoryMiddleware(mcpErrorMiddlewareWithAccess(access)));
  server->AddReceivingMiddleware(mcpRepositoryMiddleware(recoveryMiddleware(conn)));
  // Added last, so the update middleware runs outermost.
  updates->addTools(*server);

  mcp::Server& s = *server;
  addMCPPipelineSteps(s, conn);
  addMCPLists(s, conn);
  addMCPTool<emptyInput>(
      s, conn,
      mcpToolOf("context_get",
                "Return the immutable profile, repository, repository UUID, and local policy "
                "frozen at startup."),
      [](const Context&, Session& session, const mcp::CallToolRequest&, const emptyInput&) {
        return mcpContextGet(session, [] { return config::LoadAccountLabels(); });
      });
  addMCPTool<prInput>(s, conn,
                      mcpToolOf("pr_get", "Read one pull request from the frozen repository."),
                      [](const Context& ctx, Session& session, const mcp::CallToolRequest&,
                         const prInput& in) { return mcpPRGet(ctx, session, in); });
  addMCPReviewTools(s, conn);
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

  auto on = [&cfg](std::string_view name) {
    if (!cfg.enabled_tools) return false;
    return std::find(cfg.enabled_tools->begin(), cfg.enabled_tools->end(), name) !=
           cfg.enabled_tools->end();
  };
  addMCPAuthoring(s, conn, on, app, cfg);
  if (on("pr_comment_create")) {
    addMCPTool<commentCreateInput>(
        s, conn,
        mcpToolOf("pr_comment_create",
                  "Create one comment after re-verifying the frozen repository UUID."),
        [&app, cfg](const Context& ctx, Session& session, const mcp::CallToolRequest& call,
                    const commentCreateInput& in) {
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
  if (on("pipeline_run")) {
    addMCPTool<pipelineRunInput>(
        s, conn,
        mcpToolOf("pipeline_run",
                  "Run a permitted target in the configured repository; secret references need "
                  "separate permission."),
        [&app, cfg](const Context& ctx, Session& session, const mcp::CallToolRequest& call,
                    const pipelineRunInput& in) {
          return mcpPipelineRun(
              app, cfg, mcpToolGrant(call.name),
              [] { return std::make_shared<auth::KeyringVault>(); }, ctx, session, in);
        });
  }
  if (on("pipeline_stop")) {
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
  return server;
}

model::ErrorEnvelope mcpLifecycleReport(const Error& startup, const std::string& profile,
                                        mcpRecordOrigin origin) {
  model::ErrorEnvelope report = mcpErrorEnvelope(startup);
  report.code = boundedMCPUpdateText(report.code, 80);
  report.message = boundedMCPUpdateText(report.message, 180);
  const bool flags = origin == mcpRecordOrigin::flags;
  std::string guidance =
      !report.reconciliation.empty() ? report.reconciliation.front() + " Reconnect after repair."
      : flags ? "A person must fix the flags the agent starts quinda mcp serve with, then "
                "reconnect. Run quinda auth doctor for the login they name; do not switch "
                "accounts or broaden permissions."
              : "A person must fix the saved connection, then reconnect. Run quinda auth doctor "
                "for its saved login; do not switch accounts or broaden permissions.";
  if (guidance.size() > 480) {
    guidance =
        config::ValidateProfileName(profile)
            ? "A person must run quinda auth doctor --profile '" + profile + "', repair " +
                  (flags ? "the login or the flags of quinda mcp serve" : "the saved connection") +
                  ", then reconnect. Keep its original login method and server."
            : "A person must inspect this connection's login with quinda auth doctor, "
              "then reconnect. Keep its original login method and server.";
  }
  report.reconciliation = {guidance};
  return report;
}

}  // namespace quinda::app
