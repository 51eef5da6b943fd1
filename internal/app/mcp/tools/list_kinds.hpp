// The table of list tools: one row per list tool (pr_list, pipeline_list,
// pr_comments_list) with everything the call, its cursor, its projection and
// its schemas read of the tool, so that the lists differ only in their row.
// The query, collection path and description of a list come from its row.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/mcp/records/tools.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

inline constexpr std::string_view kMCPListSchema = "quinda.mcp-list.v1";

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

// One projected item and its key on the page.
struct listItem {
  json::Value item;
  std::string key;
};

// One list tool.
struct mcpListKind {
  std::string_view tool;
  std::string_view kind;      // the result's data.kind
  int64_t pageMaximum = 100;  // the largest page (and item count) the tool accepts
  // The collection below the repository; perPullRequest puts it below one
  // pull request, which the call names with a positive pull_request_id.
  std::string_view collection;
  bool perPullRequest = false;
  std::string_view sort;
  std::string_view fields;
  // The fields of a second read when the first answer is too large (bodies
  // left out); empty: such a page is refused.
  std::string_view fieldsWithoutBodies;
  // The items carry bodies: counted in body_omissions and, past the result
  // limit, shed longest first.
  bool bodies = false;
  // The filter argument and query key ("state", "status", or empty for
  // none), its input member, values, description and refusal.
  std::string_view filter;
  std::string mcpListInput::*filterMember = nullptr;
  std::span<const std::string_view> filterValues;
  std::string_view filterText;
  std::string_view filterRefusal;
  // The value an omitted filter takes; empty: the filter stays unset.
  std::string_view filterDefault;
  // The value that stands for every other value: the query sends those.
  std::string_view filterAll;
  // The query and the continuation call always carry the filter; else only
  // when it is set.
  bool filterAlways = false;
  // What the tool's description says of its items, after the text all
  // lists share.
  std::string_view description;
  // Projects one raw Bitbucket item; withoutBodies marks a page read
  // without bodies. Refuses with invalid_list_page.
  Result<listItem> (*project)(const json::Value& raw, bool withoutBodies) = nullptr;
  // The schema of one projected item.
  json::Value (*itemSchema)() = nullptr;
};

// Every list tool, in the order they are registered.
std::span<const mcpListKind> mcpListKinds();
// The row of a list tool. A name without a row is a fault of the caller and
// stops the program.
const mcpListKind& mcpListKindOf(std::string_view tool);

// The largest page (and item count) a list tool accepts: 50 for pr_list, 100
// for the others.
int64_t mcpListPageMaximum(std::string_view tool);

// The collection path segments of the tool.
std::vector<std::string> listSuffix(std::string_view tool, int64_t pullRequestID);

// The query of one page: page, pagelen, fields, sort and the tool's filter.
bitbucket::QueryValues listQuery(std::string_view tool, int64_t page, const mcpListInput& in);

// The description of a list tool.
std::string mcpListDescription(std::string_view tool);

}  // namespace quinda::app
