// The items of the list tools: each raw Bitbucket item read as a record and
// projected into the small fixed record of its list.
#pragma once

#include <string_view>

#include "internal/app/mcp/tools/list_kinds.hpp"
#include "internal/base/error.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

// One raw item of each list. Every projection refuses with
// invalid_list_page an item that lacks what its record needs or holds a
// member of another JSON type than the record's; withoutBodies marks a
// comments page read without bodies (the others ignore it).
Result<listItem> projectPullRequestItem(const json::Value& raw, bool withoutBodies);
Result<listItem> projectPipelineItem(const json::Value& raw, bool withoutBodies);
Result<listItem> projectCommentItem(const json::Value& raw, bool withoutBodies);

// The projection of the list tool's row.
Result<listItem> projectListItem(std::string_view tool, const json::Value& raw, bool withoutBodies);

// The refusal of a page that is malformed or incomplete.
Error invalidListPage();

}  // namespace quinda::app
