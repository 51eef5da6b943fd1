// The review snapshot guard: every review read is pinned to the repository's
// UUID, the pull request id and both head commit hashes. A read opens by
// reading the pull request (and comparing with what the caller expects),
// decides how the content is addressed, lets the caller read it, and closes
// by reading the pull request again; a change at either end fails the read
// with "stale_review_snapshot" before anything is printed or returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/pr/diff_scan.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/cli/command.hpp"
#include "internal/output/writer.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

inline constexpr const char* kModeImmutableComparison = "immutable_comparison";
inline constexpr const char* kModeObservedHeads = "observed_heads";
inline constexpr const char* kStaleSnapshotAdvice =
    "Start a fresh context and review the changes before publishing findings.";

// One open review read: the snapshot and the pull request observed when it
// opened, and how its content is addressed (one of the two modes above).
struct reviewRead {
  prx::ReviewSnapshot Snapshot;
  prx::PullRequest Metadata;
  std::string Mode;
};

// The three review-read flags of one command. Held by pointer, since the
// command's flags write into it.
struct reviewReadFlags {
  std::string source;       // --expected-source-head
  std::string destination;  // --expected-destination-head
  std::string repository;   // --expected-repo-uuid
  // The three flags as registered, to tell which the command line gave.
  std::vector<const cli::Flag*> bound;

  // The expected snapshot: none when no flag was given; "invalid_snapshot"
  // when only some were; with all three, the id must be a decimal integer
  // ("invalid_pr-id") and the snapshot must pass validateSnapshot.
  Result<std::optional<prx::ReviewSnapshot>> snapshot(std::string_view id) const;
};

// Registers the three flags on cmd and appends the review-read paragraph to
// its long help (starting from the short help when it has none).
std::shared_ptr<reviewReadFlags> addReviewReadFlags(cli::Command& cmd);

// The session of the review reads: a repository required (and verified), not
// a write, OAuth refresh and transition recovery on.
using reviewSessionFunc = std::function<Result<Session>(const Context&)>;

// None passes; otherwise every rule of the snapshot record must hold, else
// "invalid_snapshot" (exit 2) without naming the rule.
Status validateSnapshot(const std::optional<prx::ReviewSnapshot>& snapshot);
// A UUID in its canonical form (ParseUUID) exactly: braced, lower case.
bool validRepositoryUUID(std::string_view uuid);
bool validCommitHash(std::string_view hash);

// The stale-snapshot failure (exit 6, outcome "not_sent").
Error staleSnapshot(const prx::ReviewSnapshot& expected, const prx::ReviewSnapshot& observed);

// Opens a review read of the pull request id, against expected when given.
Result<reviewRead> beginReviewRead(const Context& ctx, const Session& session, int64_t id,
                                   const std::optional<prx::ReviewSnapshot>& expected);
// Reads the pull request again and requires the opening snapshot.
Status finishReviewRead(const Context& ctx, const Session& session, const reviewRead& read);

// Where the content of kind "diff" or "diffstat" is read: by commit range
// with topic=true in "immutable_comparison", else the pull request's own.
struct contentTarget {
  std::string path;
  std::optional<bitbucket::QueryValues> query;
};
Result<contentTarget> reviewContentTarget(const Session& session, std::string_view kind,
                                          const reviewRead& read);

// One GET of the diff (Accept text/plain, at most 32 MiB) through the
// client's guarded redirect reader.
Result<bitbucket::Response> reviewDiff(const Context& ctx, const Session& session,
                                       bool followDownloads, const reviewRead& read);

// The single-page read of a pull request's sub-resource (args[0] is the
// pull request), wrapped in a review read when the flags expect a snapshot.
// Writes the result itself; nothing is written on any failure.
Status guardedPRPage(const Context& ctx, const output::Writer& writer,
                     const std::vector<std::string>& args, const reviewReadFlags& flags,
                     std::string_view command, const reviewSessionFunc& session,
                     const std::string& segment);

}  // namespace quinda::app
