// The list tools.
#include "internal/app/mcp/tools/lists.hpp"

#include <algorithm>
#include <set>

#include "internal/app/mcp/records/envelopes.hpp"
#include "internal/app/mcp/server/targets.hpp"
#include "internal/app/mcp/tools/core_tools.hpp"
#include "internal/app/mcp/tools/lists_schema.hpp"
#include "internal/app/pipeline/reads.hpp"
#include "internal/base/uuid.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/security/guards.hpp"

namespace quinda::app {

namespace {

using json::Value;

const char* kPRFields =
    "next,page,pagelen,size,values.id,values.title,values.state,values.source.branch.name,"
    "values.source.commit.hash,values.destination.branch.name,values.destination.commit.hash,"
    "values.author.uuid,values.author.display_name,values.created_on,values.updated_on";
const char* kPipelineFields =
    "next,page,pagelen,size,values.uuid,values.build_number,values.state.name,"
    "values.state.stage.name,values.state.result.name,values.target.ref_type,"
    "values.target.ref_name,values.target.commit.hash,values.target.selector.type,"
    "values.target.selector.pattern,values.created_on,values.completed_on";
const std::string kCommentFields = std::string(kCommentFieldsWithoutBodies) + ",values.content.raw";

bool isPRList(std::string_view tool) {
  return tool == "pr_list";
}
bool isPipelineList(std::string_view tool) {
  return tool == "pipeline_list";
}
bool isCommentList(std::string_view tool) {
  return !isPRList(tool) && !isPipelineList(tool);
}

Error invalidPage() {
  return clierr::ToError(clierr::New("invalid_list_page",
                                     "Bitbucket returned a malformed or incomplete list page. No "
                                     "items were discarded. Restart the list without cursor.",
                                     7));
}
Error pageTooLarge() {
  return clierr::ToError(clierr::New(
      "list_page_too_large",
      "The page exceeds the MCP list limit. No items were discarded. Restart without cursor with "
      "a smaller page_size. A single oversized item may remain unavailable; CLI/raw is a manual "
      "alternative.",
      7));
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}
std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out += parts[i];
  }
  return out;
}

// The members of a raw item read the way a record decoder reads them: an
// absent or null member gives nothing, a member of another JSON type than
// asked marks the whole item as unreadable.
class fields {
 public:
  fields(const Value* v, bool* bad) : v_(v), bad_(bad) {
    if (v_ != nullptr && v_->IsNull()) v_ = nullptr;
    if (v_ != nullptr && !v_->IsObject()) {
      *bad_ = true;
      v_ = nullptr;
    }
  }
  bool present() const { return v_ != nullptr; }
  // The member as it stands, null included; nullptr when absent.
  const Value* raw(std::string_view key) const { return v_ ? v_->Find(key) : nullptr; }
  const Value* member(std::string_view key) const {
    const Value* m = raw(key);
    return m != nullptr && !m->IsNull() ? m : nullptr;
  }
  std::optional<std::string> str(std::string_view key) const {
    const Value* m = member(key);
    if (m == nullptr) return std::nullopt;
    if (!m->IsString()) return fail<std::string>();
    return std::string(m->Str());
  }
  std::optional<int64_t> integer(std::string_view key) const {
    const Value* m = member(key);
    if (m == nullptr) return std::nullopt;
    auto n = m->IsNumber() ? m->AsInt64() : std::nullopt;
    if (!n) return fail<int64_t>();
    return n;
  }
  std::optional<bool> boolean(std::string_view key) const {
    const Value* m = member(key);
    if (m == nullptr) return std::nullopt;
    if (!m->IsBool()) return fail<bool>();
    return m->AsBool();
  }
  fields sub(std::string_view key) const { return fields(raw(key), bad_); }

 private:
  template <class T>
  std::optional<T> fail() const {
    *bad_ = true;
    return std::nullopt;
  }
  const Value* v_;
  bool* bad_;
};

Value orNull(const std::optional<std::string>& s) {
  return s ? Value::String(*s) : Value::Null();
}
Value orNull(const std::optional<int64_t>& n) {
  return n ? Value::Int(*n) : Value::Null();
}
Value orNull(const std::optional<bool>& b) {
  return b ? Value::Bool(*b) : Value::Null();
}

// The author or user of an item; a UUID present must be valid and is normalised.
Value person(const fields& p, bool* bad) {
  if (!p.present()) return Value::Null();
  Value uuid = Value::Null();
  if (auto u = p.str("uuid")) {
    std::optional<std::string> norm = ParseUUID(*u);
    if (!norm) *bad = true;
    uuid = Value::String(norm.value_or(""));
  }
  return Value::MakeObject(
      {{"uuid", std::move(uuid)}, {"display_name", orNull(p.str("display_name"))}});
}

Value branch(const fields& side) {
  return Value::MakeObject({{"branch", orNull(side.sub("branch").str("name"))},
                            {"hash", orNull(side.sub("commit").str("hash"))}});
}

// The repository's workspace slug and its normalised UUID from the session context.
struct listRepository {
  std::string workspace, uuid;
};

Result<listRepository> callRepository(const Session& session) {
  std::optional<std::string> uuid = ParseUUID(session.Context.repository_uuid);
  std::vector<std::string> parts = split(session.Context.repository, '/');
  if (!uuid || parts.size() != 2) return Fail(invalidPage());
  return listRepository{parts[0], *uuid};
}

}  // namespace

int64_t mcpListPageMaximum(std::string_view tool) {
  return isPRList(tool) ? 50 : 100;
}

bool responseTooLarge(const Error& err) {
  return err.Find([](const ErrorNode& n) {
    auto* r = dynamic_cast<const clierr::Error*>(&n);
    return r != nullptr && r->Code == "response_too_large";
  }) != nullptr;
}

std::optional<upstreamPage> readUpstreamPage(std::string_view body) {
  auto doc = readUpstreamJSON(body);
  if (!doc || !doc->IsObject()) return std::nullopt;
  const Value* values = doc->Find("values");
  const Value* next = doc->Find("next");
  auto page = upstreamInteger(doc->Find("page"));
  auto pagelen = upstreamInteger(doc->Find("pagelen"));
  auto size = upstreamInteger(doc->Find("size"));
  if (values == nullptr || !values->IsArray() || !page || !pagelen || !size ||
      (next != nullptr && !next->IsNull() && !next->IsString())) {
    return std::nullopt;
  }
  upstreamPage out;
  out.values = std::move(doc->Find("values")->Items());
  if (next != nullptr && next->IsString()) out.next = next->Str();
  out.page = *page;
  out.pagelen = *pagelen;
  out.size = *size;
  return out;
}

std::vector<std::string> listSuffix(std::string_view tool, int64_t pullRequestID) {
  if (isPRList(tool)) return {"pullrequests"};
  if (isPipelineList(tool)) return {"pipelines"};
  return {"pullrequests", std::to_string(pullRequestID), "comments"};
}

bitbucket::QueryValues listQuery(std::string_view tool, int64_t page, const mcpListInput& in) {
  bitbucket::QueryValues q;
  q["page"] = {std::to_string(page)};
  q["pagelen"] = {std::to_string(in.page_size)};
  if (isPRList(tool)) {
    q["fields"] = {kPRFields};
    q["sort"] = {"-created_on"};
    if (in.state == "ALL") {
      q["state"] = {"OPEN", "MERGED", "DECLINED", "SUPERSEDED"};
    } else {
      q["state"] = {in.state};
    }
  } else if (isPipelineList(tool)) {
    q["fields"] = {kPipelineFields};
    q["sort"] = {"-created_on"};
    if (!in.status.empty()) q["status"] = {in.status};
  } else {
    q["fields"] = {kCommentFields};
    q["sort"] = {"created_on"};
  }
  return q;
}

Result<continuationURL> parseListURL(std::string_view text) {
  auto parsed = readContinuationURL(text);
  if (!parsed) return Fail(listCursorError());
  const bitbucket::QueryValues* query = &parsed->query;
  static const std::set<std::string> known = {"page", "pagelen", "fields",
                                              "sort", "state",   "status"};
  for (const auto& [key, values] : *query) {
    if (!known.contains(key)) return Fail(listCursorError());
    if (key != "state" && values.size() != 1) return Fail(listCursorError());
  }
  return std::move(*parsed);
}

std::optional<std::optional<int64_t>> upstreamInteger(const json::Value* v) {
  if (v == nullptr || v->IsNull()) return std::optional<int64_t>();
  if (!v->IsNumber() || !v->AsInt64()) return std::nullopt;
  return v->AsInt64();
}

Result<pipelinex::Pipeline> resolveCallPipeline(const Context& ctx, const Session& session,
                                                std::string_view reference) {
  // A workspace named by its UUID is confirmed once for the whole walk.
  auto confirmed = std::make_shared<std::set<std::string>>();
  const std::string uuid = ParseUUID(session.Context.repository_uuid).value_or("");
  pipelineLinkFollower follow = [&ctx, &session, confirmed,
                                 uuid](std::string_view link) -> Result<std::string> {
    auto url = readContinuationURL(link);
    auto own = bitbucket::RepoPath(session.repositoryPath(), {"pipelines"});
    if (!url || !own) return Fail(bitbucket::RepositoryTargetChanged());
    std::string repository = url->decodedPath.substr(0, url->decodedPath.rfind('/'));
    if (!confirmed->contains(repository)) {
      auto named = linkNamesRepository(ctx, session, url->decodedPath, {"pipelines"}, uuid);
      if (!named) return Fail(named.error());
      if (!*named) return Fail(bitbucket::RepositoryTargetChanged());
      confirmed->insert(repository);
    }
    return url->url.raw_query.empty() ? *own : *own + "?" + url->url.raw_query;
  };
  return resolvePipeline(ctx, session, reference, follow);
}

Result<listItem> projectListItem(std::string_view tool, const json::Value& raw,
                                 bool withoutBodies) {
  bool bad = false;
  if (!raw.IsObject()) return Fail(invalidPage());
  fields f(&raw, &bad);
  listItem out;
  if (isPRList(tool)) {
    auto id = f.integer("id");
    const Value* title = f.raw("title");
    const Value* state = f.raw("state");
    if (!id || *id <= 0 || title == nullptr || !title->IsString() || state == nullptr ||
        !state->IsString()) {
      return Fail(invalidPage());
    }
    out.item = Value::MakeObject({{"id", Value::Int(*id)},
                                  {"title", *title},
                                  {"state", *state},
                                  {"source", branch(f.sub("source"))},
                                  {"destination", branch(f.sub("destination"))},
                                  {"author", person(f.sub("author"), &bad)},
                                  {"created_on", orNull(f.str("created_on"))},
                                  {"updated_on", orNull(f.str("updated_on"))}});
    out.key = std::to_string(*id);
  } else if (isPipelineList(tool)) {
    auto uuid = f.str("uuid");
    auto number = f.integer("build_number");
    fields state = f.sub("state");
    auto name = state.str("name");
    std::optional<std::string> norm = ParseUUID(uuid.value_or(""));
    if (!uuid || !norm || !number || *number <= 0 || !name) return Fail(invalidPage());
    fields target = f.sub("target");
    fields selector = target.sub("selector");
    out.item = Value::MakeObject({{"uuid", Value::String(*norm)},
                                  {"build_number", Value::Int(*number)},
                                  {"state", Value::String(*name)},
                                  {"stage", orNull(state.sub("stage").str("name"))},
                                  {"result", orNull(state.sub("result").str("name"))},
                                  {"ref_type", orNull(target.str("ref_type"))},
                                  {"ref_name", orNull(target.str("ref_name"))},
                                  {"commit_hash", orNull(target.sub("commit").str("hash"))},
                                  {"selector_type", orNull(selector.str("type"))},
                                  {"selector_pattern", orNull(selector.str("pattern"))},
                                  {"created_on", orNull(f.str("created_on"))},
                                  {"completed_on", orNull(f.str("completed_on"))}});
    out.key = *norm;
  } else {
    auto id = f.integer("id");
    if (!id || *id <= 0) return Fail(invalidPage());
    Value parent = Value::Null();
    if (fields p = f.sub("parent"); p.present()) {
      auto pid = p.integer("id");
      if (!pid || *pid <= 0) return Fail(invalidPage());
      parent = Value::Int(*pid);
    }
    Value inlineAt = Value::Null();
    if (fields in = f.sub("inline"); in.present()) {
      auto path = in.str("path");
      if (!path) return Fail(invalidPage());
      inlineAt = Value::MakeObject({{"path", Value::String(*path)}});
      for (const char* k : {"from", "to", "start_from", "start_to"}) {
        auto n = in.integer(k);
        if (n && *n <= 0) return Fail(invalidPage());
        inlineAt.Set(k, orNull(n));
      }
    }
    Value resolved = Value::Null();
    if (const Value* r = f.raw("resolution"); r != nullptr) {
      if (r->IsNull()) {
        resolved = Value::Bool(false);
      } else if (r->IsObject()) {
        resolved = Value::Bool(true);
      } else {
        return Fail(invalidPage());
      }
    }
    auto deleted = f.boolean("deleted");
    auto body = f.sub("content").str("raw");
    std::string availability = "unavailable";
    Value bodyValue = Value::Null();
    if (deleted.value_or(false)) {
      availability = "deleted";
    } else if (withoutBodies) {
      availability = "omitted_upstream_limit";
    } else if (body) {
      availability = "available";
      bodyValue = Value::String(*body);
    }
    out.item = Value::MakeObject({{"id", Value::Int(*id)},
                                  {"parent_id", std::move(parent)},
                                  {"author", person(f.sub("user"), &bad)},
                                  {"created_on", orNull(f.str("created_on"))},
                                  {"updated_on", orNull(f.str("updated_on"))},
                                  {"deleted", orNull(deleted)},
                                  {"resolved", std::move(resolved)},
                                  {"inline", std::move(inlineAt)},
                                  {"body", std::move(bodyValue)},
                                  {"body_availability", Value::String(availability)}});
    out.key = std::to_string(*id);
  }
  if (bad) return Fail(invalidPage());
  return out;
}

Result<json::Value> mcpList(const Context& ctx, const Session& session, std::string_view tool,
                            const mcpTargets* targets, const mcpListInput& in) {
  // 1. The repository as Bitbucket identified it.
  auto repo = callRepository(session);
  if (!repo) return Fail(repo.error());
  const int64_t maximum = mcpListPageMaximum(tool);
  const int64_t prID = isCommentList(tool) ? in.pull_request_id : 0;
  auto canonical = bitbucket::RepoPath(repo->workspace + "/" + repo->uuid, listSuffix(tool, prID));
  if (!canonical) return Fail(invalidPage());
  const std::string canonicalDecoded = decodedAPIPath(*canonical);

  // 2. Bounds.
  if (in.page_size < 0 || in.page_size > maximum || (isCommentList(tool) && prID <= 0)) {
    return clierr::Fail(clierr::Field("list", "use page_size 1.." + std::to_string(maximum) +
                                                  " and a positive pull_request_id for comments"));
  }

  // 3. The cursor, checked in full before anything is sent.
  mcpListInput eff = in;
  int64_t page = 1;
  if (!in.cursor.empty()) {
    auto cursor = parseListURL(in.cursor);
    if (!cursor) return Fail(cursor.error());
    std::vector<std::string> seg = split(cursor->decodedPath, '/');
    if (seg.size() > 4) {
      if (std::optional<std::string> norm = ParseUUID(seg[4])) seg[4] = *norm;
    }
    if (join(seg, '/') != canonicalDecoded) return Fail(listCursorError());
    auto at = continuationPageOf(cursor->query, maximum);
    if (!at) return Fail(listCursorError());
    if (in.page_size != 0 && in.page_size != at->pageSize) return Fail(listCursorError());
    eff.page_size = at->pageSize;
    if (isPRList(tool) && eff.state.empty()) {
      auto it = cursor->query.find("state");
      if (it != cursor->query.end()) {
        std::vector<std::string> states = it->second;
        std::sort(states.begin(), states.end());
        const std::vector<std::string> all = {"DECLINED", "MERGED", "OPEN", "SUPERSEDED"};
        if (states == all) {
          eff.state = "ALL";
        } else if (states.size() == 1) {
          eff.state = states.front();
        }
      }
    }
    if (isPipelineList(tool) && eff.status.empty()) {
      if (auto it = cursor->query.find("status"); it != cursor->query.end()) {
        eff.status = it->second.front();
      }
    }
    if (!listQueryEqual(cursor->query, listQuery(tool, at->page, eff))) {
      return Fail(listCursorError());
    }
    page = at->page;
  }

  // 4. Defaults and filters.
  if (eff.page_size == 0) eff.page_size = 25;
  if (isPRList(tool)) {
    if (eff.state.empty()) eff.state = "OPEN";
    if (std::find(kListStates.begin(), kListStates.end(), eff.state) == kListStates.end()) {
      return clierr::Fail(
          clierr::Field("state", "choose OPEN, MERGED, DECLINED, SUPERSEDED or ALL"));
    }
  }
  if (isPipelineList(tool) && !eff.status.empty() &&
      std::find(kListStatuses.begin(), kListStatuses.end(), eff.status) == kListStatuses.end()) {
    return clierr::Fail(clierr::Field("status", "choose a documented Pipeline status"));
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
    if (!isCommentList(tool)) return Fail(pageTooLarge());
    req.Query["fields"] = {kCommentFieldsWithoutBodies};
    resp = session.Client->Do(ctx, req);
    if (!resp && responseTooLarge(resp.error())) return Fail(pageTooLarge());
    withoutBodies = true;
  }
  if (!resp) return Fail(resp.error());

  // 6. The page record.
  auto record = readUpstreamPage(resp->Body);
  if (!record) return Fail(invalidPage());
  const int64_t count = static_cast<int64_t>(record->values.size());
  const bool more = !record->next.empty();
  const auto& size = record->size;
  if ((record->page && *record->page != page) ||
      (record->pagelen && *record->pagelen != eff.page_size) || count > eff.page_size ||
      (count == 0 && more) || (size && *size < 0) ||
      (size && !more && *size > (page - 1) * eff.page_size + count)) {
    return Fail(invalidPage());
  }

  // 7. Items.
  Value::Array items;
  std::set<std::string> keys;
  int64_t omissions = 0;
  for (const Value& raw : record->values) {
    auto item = projectListItem(tool, raw, withoutBodies);
    if (!item || !keys.insert(item->key).second) return Fail(invalidPage());
    if (isCommentList(tool) && item->item.Find("body_availability")->Str() != "available") {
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
    if (isCommentList(tool)) args.Set("pull_request_id", Value::Int(prID));
    if (targets != nullptr) {
      args.Set("repository", Value::String(targets->followUpRepository(session)));
    }
    if (isPRList(tool)) args.Set("state", Value::String(eff.state));
    if (isPipelineList(tool) && !eff.status.empty()) args.Set("status", Value::String(eff.status));
    nextCall = Value::MakeObject(
        {{"tool", Value::String(std::string(tool))}, {"arguments", std::move(args)}});
  }

  const char* kind = isPRList(tool)         ? "pull_requests"
                     : isPipelineList(tool) ? "pipelines"
                                            : "comments";
  Value data = Value::MakeObject({{"schema_version", Value::String(std::string(kMCPListSchema))},
                                  {"kind", Value::String(kind)},
                                  {"items", Value::MakeArray(std::move(items))},
                                  {"has_more", Value::Bool(more)},
                                  {"next_cursor", std::move(cursorText)},
                                  {"next_call", std::move(nextCall)}});
  if (isCommentList(tool)) data.Set("body_omissions", Value::Int(omissions));
  model::Context context = session.Context;
  context.repository_uuid = repo->uuid;
  Value env = mcpResultEnvelope(context, std::move(data), mcpEnvelopeOrder::schemaFirst);

  // 10. The size limit; only comment bodies may be shed, longest first.
  if (json::Write(env).size() <= kMCPListResultBytes) return env;
  if (!isCommentList(tool)) return Fail(pageTooLarge());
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
    if (json::Write(env).size() <= kMCPListResultBytes) return env;
  }
  return Fail(pageTooLarge());
}

std::string mcpListDescription(std::string_view tool) {
  std::string text =
      "One compact page in the frozen repository: 25 items by default, maximum " +
      std::to_string(mcpListPageMaximum(tool)) +
      "; full structured envelope at most 256 KiB. Execute next_call unchanged while has_more is "
      "true; false means the end of this live collection, not a snapshot. Invalid cursor: restart "
      "without cursor. MCP list data uses quinda.mcp-list.v1; raw API fields are no longer "
      "returned in either connection version. ";
  if (isPRList(tool)) {
    return text +
           "Pull requests, newest-created first. state defaults to OPEN; ALL includes OPEN, "
           "MERGED, DECLINED and SUPERSEDED. Use pr_get directly for a known ID or full details.";
  }
  if (isPipelineList(tool)) {
    return text +
           "Pipelines, newest-created first. Optional status: PARSING (configuration parsing), "
           "PENDING (queued), PAUSED, HALTED, BUILDING (running), ERROR (configuration/runtime "
           "error), PASSED (successful), FAILED, STOPPED or UNKNOWN. Omit status for all states; "
           "PASSED filters runs whose returned result is SUCCESSFUL. Use pipeline_get directly for "
           "a known UUID or #build-number.";
  }
  return text +
         "Comments, oldest-created first, including reply and multiline inline identity. Ordinary "
         "bodies are verbatim. body_availability and body_omissions identify deleted, unavailable "
         "or oversized bodies; omitted bodies do not mean another collection page. Smaller pages "
         "may not recover a single large body. CLI/raw is a manual alternative, not an MCP "
         "continuation; report missing evidence.";
}

void addMCPLists(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn) {
  for (const char* name : {"pr_list", "pipeline_list", "pr_comments_list"}) {
    mcp::Tool t;
    t.name = name;
    t.description = mcpListDescription(name);
    t.annotations = mcp::ToolAnnotations{.readOnlyHint = true,
                                         .destructiveHint = false,
                                         .idempotentHint = true,
                                         .openWorldHint = true};
    t.inputSchema = mcpListInputSchema(name);
    t.outputSchema = mcpDeclaredOutputSchema(mcpListOutputSchema(name, conn->targets.has_value()));
    const mcpTargets* targets = conn->targets ? &*conn->targets : nullptr;
    addMCPTool<mcpListInput>(server, conn, std::move(t),
                             [name = std::string(name), targets](
                                 const Context& ctx, Session& session, const mcp::CallToolRequest&,
                                 const mcpListInput& in) -> Result<mcp::ToolReply> {
                               auto env = mcpList(ctx, session, name, targets, in);
                               if (!env) return Fail(env.error());
                               mcp::ToolReply r;
                               r.output = std::move(*env);
                               return r;
                             });
  }
}

}  // namespace quinda::app
