// The list tools.
#include "internal/app/mcp/tools/lists.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/mcp/records/continuation.hpp"
#include "internal/app/mcp/records/envelopes.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/server/targets.hpp"
#include "internal/app/mcp/tools/list_items.hpp"
#include "internal/app/mcp/tools/list_pages.hpp"
#include "internal/app/mcp/tools/lists_schema.hpp"
#include "internal/base/uuid.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/write.hpp"
#include "internal/security/guards.hpp"

namespace quinda::app {

namespace {

using json::Value;

Error pageTooLarge() {
  return clierr::ToError(clierr::New(
      "list_page_too_large",
      "The page exceeds the MCP list limit. No items were discarded. Restart without cursor with "
      "a smaller page_size. A single oversized item may remain unavailable; CLI/raw is a manual "
      "alternative.",
      7));
}

std::vector<std::string> splitPath(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}
std::string joinPath(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out += parts[i];
  }
  return out;
}

// The repository's workspace slug and its normalised UUID from the session context.
struct listRepository {
  std::string workspace, uuid;
};

Result<listRepository> callRepository(const Session& session) {
  std::optional<std::string> uuid = ParseUUID(session.Context.repository_uuid);
  std::vector<std::string> parts = splitPath(session.Context.repository, '/');
  if (!uuid || parts.size() != 2) return Fail(invalidListPage());
  return listRepository{parts[0], *uuid};
}

// The filter a cursor's query carries, for a call that leaves it out: every
// value but the one for all stands for that one, a single value for itself.
std::string cursorFilter(const mcpListKind& kind, const bitbucket::QueryValues& query) {
  auto it = query.find(std::string(kind.filter));
  if (it == query.end()) return "";
  std::vector<std::string> values = it->second;
  if (!kind.filterAll.empty()) {
    std::vector<std::string> all;
    for (std::string_view v : kind.filterValues) {
      if (v != kind.filterAll) all.emplace_back(v);
    }
    std::sort(values.begin(), values.end());
    std::sort(all.begin(), all.end());
    if (values == all) return std::string(kind.filterAll);
  }
  return values.size() == 1 ? values.front() : "";
}

// Sheds comment bodies, longest first, until the envelope fits the result
// limit; false when even without them it does not.
bool shedBodies(Value& env, int64_t omissions) {
  Value& d = *env.Find("data");
  const std::span<Value> shed = d.Find("items")->Items();
  std::vector<std::pair<std::size_t, std::size_t>> order;  // encoded length, index
  for (std::size_t i = 0; i < shed.size(); ++i) {
    const Value& body = *shed[i].Find("body");
    if (!body.IsString()) continue;
    std::string encoded;
    json::AppendString(encoded, body.Str());
    order.emplace_back(encoded.size(), i);
  }
  // Longest first; equal lengths by the smaller id, which is the earlier
  // position only when Bitbucket sorted by id, so ids are compared.
  std::sort(order.begin(), order.end(), [&shed](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return *shed[a.second].Find("id")->AsInt64() < *shed[b.second].Find("id")->AsInt64();
  });
  for (const auto& [length, i] : order) {
    shed[i].Set("body", Value::Null());
    shed[i].Set("body_availability", Value::String("omitted_size_limit"));
    d.Set("body_omissions", Value::Int(++omissions));
    if (json::Write(env).size() <= kMCPListResultBytes) return true;
  }
  return false;
}

// One call of a list tool as its steps see it: the row, the collection of
// the verified repository, and the arguments in effect once the cursor and
// the defaults are applied.
struct listCall {
  const mcpListKind& kind;
  std::string_view tool;
  int64_t prID = 0;
  listRepository repo;
  std::string canonical, canonicalDecoded;
  mcpListInput eff;
  int64_t page = 1;
};

// The repository as Bitbucket identified it, and the bounds of the arguments.
Result<listCall> listCallOf(const Session& session, std::string_view tool, const mcpListInput& in) {
  const mcpListKind& kind = mcpListKindOf(tool);
  auto repo = callRepository(session);
  if (!repo) return Fail(repo.error());
  const int64_t prID = kind.perPullRequest ? in.pull_request_id : 0;
  auto canonical = bitbucket::RepoPath(repo->workspace + "/" + repo->uuid, listSuffix(tool, prID));
  if (!canonical) return Fail(invalidListPage());
  if (in.page_size < 0 || in.page_size > kind.pageMaximum || (kind.perPullRequest && prID <= 0)) {
    return clierr::Fail(clierr::Field("list", "use page_size 1.." +
                                                  std::to_string(kind.pageMaximum) +
                                                  " and a positive pull_request_id for comments"));
  }
  std::string decoded = decodedAPIPath(*canonical);
  return listCall{kind, tool, prID, std::move(*repo), std::move(*canonical), std::move(decoded),
                  in};
}

// The cursor, checked in full before anything is sent: it names this
// collection, its page size and filter are the call's, and its query is the
// one this list sends for its page.
Status applyListCursor(listCall& call, const mcpListInput& in) {
  if (in.cursor.empty()) return {};
  const mcpListKind& kind = call.kind;
  auto cursor = parseListURL(in.cursor);
  if (!cursor) return Fail(cursor.error());
  std::vector<std::string> seg = splitPath(cursor->decodedPath, '/');
  if (seg.size() > 4) {
    if (std::optional<std::string> norm = ParseUUID(seg[4])) seg[4] = *norm;
  }
  if (joinPath(seg, '/') != call.canonicalDecoded) return Fail(listCursorError());
  auto at = continuationPageOf(cursor->query, kind.pageMaximum);
  if (!at) return Fail(listCursorError());
  if (in.page_size != 0 && in.page_size != at->pageSize) return Fail(listCursorError());
  call.eff.page_size = at->pageSize;
  if (!kind.filter.empty() && (call.eff.*kind.filterMember).empty()) {
    call.eff.*kind.filterMember = cursorFilter(kind, cursor->query);
  }
  if (!listQueryEqual(cursor->query, listQuery(call.tool, at->page, call.eff))) {
    return Fail(listCursorError());
  }
  call.page = at->page;
  return {};
}

// The default page size and filter, and the filter's check.
Status applyListDefaults(listCall& call) {
  const mcpListKind& kind = call.kind;
  if (call.eff.page_size == 0) call.eff.page_size = 25;
  if (kind.filter.empty()) return {};
  std::string& value = call.eff.*kind.filterMember;
  if (value.empty()) value = std::string(kind.filterDefault);
  if (!value.empty() && std::find(kind.filterValues.begin(), kind.filterValues.end(), value) ==
                            kind.filterValues.end()) {
    return clierr::Fail(clierr::Field(std::string(kind.filter), std::string(kind.filterRefusal)));
  }
  return {};
}

// One page as Bitbucket answered it, with the request that read it.
struct listPageRead {
  bitbucket::Request req;
  upstreamPage record;
  bool withoutBodies = false;
};

// Reads the page, a second time without bodies where the row has fields for
// that and the first answer was too large, and holds its record to the page
// asked for.
Result<listPageRead> readListPage(const Context& ctx, const Session& session,
                                  const listCall& call) {
  const mcpListKind& kind = call.kind;
  listPageRead out;
  bitbucket::Request& req = out.req;
  if (!session.requestRepository.empty()) {
    auto path = bitbucket::RepoPath(session.requestRepository, listSuffix(call.tool, call.prID));
    if (!path) return Fail(path.error());
    req.Path = *path;
  } else {
    req.Path = call.canonical;
  }
  req.Query = listQuery(call.tool, call.page, call.eff);
  req.MaxBytes = kMCPListUpstreamBytes;
  auto resp = session.Client->Do(ctx, req);
  if (!resp && responseTooLarge(resp.error())) {
    if (kind.fieldsWithoutBodies.empty()) return Fail(pageTooLarge());
    req.Query["fields"] = {std::string(kind.fieldsWithoutBodies)};
    resp = session.Client->Do(ctx, req);
    if (!resp && responseTooLarge(resp.error())) return Fail(pageTooLarge());
    out.withoutBodies = true;
  }
  if (!resp) return Fail(resp.error());
  auto record = readUpstreamPage(resp->Body);
  if (!record || checkPageBounds(*record, call.page, call.eff.page_size, kWholePageBounds) !=
                     pageBoundFault::none) {
    return Fail(invalidListPage());
  }
  out.record = std::move(*record);
  return out;
}

// The page's items as the row projects them, each key once, and how many
// came without their body.
struct listItems {
  Value::Array items;
  int64_t omissions = 0;
};

Result<listItems> projectListItems(const mcpListKind& kind, const listPageRead& read) {
  listItems out;
  std::set<std::string> keys;
  for (const Value& raw : read.record.values) {
    auto item = kind.project(raw, read.withoutBodies);
    if (!item || !keys.insert(item->key).second) return Fail(invalidListPage());
    if (kind.bodies && item->item.Find("body_availability")->Str() != "available") {
      ++out.omissions;
    }
    out.items.push_back(std::move(item->item));
  }
  return out;
}

// The continuation of a page with a next link: Bitbucket's link must continue
// this collection at the next page with the query sent, and the answer gives
// our own cursor (the canonical path, the full query, the next page) and the
// call that reads it.
struct listContinuation {
  Value cursor = Value::Null();
  Value call = Value::Null();
};

Result<listContinuation> listNext(const Context& ctx, const Session& session,
                                  const mcpTargets* targets, const listCall& call,
                                  const listPageRead& read) {
  listContinuation out;
  if (read.record.next.empty()) return out;
  const mcpListKind& kind = call.kind;
  const int64_t page = call.page;
  auto link = parseListURL(read.record.next);
  if (!link) return Fail(upstreamContinuationError());
  auto linkPage = listNumber(link->query, "page", 2, kMaxCursorPage);
  if (!linkPage || *linkPage != page + 1) return Fail(upstreamContinuationError());
  bitbucket::QueryValues sent = read.req.Query;
  sent["page"] = {std::to_string(page + 1)};
  if (!linkQueryWithin(link->query, sent)) return Fail(upstreamContinuationError());
  auto named = linkNamesRepository(ctx, session, link->decodedPath,
                                   listSuffix(call.tool, call.prID), call.repo.uuid);
  if (!named) return Fail(named.error());
  if (!*named) return Fail(upstreamContinuationError());
  std::string text = std::string(security::kAPIOrigin) + call.canonical + "?" +
                     bitbucket::EncodeQuery(listQuery(call.tool, page + 1, call.eff));
  if (text.size() > kMCPCursorBytes) return Fail(upstreamContinuationError());
  out.cursor = Value::String(text);
  Value args = Value::MakeObject(
      {{"cursor", Value::String(text)}, {"page_size", Value::Int(call.eff.page_size)}});
  if (kind.perPullRequest) args.Set("pull_request_id", Value::Int(call.prID));
  if (targets != nullptr) {
    args.Set("repository", Value::String(targets->followUpRepository(session)));
  }
  if (!kind.filter.empty()) {
    const std::string& value = call.eff.*kind.filterMember;
    if (kind.filterAlways || !value.empty()) {
      args.Set(std::string(kind.filter), Value::String(value));
    }
  }
  out.call = Value::MakeObject(
      {{"tool", Value::String(std::string(call.tool))}, {"arguments", std::move(args)}});
  return out;
}

// The result envelope, within the size limit; only bodies may be shed,
// longest first.
Result<Value> listResult(const Session& session, const listCall& call, listItems items,
                         listContinuation next) {
  const mcpListKind& kind = call.kind;
  const bool more = !next.cursor.IsNull();
  Value data = Value::MakeObject({{"schema_version", Value::String(std::string(kMCPListSchema))},
                                  {"kind", Value::String(std::string(kind.kind))},
                                  {"items", Value::MakeArray(std::move(items.items))},
                                  {"has_more", Value::Bool(more)},
                                  {"next_cursor", std::move(next.cursor)},
                                  {"next_call", std::move(next.call)}});
  if (kind.bodies) data.Set("body_omissions", Value::Int(items.omissions));
  model::Context context = session.Context;
  context.repository_uuid = call.repo.uuid;
  Value env = mcpResultEnvelope(context, std::move(data), mcpEnvelopeOrder::schemaFirst);
  if (json::Write(env).size() <= kMCPListResultBytes) return env;
  if (kind.bodies && shedBodies(env, items.omissions)) return env;
  return Fail(pageTooLarge());
}

}  // namespace

Result<json::Value> mcpList(const Context& ctx, const Session& session, std::string_view tool,
                            const mcpTargets* targets, const mcpListInput& in) {
  auto call = listCallOf(session, tool, in);
  if (!call) return Fail(call.error());
  if (Status s = applyListCursor(*call, in); !s) return Fail(s.error());
  if (Status s = applyListDefaults(*call); !s) return Fail(s.error());
  auto read = readListPage(ctx, session, *call);
  if (!read) return Fail(read.error());
  auto items = projectListItems(call->kind, *read);
  if (!items) return Fail(items.error());
  auto next = listNext(ctx, session, targets, *call, *read);
  if (!next) return Fail(next.error());
  return listResult(session, *call, std::move(*items), std::move(*next));
}

void addMCPLists(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn) {
  for (const mcpListKind& kind : mcpListKinds()) {
    mcp::Tool t =
        mcpToolOf(kind.tool, mcpListDescription(kind.tool), mcpListInputSchema(kind.tool));
    t.outputSchema =
        mcpDeclaredOutputSchema(mcpListOutputSchema(kind.tool, conn->targets.has_value()));
    const mcpTargets* targets = conn->targets ? &*conn->targets : nullptr;
    addMCPTool<mcpListInput>(server, conn, std::move(t),
                             [tool = kind.tool, targets](
                                 const Context& ctx, Session& session, const mcp::CallToolRequest&,
                                 const mcpListInput& in) -> Result<mcp::ToolReply> {
                               auto env = mcpList(ctx, session, tool, targets, in);
                               if (!env) return Fail(env.error());
                               mcp::ToolReply r;
                               r.output = std::move(*env);
                               return r;
                             });
  }
}

}  // namespace quinda::app
