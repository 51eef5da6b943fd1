// The list tools.
#include "internal/app/mcp/tools/lists.hpp"

#include <algorithm>
#include <set>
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
  Value::Array& shed = d.Find("items")->Items();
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

}  // namespace

Result<json::Value> mcpList(const Context& ctx, const Session& session, std::string_view tool,
                            const mcpTargets* targets, const mcpListInput& in) {
  const mcpListKind& kind = mcpListKindOf(tool);
  // 1. The repository as Bitbucket identified it.
  auto repo = callRepository(session);
  if (!repo) return Fail(repo.error());
  const int64_t maximum = kind.pageMaximum;
  const int64_t prID = kind.perPullRequest ? in.pull_request_id : 0;
  auto canonical = bitbucket::RepoPath(repo->workspace + "/" + repo->uuid, listSuffix(tool, prID));
  if (!canonical) return Fail(invalidListPage());
  const std::string canonicalDecoded = decodedAPIPath(*canonical);

  // 2. Bounds.
  if (in.page_size < 0 || in.page_size > maximum || (kind.perPullRequest && prID <= 0)) {
    return clierr::Fail(clierr::Field("list", "use page_size 1.." + std::to_string(maximum) +
                                                  " and a positive pull_request_id for comments"));
  }

  // 3. The cursor, checked in full before anything is sent.
  mcpListInput eff = in;
  int64_t page = 1;
  if (!in.cursor.empty()) {
    auto cursor = parseListURL(in.cursor);
    if (!cursor) return Fail(cursor.error());
    std::vector<std::string> seg = splitPath(cursor->decodedPath, '/');
    if (seg.size() > 4) {
      if (std::optional<std::string> norm = ParseUUID(seg[4])) seg[4] = *norm;
    }
    if (joinPath(seg, '/') != canonicalDecoded) return Fail(listCursorError());
    auto at = continuationPageOf(cursor->query, maximum);
    if (!at) return Fail(listCursorError());
    if (in.page_size != 0 && in.page_size != at->pageSize) return Fail(listCursorError());
    eff.page_size = at->pageSize;
    if (!kind.filter.empty() && (eff.*kind.filterMember).empty()) {
      eff.*kind.filterMember = cursorFilter(kind, cursor->query);
    }
    if (!listQueryEqual(cursor->query, listQuery(tool, at->page, eff))) {
      return Fail(listCursorError());
    }
    page = at->page;
  }

  // 4. Defaults and filters.
  if (eff.page_size == 0) eff.page_size = 25;
  if (!kind.filter.empty()) {
    std::string& value = eff.*kind.filterMember;
    if (value.empty()) value = std::string(kind.filterDefault);
    if (!value.empty() && std::find(kind.filterValues.begin(), kind.filterValues.end(), value) ==
                              kind.filterValues.end()) {
      return clierr::Fail(clierr::Field(std::string(kind.filter), std::string(kind.filterRefusal)));
    }
  }

  // 5. One page.
  bitbucket::Request req;
  if (!session.requestRepository.empty()) {
    auto path = bitbucket::RepoPath(session.requestRepository, listSuffix(tool, prID));
    if (!path) return Fail(path.error());
    req.Path = *path;
  } else {
    req.Path = *canonical;
  }
  req.Query = listQuery(tool, page, eff);
  req.MaxBytes = kMCPListUpstreamBytes;
  bool withoutBodies = false;
  auto resp = session.Client->Do(ctx, req);
  if (!resp && responseTooLarge(resp.error())) {
    if (kind.fieldsWithoutBodies.empty()) return Fail(pageTooLarge());
    req.Query["fields"] = {std::string(kind.fieldsWithoutBodies)};
    resp = session.Client->Do(ctx, req);
    if (!resp && responseTooLarge(resp.error())) return Fail(pageTooLarge());
    withoutBodies = true;
  }
  if (!resp) return Fail(resp.error());

  // 6. The page record.
  auto record = readUpstreamPage(resp->Body);
  if (!record) return Fail(invalidListPage());
  const int64_t count = static_cast<int64_t>(record->values.size());
  const bool more = !record->next.empty();
  const auto& size = record->size;
  if ((record->page && *record->page != page) ||
      (record->pagelen && *record->pagelen != eff.page_size) || count > eff.page_size ||
      (count == 0 && more) || (size && *size < 0) ||
      (size && !more && *size > (page - 1) * eff.page_size + count)) {
    return Fail(invalidListPage());
  }

  // 7. Items.
  Value::Array items;
  std::set<std::string> keys;
  int64_t omissions = 0;
  for (const Value& raw : record->values) {
    auto item = kind.project(raw, withoutBodies);
    if (!item || !keys.insert(item->key).second) return Fail(invalidListPage());
    if (kind.bodies && item->item.Find("body_availability")->Str() != "available") {
      ++omissions;
    }
    items.push_back(std::move(item->item));
  }

  // 8. Bitbucket's own next link must continue this collection.
  Value cursorText = Value::Null();
  Value nextCall = Value::Null();
  if (more) {
    auto link = parseListURL(record->next);
    if (!link) return Fail(upstreamContinuationError());
    auto linkPage = listNumber(link->query, "page", 2, kMaxCursorPage);
    if (!linkPage || *linkPage != page + 1) return Fail(upstreamContinuationError());
    bitbucket::QueryValues sent = req.Query;
    sent["page"] = {std::to_string(page + 1)};
    if (!linkQueryWithin(link->query, sent)) return Fail(upstreamContinuationError());
    auto named =
        linkNamesRepository(ctx, session, link->decodedPath, listSuffix(tool, prID), repo->uuid);
    if (!named) return Fail(named.error());
    if (!*named) return Fail(upstreamContinuationError());
    // 9. Our own cursor: the canonical path, the full query, the next page.
    std::string text = std::string(security::kAPIOrigin) + *canonical + "?" +
                       bitbucket::EncodeQuery(listQuery(tool, page + 1, eff));
    if (text.size() > kMCPCursorBytes) return Fail(upstreamContinuationError());
    cursorText = Value::String(text);
    Value args = Value::MakeObject(
        {{"cursor", Value::String(text)}, {"page_size", Value::Int(eff.page_size)}});
    if (kind.perPullRequest) args.Set("pull_request_id", Value::Int(prID));
    if (targets != nullptr) {
      args.Set("repository", Value::String(targets->followUpRepository(session)));
    }
    if (!kind.filter.empty()) {
      const std::string& value = eff.*kind.filterMember;
      if (kind.filterAlways || !value.empty()) {
        args.Set(std::string(kind.filter), Value::String(value));
      }
    }
    nextCall = Value::MakeObject(
        {{"tool", Value::String(std::string(tool))}, {"arguments", std::move(args)}});
  }

  Value data = Value::MakeObject({{"schema_version", Value::String(std::string(kMCPListSchema))},
                                  {"kind", Value::String(std::string(kind.kind))},
                                  {"items", Value::MakeArray(std::move(items))},
                                  {"has_more", Value::Bool(more)},
                                  {"next_cursor", std::move(cursorText)},
                                  {"next_call", std::move(nextCall)}});
  if (kind.bodies) data.Set("body_omissions", Value::Int(omissions));
  model::Context context = session.Context;
  context.repository_uuid = repo->uuid;
  Value env = mcpResultEnvelope(context, std::move(data), mcpEnvelopeOrder::schemaFirst);

  // 10. The size limit; only bodies may be shed, longest first.
  if (json::Write(env).size() <= kMCPListResultBytes) return env;
  if (kind.bodies && shedBodies(env, omissions)) return env;
  return Fail(pageTooLarge());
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
