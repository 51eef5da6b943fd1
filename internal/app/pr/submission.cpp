/*
 * Takes a review record through local checks, then sends its parts to Bitbucket one request at a
 * time and records how far it got. validateSubmission and checkAnchors change nothing remote;
 * publishReview does not run them, so a caller has to do so first. checkAnchors compares each
 * finding with the line sets that parseDiffLineMap builds from a diff. What publishReview returns
 * feeds reviewReceipt, and the entries from reviewRecoveryCommands fit the reconciliation argument
 * of both reviewReceipt and reviewPartialError. The functions share no state beyond the values
 * passed between them.
 */
#include "internal/app/pr/submission.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "internal/app/pr/reads.hpp"
#include "internal/app/pr/workflow.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

// Reads an integer with an optional sign at *at, as a scanf "%d" does; false
// when there is none.
bool scanInt(std::string_view line, std::size_t* at, int64_t* out) {
  // Works on a copy of the position, so a failed read leaves both *at and *out as they were.
  std::size_t i = *at;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  const std::size_t digits = i;
  int64_t n = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    // Tested before multiplying, so n * 10 + 9 cannot overflow. The limit is slightly strict: the
    // last few values up to INT64_MAX are refused too, as 922337203685477580 may not take another
    // digit.
    if (n > (INT64_MAX - 9) / 10) return false;
    n = n * 10 + (line[i] - '0');
    ++i;
  }
  // A sign with no digit after it, or no digit at all, is not a number.
  if (i == digits) return false;
  *out = negative ? -n : n;
  *at = i;
  return true;
}

// Matches line against a pattern of literal text and "%d" fields; the
// fields read before a mismatch keep their values. True when it all matched.
bool scan(std::string_view line, std::string_view pattern, const std::vector<int64_t*>& fields) {
  std::size_t at = 0;
  std::size_t next = 0;
  while (!pattern.empty()) {
    // Each "%d" uses up the next entry of fields, so a pattern with more "%d" than fields fails
    // instead of reading past the vector.
    if (pattern.starts_with("%d")) {
      if (next >= fields.size() || !scanInt(line, &at, fields[next++])) return false;
      pattern.remove_prefix(2);
      continue;
    }
    if (at >= line.size() || line[at] != pattern.front()) return false;
    ++at;
    pattern.remove_prefix(1);
  }
  // Only the pattern has to be used up; text left in line is ignored, which lets a hunk header end
  // in " @@" and a section title.
  return true;
}

// A comment POSTed once; its answer's id, when it has one, is a remote id.
Status postComment(const Context& ctx, const Session& session, const std::string& path,
                   json::Value body, std::vector<json::Value>& remoteIds) {
  json::Value answer;
  auto resp = session.Client->JSON(ctx, "POST", path, {}, true, body,
                                   [&answer](const json::Value& v) -> Status {
                                     // This runs once the request has been answered, so a failure
                                     // here can leave a comment on the server although the caller
                                     // lists the item as pending.
                                     if (!v.IsObject())
                                       return Fail("json: the comment is not an object");
                                     answer = v;
                                     return {};
                                   });
  if (!resp) return Fail(resp.error());
  // An answer without an id still counts as success, so remoteIds can be shorter than the list of
  // completed items and must not be matched to it by index.
  if (const json::Value* id = answer.IsObject() ? answer.Find("id") : nullptr; id != nullptr) {
    remoteIds.push_back(*id);
  }
  return {};
}

json::Value contentOf(const std::string& raw) {
  return json::Value::MakeObject({{"raw", json::Value::String(raw)}});
}

}  // namespace

// Stops at the first broken rule. The rules on each finding run in submission order before the
// total size is looked at, so an oversized record with a bad anchor reports the anchor.
Status validateSubmission(const prx::ReviewSubmission& s) {
  if (s.schema_version != prx::kReviewSubmissionSchema) {
    return clierr::FailField("schema_version", "expected quinda.review-submission.v1");
  }
  if (s.decision != "approved" && s.decision != "commented" && s.decision != "changes_requested") {
    return clierr::FailField("decision", "expected commented, approved, or changes_requested");
  }
  if (s.summary.size() > kMaxSummaryBytes)
    return clierr::FailField("summary", "must not exceed 512 KiB");
  // Counts bytes of the summary and finding bodies only; ids and paths are left out. A 512 KiB
  // summary with two 256 KiB findings comes to exactly 1 MiB and passes, and one more byte fails.
  std::size_t total = s.summary.size();
  std::set<std::string> seen;
  for (const prx::Finding& f : s.findings) {
    // insert(...).second is false when the id was already there, which catches duplicates. Ids
    // must be unique because publicationItems names findings by them in the receipt.
    if (f.client_id.empty() || f.client_id.size() > 128 || !seen.insert(f.client_id).second) {
      return clierr::FailField("client_id",
                               "finding client_id values must be non-empty and unique");
    }
    if (ascii::TrimSpace(f.body).empty())
      return clierr::FailField("finding.body", "cannot be empty");
    if (f.body.size() > kMaxFindingBytes)
      return clierr::FailField("finding.body", "must not exceed 256 KiB");
    total += f.body.size();
    if (f.anchor.path.empty() || f.anchor.start_line < 1) {
      return clierr::FailField("anchor", "path and positive start_line are required");
    }
    // An end_line of 0 means a one-line anchor. checkAnchors and publishReview apply the same
    // reading, so the three have to change together.
    const int64_t end = f.anchor.end_line == 0 ? f.anchor.start_line : f.anchor.end_line;
    if (f.anchor.start_line > end)
      return clierr::FailField("anchor", "end_line must be at least start_line");
    if (f.anchor.side != "source" && f.anchor.side != "destination") {
      return clierr::FailField("anchor.side", "expected source or destination");
    }
  }
  if (total > kMaxSubmissionBytes) {
    return clierr::FailField("submission", "summary and findings must not exceed 1 MiB");
  }
  return {};
}

// Walks the diff line by line, with path and inHunk as the state. Lines between a file header and
// its first hunk, such as "--- a/f.txt" and "+++ b/f.txt", are skipped because inHunk is false
// there; inside a hunk they would count as removed and added lines.
diffLines parseDiffLineMap(std::string_view diff) {
  diffLines out;
  std::string path;
  int64_t oldLine = 0, newLine = 0;
  bool inHunk = false;
  constexpr std::string_view kFile = "diff --git a/";
  while (true) {
    const std::size_t end = diff.find('\n');
    std::string_view line = diff.substr(0, end);
    if (line.starts_with(kFile)) {
      std::string_view rest = line.substr(kFile.size());
      if (std::size_t b = rest.find(" b/"); b != std::string_view::npos) {
        path = std::string(rest.substr(b + 3));
        // The file gets both sides, still empty, even when no hunk follows, as with a binary file.
        out.try_emplace(
            path, std::map<std::string, std::set<int64_t>>{{"source", {}}, {"destination", {}}});
      }
      inHunk = false;
    } else if (line.starts_with("@@ ")) {
      int64_t oldCount = 0, newCount = 0;
      // A count of 1 may be left out of a hunk header. For "@@ -5 +7,3 @@" the first pattern stops
      // after 5 and the second reads 5 and 7. For "@@ -5,2 +7 @@" the second stops at the comma,
      // but newLine already holds 7 from the first try, so scan has to keep fields read before a
      // mismatch.
      if (!scan(line, "@@ -%d,%d +%d,%d", {&oldLine, &oldCount, &newLine, &newCount})) {
        scan(line, "@@ -%d +%d", {&oldLine, &newLine});
      }
      inHunk = true;
    } else if (!path.empty() && inHunk && !line.empty()) {
      // After "@@ -5,2 +7,2 @@", the lines " a", "-b", "+c" give source {5, 6} and destination {7,
      // 8}: a context line moves both counters on, a changed line only its own.
      auto& sides = out[path];
      switch (line.front()) {
        case '+':
          sides["destination"].insert(newLine++);
          break;
        case '-':
          sides["source"].insert(oldLine++);
          break;
        case ' ':
          sides["source"].insert(oldLine++);
          sides["destination"].insert(newLine++);
          break;
        default:
          break;
      }
    }
    if (end == std::string_view::npos) break;
    diff.remove_prefix(end + 1);
  }
  return out;
}

// Expects findings that passed validateSubmission: with end_line below start_line the loop would
// run zero times and accept the anchor.
Status checkAnchors(const std::vector<prx::Finding>& findings, const diffLines& lines,
                    const std::set<std::string>& paths) {
  for (const prx::Finding& f : findings) {
    const prx::Anchor& a = f.anchor;
    if (!paths.contains(a.path)) {
      return clierr::FailField("anchor", "path is not in the current diffstat: " + a.path);
    }
    const int64_t end = a.end_line == 0 ? a.start_line : a.end_line;
    // Stays null when the map lacks the file or the side, and the first line is then refused.
    const std::set<int64_t>* shown = nullptr;
    if (auto file = lines.find(a.path); file != lines.end()) {
      if (auto side = file->second.find(a.side); side != file->second.end()) shown = &side->second;
    }
    // Returns at the first line the diff does not show, so a range must lie wholly within shown
    // lines and a huge end_line does not cause a long loop.
    for (int64_t line = a.start_line; line <= end; ++line) {
      if (shown == nullptr || !shown->contains(line)) {
        return clierr::FailField(
            "anchor", fmt::format("{} {}:{}-{} is not present in the current diff", a.side, a.path,
                                  a.start_line, a.end_line));
      }
    }
  }
  return {};
}

std::vector<std::string> reviewRecoveryCommands(const model::Context& context,
                                                std::string_view id) {
  return {workflowPRReadCommand(context, {"comment", "list", std::string(id)}),
          workflowPRReadCommand(context, {"view", std::string(id)}),
          "Check the first pending action's result before trying it again. Later pending actions "
          "were not attempted. One page cannot prove a comment is absent."};
}

// The order here must match the order of requests in publishReview, which takes item names from
// this list by position.
std::vector<std::string> publicationItems(const prx::ReviewSubmission& submission) {
  std::vector<std::string> items;
  for (const prx::Finding& f : submission.findings) items.push_back("inline:" + f.client_id);
  if (!submission.summary.empty()) items.push_back("summary");
  if (submission.decision != "commented") items.push_back("decision");
  return items;
}

reviewPublication publishReview(const Context& ctx, const Session& session, std::string_view id,
                                const prx::ReviewSubmission& submission) {
  reviewPublication out;
  std::vector<std::string> items = publicationItems(submission);
  std::size_t done = 0;
  // done is the index of the item being sent, so pending starts with the one that failed. With
  // items inline:a, inline:b, summary and decision, a failure on inline:b leaves inline:a
  // completed and the other three pending.
  auto fail = [&](Error err) {
    out.failure = std::move(err);
    out.pending.assign(items.begin() + static_cast<std::ptrdiff_t>(done), items.end());
    return out;
  };
  // If the path cannot be built, nothing has been sent and the whole list is pending.
  auto comments = prBase(session, id, {"comments"});
  if (!comments) return fail(comments.error());
  for (const prx::Finding& f : submission.findings) {
    const prx::Anchor& a = f.anchor;
    const int64_t end = a.end_line == 0 ? a.start_line : a.end_line;
    const bool source = a.side == "source";
    json::Value inline_ = json::Value::MakeObject();
    if (source) inline_.Set("from", json::Value::Int(end));
    inline_.Set("path", json::Value::String(a.path));
    if (end != a.start_line) {
      inline_.Set(source ? "start_from" : "start_to", json::Value::Int(a.start_line));
    }
    if (!source) inline_.Set("to", json::Value::Int(end));
    json::Value body =
        json::Value::MakeObject({{"content", contentOf(f.body)}, {"inline", inline_}});
    if (Status s = postComment(ctx, session, *comments, std::move(body), out.remoteIds); !s) {
      return fail(s.error());
    }
    out.completed.push_back(items[done++]);
  }
  if (!submission.summary.empty()) {
    json::Value body = json::Value::MakeObject({{"content", contentOf(submission.summary)}});
    if (Status s = postComment(ctx, session, *comments, std::move(body), out.remoteIds); !s) {
      return fail(s.error());
    }
    out.completed.push_back(items[done++]);
  }
  // The decision goes last, so a pull request is not approved when one of the review's comments
  // failed. Its answer adds nothing to remoteIds.
  if (submission.decision != "commented") {
    auto path =
        prBase(session, id, {submission.decision == "approved" ? "approve" : "request-changes"});
    if (!path) return fail(path.error());
    bitbucket::Request req;
    req.Method = "POST";
    req.Path = *path;
    req.Mutation = true;
    if (auto resp = session.Client->Do(ctx, req); !resp) return fail(resp.error());
    out.completed.push_back(items[done++]);
  }
  return out;
}

json::Value reviewReceipt(const reviewPublication& publication,
                          const std::optional<prx::ReviewSnapshot>& snapshot,
                          const std::vector<std::string>& reconciliation) {
  model::MutationReceipt receipt;
  // A failure decides the outcome whatever the number of completed items, so one before the first
  // item also gives "partial".
  const bool partial = static_cast<bool>(publication.failure);
  receipt.outcome = std::string(partial ? clierr::OutcomePartial : clierr::OutcomeConfirmed);
  receipt.remote_ids = publication.remoteIds;
  receipt.completed = publication.completed;
  receipt.pending = publication.pending;
  if (partial) receipt.reconciliation = reconciliation;
  json::Value out =
      json::Value::MakeObject({{"receipt", model::ToJSON(receipt)},
                               {"schema_version", json::Value::String(prx::kReviewReceiptSchema)}});
  // The snapshot hashes are left out of a partial receipt even when the caller supplies them.
  if (!partial && snapshot) {
    out.Set("snapshot", json::Value::MakeObject(
                            {{"destination_hash", json::Value::String(snapshot->destination_hash)},
                             {"source_hash", json::Value::String(snapshot->source_hash)}}));
  }
  return out;
}

// The error that stopped the publication is not carried along; it stays in
// reviewPublication::failure for the caller to report.
Error reviewPartialError(const std::vector<std::string>& reconciliation) {
  auto rec = clierr::New("partial_mutation",
                         "review publication partially completed; use the receipt to continue "
                         "safely",
                         11);
  rec->Outcome = std::string(clierr::OutcomePartial);
  rec->Reconciliation = reconciliation;
  return clierr::ToError(rec);
}

}  // namespace quinda::app
