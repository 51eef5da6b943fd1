/*
 * Reads a Bitbucket pull request and its files, tasks, checks and comments for a review, and turns
 * them into JSON records bound to one snapshot of the two head commits. beginCompactReview fixes
 * the snapshot and the shown metadata, readCompactPage fetches one page of a collection, and
 * finishCompactReview reads the heads again and fails if they moved in between. An item that does
 * not read as expected fails its whole page instead of being dropped. Pages and items carry
 * ready-made follow-up calls, built by reviewNext, and reviewFailure sorts errors into those that
 * end the review and those that become a reason.
 */
#include "internal/app/mcp/review/pages.hpp"

#include <algorithm>
#include <set>

#include "internal/app/mcp/records/continuation.hpp"
#include "internal/app/mcp/records/review_cursor.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/tools/list_items.hpp"
#include "internal/app/mcp/tools/list_pages.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/base/uuid.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/utf8.hpp"
#include "internal/json/write.hpp"
#include "internal/security/guards.hpp"

namespace quinda::app {

namespace {

using V = json::Value;

// Treats a JSON null, a missing key and a value that is not an object alike, so callers that must
// reject a wrong type check it themselves. The pointer leads into v and is good only as long as v
// is.
const V* member(const V& v, std::string_view key) {
  if (!v.IsObject()) return nullptr;
  const V* m = v.Find(key);
  return m != nullptr && !m->IsNull() ? m : nullptr;
}
// Null when either step is missing; a first member that is not an object also counts as missing.
const V* path(const V& v, std::string_view a, std::string_view b) {
  const V* m = member(v, a);
  return m != nullptr ? member(*m, b) : nullptr;
}
// A text member: null when absent or null, none when of another type.
std::optional<V> text(const V* m) {
  if (m == nullptr) return V::Null();
  if (!m->IsString()) return std::nullopt;
  return *m;
}
// Has three outcomes: a null value when the member is absent, none when it is not an integer or
// lies below min, and the number otherwise. A 0 is thus fine for line counts, read with min 0, but
// rejected for IDs, read with min 1.
std::optional<V> count(const V* m, int64_t min) {
  if (m == nullptr) return V::Null();
  auto n = m->IsNumber() ? m->AsInt64() : std::nullopt;
  if (!n || *n < min) return std::nullopt;
  return V::Int(*n);
}
// Turns a wrong type into an empty text, so it suits only members whose type was checked before or
// does not matter.
std::string stringOr(const V* m) {
  return m != nullptr && m->IsString() ? std::string(m->Str()) : "";
}

Error recordError(const char* code, const char* message, int exit) {
  return clierr::ToError(clierr::New(code, message, exit));
}

// The author record {uuid, display_name}, null when absent; none for a UUID
// that is not one.
std::optional<V> reviewAuthor(const V* raw) {
  if (raw == nullptr) return V::Null();
  if (!raw->IsObject()) return std::nullopt;
  auto name = text(member(*raw, "display_name"));
  if (!name) return std::nullopt;
  // An author without a UUID is kept, with a null in its place.
  V uuid = V::Null();
  if (const V* u = member(*raw, "uuid")) {
    if (!u->IsString()) return std::nullopt;
    auto normal = ParseUUID(u->Str());
    if (!normal) return std::nullopt;
    uuid = V::String(*normal);
  }
  return V::MakeObject({{"uuid", std::move(uuid)}, {"display_name", std::move(*name)}});
}

// Errors of the client pass through unchanged, because readPageRecord and reviewFailure look at
// their codes. A body that is not a JSON object becomes the malformed page error, for the pull
// request record as well as for lists.
Result<V> readJSON(const Context& ctx, const Session& session, bitbucket::Request req) {
  req.Method = "GET";
  auto resp = session.Client->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  auto doc = json::Parse(resp->Body);
  if (!doc || !doc->IsObject()) return Fail(listPageError());
  return std::move(*doc);
}

// The heads of a pull request body, as the snapshot reads them.
// An object member whose named members are texts; absent or null members
// read as empty.
bool textsMember(const V& v, std::string_view key, std::initializer_list<std::string_view> texts) {
  const V* m = member(v, key);
  if (m == nullptr) return true;
  if (!m->IsObject()) return false;
  return std::all_of(texts.begin(), texts.end(), [m](std::string_view t) {
    const V* x = member(*m, t);
    return x == nullptr || x->IsString();
  });
}

// The pull request's heads as its record types them: each reference, when
// present, an object with branch {name}, commit {hash} and repository {uuid,
// full_name}. A head of another type is a malformed answer; a missing one
// reads as empty and leaves the snapshot invalid.
Result<prx::ReviewSnapshot> observedSnapshot(const Session& session, const V& body) {
  if (!body.IsObject()) return Fail(listPageError());
  const V* id = member(body, "id");
  // A missing or non-numeric ID reads as 0 and is left to the callers' comparison with the
  // expected ID. A number that does not fit an int64 is malformed at once.
  auto n = id != nullptr && id->IsNumber() ? id->AsInt64() : std::optional<int64_t>(0);
  if (!n) return Fail(listPageError());
  // Types are checked before the hashes are taken, since stringOr would turn a hash of the wrong
  // type into an empty one and hide the malformed answer.
  for (const char* side : {"source", "destination"}) {
    const V* ref = member(body, side);
    if (ref != nullptr && (!ref->IsObject() || !textsMember(*ref, "branch", {"name"}) ||
                           !textsMember(*ref, "commit", {"hash"}) ||
                           !textsMember(*ref, "repository", {"uuid", "full_name"}))) {
      return Fail(listPageError());
    }
  }
  auto hash = [&body](const char* side) {
    const V* ref = member(body, side);
    return ref != nullptr ? stringOr(path(*ref, "commit", "hash")) : std::string();
  };
  prx::ReviewSnapshot s;
  // Taken from the session, not from the answer; setReviewHeads later compares the heads' own
  // repositories with it.
  s.repository_uuid = session.Context.repository_uuid;
  s.pull_request_id = *n;
  s.source_hash = hash("source");
  s.destination_hash = hash("destination");
  return s;
}

// Serves both the first and the last read of a review, so the two snapshots compared come from the
// same request.
Result<V> readPR(const Context& ctx, const Session& session, int64_t id) {
  auto p = prBase(session, std::to_string(id));
  if (!p) return Fail(p.error());
  bitbucket::Request req;
  req.Path = *p;
  req.MaxBytes = kReviewPRBytes;
  return readJSON(ctx, session, std::move(req));
}

// Bitbucket returns just the fields named here, so each list must hold all that its projection
// reads. Without values.status, for instance, projectReviewFile would reject every item and no
// files page could be read. The leading fields are those of the page itself, among them the link
// to the next page.
const char* kFilesFields =
    "next,page,pagelen,size,values.old.path,values.new.path,values.status,values.lines_added,"
    "values.lines_removed";
const char* kChecksFields =
    "next,page,pagelen,size,values.key,values.commit.hash,values.state,values.name,"
    "values.description,values.created_on,values.updated_on";
const char* kTasksFields =
    "next,page,pagelen,size,values.id,values.state,values.creator.uuid,"
    "values.creator.display_name,values.content.raw,values.comment.id,values.created_on,"
    "values.updated_on";

// Whatever is set here is also what validateReviewNext expects to find in the link to the next
// page, so a new parameter affects that check too.
bitbucket::QueryValues reviewPageQuery(std::string_view component, int64_t page, int64_t size) {
  bitbucket::QueryValues q{{"page", {std::to_string(page)}}, {"pagelen", {std::to_string(size)}}};
  if (component == "files") q["fields"] = {kFilesFields};
  if (component == "checks") q["fields"] = {kChecksFields};
  if (component == "tasks") {
    // Resolved tasks are filtered out by Bitbucket, so a page counts open tasks only.
    q["q"] = {"state=\"UNRESOLVED\""};
    q["fields"] = {kTasksFields};
  }
  if (component == "comments") {
    // Asks for the bodies at first; readPageRecord replaces this list by the one without them if
    // the answer is too large.
    q["fields"] = {std::string(kCommentFieldsWithoutBodies) + ",values.content.raw"};
    q["sort"] = {"created_on"};
  }
  return q;
}

// The length is in bytes, not characters. A path must be UTF-8 because it is written into JSON
// records and follow-up calls.
bool validPath(std::string_view p) {
  return !p.empty() && p.size() <= 4096 && p.find('\0') == std::string_view::npos &&
         json::utf8::Valid(p.data(), p.size());
}

// One item of the component's page: the record and its key within the page.
struct projected {
  V record;
  std::string key;
  // Set for the files component alone; takeItems collects these as typed entries beside the JSON
  // records.
  std::optional<reviewFile> file;
};

// A changed file: its old and new paths (one may be absent), its status and
// counts, and the call that reads its diff; keyed by both paths.
std::optional<projected> projectReviewFile(const V& raw, const Session& session,
                                           const mcpTargets* targets,
                                           const reviewComponentInput& in) {
  reviewFile f;
  // The outer optional says whether the path is acceptable, the inner one whether there is a path
  // at all. An added file gives an empty inner value for "old", while a path with a NUL byte gives
  // an empty outer one and rejects the item.
  auto pathOf = [&](const char* side) -> std::optional<std::optional<std::string>> {
    const V* p = path(raw, side, "path");
    if (p == nullptr) return std::optional<std::string>();
    if (!p->IsString() || !validPath(p->Str())) return std::nullopt;
    return std::optional<std::string>(p->Str());
  };
  auto o = pathOf("old"), n = pathOf("new");
  const V* status = member(raw, "status");
  auto added = count(member(raw, "lines_added"), 0);
  auto removed = count(member(raw, "lines_removed"), 0);
  // One side may lack a path, but not both. Counts may be absent, as opposed to negative or not a
  // number, which rejects the file.
  if (!o || !n || (!*o && !*n) || status == nullptr || !status->IsString() || !added || !removed) {
    return std::nullopt;
  }
  f.old_path = *o;
  f.new_path = *n;
  f.status = status->Str();
  // An absent count stays unset instead of becoming 0, so that an unknown count cannot pass for a
  // file without added or removed lines.
  if (!added->IsNull()) f.lines_added = added->AsInt64();
  if (!removed->IsNull()) f.lines_removed = removed->AsInt64();
  reviewComponentInput d;
  d.pull_request_id = in.pull_request_id;
  d.snapshot = in.snapshot;
  d.limit = reviewLimit(in.limit);
  d.component = "diff";
  // A deleted file has no new path and is asked for by its old one.
  d.path = f.new_path ? f.new_path : f.old_path;
  d.offset = 0;
  f.next_call = reviewNext(session, targets, d);
  // Written as a JSON array so that the two paths cannot run together and an absent side stays
  // distinct: a deletion of a gives ["a",null], an addition of a gives [null,"a"].
  V key = V::MakeArray({f.old_path ? V::String(*f.old_path) : V::Null(),
                        f.new_path ? V::String(*f.new_path) : V::Null()});
  return projected{json::Encode(f), json::Write(key), f};
}

// An open task with its author, body and the comment it belongs to; keyed by
// its ID.
std::optional<projected> projectReviewTask(const V& raw) {
  auto id = count(member(raw, "id"), 1);
  auto author = reviewAuthor(member(raw, "creator"));
  auto state = text(member(raw, "state"));
  auto body = text(path(raw, "content", "raw"));
  auto created = text(member(raw, "created_on")), updated = text(member(raw, "updated_on"));
  V commentID = V::Null();
  // A task need not belong to a comment and then has a null comment_id. If it names a comment,
  // that comment must have a usable ID, or the task is rejected.
  if (const V* c = member(raw, "comment")) {
    auto cid = count(member(*c, "id"), 1);
    if (!cid || cid->IsNull()) return std::nullopt;
    commentID = *cid;
  }
  if (!id || id->IsNull() || !author || !state || !body || !created || !updated) {
    return std::nullopt;
  }
  // Copied before the ID is moved into the record below.
  std::string key(id->NumberText());
  return projected{V::MakeObject({{"id", std::move(*id)},
                                  {"state", std::move(*state)},
                                  {"author", std::move(*author)},
                                  {"body", std::move(*body)},
                                  {"comment_id", std::move(commentID)},
                                  {"created_on", std::move(*created)},
                                  {"updated_on", std::move(*updated)}}),
                   std::move(key), std::nullopt};
}

// A commit status; keyed by its non-empty key.
std::optional<projected> projectReviewCheck(const V& raw) {
  const V* key = member(raw, "key");
  // The key is the one member a check cannot lack; the others become null when absent and reject
  // the check when they are not texts.
  if (key == nullptr || !key->IsString() || key->Str().empty()) return std::nullopt;
  V::Object out = {{"key", *key}};
  for (const char* f :
       {"commit_hash", "state", "name", "description", "created_on", "updated_on"}) {
    // The hash lies one level deeper in Bitbucket's record than in the one built here.
    const V* m =
        std::string_view(f) == "commit_hash" ? path(raw, "commit", "hash") : member(raw, f);
    auto t = text(m);
    if (!t) return std::nullopt;
    out.emplace_back(f, std::move(*t));
  }
  return projected{V::MakeObject(std::move(out)), std::string(key->Str()), std::nullopt};
}

// A comment, with the call that reads its body when the page left it out;
// keyed by its ID.
std::optional<projected> projectReviewPageComment(const V& raw, bool bodyless,
                                                  const Session& session, const mcpTargets* targets,
                                                  const reviewComponentInput& in) {
  auto comment = projectReviewComment(raw, bodyless);
  if (!comment) return std::nullopt;
  std::string key(comment->Find("id")->NumberText());
  const std::string_view availability = comment->Find("body_availability")->Str();
  V bodyNext = V::Null();
  // Only a body left out for its size gets a call to fetch it; for any other availability the call
  // stays null. The call names the single comment by its ID, so it does not read the page again.
  if (availability == "omitted_size_limit" || availability == "omitted_upstream_limit") {
    reviewComponentInput b;
    b.pull_request_id = in.pull_request_id;
    b.snapshot = in.snapshot;
    b.limit = reviewLimit(in.limit);
    b.component = "comments";
    b.comment_id = comment->Find("id")->AsInt64();
    bodyNext = reviewNext(session, targets, b);
  }
  return projected{
      V::MakeObject({{"comment", std::move(*comment)}, {"body_next_call", std::move(bodyNext)}}),
      std::move(key), std::nullopt};
}

std::optional<projected> projectReviewItem(const V& raw, bool bodyless, const Session& session,
                                           const mcpTargets* targets,
                                           const reviewComponentInput& in) {
  if (!raw.IsObject()) return std::nullopt;
  if (in.component == "files") return projectReviewFile(raw, session, targets, in);
  if (in.component == "tasks") return projectReviewTask(raw);
  if (in.component == "checks") return projectReviewCheck(raw);
  if (in.component == "comments")
    return projectReviewPageComment(raw, bodyless, session, targets, in);
  // An unknown component yields no item, which takeItems reports as a malformed page.
  return std::nullopt;
}

// Bitbucket's link to the next page must name the same collection of the same
// repository with the same query, one page further.
Status validateReviewNext(const Context& ctx, const Session& session, const std::string& link,
                          const std::string& requestPath, const bitbucket::QueryValues& query,
                          int64_t requested) {
  auto next = readContinuationURL(link);
  if (!next) return Fail(upstreamContinuationError());
  // The link has to lead exactly one page on: after page 3 only page 4 is accepted, so a link that
  // repeats or skips pages cannot make the review loop or lose items.
  auto page = listNumber(next->query, "page", 2, kMaxCursorPage);
  if (!page || *page != requested + 1) return Fail(upstreamContinuationError());
  // The query as it was really sent, with just the page number advanced, is the measure for the
  // link's own query.
  bitbucket::QueryValues expected = query;
  expected["page"] = {std::to_string(requested + 1)};
  if (!linkQueryWithin(next->query, expected)) return Fail(upstreamContinuationError());
  // The collection below the repository is the one read; which repository the
  // link names, and in which workspace, is the list tools' check: Bitbucket
  // may spell either by name or by UUID.
  auto suffix = collectionSuffix(decodedAPIPath(requestPath));
  if (!suffix) return Fail(upstreamContinuationError());
  const std::string uuid = ParseUUID(session.Context.repository_uuid).value_or("");
  auto named = linkNamesRepository(ctx, session, next->decodedPath, *suffix, uuid);
  // An error of the check itself is passed on as it is; a link found to name another repository
  // becomes a continuation error.
  if (!named) return Fail(named.error());
  if (!*named) return Fail(upstreamContinuationError());
  return {};
}

}  // namespace

// Also used for a malformed pull request record. reviewFailure turns its code into
// content_unavailable.
Error listPageError() {
  return recordError("invalid_list_page",
                     "Bitbucket returned a malformed or incomplete list page. No items were "
                     "discarded. Restart the list without cursor.",
                     7);
}

Error reviewSizeError(std::string code) {
  return clierr::ToError(clierr::New(
      std::move(code),
      "The complete structured result cannot fit this limit. Raise limit up to 1048576 bytes, or "
      "retry a collection with smaller page_size. A single oversized item may remain "
      "unavailable; raw CLI access is a manual alternative.",
      7));
}

// Uses the projection of the comments list tool, so a comment has the same shape in a review as in
// that list.
std::optional<json::Value> projectReviewComment(const V& raw, bool bodyless) {
  auto projected = projectListItem(mcpToolNamed(mcpToolRole::comments), raw, bodyless);
  if (!projected) return std::nullopt;
  return std::move(projected->item);
}

namespace {

// One head of the pull request as its record gives it; absent members read
// as empty.
prx::BranchRef reviewBranchRef(const V& body, const char* side) {
  prx::BranchRef b;
  if (const V* r = member(body, side)) {
    b.branch.name = stringOr(path(*r, "branch", "name"));
    b.commit.hash = stringOr(path(*r, "commit", "hash"));
    b.repository.uuid = stringOr(path(*r, "repository", "uuid"));
    b.repository.full_name = stringOr(path(*r, "repository", "full_name"));
  }
  return b;
}

// The pull request's heads, and the revision check they allow: immutable
// comparison when both heads are in the snapshot's repository.
void setReviewHeads(reviewRead& read, const V& body, int64_t id) {
  read.Metadata.id = id;
  read.Metadata.source = reviewBranchRef(body, "source");
  read.Metadata.destination = reviewBranchRef(body, "destination");
  const std::string& uuid = read.Snapshot.repository_uuid;
  // A pull request from a fork has a source repository with another UUID and so falls back to
  // observed heads.
  read.Mode = read.Metadata.source.repository.uuid == uuid &&
                      read.Metadata.destination.repository.uuid == uuid
                  ? kModeImmutableComparison
                  : kModeObservedHeads;
}

// The metadata and description the review shows, each member of its type.
Status setShownReviewMetadata(compactReviewRead& out, const V& body, int64_t id) {
  const V* title = member(body, "title");
  const V* state = member(body, "state");
  auto description = text(member(body, "description"));
  auto author = reviewAuthor(member(body, "author"));
  auto branch = [&](const char* side) {
    const V* ref = member(body, side);
    return ref != nullptr ? text(path(*ref, "branch", "name")) : std::optional<V>(V::Null());
  };
  auto source = branch("source"), destination = branch("destination");
  // Title and state are required. Description, branch names and author may be absent and are shown
  // as null, but a wrong type in any of them fails the review's start.
  if (title == nullptr || !title->IsString() || state == nullptr || !state->IsString() ||
      !description || !source || !destination) {
    return Fail(listPageError());
  }
  if (!author) return Fail(listPageError());
  out.metadata = V::MakeObject({{"id", V::Int(id)},
                                {"title", *title},
                                {"state", *state},
                                {"source_branch", std::move(*source)},
                                {"destination_branch", std::move(*destination)},
                                {"author", std::move(*author)}});
  out.description = V::MakeObject({{"text", std::move(*description)}});
  return {};
}

// The participants when the body lists them and every one reads; nothing
// otherwise, which leaves only them unavailable.
std::optional<V> reviewParticipants(const V& body) {
  const V* raw = body.Find("participants");
  if (raw == nullptr || !raw->IsArray()) return std::nullopt;
  V list = V::MakeArray();
  // One unreadable participant discards the list, so that a shortened list cannot be taken for the
  // full one.
  for (const V& p : raw->Items()) {
    auto role = text(member(p, "role")), pstate = text(member(p, "state"));
    const V* approved = member(p, "approved");
    auto user = reviewAuthor(member(p, "user"));
    // The object check is needed although the members were already read: member finds nothing in a
    // plain string, which would otherwise become a participant made of nulls.
    if (!p.IsObject() || !role || !pstate || !user || (approved && !approved->IsBool())) {
      return std::nullopt;
    }
    list.Push(V::MakeObject({{"role", std::move(*role)},
                             {"approved", approved ? *approved : V::Null()},
                             {"state", std::move(*pstate)},
                             {"user", std::move(*user)}}));
  }
  return list;
}

}  // namespace

Result<compactReviewRead> beginCompactReview(const Context& ctx, const Session& session, int64_t id,
                                             const std::optional<reviewSnapshot>& expected) {
  auto body = readPR(ctx, session, id);
  if (!body) return Fail(body.error());
  auto snapshot = observedSnapshot(session, *body);
  if (!snapshot) return Fail(snapshot.error());
  compactReviewRead out;
  reviewRead& read = out.read;
  read.Snapshot = std::move(*snapshot);
  // Compared before the snapshot is validated, so a caller that continues with older heads is told
  // that they are stale. Both the heads and the ID asked for must agree with the expected
  // snapshot.
  if (expected &&
      (fromInputSnapshot(*expected) != read.Snapshot || expected->pull_request_id != id)) {
    return Fail(staleSnapshot(fromInputSnapshot(*expected), read.Snapshot));
  }
  // Catches an answer for another pull request, as well as the ID 0 that observedSnapshot gives
  // for a missing one.
  if (read.Snapshot.pull_request_id != id || !validateSnapshot(read.Snapshot)) {
    return clierr::Fail(
        clierr::New("review_snapshot_unavailable",
                    "PR metadata must provide valid repository UUID, PR ID and both hashes.", 6));
  }
  setReviewHeads(read, *body, id);
  // Unreadable metadata fails the whole call, whereas unreadable participants just leave their
  // field empty.
  if (Status s = setShownReviewMetadata(out, *body, id); !s) return Fail(s.error());
  out.participants = reviewParticipants(*body);
  return out;
}

// Belongs after the last page of a review has been read. If either head changed since
// beginCompactReview, the pages may describe different revisions, and the stale snapshot error
// replaces the result.
Status finishCompactReview(const Context& ctx, const Session& session,
                           const prx::ReviewSnapshot& snapshot) {
  auto body = readPR(ctx, session, snapshot.pull_request_id);
  if (!body) return Fail(body.error());
  auto now = observedSnapshot(session, *body);
  if (!now) return Fail(now.error());
  if (*now != snapshot) return Fail(staleSnapshot(snapshot, *now));
  return {};
}

// The typed files are not written, since items already holds the same records.
json::Value reviewPage::ToJSON() const {
  return V::MakeObject({{"page", V::Int(page)},
                        {"pagelen", V::Int(pagelen)},
                        {"items", items},
                        {"has_more", V::Bool(hasMore)},
                        {"next_cursor", nextCursor ? V::String(*nextCursor) : V::Null()}});
}

namespace {

// One page of a review collection: where the page starts, the request for
// it, the items it holds and the cursor of the page after it.
struct compactPageCall {
  const Context& ctx;
  const Session& session;
  const mcpTargets* targets;
  const compactReviewRead& read;
  const reviewComponentInput& in;
  pageRead out{};
  bitbucket::QueryValues query{};
  std::string requestPath{};
  // Set when the comments had to be read without bodies, and passed on to the projection of each
  // item.
  bool bodyless = false;

  // The page and its size: the input's, or the cursor's, which must belong
  // to the same revision check.
  Status readPaging() {
    reviewPage& page = out.page;
    // This size holds for a first page only; a cursor brings its own size and overrides the
    // input's.
    page.pagelen = in.page_size.value_or(kReviewPageSize);
    if (in.cursor.empty()) return {};
    auto cursor = decodeReviewCursor(in);
    if (!cursor) return Fail(cursor.error());
    // The revision check is part of a cursor, so one made under immutable comparison is refused
    // once the heads allow no more than observed heads, and the other way round.
    if (cursor->revision_check != read.read.Mode) return Fail(listCursorError());
    page.page = cursor->page;
    page.pagelen = cursor->page_size;
    return {};
  }

  // The collection's path and query: files read the diffstat of the
  // reviewed revisions, the others the pull request's own collection.
  Status targetCollection() {
    query = reviewPageQuery(in.component, out.page.page, out.page.pagelen);
    if (in.component == "files") {
      auto target = reviewContentTarget(session, "diffstat", read.read);
      if (!target) return Fail(target.error());
      requestPath = target->path;
      if (target->query) {
        // A parameter of the target replaces one of the same name from the page query.
        for (const auto& [k, v] : *target->query) query[k] = v;
      }
      // Narrows the file list to a single path when the caller selected one.
      if (in.path) query["path"] = {*in.path};
      return {};
    }
    auto p = prBase(session, std::to_string(in.pull_request_id),
                    {in.component == "checks" ? "statuses" : in.component});
    if (!p) return Fail(p.error());
    requestPath = *p;
    return {};
  }

  // The page within its bounds; comments too large with their bodies are
  // read again without them.
  Result<upstreamPage> readPageRecord() {
    bitbucket::Request req;
    req.Path = requestPath;
    req.Query = query;
    req.MaxBytes = kReviewPageBytes;
    auto doc = readJSON(ctx, session, req);
    // Comments alone get a second try, and only for this error, since dropping the bodies is what
    // can make the answer fit. Any other failure is returned as it came.
    if (!doc && in.component == "comments") {
      const clierr::Error* rec = clierr::Find(doc.error());
      if (rec != nullptr && rec->Code == "response_too_large") {
        // Changes the member and not just the request, because takeNext later compares the next
        // link with the query that was really sent.
        query["fields"] = {kCommentFieldsWithoutBodies};
        req.Query = query;
        bodyless = true;
        doc = readJSON(ctx, session, req);
      }
    }
    if (!doc) return Fail(doc.error());
    auto record = upstreamPageOf(std::move(*doc));
    // The answer must fit the page number and size that were asked for, or its items could belong
    // to another page.
    if (!record || checkPageBounds(*record, out.page.page, out.page.pagelen, kWholePageBounds) !=
                       pageBoundFault::none) {
      return Fail(listPageError());
    }
    return std::move(*record);
  }

  // The page's items, each readable and of a key of its own.
  Status takeItems(const V::Array& values) {
    std::set<std::string> keys;
    for (const V& raw : values) {
      auto item = projectReviewItem(raw, bodyless, session, targets, in);
      // An item that repeats a key fails the page, as a repeated entry means the list cannot be
      // relied on. Keys are remembered for one page only, so repeats across pages are not noticed
      // here.
      if (!item || !keys.insert(item->key).second) return Fail(listPageError());
      out.page.items.Push(std::move(item->record));
      if (item->file) out.page.files.push_back(std::move(*item->file));
    }
    return {};
  }

  // The cursor and the call of the next page, when Bitbucket links one.
  Status takeNext(const std::string& link) {
    // No link means this is the last page; hasMore and the cursor keep their defaults.
    if (link.empty()) return {};
    reviewPage& page = out.page;
    if (Status s = validateReviewNext(ctx, session, link, requestPath, query, page.page); !s) {
      return Fail(s.error());
    }
    // The cursor records all the next read must agree with. After page 2 with 20 items a page, it
    // holds page 3 and size 20 along with the snapshot, the component and the revision check.
    reviewCursor c;
    c.revision_check = read.read.Mode;
    c.component = in.component;
    c.snapshot = toInputSnapshot(read.read.Snapshot);
    c.page = page.page + 1;
    c.page_size = page.pagelen;
    c.limit = reviewLimit(in.limit);
    page.nextCursor = encodeReviewCursor(c);
    page.hasMore = true;
    // Repeats the caller's input and changes only the cursor and the size. The size is written out
    // even if it came from the default or an earlier cursor, so that the call and its cursor
    // agree.
    reviewComponentInput n = in;
    n.cursor = *page.nextCursor;
    n.page_size = page.pagelen;
    out.next = reviewNext(session, targets, n);
    return {};
  }
};

}  // namespace

Result<pageRead> readCompactPage(const Context& ctx, const Session& session,
                                 const mcpTargets* targets, const compactReviewRead& read,
                                 const reviewComponentInput& in) {
  compactPageCall call{ctx, session, targets, read, in};
  if (Status s = call.readPaging(); !s) return Fail(s.error());
  if (Status s = call.targetCollection(); !s) return Fail(s.error());
  auto record = call.readPageRecord();
  if (!record) return Fail(record.error());
  if (Status s = call.takeItems(record->values); !s) return Fail(s.error());
  if (Status s = call.takeNext(record->next); !s) return Fail(s.error());
  // Moved explicitly, because a member of a local object is otherwise copied on return.
  return std::move(call.out);
}

// Judges this one answer, not the reading as a whole. The last of three pages is still partial, as
// continued_page, because it does not hold the first two. Omitted bodies are looked for only when
// the collection fits a single page.
reviewCompletion compactPageCompletion(const reviewPage& page) {
  if (page.hasMore) return reviewComplete("partial", "more_pages");
  if (page.page > 1) return reviewComplete("partial", "continued_page");
  for (const V& item : page.items.Items()) {
    // Comment records wrap the comment in a member of that name. Tasks are recognised by having a
    // comment_id, even a null one, and count as omitted when their body is null; files and checks
    // match neither branch.
    if (const V* c = item.Find("comment")) {
      if (c->Find("body_availability")->Str() != "available") {
        return reviewComplete("partial", "body_omitted");
      }
    } else if (const V* b = item.Find("body");
               b != nullptr && b->IsNull() && item.Find("comment_id")) {
      return reviewComplete("partial", "body_omitted");
    }
  }
  return reviewComplete("complete");
}

// Returns an empty reason and true for errors that must end the review, and otherwise a reason
// with false. The order matters: stops, exit codes and a stale snapshot are tested before the
// causes that merely make content unavailable. Anything not recognised counts as
// provider_http_error.
reviewFailureClass reviewFailure(const Error& err) {
  if (IsStop(err)) return {"", true};
  const clierr::Error* rec = clierr::Find(err);
  if (rec == nullptr) return {"provider_http_error", false};
  if (rec->ExitCode == 3 || rec->ExitCode == 4) return {"", true};
  if (rec->Code == "stale_review_snapshot" || rec->Code == "review_snapshot_unavailable" ||
      rec->Code == "invalid_continuation") {
    return {"", true};
  }
  // This reason and content_unavailable are among the failures that reconcileReviewCoverage
  // accepts; there the first makes coverage unavailable and the second unverified.
  if (rec->HTTPStatus == 555) return {"provider_diff_limit", false};
  if (rec->Code == "response_too_large") return {"upstream_response_limit", false};
  if (rec->Code == "invalid_list_page" || rec->Code == "invalid_upstream_continuation") {
    return {"content_unavailable", false};
  }
  return {"provider_http_error", false};
}

// Builds a call the client can send back unchanged. Optional arguments appear only when set, while
// the snapshot is always written, as null if there is none. The repository is added only when
// targets are given.
json::Value reviewNext(const Session& session, const mcpTargets* targets,
                       const reviewComponentInput& in) {
  V args = V::MakeObject();
  args.Set("pull_request_id", V::Int(in.pull_request_id));
  args.Set("snapshot", in.snapshot ? json::Encode(*in.snapshot) : V::Null());
  args.Set("component", V::String(in.component));
  // Normalised here as well, so a caller may pass on the input's limit as it stands.
  args.Set("limit", V::Int(reviewLimit(in.limit)));
  if (targets != nullptr) {
    args.Set("repository", V::String(targets->followUpRepository(session)));
  }
  if (in.page_size) args.Set("page_size", V::Int(*in.page_size));
  if (!in.cursor.empty()) args.Set("cursor", V::String(in.cursor));
  if (in.path) args.Set("path", V::String(*in.path));
  if (in.offset) args.Set("offset", V::Int(*in.offset));
  if (in.comment_id) args.Set("comment_id", V::Int(*in.comment_id));
  return V::MakeObject({{"tool", V::String(std::string(mcpToolNamed(mcpToolRole::reviewRead)))},
                        {"arguments", std::move(args)}});
}

}  // namespace quinda::app
