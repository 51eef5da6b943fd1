// The list tools pr_list, pipeline_list and pr_comments_list: one checked page
// of the call's repository per call, every item projected into a small fixed
// record, and a cursor of our own that the next call checks against the tool,
// the repository, the pull request, the filters and the page size before
// anything is sent. The helpers are shared with the steps and review tools.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/mcp/records/continuation.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/server/connection.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/json/value.hpp"
#include "internal/mcp/server.hpp"
#include "internal/pipelinex/records.hpp"

namespace quinda::app {

inline constexpr std::string_view kMCPListSchema = "quinda.mcp-list.v1";
// Pages and results of the agent's lists.
inline constexpr int64_t kMCPListUpstreamBytes = 4194304;
inline constexpr std::size_t kMCPListResultBytes = 262144;

inline constexpr std::array<std::string_view, 5> kListStates = {"OPEN", "MERGED", "DECLINED",
                                                                "SUPERSEDED", "ALL"};
inline constexpr std::array<std::string_view, 10> kListStatuses = {
    "PARSING", "PENDING", "PAUSED", "HALTED",  "BUILDING",
    "ERROR",   "PASSED",  "FAILED", "STOPPED", "UNKNOWN"};
inline constexpr std::array<std::string_view, 5> kBodyAvailabilities = {
    "available", "deleted", "unavailable", "omitted_size_limit", "omitted_upstream_limit"};
// The comment fields of a comments page, bodies left out.
inline constexpr const char* kCommentFieldsWithoutBodies =
    "next,page,pagelen,size,values.id,values.parent.id,values.user.uuid,"
    "values.user.display_name,values.created_on,values.updated_on,values.deleted,"
    "values.resolution,values.inline";

// The largest page (and item count) a list tool accepts: 50 for pr_list, 100
// for the others.
int64_t mcpListPageMaximum(std::string_view tool);

// Whether the error chain holds the client's response_too_large record.
bool responseTooLarge(const Error& err);

// A member of an upstream page that must be an integer when present: absent
// or null gives an empty value, another type or a fraction gives nothing.
std::optional<std::optional<int64_t>> upstreamInteger(const json::Value* member);

// The page record of a list answer: values (required, not null), next
// (empty on the last page), page, pagelen and size (each optional).
struct upstreamPage {
  json::Value::Array values;
  std::string next;
  std::optional<int64_t> page, pagelen, size;
};
// Nothing when the body is not valid UTF-8 JSON of that shape.
std::optional<upstreamPage> readUpstreamPage(std::string_view body);

// The collection path segments of the tool (the comments row for any name
// but pr_list and pipeline_list).
std::vector<std::string> listSuffix(std::string_view tool, int64_t pullRequestID);

// The query of one page: page, pagelen, fields, sort and the tool's filter.
bitbucket::QueryValues listQuery(std::string_view tool, int64_t page, const mcpListInput& in);

// Checks a cursor text (readContinuationURL) and its query: only the known
// keys, one value each but state; refused with listCursorError.
Result<continuationURL> parseListURL(std::string_view text);

// resolvePipeline for a tool call: the page walk behind a "#N" reference
// follows a next link that names the verified repository in either spelling
// on the session's own repository path, and refuses any other with
// repository_target_changed.
Result<pipelinex::Pipeline> resolveCallPipeline(const Context& ctx, const Session& session,
                                                std::string_view reference);

// One projected item and its key on the page.
struct listItem {
  json::Value item;
  std::string key;
};
// Projects one raw Bitbucket item; withoutBodies marks a comments page read
// without bodies. Refuses with invalid_list_page.
Result<listItem> projectListItem(std::string_view tool, const json::Value& raw, bool withoutBodies);

// One call of a list tool; targets is absent on version 1 connections.
Result<json::Value> mcpList(const Context& ctx, const Session& session, std::string_view tool,
                            const mcpTargets* targets, const mcpListInput& in);

// The description of a list tool.
std::string mcpListDescription(std::string_view tool);

// Registers pr_list, pipeline_list and pr_comments_list, in this order.
void addMCPLists(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn);

}  // namespace quinda::app
