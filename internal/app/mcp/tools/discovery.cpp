// The discovery tools.
#include "internal/app/mcp/tools/discovery.hpp"

#include <functional>
#include <regex>
#include <set>

#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/server/recovery.hpp"
#include "internal/app/mcp/server/targets.hpp"
#include "internal/app/mcp/tools/core_tools.hpp"
#include "internal/app/mcp/tools/list_pages.hpp"
#include "internal/base/defect.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/json/write.hpp"
#include "internal/security/guards.hpp"

namespace quinda::app {

namespace {

using json::Value;

// The projection of mcpWorkspaces reads these members under values.workspace. The string is also
// part of the query that a cursor is compared with, so a change here refuses cursors that agents
// already hold.
constexpr const char* kWorkspaceFields =
    "next,page,size,values.workspace.uuid,values.workspace.slug,values.workspace.name";
constexpr const char* kRepositoryFields =
    "next,page,size,values.uuid,values.full_name,values.name,values.workspace.uuid,values.project."
    "uuid";

// One answer for every way a cursor can fail to fit, since the remedy is the same: start the list
// again.
Error mismatch() {
  return clierr::NewError(
      "invalid_continuation",
      "This cursor does not match the list, target or page size. Restart without "
      "cursor, then copy next_cursor unchanged.",
      2);
}
// length is the page length asked for, not the number of items received. At 1 the page cannot be
// made smaller, so the advice changes: a page_size of 25 leads to a smaller page, a page_size of 1
// to reporting the limitation.
Error discoveryTooLarge(int64_t length) {
  if (length == 1) {
    return clierr::NewError(
        "discovery_item_too_large",
        "One item exceeds the discovery limit. Its details are unavailable through this "
        "list; report the limitation rather than skipping it.",
        7);
  }
  return clierr::NewError(
      "discovery_page_too_large",
      "This page exceeds the discovery limit. Restart without cursor and use a smaller "
      "page_size. No items were discarded.",
      7);
}
Error unreadablePage() {
  return clierr::NewError("invalid_discovery_page",
                          "Bitbucket returned an unreadable list. Restart the list without cursor.",
                          7);
}
Error incompletePage() {
  return clierr::NewError(
      "incomplete_discovery_page",
      "Bitbucket's list does not match its page bounds. No items were discarded. Retry "
      "with a smaller page_size.",
      7);
}
Error inconsistentNext() {
  return clierr::NewError(
      "invalid_upstream_continuation",
      "Bitbucket returned an inconsistent next page. No next page was read; report the "
      "limitation.",
      7);
}

// Allows 1 to 128 characters, the first neither a dot nor a hyphen. The slug is appended unescaped
// to the web address of its item, so slashes, spaces and query characters must not get through.
bool validSlug(const std::string& slug) {
  static const std::regex pattern("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$");
  return std::regex_match(slug, pattern);
}

// Absent when v is no object, the member is missing or it is not a string. An empty string counts
// as present, so callers check its content themselves.
std::optional<std::string> stringMember(const Value& v, std::string_view key) {
  const Value* m = v.IsObject() ? v.Find(key) : nullptr;
  if (m == nullptr || !m->IsString()) return std::nullopt;
  return std::string(m->Str());
}
// Falls back to a shared empty value, so look-ups can be chained without a null check. The
// reference otherwise points into v and lasts no longer than v does.
const Value& sub(const Value& v, std::string_view key) {
  static const Value none;
  const Value* m = v.IsObject() ? v.Find(key) : nullptr;
  return m != nullptr ? *m : none;
}

// The members are filled by position: UUID, name, workspace slug, full name and web address. The
// slug stays empty for a repository.
mcpDiscoveryItem repositoryItem(const mcpRepository& r) {
  return {r.uuid, r.name.value_or(""), "", r.full_name,
          std::string(kBitbucketWebBase) + r.full_name};
}

}  // namespace

// The cursor is Bitbucket's own next address, handed to the agent and back, so it is accepted only
// if it names the list this call would read. A pageSize of 0 means omitted: 25 on a first page,
// the cursor's own length afterwards. A cursor with pagelen 50 sent with page_size 25 is refused;
// with page_size omitted it goes on at 50.
Result<discoveryRequest> discoveryPage(std::string_view cursor, std::string_view expectedPath,
                                       const bitbucket::QueryValues& expectedQuery,
                                       int64_t pageSize) {
  // Zero passes because it stands for an omitted page_size.
  if (pageSize < 0 || pageSize > 100) {
    return clierr::Fail(clierr::Field("page_size", "choose 1..100 items"));
  }
  if (cursor.empty()) return discoveryRequest{1, pageSize == 0 ? 25 : pageSize};
  auto parsed = readContinuationURL(cursor);
  // The path is compared in decoded form, so callers must pass expectedPath decoded too.
  if (!parsed || parsed->decodedPath != expectedPath) return Fail(mismatch());
  auto at = continuationPageOf(parsed->query, 100);
  if (!at || (pageSize != 0 && pageSize != at->pageSize)) return Fail(mismatch());
  // The expected query's first values, and the page and its length.
  bitbucket::QueryValues want;
  for (const auto& [key, values] : expectedQuery) {
    if (values.empty()) return Fail(mismatch());
    want[key] = {values.front()};
  }
  // Both values come from the cursor itself, so the comparison turns on the other parameters, such
  // as fields and q.
  want["page"] = {std::to_string(at->page)};
  want["pagelen"] = {std::to_string(at->pageSize)};
  if (!listQueryEqual(parsed->query, want)) return Fail(mismatch());
  return discoveryRequest{at->page, at->pageSize};
}

// Reads one page and checks its continuation before any item is handed on. page and pageLength
// must be those discoveryPage returned, already resolved from zero to a real length.
Result<discoveryPageRead> readDiscoveryPage(const Context& ctx, const Session& session,
                                            const std::string& path,
                                            const bitbucket::QueryValues& query, int64_t page,
                                            int64_t pageLength) {
  bitbucket::Request req;
  req.Path = path;
  bitbucket::QueryValues expected;
  // Keeps the first value of each key, as discoveryPage does, and drops keys without one, which
  // discoveryPage would refuse. The next address is then compared with exactly what was sent.
  for (const auto& [key, values] : query) {
    if (!values.empty()) expected[key] = {values.front()};
  }
  req.Query = expected;
  auto record = readCountedPage(ctx, session, std::move(req), page, pageLength,
                                {discoveryTooLarge, unreadablePage, incompletePage});
  if (!record) return Fail(record.error());
  discoveryPageRead out;
  if (!record->next.empty()) out.next = record->next;
  if (out.next) {
    // The next address goes through the same check it will meet when the agent returns it, so a
    // cursor that would be refused later is not given out. It must also be the directly following
    // page: after page 2 only page 3 will do, which rules out loops and gaps.
    auto following = discoveryPage(*out.next, decodedAPIPath(path), expected, pageLength);
    if (!following || following->page != page + 1) return Fail(inconsistentNext());
  }
  out.values = std::move(record->values);
  return out;
}

// requestedLength only selects the wording of the size refusal; it does not limit the items.
Result<json::Value> discoveryEnvelope(const Session& session, const mcpDiscoveryData& data,
                                      int64_t requestedLength) {
  Value env = mcpResultEnvelope(session.Context, json::Encode(data));
  json::WriteOptions o;
  // The size is measured with HTML escaping on, where characters such as < take more bytes than in
  // plain JSON.
  o.escape_html = true;
  // The page is refused whole. Trimming it would lose items unnoticed, because next_cursor already
  // points past them.
  if (json::Write(env, o).size() > kMCPListResultBytes)
    return Fail(discoveryTooLarge(requestedLength));
  return env;
}

namespace {

// One raw value of a list page as its item; seen holds the identities of the
// page's items so far, for the projection to refuse a repeated one.
using discoveryProjection =
    std::function<Result<mcpDiscoveryItem>(const Value& raw, std::set<std::string>& seen)>;

// The page walk the workspace and repository lists share: the page read, each
// value projected (the first refusal refuses the page), the continuation and
// the envelope.
Result<json::Value> discoveryList(const Context& ctx, Session& session, const std::string& path,
                                  const bitbucket::QueryValues& expected,
                                  const discoveryRequest& request,
                                  const discoveryProjection& project) {
  auto page = readDiscoveryPage(ctx, session, path, expected, request.page, request.pageLength);
  if (!page) return Fail(page.error());
  mcpDiscoveryData data;
  // The set lives for one page, so an identity repeated on a later page is not noticed.
  std::set<std::string> seen;
  for (const Value& v : page->values) {
    auto item = project(v, seen);
    if (!item) return Fail(item.error());
    data.items.push_back(std::move(*item));
  }
  // Both members come from the same optional, so has_more is true exactly when there is a cursor.
  data.has_more = page->next.has_value();
  data.next_cursor = page->next;
  return discoveryEnvelope(session, data, request.pageLength);
}

}  // namespace

// The target check decides which repository in.repository may name. The length 1 makes an
// oversized answer say that the item is too large, since there is no page to shrink.
Result<json::Value> mcpRepositoryGet(const mcpTargets& targets, const Context& ctx,
                                     Session& session, const repositoryGetInput& in) {
  auto repo = targets.repository(ctx, session, in.repository);
  if (!repo) return Fail(repo.error());
  mcpDiscoveryData data;
  data.items.push_back(repositoryItem(*repo));
  return discoveryEnvelope(session, data, 1);
}

Result<json::Value> mcpWorkspaces(const mcpTargets& targets, const Context& ctx, Session& session,
                                  const workspaceListInput& in) {
  const bitbucket::QueryValues expected{{"fields", {kWorkspaceFields}}};
  const std::string path = "/2.0/user/workspaces";
  // Runs before the login type is looked at, so a bad page_size is refused for an access token as
  // well.
  auto request = discoveryPage(in.cursor, path, expected, in.page_size);
  if (!request) return Fail(request.error());
  const config::AccountIdentity& id = targets.config.identity;
  mcpDiscoveryData data;
  // An access token is answered from its recorded identity without a request. That list has one
  // page and gives out no cursor, so any cursor sent here belongs to another list.
  if (id.AuthType == "access-token") {
    if (!in.cursor.empty()) return Fail(mismatch());
    // Only the UUID is recorded; name, slug and address stay empty instead of being made up.
    data.items.push_back({id.WorkspaceUUID, "", "", "", ""});
    data.limitation =
        "This token is scoped. Only its recorded workspace is shown; no workspace enumeration was "
        "requested.";
    return discoveryEnvelope(session, data, request->pageLength);
  }
  return discoveryList(
      ctx, session, path, expected, *request,
      [](const Value& v, std::set<std::string>& seen) -> Result<mcpDiscoveryItem> {
        const Value& ws = sub(v, "workspace");
        auto uuid = stringMember(ws, "uuid");
        auto slug = stringMember(ws, "slug");
        // The order matters: each value is tested for presence before it is read, and the insert
        // comes last, so only a valid identity enters seen. An insert that adds nothing means the
        // workspace was already on this page.
        if (!uuid || !config::validUUID(*uuid) || !slug || !validSlug(*slug) ||
            !seen.insert(*uuid).second) {
          return Fail(clierr::NewError(
              "invalid_workspace_identity",
              "Bitbucket's list is missing or repeating a workspace identity. Use a "
              "known repository directly.",
              7));
        }
        return mcpDiscoveryItem{*uuid, stringMember(ws, "name").value_or(""), *slug, "",
                                std::string(kBitbucketWebBase) + *slug};
      });
}

namespace {

// The repository list's query: a project token lists its project only.
bitbucket::QueryValues repositoryListQuery(const config::AccountIdentity& id) {
  // This query is both sent and compared with the cursor's, so a cursor made under another
  // project's filter is refused.
  bitbucket::QueryValues expected{{"fields", {kRepositoryFields}}};
  if (id.ResourceKind == "project") {
    expected["q"] = {"project.uuid=\"" + id.ProjectUUID + "\""};
  }
  return expected;
}

// What the input can be refused for before any request: the workspace, a
// workspace UUID outside the token's, a cursor of another list and the page
// size.
Status checkRepositoryListInput(const config::AccountIdentity& id, const repositoryListInput& in,
                                const bitbucket::QueryValues& expected) {
  if (!validMCPPart(in.workspace)) {
    return clierr::Fail(clierr::Field("workspace", "supply a workspace slug or UUID"));
  }
  // Only a UUID can be compared at this point. A slug passes and is checked in mcpRepositories
  // once its UUID is known.
  if (config::validUUID(in.workspace) && !id.WorkspaceUUID.empty() &&
      in.workspace != id.WorkspaceUUID) {
    return Fail(mcpRepositoryNotPermitted());
  }
  if (!in.cursor.empty()) {
    auto url = security::ValidateExactOrigin(in.cursor);
    if (!url) return Fail(mismatch());
    // The cursor's own path is passed as the expected one, because the real path needs the
    // workspace UUID, which may still have to be read. This catches a wrong query or page size
    // before any request; mcpRepositories compares the path later.
    auto early = discoveryPage(in.cursor, url->path, expected, in.page_size);
    if (!early) return Fail(early.error());
  }
  // Covers calls without a cursor; with one, discoveryPage has already checked the range.
  if (in.page_size < 0 || in.page_size > 100) {
    return clierr::Fail(clierr::Field("page_size", "choose 1..100 items"));
  }
  return {};
}

// The workspace's UUID: given, or read from Bitbucket for a slug, which
// must answer with that slug.
Result<std::string> verifiedWorkspaceUUID(const Context& ctx, Session& session,
                                          const std::string& workspace) {
  // A UUID is returned as given, without a request, so whether it exists shows only when the list
  // is read.
  if (config::validUUID(workspace)) return workspace;
  bitbucket::Request req;
  req.Path = "/2.0/workspaces/" + bitbucket::EscapePathSegment(workspace);
  // 64 KiB, as the answer describes a single workspace.
  req.MaxBytes = 65536;
  auto resp = session.Client->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  auto doc = readUpstreamJSON(resp->Body);
  auto slug = doc ? stringMember(*doc, "slug") : std::nullopt;
  auto uuid = doc ? stringMember(*doc, "uuid") : std::nullopt;
  // An unreadable answer leaves both values absent and ends here too. The slug is compared
  // exactly, so asking for Team when Bitbucket answers team is refused.
  if (!slug || *slug != workspace || !uuid || !config::validUUID(*uuid)) {
    return Fail(clierr::NewError("workspace_identity_incomplete",
                                 "Bitbucket did not verify the requested workspace. Use a known "
                                 "repository directly.",
                                 7));
  }
  return *uuid;
}

// A repository token's list: only its recorded repository, read directly.
Result<json::Value> recordedRepositoryList(const mcpTargets& targets, const Context& ctx,
                                           Session& session, const repositoryListInput& in,
                                           const std::string& workspaceUUID, int64_t pageLength) {
  // This list has a single page and hands out no cursor, so one that is sent cannot be its own.
  if (!in.cursor.empty()) return Fail(mismatch());
  // Names the repository by its two UUIDs and resolves it through the same target check as
  // repository_get.
  auto repo =
      targets.repository(ctx, session, workspaceUUID + "/" + targets.config.identity.ResourceUUID);
  if (!repo) return Fail(repo.error());
  mcpDiscoveryData data;
  data.items.push_back(repositoryItem(*repo));
  data.limitation =
      "This token permits only its recorded repository. No workspace enumeration was requested.";
  return discoveryEnvelope(session, data, pageLength);
}

// One listed repository: a full identity in the workspace read, not seen
// before on the page, and within an access token's recorded boundary.
Result<mcpDiscoveryItem> listedRepository(const Value& v, std::set<std::string>& seen,
                                          const std::string& workspaceUUID,
                                          const config::AccountIdentity& id) {
  auto fullName = stringMember(v, "full_name");
  auto uuid = stringMember(v, "uuid");
  auto wsUUID = stringMember(sub(v, "workspace"), "uuid");
  // The workspace must equal the one that was asked for, so an item from elsewhere refuses the
  // page. The insert stands last, as in the workspace list, so seen holds only identities that
  // passed the other tests.
  if (!fullName || !validMCPRepository(*fullName) || !uuid || !config::validUUID(*uuid) ||
      !wsUUID || *wsUUID != workspaceUUID || !seen.insert(*uuid).second) {
    return Fail(
        clierr::NewError("invalid_repository_identity",
                         "Bitbucket's list has an incomplete or repeated repository identity. Use "
                         "repository_get with a known name.",
                         7));
  }
  // Checks again what the query already narrowed, in case Bitbucket lists more than the token's
  // boundary. An empty recorded UUID sets no limit. An item without a project counts as an empty
  // string, so a token with a recorded project refuses it.
  if (id.AuthType == "access-token") {
    auto project = stringMember(sub(v, "project"), "uuid");
    if ((!id.WorkspaceUUID.empty() && *wsUUID != id.WorkspaceUUID) ||
        (!id.ProjectUUID.empty() && project.value_or("") != id.ProjectUUID) ||
        (id.ResourceKind == "repository" && !id.ResourceUUID.empty() && *uuid != id.ResourceUUID)) {
      return Fail(mcpRepositoryNotPermitted());
    }
  }
  return mcpDiscoveryItem{*uuid, stringMember(v, "name").value_or(""), "", *fullName,
                          std::string(kBitbucketWebBase) + *fullName};
}

}  // namespace

// The steps run from cheap to costly: refusals that need no request, the workspace's UUID, the
// token's boundary, the cursor against the real path, and only then the list. The path is built
// from the UUID, so a slug and its UUID read the same list and can share a cursor.
Result<json::Value> mcpRepositories(const mcpTargets& targets, const Context& ctx, Session& session,
                                    const repositoryListInput& in) {
  const config::AccountIdentity& id = targets.config.identity;
  const bitbucket::QueryValues expected = repositoryListQuery(id);
  if (Status s = checkRepositoryListInput(id, in, expected); !s) return Fail(s.error());
  auto workspaceUUID = verifiedWorkspaceUUID(ctx, session, in.workspace);
  if (!workspaceUUID) return Fail(workspaceUUID.error());
  // The first point at which a workspace given by slug can be held against the token's recorded
  // one.
  if (!id.WorkspaceUUID.empty() && *workspaceUUID != id.WorkspaceUUID)
    return Fail(mcpRepositoryNotPermitted());
  const std::string path = "/2.0/repositories/" + bitbucket::EscapePathSegment(*workspaceUUID);
  // Escaping changes the braces of a UUID, so the path is decoded again for the comparison with
  // the cursor.
  auto request = discoveryPage(in.cursor, decodedAPIPath(path), expected, in.page_size);
  if (!request) return Fail(request.error());
  if (id.ResourceKind == "repository") {
    return recordedRepositoryList(targets, ctx, session, in, *workspaceUUID, request->pageLength);
  }
  // The callback captures locals by reference, which holds because discoveryList calls it before
  // returning and does not keep it.
  return discoveryList(
      ctx, session, path, expected, *request,
      [&](const Value& v, std::set<std::string>& seen) -> Result<mcpDiscoveryItem> {
        return listedRepository(v, seen, *workspaceUUID, id);
      });
}

namespace {

// Registers one discovery tool whose arguments are bound to In before the handler sees them. The
// callback keeps its own share of conn, so the connection lives as long as the registered tool.
template <class In>
void addMCPDiscoveryTool(
    mcp::Server& server, const std::shared_ptr<mcpConnection>& conn, std::string name,
    std::string description, json::Value input,
    std::function<Result<json::Value>(const Context&, Session&, const In&)> handler) {
  mcp::Tool t = mcpToolOf(name, std::move(description), std::move(input));
  Status added = mcp::AddTypedTool<In>(
      server, std::move(t),
      [conn, handler = std::move(handler)](const Context& ctx, const mcp::CallToolRequest& call,
                                           const In& in) -> Result<mcp::ToolReply> {
        // The gate, a fresh session and the recovery capture as for every
        // tool, then the login check; no policy check and no repository
        // resolution of its own.
        return runMCPCall(*conn, ctx, call, {},
                          [&](const Context& c, Session& session) -> Result<mcp::ToolReply> {
                            if (Status s = conn->targets->check(c, session); !s) {
                              return Fail(s.error());
                            }
                            auto env = handler(c, session, in);
                            if (!env) return Fail(env.error());
                            mcp::ToolReply r;
                            r.output = std::move(*env);
                            return r;
                          });
      });
  // Registration depends on the program's own names and schemas, not on user input, so a failure
  // is treated as a defect.
  if (!added) Defect("cannot register tool: " + added.error().Message());
}

}  // namespace

void addMCPDiscovery(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn) {
  // The handlers below capture this reference. The share of conn held by each tool keeps the
  // connection alive, but conn->targets must not be replaced while the server can still be called.
  const mcpTargets& targets = *conn->targets;
  addMCPDiscoveryTool<repositoryGetInput>(
      server, conn, "repository_get",
      "Read a repository's canonical name and UUID. Supply repository as workspace/repository, or "
      "omit it on a repository-restricted connection. Works without listing access.",
      // A connection to every accessible repository has no repository to
      // read by default.
      targets.config.access_mode == "accessible"
          ? *json::Parse(
                R"({"type":"object","required":["repository"],"additionalProperties":false,"properties":{"repository":{"type":"string","minLength":3,"maxLength":257,"description":"Explicit workspace/repository."}}})")
          : json::Value(),
      [&targets](const Context& ctx, Session& session, const repositoryGetInput& in) {
        return mcpRepositoryGet(targets, ctx, session, in);
      });
  // A connection bound to one repository has nothing to list, so it gets repository_get alone.
  if (targets.config.access_mode == "repository") return;
  addMCPDiscoveryTool<workspaceListInput>(
      server, conn, "workspace_list",
      "Find workspaces this login can access. One page: 25 by default, at most 100 and 256 KiB. "
      "Copy next_cursor unchanged; omit page_size on continuation. Resource tokens show only "
      "their recorded boundary. A listing denial does not prevent using a known repository.",
      json::Value(),
      [&targets](const Context& ctx, Session& session, const workspaceListInput& in) {
        return mcpWorkspaces(targets, ctx, session, in);
      });
  addMCPDiscoveryTool<repositoryListInput>(
      server, conn, "repository_list",
      "Find repositories in an explicit workspace slug or UUID. One page: 25 by default, at most "
      "100 and 256 KiB. Copy next_cursor unchanged; omit page_size on continuation. Scoped tokens "
      "remain within their recorded boundary. Use repository_get if enumeration is denied.",
      json::Value(),
      [&targets](const Context& ctx, Session& session, const repositoryListInput& in) {
        return mcpRepositories(targets, ctx, session, in);
      });
}

}  // namespace quinda::app
