// The discovery tools of version 2 connections: repository_get, workspace_list
// and repository_list. One page of Bitbucket per call, continued with
// Bitbucket's own next links checked strictly against the list they came
// from; scoped access tokens stay inside the boundary their saved identity
// records; a result over 256 KiB is refused, never cut.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/server/connection.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/value.hpp"
#include "internal/mcp/server.hpp"

namespace quinda::app {

// The Bitbucket web site, for the url of each item.
inline constexpr std::string_view kBitbucketWebBase = "https://bitbucket.org/";

struct mcpDiscoveryItem {
  std::string uuid, name, slug, repository, url;
  static constexpr auto json_fields() {
    using I = mcpDiscoveryItem;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("uuid", &I::uuid), json::Field("name", &I::name, o),
                        json::Field("slug", &I::slug, o),
                        json::Field("repository", &I::repository, o),
                        json::Field("url", &I::url, o));
  }
};

struct mcpDiscoveryData {
  std::vector<mcpDiscoveryItem> items;
  bool has_more = false;
  std::optional<std::string> next_cursor;
  std::string limitation;
  static constexpr auto json_fields() {
    using D = mcpDiscoveryData;
    return json::Fields(json::Field("items", &D::items), json::Field("has_more", &D::has_more),
                        json::Field("next_cursor", &D::next_cursor),
                        json::Field("limitation", &D::limitation, json::kOmitEmpty));
  }
};

// The page to request: page 1 without a cursor, else the cursor's page after
// every check of it against the expected (decoded) path and query.
struct discoveryRequest {
  int64_t page = 1;
  int64_t pageLength = 25;
};
Result<discoveryRequest> discoveryPage(std::string_view cursor, std::string_view expectedPath,
                                       const bitbucket::QueryValues& expectedQuery,
                                       int64_t pageSize);

// One page of a Bitbucket list, checked against the page asked for.
struct discoveryPageRead {
  json::Value::Array values;
  std::optional<std::string> next;
};
// path is the escaped request path; the query's first values are sent.
Result<discoveryPageRead> readDiscoveryPage(const Context& ctx, const Session& session,
                                            const std::string& path,
                                            const bitbucket::QueryValues& query, int64_t page,
                                            int64_t pageLength);

// The result envelope, refused when its compact JSON exceeds 256 KiB.
Result<json::Value> discoveryEnvelope(const Session& session, const mcpDiscoveryData& data,
                                      int64_t requestedLength);

// The three handlers, each over the connection's targets and a checked session.
Result<json::Value> mcpRepositoryGet(const mcpTargets& targets, const Context& ctx,
                                     Session& session, const repositoryGetInput& in);
Result<json::Value> mcpWorkspaces(const mcpTargets& targets, const Context& ctx, Session& session,
                                  const workspaceListInput& in);
Result<json::Value> mcpRepositories(const mcpTargets& targets, const Context& ctx, Session& session,
                                    const repositoryListInput& in);

// Registers repository_get and, unless the connection is restricted to one
// repository, workspace_list and repository_list.
void addMCPDiscovery(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn);

}  // namespace quinda::app
