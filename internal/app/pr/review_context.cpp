/*
 * Gathers one pull request's review material into a single record. buildReviewContext opens a
 * read, then hands one contextFrame to the diffstat, the lists, the diff and the comments in turn;
 * each step fills its part of the record and an entry in the completeness map. The order matters:
 * the diffstat's path set is needed to check the diff, and the comments may use just the bytes the
 * diff left. Budget cuts and page bounds become omissions, not errors. Their continuation commands
 * are pinned once all are recorded, and a closing check of the pull request decides whether the
 * record is returned at all.
 */
#include "internal/app/pr/review_context.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/app/pr/reads.hpp"
#include "internal/app/pr/snapshot.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/utf8.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

constexpr const char* kBoundDetail = "bounded pagination ended before the component was complete";

// The command line of an omission, before the pinning arguments:
// quinda <words...> <id> --repo <repository> <tail...>.
std::vector<std::string> readCommand(std::vector<std::string> words, std::string_view id,
                                     const std::string& repo, std::vector<std::string> tail = {}) {
  std::vector<std::string> out{"quinda"};
  out.insert(out.end(), words.begin(), words.end());
  out.emplace_back(id);
  out.emplace_back("--repo");
  out.push_back(repo);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// A page walk under the collector's bounds, its items decoded.
struct walked {
  std::vector<json::Value> items;
  int64_t bytes = 0;
  bool truncated = false;
};

// Reaching a page bound counts as success here: the items read so far come back with truncated
// set, and the caller must turn that into an omission. A failed request, or values that rawItems
// rejects, gives an error and drops whatever was read.
Result<walked> walk(const Context& ctx, const Session& session, const std::string& path,
                    const std::optional<bitbucket::QueryValues>& query) {
  bitbucket::PageResult pages;
  bitbucket::PageOptions bounds;  // 20 pages, 1000 items, 32 MiB, 120 seconds
  Status s = session.Client->Paginate(ctx, path, query ? &*query : nullptr, bounds, pages);
  if (!s) return Fail(s.error());
  auto items = rawItems(pages.Values);
  if (!items) return Fail(items.error());
  walked out;
  out.items = std::move(*items);
  out.bytes = pages.Bytes;
  out.truncated = pages.Truncated;
  return out;
}

prx::Completeness walkedCompleteness(const walked& w) {
  // bytes is the size the page walk reported, not the size of the items. The omissions stay empty,
  // so a caller that sees truncated has to add one itself, or the component would be incomplete
  // without a reason.
  prx::Completeness c;
  c.complete = !w.truncated;
  c.bytes = w.bytes;
  c.items = static_cast<int64_t>(w.items.size());
  return c;
}

prx::Omission omission(std::string type, std::string component, std::string detail,
                       std::vector<std::string> continuation = {}) {
  return prx::Omission{std::move(type), std::move(component), std::move(detail),
                       std::move(continuation)};
}

// The comment's numeric id for ordering; 0 when it has none.
int64_t commentID(const json::Value& comment) {
  if (!comment.IsObject()) return 0;
  const json::Value* id = comment.Find("id");
  if (id == nullptr || !id->IsNumber()) return 0;
  // A number that does not convert to int64 also counts as 0, so such comments sort together with
  // those that have no id.
  return id->AsInt64().value_or(0);
}

// The bytes a comment takes in the budget: its compact JSON with keys sorted,
// HTML characters escaped and numbers as Bitbucket wrote them.
std::size_t encodedSize(const json::Value& comment) {
  json::WriteOptions options;
  options.sort_keys = true;
  options.escape_html = true;
  return json::Write(comment, options).size();
}

}  // namespace

std::string_view diffOmissionType(const Error& err) {
  // The whole error chain is searched for a 555 before any code is looked at, so a wrapped 555
  // wins even when an outer error carries a different code.
  if (err.Find([](const ErrorNode& n) {
        auto* r = dynamic_cast<const clierr::Error*>(&n);
        return r != nullptr && r->HTTPStatus == 555;
      }) != nullptr) {
    return "bitbucket_diff_limit";
  }
  const clierr::Error* first = clierr::Find(err);
  if (first != nullptr && first->Code == "response_too_large") return "client_response_limit";
  return "upstream_error";
}

namespace {

// What every component of a review context shares: the command's call, the
// pull request's read and the record the components fill.
struct contextFrame {
  // The references must outlive the frame, which therefore lives only inside buildReviewContext.
  // Writing through rc changes the very record that function returns; idText is the frame's own
  // copy.
  const Context& ctx;
  const Session& session;
  const reviewRead& read;
  const std::string idText;
  prx::ReviewContext& rc;

  // The command line of an omission, before the pinning arguments.
  std::vector<std::string> command(std::vector<std::string> words,
                                   std::vector<std::string> tail = {}) const {
    return readCommand(std::move(words), idText, session.Context.repository, std::move(tail));
  }
};

// The diffstat, and the file manifest: every path on either side of it.
Result<std::set<std::string>> readDiffstat(contextFrame& f) {
  auto target = reviewContentTarget(f.session, "diffstat", f.read);
  if (!target) return Fail(target.error());
  auto diffstat = walk(f.ctx, f.session, target->path, target->query);
  if (!diffstat) return Fail(diffstat.error());
  // The entry is made before the truncation check so that the omission below lands in the record
  // itself, through the reference, and not in a copy.
  prx::Completeness& ds = f.rc.completeness["diffstat"] = walkedCompleteness(*diffstat);
  if (diffstat->truncated) {
    ds.omissions.push_back(
        omission("pagination_bound", "diffstat", kBoundDetail, f.command({"pr", "context"})));
  }
  // A set, so a file with the same path on both sides is listed once, while a rename adds its old
  // and its new path. It also gives the manifest its sorted order.
  std::set<std::string> manifest;
  for (const auto& entry : diffstat->items) {
    if (!entry.IsObject()) continue;
    for (const char* side : {"new", "old"}) {
      const json::Value* file = entry.Find(side);
      if (file == nullptr || !file->IsObject()) continue;
      const json::Value* path = file->Find("path");
      if (path != nullptr && path->IsString() && !path->Str().empty())
        manifest.emplace(path->Str());
    }
  }
  f.rc.diffstat = std::move(diffstat->items);
  // With no path found, file_manifest stays unset instead of becoming an empty list.
  if (!manifest.empty())
    f.rc.file_manifest = std::vector<std::string>(manifest.begin(), manifest.end());
  return manifest;
}

// Unresolved tasks and build statuses.
Status readLists(contextFrame& f) {
  struct listed {
    // segment is the last part of the request path and component the key in the completeness map.
    // They differ for build statuses, which are read from "statuses" but reported as "checks".
    // into points at the record's own vector, and words name the command that reads the rest.
    const char* segment;
    const char* component;
    std::vector<json::Value>* into;
    std::optional<bitbucket::QueryValues> query;
    std::vector<std::string> words;
  };
  for (const listed& l :
       {listed{"tasks",
               "tasks",
               &f.rc.unresolved_tasks,
               bitbucket::QueryValues{{"q", {"state=\"UNRESOLVED\""}}},
               {"pr", "task", "list"}},
        listed{"statuses", "checks", &f.rc.checks, std::nullopt, {"pr", "status", "list"}}}) {
    auto path = prBase(f.session, f.idText, {l.segment});
    if (!path) return Fail(path.error());
    auto got = walk(f.ctx, f.session, *path, l.query);
    if (!got) return Fail(got.error());
    prx::Completeness& c = f.rc.completeness[l.component] = walkedCompleteness(*got);
    if (got->truncated) {
      c.omissions.push_back(
          omission("pagination_bound", l.component, kBoundDetail, f.command(l.words)));
    }
    *l.into = std::move(got->items);
  }
  return {};
}

// Marks the diff incomplete where its file headers and the manifest differ.
void checkDiffPaths(contextFrame& f, prx::Completeness& df,
                    const std::set<std::string>& manifest) {
  // The headers come from the diff as stored in the record, after any cut. A file whose header
  // fell beyond the budget is therefore reported as absent too, next to the client_budget
  // omission.
  const std::set<std::string> headers = parseDiffPaths(f.rc.diff);
  for (const auto& p : headers) {
    if (manifest.count(p) == 0) {
      df.complete = false;
      // This omission carries no continuation, and pinContinuations leaves it that way.
      df.omissions.push_back(
          omission("diffstat_mismatch", "diff", "diff contains path absent from diffstat: " + p));
    }
  }
  for (const auto& p : manifest) {
    if (headers.count(p) == 0) {
      df.complete = false;
      df.omissions.push_back(omission("diffstat_mismatch", "diff",
                                      "diffstat path absent from parsed diff: " + p,
                                      f.command({"pr", "diff"})));
    }
  }
}

// The diff, cut to the budget on a character boundary; what the budget has
// left for the comments.
Result<int64_t> readContextDiff(contextFrame& f, int64_t budget, const std::set<std::string>& manifest) {
  prx::Completeness& df = f.rc.completeness["diff"];
  // Starts as complete; each branch below that loses or doubts something takes it back.
  df.complete = true;
  auto diff = reviewDiff(f.ctx, f.session, /*followDownloads=*/true, f.read);
  if (!diff) {
    // A cancelled or timed-out command ends here; any other failed read is
    // reported and the rest is still collected.
    if (IsStop(diff.error())) {
      return Fail(diff.error());
    }
    df.complete = false;
    df.omissions.push_back(omission(std::string(diffOmissionType(diff.error())), "diff",
                                    diff.error().Message(), f.command({"pr", "diff"})));
    // Nothing was stored, so the comments get the full budget. The path check is skipped as well:
    // it would report every manifest path as absent.
    return budget;
  }
  const std::string& body = diff->Body;
  // The whole body is checked before the cut, so an invalid byte beyond the budget fails the
  // command too. The cut below relies on this, since it finds character starts by their bit
  // pattern.
  if (!json::utf8::Valid(body.data(), body.size())) return Fail(diffEncodingUnsupported());
  auto cut = static_cast<int64_t>(body.size());
  if (cut > budget) {
    df.complete = false;
    df.omissions.push_back(omission("client_budget", "diff", "diff exceeded review-context budget",
                                    f.command({"pr", "diff"}, {"--output", "raw"})));
    cut = budget;
  }
  auto continuation = [&](int64_t i) {
    // UTF-8 continuation bytes have the form 10xxxxxx. If body[cut] is one, the cut would split a
    // character, so it moves back to that character's first byte, which is left out. With a
    // three-byte character at 98 to 100 and a budget of 100, cut goes 100, 99, 98.
    return (static_cast<unsigned char>(body[static_cast<std::size_t>(i)]) & 0xC0) == 0x80;
  };
  while (cut > 0 && cut < static_cast<int64_t>(body.size()) && continuation(cut)) --cut;
  f.rc.diff = body.substr(0, static_cast<std::size_t>(cut));
  df.bytes = cut;
  // Must follow the assignment of rc.diff, which checkDiffPaths parses.
  checkDiffPaths(f, df, manifest);
  return budget - cut;
}

// Comments, in id order, while they fit in what the diff left.
Status readComments(contextFrame& f, int64_t remaining) {
  prx::Completeness& cm = f.rc.completeness["comments"];
  auto path = prBase(f.session, f.idText, {"comments"});
  if (!path) return Fail(path.error());
  auto got = walk(f.ctx, f.session, *path, std::nullopt);
  if (!got) return Fail(got.error());
  // Stable, so comments that share an id value, such as those without one, keep the order in which
  // they were read.
  std::stable_sort(
      got->items.begin(), got->items.end(),
      [](const json::Value& a, const json::Value& b) { return commentID(a) < commentID(b); });
  int64_t size = 2;  // the brackets of the array
  std::size_t kept = 0;
  for (const auto& comment : got->items) {
    // Adds a comma before each comment but the first. Two comments of 8 and 17 bytes take 2 + 8 +
    // 1 + 17 = 28.
    const int64_t next = size + static_cast<int64_t>(encodedSize(comment)) + (kept > 0 ? 1 : 0);
    // Stops instead of skipping, so what is kept is an unbroken run from the lowest id, even if a
    // later, shorter comment would fit.
    if (next > remaining) break;
    size = next;
    ++kept;
  }
  cm.items = static_cast<int64_t>(kept);
  // An empty array still counts its two brackets, unless fewer than two bytes were left; then 0 is
  // reported so that bytes does not exceed the remainder.
  cm.bytes = kept == 0 && remaining < 2 ? 0 : size;
  // At most one omission is recorded, and the budget takes precedence over the page bound.
  // complete is only ever cleared here; the caller has set it to true.
  if (kept < got->items.size()) {
    cm.complete = false;
    cm.omissions.push_back(omission("client_budget", "comments",
                                    "comments exceeded remaining review-context budget",
                                    f.command({"pr", "comment", "list"})));
  } else if (got->truncated) {
    cm.complete = false;
    cm.omissions.push_back(omission("pagination_bound", "comments",
                                    "bounded pagination ended before all comments were read",
                                    f.command({"pr", "comment", "list"})));
  }
  got->items.resize(kept);
  f.rc.comments = std::move(got->items);
  return {};
}

// Every continuation re-reads with the same login, pinned to this revision.
void pinContinuations(prx::ReviewContext& rc, const std::string& profile) {
  for (auto& [name, c] : rc.completeness) {
    for (auto& o : c.omissions) {
      // An empty continuation means there is no command to run, so flags alone must not be added.
      // The function appends without looking for earlier flags, so it may run only once per
      // record.
      if (o.continuation.empty()) continue;
      o.continuation.insert(
          o.continuation.end(),
          {"--profile", profile, "--expected-source-head", rc.snapshot.source_hash,
           "--expected-destination-head", rc.snapshot.destination_hash, "--expected-repo-uuid",
           rc.snapshot.repository_uuid});
    }
  }
}

}  // namespace

Result<prx::ReviewContext> buildReviewContext(const Context& ctx, const Session& session,
                                              int64_t id, int64_t budget, bool includeComments,
                                              const std::optional<prx::ReviewSnapshot>& expected) {
  prx::ReviewContext rc;
  rc.repository_uuid = session.Context.repository_uuid;
  rc.pull_request_id = id;

  auto read = beginReviewRead(ctx, session, id, expected);
  if (!read) return Fail(read.error());
  rc.snapshot = read->Snapshot;
  rc.revision_check = read->Mode;
  rc.metadata = read->Metadata;
  rc.source_hash = read->Metadata.source.commit.hash;
  rc.destination_hash = read->Metadata.destination.commit.hash;
  if (!read->Metadata.participants.empty()) rc.participants = read->Metadata.participants;

  contextFrame f{ctx, session, *read, std::to_string(id), rc};
  auto manifest = readDiffstat(f);
  if (!manifest) return Fail(manifest.error());
  if (Status s = readLists(f); !s) return Fail(s.error());
  auto remaining = readContextDiff(f, budget, *manifest);
  if (!remaining) return Fail(remaining.error());
  // Set even when comments are left out, so the entry exists and reads as complete with nothing
  // measured. readComments depends on this value.
  rc.completeness["comments"].complete = true;
  if (includeComments) {
    if (Status s = readComments(f, *remaining); !s) return Fail(s.error());
  }
  prx::Completeness& md = rc.completeness["metadata"];
  md.complete = true;
  md.items = 1;
  pinContinuations(rc, session.Context.profile);

  // Has to come after the last component read: if the pull request's head moved in the meantime,
  // the parts may belong to different revisions and the whole record is dropped.
  if (Status done = finishReviewRead(ctx, session, *read); !done) return Fail(done.error());
  return rc;
}

}  // namespace quinda::app
