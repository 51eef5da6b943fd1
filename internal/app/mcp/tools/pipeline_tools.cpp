// The pipeline tools.
#include "internal/app/mcp/tools/pipeline_tools.hpp"

#include <algorithm>

#include "internal/app/mcp/server/recovery.hpp"
#include "internal/app/mcp/server/write_guards.hpp"
#include "internal/app/mcp/tools/core_tools.hpp"
#include "internal/app/mcp/tools/lists.hpp"
#include "internal/app/pipeline/logs.hpp"
#include "internal/app/pipeline/observe.hpp"
#include "internal/app/pipeline/reads.hpp"
#include "internal/app/pipeline/start.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/write.hpp"
#include "internal/pipelinex/records.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Every form in which a resolved secret may come back inside a text of
// Bitbucket's answer: as sent, as the terminal sanitiser shows it, and
// escaped as in a JSON text; longest first, so that a secret holding another
// is removed whole.
std::vector<std::string> secretForms(const std::vector<runVariable>& variables) {
  std::vector<std::string> out;
  for (const runVariable& v : variables) {
    const std::string quoted = json::Write(json::Value::String(v.value));
    for (std::string form :
         {v.value, security::SanitizeTerminal(v.value), quoted.substr(1, quoted.size() - 2)}) {
      if (!form.empty() && std::find(out.begin(), out.end(), form) == out.end()) {
        out.push_back(std::move(form));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

json::Value withoutSecrets(json::Value v, const std::vector<std::string>& secrets) {
  if (v.IsString()) return json::Value::String(withoutSecrets(v.Str(), secrets));
  if (v.IsArray()) {
    for (json::Value& item : v.Items()) item = withoutSecrets(std::move(item), secrets);
  } else if (v.IsObject()) {
    for (auto& [key, member] : v.Members()) {
      key = withoutSecrets(std::move(key), secrets);
      member = withoutSecrets(std::move(member), secrets);
    }
  }
  return v;
}

// The failure with every text of its error record free of the secrets; the
// original stays only as the cause, which is never written.
Error withoutSecrets(const Error& err, const std::vector<std::string>& secrets) {
  const clierr::Error* rec = clierr::Find(err);
  if (rec == nullptr || secrets.empty()) return err;
  auto clean = clierr::Wrap(rec->Code, withoutSecrets(rec->Message, secrets), rec->ExitCode, err);
  clean->HTTPStatus = rec->HTTPStatus;
  if (rec->Upstream) clean->Upstream = withoutSecrets(*rec->Upstream, secrets);
  clean->Retryable = rec->Retryable;
  clean->Outcome = rec->Outcome;
  clean->TraceID = withoutSecrets(rec->TraceID, secrets);
  for (const std::string& line : rec->Reconciliation) {
    clean->Reconciliation.push_back(withoutSecrets(line, secrets));
  }
  for (model::RecoveryAction action : rec->Actions) {
    for (std::string& word : action.argv) word = withoutSecrets(std::move(word), secrets);
    clean->Actions.push_back(std::move(action));
  }
  return clierr::ToError(std::move(clean));
}

}  // namespace

Result<mcp::ToolReply> mcpPipelineGet(const Context& ctx, const Session& session,
                                      const pipelineInput& in) {
  auto run = resolvePipeline(ctx, session, in.pipeline);
  if (!run) return Fail(run.error());
  return mcpReply(session, json::Encode(*run));
}

Result<mcp::ToolReply> mcpPipelineLogsRead(const Context& ctx, const Session& session,
                                           const pipelineLogInput& in) {
  if (in.step_uuid.empty() || in.offset < 0 || in.limit < 1 || in.limit > kMaxMCPLogRange) {
    return clierr::Fail(clierr::Field(
        "log_range", "step_uuid, nonnegative offset, and 1..262144 limit are required"));
  }
  auto run = resolvePipeline(ctx, session, in.pipeline);
  if (!run) return Fail(run.error());
  logRange range = readLogRange(ctx, session, run->uuid, in.step_uuid, in.offset, "", in.limit);
  if (range.error) return Fail(range.error);
  json::Value data = json::Value::MakeObject();
  data.Set("next_offset", json::Value::Int(in.offset + static_cast<int64_t>(range.bytes.size())));
  data.Set("offset", json::Value::Int(in.offset));
  data.Set("pipeline_uuid", json::Value::String(run->uuid));
  data.Set("status", json::Value::Int(range.status));
  data.Set("step_uuid", json::Value::String(in.step_uuid));
  data.Set("text", json::Value::String(std::move(range.bytes)));
  return mcpReply(session, std::move(data));
}

Result<mcp::ToolReply> mcpPipelineRun(const App& app, const mcpConfig& held,
                                      const mcpVaultProvider& vault, const Context& ctx,
                                      const Session& session, const pipelineRunInput& in) {
  const mcpConfig& rules = mcpWriteRules(session, held);
  if ((in.target_type != "branch" && in.target_type != "tag" && in.target_type != "commit") ||
      ascii::TrimSpace(in.ref).empty()) {
    return clierr::Fail(clierr::Field("target", "requires branch, tag, or commit plus a ref"));
  }
  if (in.target_type == "commit" && in.selector.empty()) {
    return clierr::Fail(
        clierr::Field("selector", "commit targets require an exact custom pipeline selector"));
  }
  if (!mcpPipelineTargetPermitted(rules, in)) {
    return clierr::Fail(clierr::New("mcp_grant_denied",
                                    "pipeline target is not covered by an exact startup grant", 4));
  }
  if (!mcpSecretsGranted(rules, in)) {
    return clierr::Fail(
        clierr::New("mcp_secret_grant_denied",
                    "one or more secret references are not covered by exact startup grants", 4));
  }
  std::vector<pipelinex::SecretReference> refs;
  for (const secretRefInput& s : in.secrets) refs.push_back({s.name, s.source, s.reference});
  if (Status s = app.authorize(session.Profile, "operational"); !s) return Fail(s.error());
  if (Status s = verifyFrozen(ctx, session, held); !s) return Fail(s.error());
  runTargetSpec spec;
  if (in.target_type == "branch") spec.branch = in.ref;
  if (in.target_type == "tag") spec.tag = in.ref;
  if (in.target_type == "commit") spec.commit = in.ref;
  spec.custom = in.selector;
  const json::Value target = pipelineRunTarget(spec);
  std::vector<runVariable> variables;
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
  const std::vector<std::string> secrets = secretForms(variables);
  auto run = startPipeline(ctx, session, target, variables, std::nullopt);
  if (!run) return Fail(withoutSecrets(run.error(), secrets));
  json::Value data = json::Value::MakeObject();
  data.Set("outcome", json::Value::String(std::string(clierr::OutcomeConfirmed)));
  data.Set("pipeline", withoutSecrets(json::Encode(*run), secrets));
  return mcpReply(session, std::move(data));
}

Result<mcp::ToolReply> mcpPipelineStop(const App& app, const mcpConfig& held, const Context& ctx,
                                       const Session& session, const pipelineInput& in) {
  if (Status s = app.authorize(session.Profile, "operational"); !s) return Fail(s.error());
  if (Status s = verifyFrozen(ctx, session, held); !s) return Fail(s.error());
  auto run = resolvePipeline(ctx, session, in.pipeline);
  if (!run) return Fail(run.error());
  // The stop goes to the run Bitbucket named, in its normalised form; the
  // stop request itself refuses anything else before it is sent.
  const std::string uuid = pipelineUUID(run->uuid).first;
  captureMCPRun(ctx, uuid);
  if (Status s = requestPipelineStop(ctx, session, uuid); !s) return Fail(s.error());
  json::Value data = json::Value::MakeObject();
  data.Set("pipeline_uuid", json::Value::String(uuid));
  data.Set("state", json::Value::String("stop_requested"));
  return mcpReply(session, std::move(data));
}

}  // namespace quinda::app
