// The write guards.
#include "internal/app/mcp/server/write_guards.hpp"

#include <algorithm>

#include "internal/app/mcp/records/envelopes.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/pr/authoring.hpp"
#include "internal/app/pr/submission.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/prx/records.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {

namespace {

// Refusals made by grant rules carry the same number, 4, that verifyFrozen gives for a changed
// context; malformed arguments go through clierr::FailField instead.
Status denied(std::string code, std::string message) {
  return clierr::Fail(clierr::New(std::move(code), std::move(message), 4));
}

// Whitespace alone counts as missing. The caller's value is only tested, not trimmed, so " aaa"
// passes here and is then compared with the grants exactly as it came.
bool blank(std::string_view s) {
  return ascii::TrimSpace(s).empty();
}

// An absent grant list covers nothing, just like an empty one. The whole record has to be equal: a
// merge grant of 7, "aaa", "bbb" does not cover the same PR with another head.
template <class G>
bool granted(const std::optional<std::vector<G>>& grants, const G& wanted) {
  return grants && std::find(grants->begin(), grants->end(), wanted) != grants->end();
}

}  // namespace

bool mcpMergePermitted(const mcpConfig& rules, const mergeInput& in) {
  return granted(rules.merge_grants, mergeGrant{in.pull_request_id, in.expected_source_head,
                                                in.expected_destination_head}) ||
         rules.write_scope == "repository";
}

bool mcpPipelineTargetPermitted(const mcpConfig& rules, const pipelineRunInput& in) {
  return granted(rules.pipeline_run_grants,
                 pipelineRunGrant{in.target_type, in.ref, in.selector}) ||
         rules.write_scope == "repository";
}

// The write scope is left out on purpose of the comparison. A run without secrets passes even when
// no secret grants exist, since all_of holds for an empty list; one reference that matches in name
// but differs in source is enough to refuse the run.
bool mcpSecretsGranted(const mcpConfig& rules, const pipelineRunInput& in) {
  return std::all_of(in.secrets.begin(), in.secrets.end(), [&rules](const secretRefInput& s) {
    return granted(rules.secret_grants, secretGrant{s.name, s.source, s.reference});
  });
}

// The payload is built only to learn whether it can be and is then dropped. The pr_create handler
// builds it again from the same arguments to send it, so both calls have to stay alike.
Status validateMCPWriteInput(const mcpConfig&, std::string_view, const prCreateInput& in) {
  auto body = payload({in.title, in.source, in.destination, in.description}, true);
  if (!body) return Fail(body.error());
  return {};
}

Status validateMCPWriteInput(const mcpConfig&, std::string_view, const prEditInput& in) {
  if (in.pull_request_id <= 0) return clierr::FailField("pull_request_id", "must be positive");
  // An edit has no source branch, hence the nullopt. An absent description and an empty one differ
  // here: with nothing else supplied, the first is refused and the second is accepted as a change.
  auto body = payload({in.title, std::nullopt, in.destination, in.description}, false);
  if (!body) return Fail(body.error());
  return {};
}

Status validateMCPWriteInput(const mcpConfig& rules, std::string_view, const pipelineRunInput& in) {
  // The shape of the target is settled before the grants are consulted, so a wrong type or a blank
  // ref is reported as a field error and not as a missing grant.
  if ((in.target_type != "branch" && in.target_type != "tag" && in.target_type != "commit") ||
      blank(in.ref)) {
    return clierr::FailField("target", "supply branch, tag or commit and a ref");
  }
  // Only an empty selector is caught here; one made of spaces goes on to the grant check. For a
  // branch or tag an empty selector is allowed, and a grant must then hold an empty selector too.
  if (in.target_type == "commit" && in.selector.empty()) {
    return clierr::FailField("selector", "commit targets require a custom selector");
  }
  if (!mcpPipelineTargetPermitted(rules, in)) {
    return denied("mcp_grant_denied", "This Pipeline target is not permitted by the connection.");
  }
  // Checked apart from the target, because the "repository" write scope that lets any target
  // through does not extend to secrets.
  if (!mcpSecretsGranted(rules, in)) {
    return denied("mcp_secret_grant_denied",
                  "These secret references are not permitted for the expected repository UUID.");
  }
  return {};
}

Status validateMCPWriteInput(const mcpConfig& rules, std::string_view, const mergeInput& in) {
  if (in.pull_request_id <= 0 || blank(in.expected_source_head) ||
      blank(in.expected_destination_head)) {
    return clierr::FailField("merge", "supply a positive PR ID and both expected heads");
  }
  if (!mcpMergePermitted(rules, in)) {
    return denied("mcp_grant_denied",
                  "This PR and heads are not covered by the connection's merge grant.");
  }
  return {};
}

Status validateMCPWriteInput(const mcpConfig&, std::string_view, const pipelineInput& in) {
  if (blank(in.pipeline))
    return clierr::FailField("pipeline", "supply a Pipeline UUID or #build-number");
  return {};
}

Status validateMCPWriteInput(const mcpConfig&, std::string_view tool,
                             const resourceAuthoringInput& in) {
  // The tool's row names which of the input's IDs it needs. With PR 42 and the other IDs at 0,
  // pr_task_create passes because its row names none, while pr_task_edit fails. A tool without a
  // row has only its PR ID checked.
  const mcpToolRow* row = findMCPTool(tool);
  const std::string_view id = row != nullptr ? row->resourceId : std::string_view();
  const bool ids = in.pull_request_id > 0 && (id.empty() || in.resource(id) > 0);
  if (!ids) return clierr::FailField("id", "supply positive PR and resource IDs");
  auto body = textPayload(in.body);
  if (!body) return Fail(body.error());
  return {};
}

Status validateMCPWriteInput(const mcpConfig&, std::string_view, const commentCreateInput& in) {
  if (in.pull_request_id <= 0) return clierr::FailField("pull_request_id", "must be positive");
  auto body = textPayload(in.body);
  if (!body) return Fail(body.error());
  return {};
}

Status validateMCPWriteInput(const mcpConfig&, std::string_view, const reviewSubmitInput& in) {
  if (in.pull_request_id <= 0 || blank(in.expected_head)) {
    return clierr::FailField("review",
                             "supply a positive PR ID and expected_head from its review context");
  }
  prx::ReviewSubmission submission;
  // The submission is still raw JSON at this point, so decoding failures surface here under its
  // own field name before the decoded record is validated.
  if (Status s = json::Decode(in.submission, submission); !s) {
    return clierr::FailField("submission", s.error().Message());
  }
  return validateSubmission(submission);
}

const mcpConfig& mcpWriteRules(const Session& session, const mcpConfig& held) {
  // The cast is not checked at run time, so whoever sets mcpCallConfig must store an mcpConfig in
  // it. The result is a reference into the session or into held and must not outlive them.
  if (session.mcpCallConfig) return *static_cast<const mcpConfig*>(session.mcpCallConfig.get());
  return held;
}

Status verifyFrozen(const Context& ctx, const Session& session, const mcpConfig& held) {
  const mcpConfig& rules = mcpWriteRules(session, held);
  // Compared first because it needs no request: a session that has drifted from its rules is
  // refused before Bitbucket is contacted.
  if (session.Context.repository != rules.repository ||
      session.Context.repository_uuid != rules.repository_uuid) {
    return clierr::Fail(clierr::New("mcp_context_changed", "frozen MCP context changed", 4));
  }
  // The targeted wrapper has verified this call's repository already.
  if (session.mcpCallConfig && !session.requestRepository.empty()) return {};
  auto uuid = session.Client->VerifyRepository(ctx, rules.repository, rules.repository_uuid);
  if (!uuid) return Fail(uuid.error());
  // The answer is compared here as well, so success means that the repository now reached under
  // this name has the UUID in the rules.
  if (*uuid != rules.repository_uuid) {
    return clierr::Fail(
        clierr::New("repository_uuid_mismatch", "fresh repository UUID mismatch", 6));
  }
  return {};
}

// Comes back as a reply and not as a failed Result, so the receipt of what was already done
// reaches the agent together with the error. When err holds a clierr record its Text is used,
// otherwise the plain message.
mcp::ToolReply mcpPartial(const model::Context& context, const Error& err,
                          const model::MutationReceipt& receipt) {
  const clierr::Error* rec = clierr::Find(err);
  const std::string text = rec == nullptr ? err.Message() : rec->Text();
  json::Value data = json::Value::MakeObject();
  data.Set("error", json::Value::String(security::SanitizeTerminal(text)));
  data.Set("error_details", model::ToJSON(mcpErrorEnvelope(err)));
  data.Set("receipt", model::ToJSON(receipt));
  auto result = std::make_shared<mcp::CallToolResult>(
      mcp::StructuredResult(mcpResultEnvelope(context, std::move(data))));
  result->isError = true;
  mcp::ToolReply reply;
  reply.result = std::move(result);
  return reply;
}

}  // namespace quinda::app
