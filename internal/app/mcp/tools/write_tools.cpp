// The pull-request write tools.
#include "internal/app/mcp/tools/write_tools.hpp"

#include <algorithm>

#include "internal/app/mcp/server/write_guards.hpp"
#include "internal/app/mcp/tools/core_tools.hpp"
#include "internal/app/pr/authoring.hpp"
#include "internal/app/pr/merge_readiness.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/pr/review_context.hpp"
#include "internal/app/pr/submission.hpp"
#include "internal/app/pr/workflow.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

namespace {

Error refusal(std::string code, std::string message, int exit) {
  return clierr::ToError(clierr::New(std::move(code), std::move(message), exit));
}

// The comparison is on the exact text, so a hash of another length or letter case counts as a
// different head. Both branches must match: a destination that moved refuses the merge just as a
// new source commit does.
bool headsAre(const prx::PullRequest& pr, const mergeInput& in) {
  return pr.source.commit.hash == in.expected_source_head &&
         pr.destination.commit.hash == in.expected_destination_head;
}

}  // namespace

// Policy and repository identity are settled before the body is looked at, and the body before the
// path, so each early return leaves the comment unsent. The POST is the last step that can fail.
Result<mcp::ToolReply> mcpPRCommentCreate(const App& app, const mcpConfig& held,
                                          std::string_view grant, const Context& ctx,
                                          const Session& session, const commentCreateInput& in) {
  if (Status s = app.authorize(session.Profile, grant); !s) return Fail(s.error());
  if (Status s = verifyFrozen(ctx, session, held); !s) return Fail(s.error());
  auto body = textPayload(in.body);
  if (!body) return Fail(body.error());
  auto path = prBase(session, std::to_string(in.pull_request_id), {"comments"});
  if (!path) return Fail(path.error());
  json::Value answer;
  // The call is made once and its error goes back unchanged. After a dropped connection the
  // comment may or may not exist, so repeating the POST here could publish it twice.
  auto resp = session.Client->JSON(ctx, "POST", *path, {}, true, *body, bitbucket::Into(answer));
  if (!resp) return Fail(resp.error());
  json::Value data = json::Value::MakeObject();
  data.Set("comment", std::move(answer));
  data.Set("outcome", json::Value::String(std::string(clierr::OutcomeConfirmed)));
  return mcpReply(session, std::move(data));
}

// The heads are compared twice: here on the preflight's pull request, and again inside
// guardedMerge, which gets the same two hashes and refuses if a head moved in between.
Result<mcp::ToolReply> mcpPRMerge(const App& app, const mcpConfig& held, std::string_view grant,
                                  const Context& ctx, const Session& session,
                                  const mergeInput& in) {
  if (Status s = app.authorize(session.Profile, grant); !s) return Fail(s.error());
  if (Status s = verifyFrozen(ctx, session, held); !s) return Fail(s.error());
  const std::string id = std::to_string(in.pull_request_id);
  auto preflight = mergePreflight(ctx, session, id);
  if (!preflight) return Fail(preflight.error());
  // This comes before the readiness check, so a pull request that both moved and is unready is
  // reported as stale.
  if (!headsAre(preflight->pullRequest, in)) {
    return Fail(refusal("stale_pull_request", "merge hashes changed", 6));
  }
  const json::Value* ready = preflight->readiness.Find("ready");
  // A missing field, a value that is not a boolean and a plain false all refuse; only an explicit
  // true lets the merge go on.
  if (ready == nullptr || !ready->IsBool() || !ready->AsBool()) {
    return Fail(refusal("merge_not_ready", "observable preconditions are not satisfied", 6));
  }
  mergeGuard guard;
  guard.sourceHead = in.expected_source_head;
  guard.destinationHead = in.expected_destination_head;
  auto merged = guardedMerge(ctx, session, id, guard, json::Value::MakeObject());
  if (!merged) return Fail(merged.error());
  // HTTP 202 means the merge was accepted but has not finished, so there is no merged pull request
  // to report yet.
  const bool queued = merged->response.Status == 202;
  json::Value data = json::Value::MakeObject();
  // The heads are checked by reads that precede the POST, and the body passed for it is an empty
  // object without hashes. The reply therefore tells the caller that check and merge are separate
  // steps.
  data.Set("atomic_head_guard", json::Value::Bool(false));
  // A queued merge reports an empty pull request record and the state "queued". Otherwise the
  // service's state is lowercased, so "MERGED" becomes "merged".
  data.Set("pull_request", pullRequestJSON(queued ? prx::PullRequest{} : merged->pullRequest));
  data.Set("state",
           json::Value::String(queued ? "queued" : ascii::Lower(merged->pullRequest.state)));
  return mcpReply(session, std::move(data));
}

Result<mcp::ToolReply> mcpPRReviewSubmit(const App& app, const mcpConfig& held,
                                         std::string_view grant, const Context& ctx,
                                         const Session& session, const reviewSubmitInput& in) {
  prx::ReviewSubmission submission;
  // Decoding needs no network, so a malformed submission fails before any other check.
  if (Status s = json::Decode(in.submission, submission); !s) return Fail(s.error());
  if (Status s = app.authorize(session.Profile, grant); !s) return Fail(s.error());
  if (Status s = verifyFrozen(ctx, session, held); !s) return Fail(s.error());
  auto context = buildReviewContext(ctx, session, in.pull_request_id, kMCPReviewSubmitBudget, false,
                                    std::nullopt);
  if (!context) return Fail(context.error());
  auto diff = context->completeness.find("diff");
  // Anchors are only meaningful against the whole diff of the commit that was reviewed. A
  // completeness map without a "diff" entry counts as incomplete.
  if (context->source_hash != in.expected_head || diff == context->completeness.end() ||
      !diff->second.complete) {
    return Fail(refusal("stale_or_incomplete_review_context",
                        "expected head or complete diff precondition failed", 6));
  }
  const std::string id = std::to_string(in.pull_request_id);
  // Every anchor is checked against the diff that was read before anything
  // is published.
  const diffLines lines = parseDiffLineMap(context->diff);
  std::set<std::string> paths;
  for (const auto& [path, sides] : lines) paths.insert(path);
  if (!checkAnchors(submission.findings, lines, paths)) {
    return clierr::Fail(clierr::Field("anchor", "finding is not in current diff"));
  }
  const std::vector<std::string> reconciliation = reviewRecoveryCommands(session.Context, id);
  // The result is not a plain success or error, because several requests may have gone through
  // before one failed. The ids and completed steps are copied into the receipt in both cases.
  reviewPublication published = publishReview(ctx, session, id, submission);
  model::MutationReceipt receipt;
  receipt.remote_ids = published.remoteIds;
  receipt.completed = published.completed;
  // The caller needs to know what already exists before trying again, so pending steps and the
  // commands for checking the remote state go along with the failure.
  if (published.failure) {
    receipt.outcome = std::string(clierr::OutcomePartial);
    receipt.pending = published.pending;
    receipt.reconciliation = reconciliation;
    return mcpPartial(session.Context, published.failure, receipt);
  }
  receipt.outcome = std::string(clierr::OutcomeConfirmed);
  return mcpReply(session, model::ToJSON(receipt));
}

}  // namespace quinda::app
