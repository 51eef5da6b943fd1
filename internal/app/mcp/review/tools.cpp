/*
 * Answers the two pull request review tools and registers them on a server: one call gathers a
 * page of every component into an overview, the other reads a single component, comment or diff
 * range. Both handlers take the same course: start a deadline, derive a session, begin the review
 * read, collect data into a frame, check the encoded size, finish the review read and only then
 * reply. The frame is the shared state: readers write data, completeness and continuation into it,
 * and the size checks encode what it holds. A non-fatal read failure becomes an "unavailable"
 * record there, while a fatal one ends the call.
 */
#include "internal/app/mcp/review/tools.hpp"

#include <algorithm>

#include "internal/app/mcp/records/review_cursor.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/review/schemas.hpp"
#include "internal/app/mcp/tools/core_tools.hpp"
#include "internal/app/pr/diff_scan.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/utf8.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {

namespace {

using V = json::Value;

// The limits and version names in this text are plain words, not built from the constants the code
// uses, so a change to a limit or schema version has to be repeated here by hand.
constexpr const char* kContextDescription =
    "Start a review with compact metadata, one page of files/checks/tasks/comments and a small "
    "complete diff when available. Data is review_context.v2. The structured-result limit "
    "includes metadata, coverage and next_call: 256 KiB default, positive limits 16 KiB..1 MiB. "
    "JSON-RPC framing and duplicated text rendering are outside this limit. Context has no "
    "offset pagination. Execute returned pr_review_read calls and track every omitted "
    "component/path/range before claiming a comprehensive review. Snapshot checks both heads, "
    "not live discussions/checks. Fork fallback uses observed_heads and cannot exclude "
    "change-and-revert races. CLI context retains its content-budget v1 output.";
constexpr const char* kReadDescription =
    "Read one review component with the exact returned snapshot: files, checks, unresolved "
    "tasks, comments, description, participants or diff. Execute next_call unchanged. "
    "Collections use page_size 1..100 (default 25); a later final page remains "
    "partial/continued_page. For one comment use comment_id instead of paging. For diff use "
    "optional exact path and byte offset; terminal continued ranges are partial and do not prove "
    "prior bytes were read. Complete means this selected component/item/file was delivered in "
    "this result, not the whole review. Diff coverage is separately "
    "verified/unverified/unavailable. Limit counts the full structured result: default 256 KiB, "
    "positive 16 KiB..1 MiB. Live collections can change despite unchanged hashes. A too-large "
    "page can be retried with smaller page_size; an oversized item requires higher limit or "
    "manual raw CLI access.";

// Both bounds are inclusive: ten files totalling 2000 changed lines still pass diffIncluded, while
// an eleventh file or line does not.
constexpr size_t kDiffFilesMax = 10;
constexpr int64_t kDiffLinesMax = 2000;

// Ends the call's own deadline when the handler returns.
struct callDeadline {
  Context ctx;
  // The handlers bind a reference to this ctx and hand it to every read, so the object must be
  // declared first and stay in scope until the reply is built.
  explicit callDeadline(const Context& outer) : ctx(outer.WithTimeout(kReviewReadDeadline)) {}
  ~callDeadline() { ctx.Cancel(); }
};

// The default null still writes a next_call key, so each record in the overview has that member
// whether or not there is anything to continue.
V completionJSON(const reviewCompletion& c, V next = V::Null()) {
  V out = json::Encode(c);
  out.Set("next_call", std::move(next));
  return out;
}

// The base of every continuation an overview hands out.
reviewComponentInput continuationFor(const reviewContextInput& in, const prx::ReviewSnapshot& s,
                                     std::string_view component) {
  // The snapshot comes from the read that was begun, not from the caller's input, which ties the
  // follow-up call to the state this overview shows. The limit is written out as its effective
  // value, and no cursor is set, so the call starts at the component's beginning.
  reviewComponentInput c;
  c.pull_request_id = in.pull_request_id;
  c.snapshot = toInputSnapshot(s);
  c.limit = reviewLimit(in.limit);
  c.component = component;
  if (reviewCollection(component)) c.page_size = kReviewPageSize;
  if (component == "diff") c.offset = 0;
  return c;
}

// A small pull request's diff is read whole with the overview.
bool diffIncluded(const reviewPage& files) {
  // With more pages to come the file and line totals are unknown, so the pull request counts as
  // large.
  if (files.hasMore || files.files.size() > kDiffFilesMax) return false;
  // The counts are not negative; stopping once past the bound keeps the sum
  // from wrapping whatever Bitbucket reports.
  int64_t lines = 0;
  for (const reviewFile& f : files.files) {
    // A file without line counts cannot be weighed against the bound, so one such file is enough
    // to leave the diff out.
    if (!f.lines_added || !f.lines_removed) return false;
    for (int64_t n : {*f.lines_added, *f.lines_removed}) {
      // Comparing with the room left avoids adding first: at 1990 lines, 10 more gives exactly
      // 2000 and passes, while 11 exceeds the 10 left and stops. The sum never passes the bound,
      // so the subtraction stays at zero or above.
      if (n > kDiffLinesMax - lines) return false;
      lines += n;
    }
  }
  return true;
}

// True for a byte of the form 10xxxxxx, which in UTF-8 never starts a character: the second byte
// of "é", 0xA9, masks to 0x80. The position must lie inside the text, which the caller checks
// first.
bool continuationByte(std::string_view text, int64_t at) {
  return (static_cast<unsigned char>(text[static_cast<size_t>(at)]) & 0xC0) == 0x80;
}

mcp::ToolReply reply(const Session& session, V data) {
  return mcpReply(session, std::move(data));
}

}  // namespace

// Works on a copy and leaves the caller's session alone. When no request repository is set,
// "team/app" yields "team/" followed by the repository UUID, so the workspace is kept and the name
// part replaced. Names without exactly one slash, or with an empty side such as "team/" or "/app",
// are left as they are.
Session compactReviewSession(const Session& session) {
  Session s = session;
  const std::string& repo = s.Context.repository;
  const size_t slash = repo.find('/');
  if (s.requestRepository.empty() && slash != std::string::npos && slash > 0 &&
      repo.find('/', slash + 1) == std::string::npos && slash + 1 < repo.size()) {
    s.requestRepository = repo.substr(0, slash) + "/" + s.Context.repository_uuid;
  }
  return s;
}

// Measures the complete result envelope, not just the data, with HTML escaping on. The diff range
// search adds up text sizes separately under the same escaping (kCounted), so the two settings
// must change together or its sums no longer match this one.
int64_t reviewEncodedSize(const model::Context& context, const json::Value& data) {
  json::WriteOptions o;
  o.escape_html = true;
  return static_cast<int64_t>(json::Write(mcpResultEnvelope(context, data), o).size());
}

// Fetches the raw diff and then judges it against a list of files. The overview passes the files
// page it already has; a component read passes null and a page is read here. A non-fatal failure
// of that page does not lose the diff: its reason goes into the coverage instead.
Result<reviewDiffData> compactDiff(const Context& ctx, const Session& session,
                                   const mcpTargets* targets, const reviewPage* manifest,
                                   const compactReviewRead& read, const reviewComponentInput& in) {
  auto target = reviewContentTarget(session, "diff", read.read);
  if (!target) return Fail(target.error());
  bitbucket::Request req;
  req.Method = "GET";
  req.Path = target->path;
  if (target->query) req.Query = *target->query;
  if (in.path) req.Query["path"] = {*in.path};
  req.Header.Set("Accept", "text/plain");
  req.MaxBytes = kReviewDiffBytes;
  auto body = session.Client->ReadWithRedirects(ctx, req);
  if (!body) return Fail(body.error());

  std::optional<std::string> failure;
  reviewPage own;
  if (manifest == nullptr) {
    // The files request is derived from the diff request, so the fields that steer paging are
    // reset; a diff offset or an old cursor has no meaning for this list.
    reviewComponentInput files = in;
    files.component = "files";
    files.cursor.clear();
    files.page_size = 100;
    files.offset.reset();
    auto page = readCompactPage(ctx, session, targets, read, files);
    if (page) {
      own = std::move(page->page);
    } else {
      reviewFailureClass c = reviewFailure(page.error());
      if (c.fatal) return Fail(page.error());
      failure = c.reason;
    }
    // own is declared outside this branch so that the pointer stays valid below. After a non-fatal
    // failure it is an empty page, and failure tells the reconciliation why.
    manifest = &own;
  }
  // Coverage needs the body's bytes, so it is computed in a statement of its own before the next
  // one moves the body away.
  reviewCoverage coverage =
      reconcileReviewCoverage(body->Body, failure, in.path, manifest->manifest());
  return reviewWholeDiff(std::move(body->Body), std::move(coverage));
}

namespace {

// What the reads of one review call share: the call, its input and the
// review read it began.
template <class In>
struct reviewCallFrame {
  // The frame only borrows: the context, session, input and read are locals or parameters of the
  // handler and must outlive it. targets may be null.
  const Context& ctx;
  const Session& session;
  const mcpTargets* targets;
  const In& in;
  const compactReviewRead& read;
};

// What the parts of an overview share: the call's, and each component with
// its completeness as the overview will list them.
struct overviewFrame : reviewCallFrame<reviewContextInput> {
  // Both maps are keyed by component name and need an entry for each of the seven names before
  // overview() runs, since its lookup would silently insert a default value for a name no step had
  // filled.
  std::map<std::string, V> component;
  std::map<std::string, V> completeness;

  const prx::ReviewSnapshot& snapshot() const { return read.read.Snapshot; }
  // The call that reads component c in full.
  V next(std::string_view c) const {
    return reviewNext(session, targets, continuationFor(in, snapshot(), c));
  }
  V overview() {
    // Copies out of the maps instead of moving, because fittedOverview changes an entry and builds
    // the overview again, possibly several times.
    V::Object members = {{"schema_version", V::String("review_context.v2")},
                         {"snapshot", json::Encode(snapshot())},
                         {"revision_check", V::String(read.read.Mode)},
                         {"metadata", read.metadata}};
    V c = V::MakeObject();
    for (std::string_view name : kReviewComponentNames) {
      members.emplace_back(std::string(name), component[std::string(name)]);
      c.Set(std::string(name), completeness[std::string(name)]);
    }
    members.emplace_back("completeness", std::move(c));
    return V::MakeObject(std::move(members));
  }
};

// The description, and the participants when the read has them.
void overviewWholeComponents(overviewFrame& f) {
  f.component["description"] = f.read.description;
  f.completeness["description"] = completionJSON(reviewComplete("complete"));
  if (f.read.participants) {
    f.component["participants"] = *f.read.participants;
    f.completeness["participants"] = completionJSON(reviewComplete("complete"));
  } else {
    f.component["participants"] = V::Null();
    f.completeness["participants"] =
        completionJSON(reviewComplete("unavailable", "content_unavailable"));
  }
}

// The first page of each collection; the files page is kept for the diff.
Result<std::optional<reviewPage>> overviewFirstPages(overviewFrame& f) {
  // The result has three outcomes: an error for a fatal failure, an empty optional when the files
  // page alone failed, and the page itself. The empty case makes overviewDiff leave the diff to a
  // later call.
  std::optional<reviewPage> filesPage;
  for (const char* c : {"files", "checks", "tasks", "comments"}) {
    reviewComponentInput first = continuationFor(f.in, f.snapshot(), c);
    first.page_size.reset();
    auto page = readCompactPage(f.ctx, f.session, f.targets, f.read, first);
    if (!page) {
      reviewFailureClass failure = reviewFailure(page.error());
      // Only a fatal failure stops the loop; otherwise the component is marked unavailable and the
      // remaining collections are still read.
      if (failure.fatal) return Fail(page.error());
      f.component[c] = V::Null();
      f.completeness[c] = completionJSON(reviewComplete("unavailable", failure.reason));
      continue;
    }
    f.component[c] = page->page.items;
    f.completeness[c] = completionJSON(compactPageCompletion(page->page), page->next);
    // The move comes last because the items and the completeness above are taken from the same
    // page. The string_view makes this a comparison of text, not of pointers.
    if (std::string_view(c) == "files") filesPage = std::move(page->page);
  }
  return filesPage;
}

// The diff: read whole with the overview when the pull request is small,
// else the call that reads it.
Status overviewDiff(overviewFrame& f, const std::optional<reviewPage>& filesPage) {
  // The "not requested" record is written first so that the early return leaves a usable entry
  // with its continuation; the outcomes below overwrite it, which also clears next_call.
  f.component["diff"] = V::Null();
  f.completeness["diff"] =
      completionJSON(reviewComplete("not_included", "not_requested"), f.next("diff"));
  if (!filesPage || !diffIncluded(*filesPage)) return {};
  auto diff = compactDiff(f.ctx, f.session, f.targets, &*filesPage, f.read,
                          continuationFor(f.in, f.snapshot(), "diff"));
  if (diff) {
    reviewCompletion c = reviewDiffCompletion(*diff);
    f.completeness["diff"] = completionJSON(c);
    // An unavailable diff keeps null data, so only its completeness record tells the reader what
    // happened.
    if (c.status != "unavailable") f.component["diff"] = json::Encode(*diff);
    return {};
  }
  reviewFailureClass failure = reviewFailure(diff.error());
  if (failure.fatal) return Fail(diff.error());
  f.completeness["diff"] = completionJSON(reviewComplete("unavailable", failure.reason));
  return {};
}

// The overview within limit: whole components go, largest first, until it
// fits.
Result<V> fittedOverview(overviewFrame& f, int64_t limit) {
  // Each pass sets one non-null component to null, so the loop ends after at most seven drops. The
  // size is measured anew every time because the dropped component's next_call adds bytes of its
  // own.
  V data = f.overview();
  while (reviewEncodedSize(f.session.Context, data) > limit) {
    std::vector<std::pair<int64_t, std::string>> candidates;
    for (std::string_view name : kReviewComponentNames) {
      const V& v = f.component[std::string(name)];
      if (v.IsNull()) continue;
      candidates.emplace_back(static_cast<int64_t>(json::Write(v, {.escape_html = true}).size()),
                              std::string(name));
    }
    // Everything that can go has gone, so the snapshot, metadata and completeness records alone
    // exceed the limit.
    if (candidates.empty()) return Fail(reviewSizeError("review_metadata_too_large"));
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      // Equal sizes fall back to the name, which makes the choice repeatable for the same content.
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    const std::string& drop = candidates.front().second;
    f.component[drop] = V::Null();
    // A dropped collection also loses the continuation of its first page. The new call starts from
    // the beginning, as the page that was read is no longer in the result.
    f.completeness[drop] =
        completionJSON(reviewComplete("not_included", "response_budget"), f.next(drop));
    data = f.overview();
  }
  return data;
}

}  // namespace

Result<mcp::ToolReply> compactReviewContext(const Context& outer, const Session& callSession,
                                            const reviewContextInput& in,
                                            const mcpTargets* targets) {
  callDeadline deadline(outer);
  const Context& ctx = deadline.ctx;
  const Session session = compactReviewSession(callSession);
  auto begun = beginCompactReview(ctx, session, in.pull_request_id, in.snapshot);
  if (!begun) return Fail(begun.error());
  overviewFrame f{{ctx, session, targets, in, *begun}, {}, {}};

  overviewWholeComponents(f);
  auto filesPage = overviewFirstPages(f);
  if (!filesPage) return Fail(filesPage.error());
  if (Status s = overviewDiff(f, *filesPage); !s) return Fail(s.error());
  auto data = fittedOverview(f, reviewLimit(in.limit));
  if (!data) return Fail(data.error());
  // Runs after all reads and before the reply, so a failure here discards the assembled overview
  // instead of returning it.
  if (Status done = finishCompactReview(ctx, session, f.snapshot()); !done) {
    return Fail(done.error());
  }
  return reply(session, std::move(*data));
}

namespace {

// What every component read shares: the call's, and the result it fills
// (data, next_call and completeness), which each component's reader sets.
struct componentFrame : reviewCallFrame<reviewComponentInput> {
  int64_t limit;
  // The continuation base: the observed snapshot and the effective limit.
  reviewComponentInput base;
  // These defaults describe a finished read with nothing to continue. A reader that sets only
  // data, as the description does, therefore reports complete.
  V data = V::Null();
  V next = V::Null();
  reviewCompletion completion = reviewComplete("complete");

  // Data is passed in rather than taken from the field: measuring passes a copy, while the final
  // reply moves it. The other members come from the frame as it stands, so completion and next
  // must be set before a size is taken.
  V result(V d) const {
    return V::MakeObject(
        {{"schema_version", V::String("quinda.review-component.v1")},
         {"snapshot", json::Encode(read.read.Snapshot)},
         {"revision_check", V::String(read.read.Mode)},
         {"component", V::String(in.component)},
         {"selection",
          V::MakeObject({{"path", in.path ? V::String(*in.path) : V::Null()},
                         {"comment_id", in.comment_id ? V::Int(*in.comment_id) : V::Null()}})},
         {"data", std::move(d)},
         {"completeness", json::Encode(completion)},
         {"next_call", next}});
  }
  int64_t encodedSize() const { return reviewEncodedSize(session.Context, result(data)); }
  bool fits() const { return encodedSize() <= limit; }
  // A non-fatal read failure marks the result; anything else ends the call.
  Status failed(const Error& err) {
    reviewFailureClass f = reviewFailure(err);
    if (f.fatal) return Fail(err);
    data = V::Null();
    next = V::Null();
    completion = reviewComplete("unavailable", f.reason);
    return {};
  }
};

Status readParticipants(componentFrame& f) {
  if (f.read.participants) {
    f.data = V::MakeObject({{"items", *f.read.participants}});
  } else {
    f.completion = reviewComplete("unavailable", "content_unavailable");
  }
  return {};
}

// One comment by its id.
Status readComment(componentFrame& f) {
  // comment_id is dereferenced without a test here; readComponent calls this only when it is set.
  const reviewComponentInput& in = f.in;
  auto p = prBase(f.session, std::to_string(in.pull_request_id),
                  {"comments", std::to_string(*in.comment_id)});
  if (!p) return Fail(p.error());
  bitbucket::Request req;
  req.Method = "GET";
  req.Path = *p;
  req.MaxBytes = kReviewPageBytes;
  auto resp = f.session.Client->Do(f.ctx, req);
  if (!resp) {
    const clierr::Error* rec = clierr::Find(resp.error());
    // An oversized response ends the call with a size error instead of going through failed(),
    // where it might become a mere "unavailable" result.
    if (rec != nullptr && rec->Code == "response_too_large") {
      return Fail(reviewSizeError("component_item_too_large"));
    }
    return f.failed(resp.error());
  }
  auto doc = json::Parse(resp->Body);
  std::optional<V> comment;
  if (doc) comment = projectReviewComment(*doc, false);
  // An answer that does not parse, cannot be projected or carries another id is treated as a
  // failed read, so a different comment is never returned under the requested id.
  if (!comment || comment->Find("id")->AsInt64() != *in.comment_id) {
    return f.failed(listPageError());
  }
  // Copied into a string of its own before the next line moves the comment away.
  const std::string availability(comment->Find("body_availability")->Str());
  f.data = V::MakeObject({{"item", std::move(*comment)}});
  if (availability == "unavailable") f.completion = reviewComplete("partial", "body_omitted");
  if (availability == "deleted") f.completion = reviewComplete("partial", "deleted_content");
  return {};
}

// One page of files, checks, tasks or comments.
Status readCollection(componentFrame& f) {
  // Reads with base, not the raw input, so the observed snapshot and the effective limit apply to
  // the page.
  auto page = readCompactPage(f.ctx, f.session, f.targets, f.read, f.base);
  if (!page) return f.failed(page.error());
  f.data = page->page.ToJSON();
  f.next = page->next;
  f.completion = compactPageCompletion(page->page);
  return {};
}

// A fork's diff cannot be narrowed to one file by commit range: the call
// that reads the whole diff instead.
Status readForkFileDiff(componentFrame& f) {
  f.completion = reviewComplete("unavailable", "focused_diff_unavailable");
  // Data stays null. The continuation drops the path and starts at byte zero, since an offset into
  // one file's diff means nothing in the whole one.
  reviewComponentInput whole = f.base;
  whole.path.reset();
  whole.offset = 0;
  f.next = reviewNext(f.session, f.targets, whole);
  return {};
}

// The range of the diff a read returns, from the asked offset: every field
// of the result is set from its end, but the text, which stays empty while
// the end is searched for. The encoded size of the result with the text is
// that size plus the text's escaped bytes, which are counted from the bytes
// alone, so no candidate range is copied or written.
struct diffRange {
  // Members are initialised in declaration order, and that order matters: whole takes the text out
  // of cut, size is read from whole and offset is capped by size. An offset past the end becomes
  // size and gives an empty last range.
  componentFrame& f;
  reviewDiffData& cut;
  const std::string whole;
  const int64_t size;
  const int64_t offset;

  diffRange(componentFrame& frame, reviewDiffData& diff)
      : f(frame),
        cut(diff),
        whole(std::move(diff.text)),
        size(static_cast<int64_t>(whole.size())),
        offset(std::min(frame.in.offset.value_or(0), size)) {}

  // Returns a view into whole, valid while this object lives. The end must lie between offset and
  // size.
  std::string_view range(int64_t e) const {
    return std::string_view(whole).substr(static_cast<size_t>(offset),
                                          static_cast<size_t>(e - offset));
  }
  // With size 5000 and offset 1000, an end of 3000 sets next_offset to 3000, has_more to true and
  // a next call from 3000; an end of 5000 leaves no next call. The positions are set before
  // completion and data are derived from cut, so the order must stay.
  void setRange(int64_t e) {
    cut.text.clear();
    cut.offset = offset;
    cut.next_offset = e;
    cut.has_more = e < size;
    f.next = V::Null();
    if (cut.has_more) {
      reviewComponentInput more = f.base;
      more.offset = e;
      f.next = reviewNext(f.session, f.targets, more);
    }
    f.completion = reviewDiffCompletion(cut);
    f.data = json::Encode(cut);
  }
};

constexpr json::EscapeCount kCounted{.escape_html = true};

// Whether the whole rest fits, unless its bytes alone are over the limit.
bool restFits(diffRange& w) {
  const int64_t limit = w.f.limit;
  // Escaping never makes text shorter, so a rest with more raw bytes than the limit is refused
  // without being scanned.
  if (w.size - w.offset > limit) return false;
  w.setRange(w.size);
  const auto rest = static_cast<int64_t>(json::EscapedSize(w.range(w.size), kCounted));
  // With a limit of 16384 and a rest of 15000 escaped bytes, the result around the text may take
  // 1384. If escaping pushes the rest past the limit, the right side is negative and the test
  // fails as it should.
  return w.f.encodedSize() <= limit - rest;
}

// The longest range that fits and ends before the text does. The encoded
// size grows with the range's end, its bytes and the digits of its
// position; from the most digits down, the longest range whose end has as
// many digits is the answer once its end does.
Result<int64_t> longestFittingEnd(diffRange& w) {
  const int64_t limit = w.f.limit;
  const int64_t offset = w.offset;
  // Tries an empty range first: if even the result without text is too large, no range can fit.
  w.setRange(offset);
  if (!w.f.fits()) return Fail(reviewSizeError("component_item_too_large"));
  // The end stays below size because the whole rest has already been refused, and within limit
  // bytes of the offset because each byte of text costs at least one in the output.
  int64_t top = std::min(w.size - 1, offset + limit);
  int64_t end = offset;
  while (top > offset) {
    // floor becomes the smallest number with as many digits as top, such as 10000 for 12000. Sizes
    // measured with top then hold for ends from floor to top, as their positions take equally many
    // digits.
    int64_t floor = 1;
    while (floor * 10 <= top) floor *= 10;
    w.setRange(top);
    const int64_t room = limit - w.f.encodedSize();
    const auto bytes = static_cast<int64_t>(
        json::EscapedPrefix(w.range(top), room > 0 ? static_cast<size_t>(room) : 0, kCounted));
    end = diffWindowEnd(w.whole, offset, offset + bytes);
    // Say offset is 9000 and top 12000. An end of 9990 falls below the floor of 10000, so it was
    // measured with a digit too many; top becomes 9999 and the range is measured again. The floor
    // is then 1000, below the offset, so no shorter position is possible and the result stands.
    if (end >= floor || floor <= offset) break;
    top = floor - 1;
  }
  // An empty range with text still to come would hand out a continuation at the same offset, and a
  // caller following it would never advance.
  if (end == offset && offset < w.size) return Fail(reviewSizeError("component_item_too_large"));
  return end;
}

// The diff from the asked offset, as much of it as the limit holds.
Status cutDiff(componentFrame& f, reviewDiffData& diff) {
  diffRange w(f, diff);
  // The bounds test comes first because an offset equal to size has no byte to look at; it is
  // accepted and gives an empty final range.
  if (w.offset < w.size && continuationByte(w.whole, w.offset)) {
    return clierr::Fail(clierr::New(
        "diff_offset_invalid",
        "Offset is inside a UTF-8 character; use the preceding next_call byte position.", 2));
  }
  int64_t end = w.size;
  if (!restFits(w)) {
    auto longest = longestFittingEnd(w);
    if (!longest) return Fail(longest.error());
    end = *longest;
  }
  // The search leaves the frame describing the last end it tried, so the chosen one is set again
  // before the text is added. setRange rebuilds data, so the text has to follow it.
  w.setRange(end);
  f.data.Set("text", V::String(std::string(w.range(end))));
  return {};
}

// The diff, or one file's diff when a path is asked for.
Status readComponentDiff(componentFrame& f) {
  const reviewComponentInput& in = f.in;
  // Passing no manifest makes compactDiff read a files page itself, as a component read has none
  // at hand.
  auto diff = compactDiff(f.ctx, f.session, f.targets, nullptr, f.read, f.base);
  if (!diff) return f.failed(diff.error());
  const std::vector<std::string>& reasons = diff->coverage.reason_codes;
  // When the diff does not match the requested path, data stays null so that another file's text
  // is not passed off as the one asked for.
  if (in.path && std::find(reasons.begin(), reasons.end(), "path_mismatch") != reasons.end()) {
    f.completion = reviewComplete("unavailable", "path_mismatch");
    return {};
  }
  // Ranges are byte positions in this text, so it is cut only when its length equals source_bytes.
  // Otherwise the record is returned unavailable and without a continuation.
  if (diff->text.size() != static_cast<size_t>(diff->source_bytes) ||
      (diff->coverage.status == "unavailable" && diff->text.empty())) {
    f.completion = reviewComplete("unavailable", "coverage_unavailable");
    f.data = json::Encode(*diff);
    return {};
  }
  return cutDiff(f, *diff);
}

// The reader of the component the call asks for.
Status readComponent(componentFrame& f) {
  // The order of the tests decides: a comment id wins over paging its collection, and a path
  // outside an immutable comparison is turned away before any diff is fetched. Names not caught
  // earlier end in the diff reader, so a new component needs its test above that.
  const reviewComponentInput& in = f.in;
  if (in.component == "description") {
    f.data = f.read.description;
    return {};
  }
  if (in.component == "participants") return readParticipants(f);
  if (in.comment_id) return readComment(f);
  if (reviewCollection(in.component)) return readCollection(f);
  if (in.path && f.read.read.Mode != kModeImmutableComparison) return readForkFileDiff(f);
  return readComponentDiff(f);
}

}  // namespace

Result<mcp::ToolReply> compactReviewComponent(const Context& outer, const Session& callSession,
                                              const reviewComponentInput& in,
                                              const mcpTargets* targets) {
  callDeadline deadline(outer);
  const Context& ctx = deadline.ctx;
  const Session session = compactReviewSession(callSession);
  // Checked before any read begins: a component read needs a snapshot, and one from another
  // repository is refused even if the pull request number exists in both.
  if (!in.snapshot || session.Context.repository_uuid != in.snapshot->repository_uuid) {
    return Fail(listCursorError());
  }
  auto begun = beginCompactReview(ctx, session, in.pull_request_id, in.snapshot);
  if (!begun) return Fail(begun.error());
  const compactReviewRead& read = *begun;
  // base starts as a copy of the input, so path, cursor, page size and offset carry over; the next
  // two lines replace only the snapshot and the limit.
  componentFrame f{{ctx, session, targets, in, read}, reviewLimit(in.limit), in};
  f.base.snapshot = toInputSnapshot(read.read.Snapshot);
  f.base.limit = f.limit;

  if (Status s = readComponent(f); !s) return Fail(s.error());
  // Diff ranges were already cut to size, but descriptions, participants and single comments were
  // not, so this is where they meet the limit. It must precede the reply, which moves data out of
  // the frame.
  if (!f.fits()) return Fail(reviewSizeError("component_item_too_large"));
  if (Status done = finishCompactReview(ctx, session, read.read.Snapshot); !done) {
    return Fail(done.error());
  }
  return reply(session, f.result(std::move(f.data)));
}

// Each handler captures the shared pointer by value and so keeps the connection alive as long as
// the server holds the tool. The output schemas are fixed at registration by whether targets
// exist, while the handlers look at targets on each call and pass null when there are none.
void addMCPReviewTools(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn) {
  const bool targeted = conn->targets.has_value();
  mcp::Tool context = mcpToolOf("pr_review_context", kContextDescription, reviewContextSchema());
  context.outputSchema = reviewDeclaredOutputSchema(false, targeted);
  addMCPTool<reviewContextInput>(server, conn, std::move(context),
                                 [conn](const Context& ctx, Session& session,
                                        const mcp::CallToolRequest&, const reviewContextInput& in) {
                                   return compactReviewContext(
                                       ctx, session, in, conn->targets ? &*conn->targets : nullptr);
                                 });
  mcp::Tool read = mcpToolOf("pr_review_read", kReadDescription, reviewComponentSchema(false));
  read.outputSchema = reviewDeclaredOutputSchema(true, targeted);
  addMCPTool<reviewComponentInput>(
      server, conn, std::move(read),
      [conn](const Context& ctx, Session& session, const mcp::CallToolRequest&,
             const reviewComponentInput& in) {
        return compactReviewComponent(ctx, session, in, conn->targets ? &*conn->targets : nullptr);
      });
}

}  // namespace quinda::app
