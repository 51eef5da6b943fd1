// The review context collector: one pull request's metadata and participants,
// diffstat and changed paths, unresolved tasks, build statuses, diff text and
// (unless left out) existing comments, pinned to one review snapshot and
// bounded by a byte budget that the diff and the comments share. Each
// component says whether it is complete and, where not, why and which command
// reads the rest. Never asks anything and writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

// The largest budget a caller may give (32 MiB).
inline constexpr int64_t kMaxReviewBudget = 33554432;

// budget is in bytes, at least 1 (the callers bound it).
Result<prx::ReviewContext> buildReviewContext(const Context& ctx, const Session& session,
                                              int64_t id, int64_t budget, bool includeComments,
                                              const std::optional<prx::ReviewSnapshot>& expected);

// The omission type of a failed diff read: "bitbucket_diff_limit" for HTTP
// 555, "client_response_limit" for an answer over the byte limit, else
// "upstream_error".
std::string_view diffOmissionType(const Error& err);

}  // namespace quinda::app
