// The core read tools.
#include "internal/app/mcp/tools/core_tools.hpp"

#include "internal/app/mcp/records/review_input.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/pr/snapshot.hpp"
#include "internal/app/pr/workflow.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/json/bind.hpp"
#include "internal/model/records.hpp"
#include "internal/prx/records.hpp"
#include "internal/security/secret_values.hpp"

namespace quinda::app {

mcp::ToolReply mcpReply(const Session& session, json::Value data) {
  mcp::ToolReply r;
  r.output = mcpResultEnvelope(session, std::move(data));
  return r;
}

Result<mcp::ToolReply> mcpContextGet(const Session& session, const accountLabelsLoader& labels) {
  config::AccountLabels recorded;
  if (labels) {
    if (auto loaded = labels(); loaded) recorded = std::move(*loaded);
  }
  const config::ProfileV2* v2 = session.ProfileV2 ? &*session.ProfileV2 : nullptr;
  json::Value data = json::Value::MakeObject();
  auto label = recordedAccountLabel(session.Profile.AuthType, v2, recorded);
  data.Set("account_label", label ? label->ToJSON() : json::Value::Null());
  data.Set("policy", json::Value::String(session.Profile.Policy));
  return mcpReply(session, std::move(data));
}

Result<mcp::ToolReply> mcpPRGet(const Context& ctx, const Session& session, const prInput& in) {
  auto pr = workflowPR(ctx, session, std::to_string(in.pull_request_id));
  if (!pr) return Fail(pr.error());
  return mcpReply(session, pullRequestJSON(std::move(*pr)));
}

Result<mcp::ToolReply> mcpPRDiffRead(const Context& ctx, const Session& session,
                                     const boundedPRInput& in, std::string_view followUp) {
  std::optional<prx::ReviewSnapshot> expected;
  if (in.snapshot) expected = fromInputSnapshot(*in.snapshot);
  auto read = beginReviewRead(ctx, session, in.pull_request_id, expected);
  if (!read) return Fail(read.error());
  auto diff = reviewDiff(ctx, session, /*followDownloads=*/true, *read);
  if (!diff) return Fail(diff.error());
  // Masked whole before a window is cut, so no window holds part of a secret.
  security::MaskCredentialSecrets(diff->Body);
  auto window = diffTextRange(diff->Body, in.offset, in.limit);
  if (!window) return Fail(window.error());
  // A window that was not checked at both ends is never returned.
  if (Status done = finishReviewRead(ctx, session, *read); !done) return Fail(done.error());

  const bool more = static_cast<int64_t>(diff->Body.size()) > window->end;
  json::Value snapshot = json::Encode(read->Snapshot);
  json::Value next = json::Value::Null();
  if (more) {
    json::Value args = json::Value::MakeObject();
    args.Set("limit", json::Value::Int(in.limit));
    args.Set("offset", json::Value::Int(window->end));
    args.Set("pull_request_id", json::Value::Int(in.pull_request_id));
    // Version 2 calls name their repository as the connection stores it, so
    // following the step is never refused by the wrapper.
    if (!followUp.empty()) args.Set("repository", json::Value::String(std::string(followUp)));
    args.Set("snapshot", snapshot);
    next = json::Value::MakeObject();
    next.Set("arguments", std::move(args));
    next.Set("tool", json::Value::String("pr_diff_read"));
  }
  json::Value data = json::Value::MakeObject();
  data.Set("has_more", json::Value::Bool(more));
  data.Set("next_call", std::move(next));
  data.Set("next_offset", json::Value::Int(window->end));
  data.Set("offset", json::Value::Int(window->start));
  data.Set("revision_check", json::Value::String(read->Mode));
  data.Set("snapshot", std::move(snapshot));
  data.Set("text", json::Value::String(std::move(window->text)));
  return mcpReply(session, std::move(data));
}

}  // namespace quinda::app
