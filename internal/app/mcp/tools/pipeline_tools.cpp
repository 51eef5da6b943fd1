// The pipeline tools.
#include "internal/app/mcp/tools/pipeline_tools.hpp"

#include <algorithm>

#include "internal/app/mcp/server/recovery.hpp"
#include "internal/app/mcp/server/write_guards.hpp"
#include "internal/app/mcp/tools/core_tools.hpp"
#include "internal/app/mcp/tools/list_pages.hpp"
#include "internal/app/pipeline/logs.hpp"
#include "internal/app/pipeline/observe.hpp"
#include "internal/app/pipeline/reads.hpp"
#include "internal/app/pipeline/start.hpp"
#include "internal/base/ascii.hpp"
#include "internal/base/uuid.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/write.hpp"
#include "internal/output/writer.hpp"
#include "internal/pipelinex/records.hpp"
#include "internal/security/secret_values.hpp"

namespace quinda::app {

// Resolving the reference already yields the full run record, so that record is encoded as the
// reply without a second read.
Result<mcp::ToolReply> mcpPipelineGet(const Context& ctx, const Session& session,
                                      const pipelineInput& in) {
  auto run = resolveCallPipeline(ctx, session, in.pipeline);
  if (!run) return Fail(run.error());
  return mcpReply(session, json::Encode(*run));
}

Result<mcp::ToolReply> mcpPipelineLogsRead(const Context& ctx, const Session& session,
                                           const pipelineLogInput& in) {
  // Checked before the run is resolved, so a bad range costs no request. Offset 0 is allowed, and
  // the limit may be exactly kMaxMCPLogRange.
  if (in.step_uuid.empty() || in.offset < 0 || in.limit < 1 || in.limit > kMaxMCPLogRange) {
    return clierr::Fail(clierr::Field(
        "log_range", "step_uuid, nonnegative offset, and 1..262144 limit are required"));
  }
  auto run = resolveCallPipeline(ctx, session, in.pipeline);
  if (!run) return Fail(run.error());
  // Reads by the UUID of the resolved run, because in.pipeline may be a build number such as "#7".
  logRange range = readLogRange(ctx, session, run->uuid, in.step_uuid, in.offset, "", in.limit);
  if (range.error) return Fail(range.error);
  json::Value data = json::Value::MakeObject();
  // The offset at which the next call continues: offset 100 with 50 bytes read gives 150. A read
  // of zero bytes leaves it equal to offset.
  data.Set("next_offset", json::Value::Int(in.offset + range.length));
  data.Set("offset", json::Value::Int(in.offset));
  data.Set("pipeline_uuid", json::Value::String(run->uuid));
  data.Set("status", json::Value::Int(range.status));
  data.Set("step_uuid", json::Value::String(in.step_uuid));
  data.Set("text", json::Value::String(std::move(range.bytes)));
  return mcpReply(session, std::move(data));
}

Result<mcp::ToolReply> mcpPipelineRun(const App& app, const mcpConfig& held, std::string_view grant,
                                      const mcpVaultProvider& vault, const Context& ctx,
                                      const Session& session, const pipelineRunInput& in) {
  std::vector<pipelinex::SecretReference> refs;
  for (const secretRefInput& s : in.secrets) refs.push_back({s.name, s.source, s.reference});
  // The policy check and the comparison with the held record come before the keychain is opened
  // and before the run is started, so a refused call has touched neither.
  if (Status s = app.authorize(session.Profile, grant); !s) return Fail(s.error());
  if (Status s = verifyFrozen(ctx, session, held); !s) return Fail(s.error());
  runTargetSpec spec;
  // At most one of the three fields is filled. A target_type other than these leaves all of them
  // empty, so the handler relies on the arguments having been checked before it is called.
  if (in.target_type == "branch") spec.branch = in.ref;
  if (in.target_type == "tag") spec.tag = in.ref;
  if (in.target_type == "commit") spec.commit = in.ref;
  spec.custom = in.selector;
  const json::Value target = pipelineRunTarget(spec);
  std::vector<runVariable> variables;
  // The keychain is opened only for a run that names secrets. An empty provider and a provider
  // that returns null end in the same error, before anything is sent.
  if (!refs.empty()) {
    std::shared_ptr<auth::Vault> keychain = vault ? vault() : nullptr;
    if (!keychain) return clierr::Fail(clierr::New("internal_error", "no keychain", 2));
    const auth::EnvironmentLookup env = [&app](std::string_view name) {
      return app.getenv(std::string(name));
    };
    auto secured = resolveSecuredVariables(*keychain, env, refs);
    if (!secured) return Fail(secured.error());
    variables = std::move(*secured);
  }
  // Bitbucket may repeat a secured value in its answer, above all in an
  // error body; none of it reaches the agent.
  std::vector<std::string> values;
  for (const runVariable& v : variables) values.push_back(v.value);
  // Worked out before the request, so the error path and the success path below can both remove
  // the same forms. Without secrets the list is built from no values.
  const std::vector<std::string> secrets = security::SecretForms(values);
  auto run = startPipeline(ctx, session, target, variables, std::nullopt);
  if (!run) return Fail(output::WithoutSecrets(run.error(), secrets));
  json::Value data = json::Value::MakeObject();
  data.Set("outcome", json::Value::String(std::string(clierr::OutcomeConfirmed)));
  data.Set("pipeline", security::WithoutSecrets(json::Encode(*run), secrets));
  return mcpReply(session, std::move(data));
}

// Checks permission first, then reads the run to learn its UUID, then sends the stop. The read is
// needed even when the caller gave a UUID, since the stop uses the one in Bitbucket's answer.
Result<mcp::ToolReply> mcpPipelineStop(const App& app, const mcpConfig& held,
                                       std::string_view grant, const Context& ctx,
                                       const Session& session, const pipelineInput& in) {
  if (Status s = app.authorize(session.Profile, grant); !s) return Fail(s.error());
  if (Status s = verifyFrozen(ctx, session, held); !s) return Fail(s.error());
  auto run = resolveCallPipeline(ctx, session, in.pipeline);
  if (!run) return Fail(run.error());
  // The stop goes to the run Bitbucket named, in its normalised form; the
  // stop request itself refuses anything else before it is sent.
  const std::string uuid = ParseUUID(run->uuid).value_or("");
  // Called before the stop goes out and with the same UUID as the request. A run whose UUID can't
  // be parsed arrives here as an empty string, and requestPipelineStop then refuses it.
  captureMCPRun(ctx, uuid);
  if (Status s = requestPipelineStop(ctx, session, uuid); !s) return Fail(s.error());
  json::Value data = json::Value::MakeObject();
  data.Set("pipeline_uuid", json::Value::String(uuid));
  // The reply confirms only that the stop was accepted. The run is not read again, so its real
  // state has to be asked for separately.
  data.Set("state", json::Value::String("stop_requested"));
  return mcpReply(session, std::move(data));
}

}  // namespace quinda::app
