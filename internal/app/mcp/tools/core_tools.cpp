// The core read tools.
#include "internal/app/mcp/tools/core_tools.hpp"

#include "internal/app/mcp/records/review_input.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/pr/snapshot.hpp"
#include "internal/app/pr/workflow.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/write.hpp"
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

namespace {

// The envelope of a diff window: its offsets and text, the snapshot and
// revision check it was read at, and the call of the next window while the
// diff goes on.
struct diffWindowEnvelope {
  const Session& session;
  const boundedPRInput& in;
  std::string_view followUp;
  json::Value snapshot;
  const std::string& mode;
  int64_t size;

  // The call that reads on from end, or null at the diff's end.
  json::Value nextCall(int64_t end) const {
    if (size <= end) return json::Value::Null();
    json::Value args = json::Value::MakeObject();
    args.Set("limit", json::Value::Int(in.limit));
    args.Set("offset", json::Value::Int(end));
    args.Set("pull_request_id", json::Value::Int(in.pull_request_id));
    // Version 2 calls name their repository as the connection stores it, so
    // following the step is never refused by the wrapper.
    if (!followUp.empty()) args.Set("repository", json::Value::String(std::string(followUp)));
    args.Set("snapshot", snapshot);
    json::Value next = json::Value::MakeObject();
    next.Set("arguments", std::move(args));
    next.Set("tool", json::Value::String(std::string(mcpToolNamed(mcpToolRole::diffRead))));
    return next;
  }

  // The window from start to end, its text set apart.
  json::Value operator()(int64_t start, int64_t end, std::string text) const {
    json::Value data = json::Value::MakeObject();
    data.Set("has_more", json::Value::Bool(size > end));
    data.Set("next_call", nextCall(end));
    data.Set("next_offset", json::Value::Int(end));
    data.Set("offset", json::Value::Int(start));
    data.Set("revision_check", json::Value::String(mode));
    data.Set("snapshot", snapshot);
    data.Set("text", json::Value::String(std::move(text)));
    return mcpResultEnvelope(session, std::move(data));
  }
};

}  // namespace

Result<mcp::ToolReply> mcpPRDiffRead(const Context& ctx, const Session& session,
                                     const boundedPRInput& in, std::string_view followUp,
                                     const json::Value& id) {
  std::optional<prx::ReviewSnapshot> expected;
  if (in.snapshot) expected = fromInputSnapshot(*in.snapshot);
  auto read = beginReviewRead(ctx, session, in.pull_request_id, expected);
  if (!read) return Fail(read.error());
  auto diff = reviewDiff(ctx, session, /*followDownloads=*/true, *read);
  if (!diff) return Fail(diff.error());
  // Masked whole before a window is cut, so no window holds part of a secret.
  security::MaskCredentialSecrets(diff->Body);
  const std::string_view body = diff->Body;
  const auto size = static_cast<int64_t>(body.size());
  const json::Value snapshot = json::Encode(read->Snapshot);
  const diffWindowEnvelope envelope{session, in, followUp, snapshot, read->Mode, size};
  // The limit counts the window's bytes; the answer line counts them as
  // written, escaped in the structured content and escaped again in the text
  // that repeats it, up to 13 bytes for one. The window ends where either
  // bound falls: the room is that of the largest envelope, with more to read
  // and the longest offsets.
  const int64_t start = std::min(in.offset, size);
  const std::size_t room = mcp::AnswerRoom(id, envelope(start, std::max<int64_t>(size - 1, 0), ""));
  const std::string_view rest =
      body.substr(static_cast<std::size_t>(start),
                  static_cast<std::size_t>(std::min<int64_t>(in.limit, size - start)));
  const auto fits = static_cast<int64_t>(json::EscapedPrefix(rest, room, {.twice = true}));
  auto window =
      diffTextRange(body, in.offset, std::min<int64_t>(in.limit, std::max<int64_t>(fits, 1)));
  if (!window) return Fail(window.error());
  // A window that was not checked at both ends is never returned.
  if (Status done = finishReviewRead(ctx, session, *read); !done) return Fail(done.error());
  mcp::ToolReply r;
  r.output = envelope(window->start, window->end, std::move(window->text));
  return r;
}

}  // namespace quinda::app
