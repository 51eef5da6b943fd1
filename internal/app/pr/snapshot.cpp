/*
 * Brackets a read of pull request content between two reads of its metadata, so that content is
 * only used if the heads stayed the same. The expected flags become an optional snapshot,
 * beginReviewRead compares it with the first metadata read and picks the addressing mode, the
 * caller fetches content, and finishReviewRead compares the second metadata read. guardedPRPage
 * runs this whole sequence; a caller of reviewDiff must close the read itself before it prints
 * anything. The reviewRead from the opening carries the state between the steps.
 */
#include "internal/app/pr/snapshot.hpp"

#include "internal/app/pr/reads.hpp"
#include "internal/base/uuid.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::app {
namespace {

// reviewReadFlags::snapshot spells these three names out again in its error text, so a renamed
// flag has to be changed there too.
constexpr const char* kSourceFlag = "expected-source-head";
constexpr const char* kDestinationFlag = "expected-destination-head";
constexpr const char* kRepositoryFlag = "expected-repo-uuid";

constexpr const char* kReviewReadHelp =
    "\n\nTo continue a review, keep all three expected flags from its context continuation.\n"
    "They assert the repository UUID and both reviewed hashes. A detected change fails\n"
    "with stale_review_snapshot (exit 6) before content is printed. Start a fresh\n"
    "context and review the changes. Without expectations, reads use the latest state.\n"
    "Comments, tasks and checks remain live; head checks are not an atomic snapshot.";

// Upper case is refused, so a hash has one spelling and snapshots can be compared as plain
// strings.
bool lowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Empty values and ids below 1 become "unavailable", which keeps the stale message readable when
// the metadata lacked a hash.
std::string described(const prx::ReviewSnapshot& s) {
  auto shown = [](const std::string& v) { return v.empty() ? std::string("unavailable") : v; };
  std::string id = s.pull_request_id > 0 ? std::to_string(s.pull_request_id) : "unavailable";
  return "repository UUID " + shown(s.repository_uuid) + ", PR ID " + id + ", source hash " +
         shown(s.source_hash) + ", destination hash " + shown(s.destination_hash);
}

Result<prx::PullRequest> readPullRequest(const Context& ctx, const Session& session, int64_t id) {
  auto path = prBase(session, std::to_string(id));
  if (!path) return Fail(path.error());
  prx::PullRequest pr;
  auto resp = session.Client->JSON(ctx, "GET", *path, {}, false, std::nullopt, bitbucket::Into(pr));
  if (!resp) return Fail(resp.error());
  return pr;
}

// The UUID comes from the session, the id and hashes from the answer. Nothing is validated here,
// so missing hashes stay empty and the caller has to check.
prx::ReviewSnapshot observed(const Session& session, const prx::PullRequest& pr) {
  prx::ReviewSnapshot s;
  s.repository_uuid = session.Context.repository_uuid;
  s.pull_request_id = pr.id;
  s.source_hash = pr.source.commit.hash;
  s.destination_hash = pr.destination.commit.hash;
  return s;
}

}  // namespace

// Comparing with the canonical form refuses other spellings of the same UUID, such as one with
// upper-case digits or without braces.
bool validRepositoryUUID(std::string_view uuid) {
  const std::optional<std::string> canonical = ParseUUID(uuid);
  return canonical && *canonical == uuid;
}

bool validCommitHash(std::string_view hash) {
  if (hash.size() < 12 || hash.size() > 64) return false;
  for (char c : hash) {
    if (!lowerHex(c)) return false;
  }
  return true;
}

Status validateSnapshot(const std::optional<prx::ReviewSnapshot>& snapshot) {
  if (!snapshot) return {};
  const prx::ReviewSnapshot& s = *snapshot;
  if (s.schema_version != prx::kReviewSnapshotSchema || !validRepositoryUUID(s.repository_uuid) ||
      s.pull_request_id < 1 || !validCommitHash(s.source_hash) ||
      !validCommitHash(s.destination_hash)) {
    return clierr::Fail(clierr::Field(
        "snapshot", "use the complete, unchanged snapshot returned by a review read"));
  }
  return {};
}

Error staleSnapshot(const prx::ReviewSnapshot& expected, const prx::ReviewSnapshot& observed) {
  auto r = clierr::New("stale_review_snapshot",
                       "Review snapshot changed: expected " + described(expected) + "; observed " +
                           described(observed) + ". " + kStaleSnapshotAdvice,
                       6);
  r->Outcome = std::string(clierr::OutcomeNotSent);
  r->Reconciliation = {kStaleSnapshotAdvice};
  return clierr::ToError(r);
}

// The flags write into the fields of the returned object, and bound points back at the flags, so
// snapshot() may be called only while both exist. The help text is read here once; a long help set
// on cmd afterwards would replace the added paragraph.
std::shared_ptr<reviewReadFlags> addReviewReadFlags(cli::Command& cmd) {
  auto flags = std::make_shared<reviewReadFlags>();
  cli::FlagSet& f = cmd.Flags();
  flags->bound = {
      &f.String(kSourceFlag, '\0', "", "reviewed source hash; requires both other expected flags",
                &flags->source),
      &f.String(kDestinationFlag, '\0', "",
                "reviewed destination hash; requires both other expected flags",
                &flags->destination),
      &f.String(kRepositoryFlag, '\0', "",
                "reviewed repository UUID; requires both expected head flags", &flags->repository),
  };
  std::string help = cmd.Long().empty() ? cmd.Short() : cmd.Long();
  cmd.SetLong(help + kReviewReadHelp);
  return flags;
}

Result<std::optional<prx::ReviewSnapshot>> reviewReadFlags::snapshot(std::string_view id) const {
  int given = 0;
  // Counts flags that were given, not values that are non-empty: --expected-repo-uuid= counts as
  // one and so fails for lack of the other two.
  for (const cli::Flag* f : bound) {
    if (f->Changed()) ++given;
  }
  // Returns before the id is parsed, so without flags a malformed id is not reported here.
  if (given == 0) return std::optional<prx::ReviewSnapshot>();
  if (given < 3) {
    return clierr::Fail(clierr::Field(
        "snapshot",
        "supply --expected-source-head, --expected-destination-head and --expected-repo-uuid "
        "together"));
  }
  // Zero parses as a decimal and is refused later by validateSnapshot, so "abc" gives
  // invalid_pr-id but "0" gives invalid_snapshot.
  auto n = parseDecimal(id);
  if (!n) return clierr::Fail(clierr::Field("pr-id", "must be a positive integer"));
  prx::ReviewSnapshot s;
  s.repository_uuid = repository;
  s.pull_request_id = *n;
  s.source_hash = source;
  s.destination_hash = destination;
  if (Status v = validateSnapshot(s); !v) return Fail(v.error());
  return std::optional<prx::ReviewSnapshot>(std::move(s));
}

Result<reviewRead> beginReviewRead(const Context& ctx, const Session& session, int64_t id,
                                   const std::optional<prx::ReviewSnapshot>& expected) {
  auto pr = readPullRequest(ctx, session, id);
  if (!pr) return Fail(pr.error());
  reviewRead read;
  read.Snapshot = observed(session, *pr);
  // An expectation is compared first: metadata that lacks a hash is then a
  // change from what the caller reviewed, not merely unavailable.
  if (expected && (*expected != read.Snapshot || expected->pull_request_id != id)) {
    return Fail(staleSnapshot(*expected, read.Snapshot));
  }
  if (read.Snapshot.pull_request_id != id || !validateSnapshot(read.Snapshot)) {
    return clierr::Fail(clierr::New(
        "review_snapshot_unavailable",
        "PR metadata did not provide a valid repository UUID, PR ID and both commit hashes; "
        "start a fresh context when this metadata is available",
        6));
  }
  const std::string& uuid = read.Snapshot.repository_uuid;
  // The session's UUID has passed validation by now and is not empty, so a side whose repository
  // UUID is missing cannot match it. Such a pull request, like one from a fork, falls back to
  // observed heads.
  read.Mode = pr->source.repository.uuid == uuid && pr->destination.repository.uuid == uuid
                  ? kModeImmutableComparison
                  : kModeObservedHeads;
  for (auto& p : pr->participants) p.user = prx::SortedKeys(std::move(p.user));
  // Moved last, because the mode is still derived from pr; the snapshot holds its own copies.
  read.Metadata = std::move(*pr);
  return read;
}

// With the same session the UUID is equal by construction, so what this can detect is a changed id
// or a moved head on either side.
Status finishReviewRead(const Context& ctx, const Session& session, const reviewRead& read) {
  auto pr = readPullRequest(ctx, session, read.Snapshot.pull_request_id);
  if (!pr) return Fail(pr.error());
  prx::ReviewSnapshot now = observed(session, *pr);
  if (now != read.Snapshot) return Fail(staleSnapshot(read.Snapshot, now));
  return {};
}

Result<contentTarget> reviewContentTarget(const Session& session, std::string_view kind,
                                          const reviewRead& read) {
  contentTarget t;
  // Both hashes are part of the path, as in diff/aaaaaaaaaaaa..bbbbbbbbbbbb, so a push between the
  // two metadata reads cannot alter what this address compares. The other branch names only the
  // pull request and relies on the closing read to notice a push.
  if (read.Mode == kModeImmutableComparison) {
    auto path = bitbucket::RepoPath(
        session.repositoryPath(),
        {std::string(kind), read.Snapshot.source_hash + ".." + read.Snapshot.destination_hash});
    if (!path) return Fail(path.error());
    t.path = std::move(*path);
    t.query = bitbucket::QueryValues{{"topic", {"true"}}};
    return t;
  }
  auto path = prBase(session, std::to_string(read.Snapshot.pull_request_id), {std::string(kind)});
  if (!path) return Fail(path.error());
  t.path = std::move(*path);
  return t;
}

Result<bitbucket::Response> reviewDiff(const Context& ctx, const Session& session,
                                       bool followDownloads, const reviewRead& read) {
  auto target = reviewContentTarget(session, "diff", read);
  if (!target) return Fail(target.error());
  bitbucket::Request req;
  req.Method = "GET";
  req.Path = target->path;
  if (target->query) req.Query = *target->query;
  req.Header.Set("Accept", "text/plain");
  req.FollowDownload = followDownloads;
  req.MaxBytes = bitbucket::kMaxResponseBytes;
  return session.Client->ReadWithRedirects(ctx, req);
}

Status guardedPRPage(const Context& ctx, const output::Writer& writer,
                     const std::vector<std::string>& args, const reviewReadFlags& flags,
                     std::string_view command, const reviewSessionFunc& session,
                     const std::string& segment) {
  const std::string& id = args.at(0);
  // Flags are checked before a session is opened, so an incomplete or malformed expectation costs
  // no request.
  auto expected = flags.snapshot(id);
  if (!expected) return Fail(expected.error());
  auto s = session(ctx);
  if (!s) return Fail(s.error());
  auto path = prBase(*s, id, {segment});
  if (!path) return Fail(path.error());
  if (!*expected) return getPage(ctx, writer, *s, command, *path, {});

  auto read = beginReviewRead(ctx, *s, (*expected)->pull_request_id, *expected);
  if (!read) return Fail(read.error());
  auto page = readPage(ctx, *s, *path, {});
  if (!page) return Fail(page.error());
  // The page stays in memory until the closing read agrees. Writing it earlier would print content
  // that may belong to other heads.
  if (Status done = finishReviewRead(ctx, *s, *read); !done) return done;
  return writer.Result(command, s->Context, std::move(page->values), page->page);
}

}  // namespace quinda::app
