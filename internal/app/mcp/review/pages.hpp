// What the two review tools share below their answers: beginning and finishing
// a compact review read pinned to one snapshot, reading one page of a
// collection component (query, bounded read, page and continuation checks,
// item projection, cursor and next call), judging a page's completion,
// classifying a failed read, and building the pr_review_read call that
// continues a read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/mcp/records/review_input.hpp"
#include "internal/app/mcp/review/coverage.hpp"
#include "internal/app/mcp/server/connection.hpp"
#include "internal/app/pr/snapshot.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

inline constexpr int64_t kReviewPageSize = 25;
inline constexpr int64_t kReviewPRBytes = 65536;
inline constexpr int64_t kReviewPageBytes = 4194304;
inline constexpr int64_t kReviewDiffBytes = 33554432;

// The begin step's record: the snapshot, heads and revision check, the
// compact metadata, the description and the participants (absent when they
// could not be read).
struct compactReviewRead {
  reviewRead read;
  json::Value metadata;
  json::Value description;
  std::optional<json::Value> participants;
};

Result<compactReviewRead> beginCompactReview(const Context& ctx, const Session& session, int64_t id,
                                             const std::optional<reviewSnapshot>& expected);
Status finishCompactReview(const Context& ctx, const Session& session,
                           const prx::ReviewSnapshot& snapshot);

// One page of a collection; files also keeps the typed entries that a diff is
// checked against.
struct reviewPage {
  int64_t page = 1;
  int64_t pagelen = kReviewPageSize;
  json::Value items = json::Value::MakeArray();
  bool hasMore = false;
  std::optional<std::string> nextCursor;
  std::vector<reviewFile> files;
  json::Value ToJSON() const;
  reviewManifest manifest() const { return {page, hasMore, files}; }
};
struct pageRead {
  reviewPage page;
  json::Value next;  // the next page's call, or null on the last page
};

Result<pageRead> readCompactPage(const Context& ctx, const Session& session,
                                 const mcpTargets* targets, const compactReviewRead& read,
                                 const reviewComponentInput& in);
reviewCompletion compactPageCompletion(const reviewPage& page);

// Whether a failed read ends the call (fatal) or only marks its component
// unavailable with the reason.
struct reviewFailureClass {
  std::string reason;
  bool fatal = false;
};
reviewFailureClass reviewFailure(const Error& err);

// The pr_review_read call that continues with in.
json::Value reviewNext(const Session& session, const mcpTargets* targets,
                       const reviewComponentInput& in);

// The oversize error (exit 7) with the given code.
Error reviewSizeError(std::string code);
// The list tools' malformed-page error (exit 7).
Error listPageError();

// The comment record of one Bitbucket comment, projected as the comments
// list projects it (bodyless: its body was left out for size); none for a
// malformed item.
std::optional<json::Value> projectReviewComment(const json::Value& raw, bool bodyless);

}  // namespace quinda::app
