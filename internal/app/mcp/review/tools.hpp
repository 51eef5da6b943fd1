// The two review tools: pr_review_context, an overview of one pull request's
// review material made to fit one byte budget by dropping whole components,
// largest first, and pr_review_read, one component page by page, comment by
// comment or byte range by byte range. Both are pinned to one review snapshot
// checked at the start and at the end of every call, and both say per
// component whether it is complete and which exact call continues it.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/app/mcp/records/review_input.hpp"
#include "internal/app/mcp/review/coverage.hpp"
#include "internal/app/mcp/review/pages.hpp"
#include "internal/app/mcp/server/connection.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/mcp/server.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

// The session of one review call: its request repository names the
// repository by workspace and UUID, unless one is set already.
Session compactReviewSession(const Session& session);

// The byte length of the compact JSON of the result envelope around data,
// with <, > and & escaped: what a call's limit is held against.
int64_t reviewEncodedSize(const model::Context& context, const json::Value& data);

// The whole diff of the read, checked against the manifest (the caller's
// files page, or the first page of up to 100 files read here).
Result<reviewDiffData> compactDiff(const Context& ctx, const Session& session,
                                   const mcpTargets* targets, const reviewPage* manifest,
                                   const compactReviewRead& read, const reviewComponentInput& in);

Result<mcp::ToolReply> compactReviewContext(const Context& ctx, const Session& session,
                                            const reviewContextInput& in,
                                            const mcpTargets* targets);
Result<mcp::ToolReply> compactReviewComponent(const Context& ctx, const Session& session,
                                              const reviewComponentInput& in,
                                              const mcpTargets* targets);

// Registers pr_review_context, then pr_review_read, on every connection.
void addMCPReviewTools(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn);

}  // namespace quinda::app
