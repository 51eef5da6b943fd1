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

#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/server/connection.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/json/value.hpp"
#include "internal/mcp/server.hpp"
#include "internal/pipelinex/records.hpp"
#include "internal/security/urlref.hpp"

namespace quinda::app {

inline constexpr std::string_view kMCPListSchema = "quinda.mcp-list.v1";
// Pages and results of the agent's lists.
inline constexpr int64_t kMCPListUpstreamBytes = 4194304;
inline constexpr std::size_t kMCPListResultBytes = 262144;
inline constexpr std::size_t kMCPCursorBytes = 4096;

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

// The normalised form of a UUID and whether it is valid: 36 characters gain
// braces, the result is lower-cased, and only the braced 8-4-4-4-12
// hexadecimal form (either case before lowering) is valid.
std::pair<std::string, bool> pipelineUUID(std::string_view text);

// Whether the error chain holds the client's response_too_large record.
bool responseTooLarge(const Error& err);
// An upstream answer read strictly as UTF-8, a repeated key keeping its last
// value; nothing when it is not JSON.
std::optional<json::Value> readUpstreamJSON(std::string_view body);

// The last page a cursor or Bitbucket's next link may name.
inline constexpr int64_t kMaxCursorPage = 2147483646;

// text as a decimal integer within min..max written canonically (no sign,
// no leading zero, no blank).
std::optional<int64_t> canonicalDecimal(std::string_view text, int64_t min, int64_t max);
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

// The repository record of the session context's repository (GET of at most
// 64 KiB): its uuid and workspace.uuid as Bitbucket wrote them. The client's
// error passes through; an unreadable record gives nothing.
struct repositoryIdentity {
  std::string uuid, workspaceUUID;
};
Result<std::optional<repositoryIdentity>> readRepositoryIdentity(const Context& ctx,
                                                                 const Session& session);

// The collection path segments of the tool (the comments row for any name
// but pr_list and pipeline_list).
std::vector<std::string> listSuffix(std::string_view tool, int64_t pullRequestID);

// The query of one page: page, pagelen, fields, sort and the tool's filter.
bitbucket::QueryValues listQuery(std::string_view tool, int64_t page, const mcpListInput& in);

// A continuation URL taken apart.
struct listURL {
  security::URLRef url;
  std::string decodedPath;
  bitbucket::QueryValues query;
};
// A continuation text after the checks every cursor and next link shares:
// the pinned API origin, at most 4096 characters, no "#", an API path and a
// form query. Nothing when any of them fails.
std::optional<listURL> readContinuationURL(std::string_view text);

// Checks a cursor text: the pinned API origin, at most 4096 characters, no
// "#", an API path, a form query of the known keys, one value each but state.
Result<listURL> parseListURL(std::string_view text);

// The one value of key as a canonical decimal integer within min..max.
std::optional<int64_t> listNumber(const bitbucket::QueryValues& q, const std::string& key,
                                  int64_t min, int64_t max);

// Same keys, and for each key the same values as sorted lists.
bool listQueryEqual(const bitbucket::QueryValues& a, const bitbucket::QueryValues& b);

// Whether a continuation's decoded path names the call's verified repository
// (the session context's, whose normalised UUID is repositoryUUID) followed
// by exactly the suffix segments, by the client's continuation check
// (bitbucket::SameCollection). Bitbucket may spell the workspace and the
// repository each by name in any letter case or by UUID: a workspace UUID is
// taken from the client's repository verification or the request repository,
// else confirmed by reading the repository record, whose error passes through.
Result<bool> linkNamesRepository(const Context& ctx, const Session& session,
                                 std::string_view decodedPath,
                                 const std::vector<std::string>& suffix,
                                 const std::string& repositoryUUID);

// resolvePipeline for a tool call: the page walk behind a "#N" reference
// follows a next link that names the verified repository in either spelling
// on the session's own repository path, and refuses any other with
// repository_target_changed.
Result<pipelinex::Pipeline> resolveCallPipeline(const Context& ctx, const Session& session,
                                                std::string_view reference);

// Nothing when the link addresses the same collection of the same repository;
// may read the repository record to confirm a workspace named by its UUID.
Status validateListNextPath(const Context& ctx, const Session& session, const listURL& next,
                            std::string_view tool, int64_t pullRequestID,
                            const std::string& repositoryUUID);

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
