// The upstream pages of the paged tools.
#include "internal/app/mcp/tools/list_pages.hpp"

#include <memory>
#include <set>

#include "internal/app/mcp/tools/list_kinds.hpp"
#include "internal/app/pipeline/reads.hpp"
#include "internal/base/uuid.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {

// Reads pages of upstream lists and decides whether an answer can be the page that was asked for.
// An answer's text is parsed, turned into an upstreamPage by shape, and then held to the requested
// page number and size by checkPageBounds; readCountedPage runs that whole path for one request
// and words each failure through the caller's error functions. Links that continue a walk are
// handled apart: parseListURL limits the query of a cursor, and resolveCallPipeline rebuilds next
// links on the session's own repository path.
bool responseTooLarge(const Error& err) {
  return err.Find([](const ErrorNode& n) {
    auto* r = dynamic_cast<const clierr::Error*>(&n);
    return r != nullptr && r->Code == "response_too_large";
  }) != nullptr;
}

// The outer optional says whether the member is acceptable, the inner one whether it has a value:
// 7 gives 7, null gives an accepted empty value, and "7" or 1.5 gives nothing.
std::optional<std::optional<int64_t>> upstreamInteger(const json::Value* v) {
  // The inner type is spelled out because a plain nullopt would empty the outer optional and turn
  // an absent member into a malformed one.
  if (v == nullptr || v->IsNull()) return std::optional<int64_t>();
  if (!v->IsNumber() || !v->AsInt64()) return std::nullopt;
  return v->AsInt64();
}

std::optional<upstreamPage> readUpstreamPage(std::string_view body) {
  auto doc = readUpstreamJSON(body);
  if (!doc) return std::nullopt;
  return upstreamPageOf(std::move(*doc));
}

// Takes the document by value so that the items can be moved out of it instead of copied.
std::optional<upstreamPage> upstreamPageOf(json::Value doc) {
  if (!doc.IsObject()) return std::nullopt;
  json::Value* values = doc.Find("values");
  const json::Value* next = doc.Find("next");
  auto page = upstreamInteger(doc.Find("page"));
  auto pagelen = upstreamInteger(doc.Find("pagelen"));
  auto size = upstreamInteger(doc.Find("size"));
  // Negating page, pagelen or size tests the outer optional, so only a wrong type fails here; an
  // absent member passes.
  if (values == nullptr || !values->IsArray() || !page || !pagelen || !size ||
      (next != nullptr && !next->IsNull() && !next->IsString())) {
    return std::nullopt;
  }
  upstreamPage out;
  out.values = std::move(values->ItemList());
  // An absent or null next leaves the text empty, which checkPageBounds takes as the last page.
  if (next != nullptr && next->IsString()) out.next = next->Str();
  out.page = *page;
  out.pagelen = *pagelen;
  out.size = *size;
  return out;
}

pageBoundFault checkPageBounds(const upstreamPage& record, int64_t page, int64_t pageSize,
                               pageBoundOptions options) {
  // Comes before the counts, so an answer for another page that also holds too many items is still
  // reported as otherPage.
  if (record.page && *record.page != page) return pageBoundFault::otherPage;
  const auto count = static_cast<int64_t>(record.values.size());
  const bool last = record.next.empty();
  const auto& size = record.size;
  // The size limit applies only on the last page, where the total is known. For page 2 with 3
  // items a page and one item received, it is (2 - 1) * 3 + 1 = 4: size 4 passes and 5 means items
  // are missing. A size below that is accepted.
  if ((options.pagelenAsAsked && record.pagelen && *record.pagelen != pageSize) ||
      (options.emptyIsLast && count == 0 && !last) || count > pageSize || (size && *size < 0) ||
      (size && last && *size > (page - 1) * pageSize + count)) {
    return pageBoundFault::outOfBounds;
  }
  return pageBoundFault::none;
}

// The request is a copy, so setting page, pagelen and the byte bound leaves the caller's own
// untouched.
Result<upstreamPage> readCountedPage(const Context& ctx, const Session& session,
                                     bitbucket::Request req, int64_t page, int64_t pageSize,
                                     const countedPageErrors& errors) {
  req.Query["page"] = {std::to_string(page)};
  req.Query["pagelen"] = {std::to_string(pageSize)};
  req.MaxBytes = kMCPListUpstreamBytes;
  auto resp = session.Client->Do(ctx, req);
  // Only the size refusal gets the tool's wording; every other client error is passed on unchanged
  // by the next line.
  if (!resp && responseTooLarge(resp.error())) return Fail(errors.tooLarge(pageSize));
  if (!resp) return Fail(resp.error());
  auto record = readUpstreamPage(resp->Body);
  const pageBoundFault fault =
      record ? checkPageBounds(*record, page, pageSize, kCountedPageBounds) : pageBoundFault::none;
  // An unparsed record leaves the fault at none, so it has to be tested here by itself.
  if (!record || fault == pageBoundFault::otherPage) return Fail(errors.unreadable());
  if (fault == pageBoundFault::outOfBounds) return Fail(errors.incomplete());
  return std::move(*record);
}

Result<continuationURL> parseListURL(std::string_view text) {
  auto parsed = readContinuationURL(text);
  if (!parsed) return Fail(listCursorError());
  // Built once from the table, so the filter of a new row is accepted in cursors without a change
  // here.
  static const std::set<std::string> known = [] {
    std::set<std::string> keys = {"page", "pagelen", "fields", "sort"};
    for (const mcpListKind& kind : mcpListKinds()) {
      if (!kind.filter.empty()) keys.emplace(kind.filter);
    }
    return keys;
  }();
  // A filter with a value for all sends each of the others.
  static const std::set<std::string> multiple = [] {
    std::set<std::string> keys;
    for (const mcpListKind& kind : mcpListKinds()) {
      if (!kind.filterAll.empty()) keys.emplace(kind.filter);
    }
    return keys;
  }();
  // Judges key names and how often each occurs, not the values: state may repeat, while a second
  // page or status is refused.
  for (const auto& [key, values] : parsed->query) {
    if (!known.contains(key)) return Fail(listCursorError());
    if (!multiple.contains(key) && values.size() != 1) return Fail(listCursorError());
  }
  return std::move(*parsed);
}

Result<pipelinex::Pipeline> resolveCallPipeline(const Context& ctx, const Session& session,
                                                std::string_view reference) {
  // A workspace named by its UUID is confirmed once for the whole walk.
  auto confirmed = std::make_shared<std::set<std::string>>();
  const std::string uuid = ParseUUID(session.Context.repository_uuid).value_or("");
  // Copies of the follower share one set through the shared pointer. ctx and session are captured
  // by reference, so the follower must not outlive this call.
  pipelineLinkFollower follow = [&ctx, &session, confirmed,
                                 uuid](std::string_view link) -> Result<std::string> {
    auto url = readContinuationURL(link);
    auto own = bitbucket::RepoPath(session.repositoryPath(), {"pipelines"});
    if (!url || !own) return Fail(bitbucket::RepositoryTargetChanged());
    // Cuts the last segment, so a path ending in /ws/repo/pipelines is remembered as the part up
    // to /ws/repo.
    std::string repository = url->decodedPath.substr(0, url->decodedPath.rfind('/'));
    if (!confirmed->contains(repository)) {
      auto named = linkNamesRepository(ctx, session, url->decodedPath, {"pipelines"}, uuid);
      if (!named) return Fail(named.error());
      if (!*named) return Fail(bitbucket::RepositoryTargetChanged());
      // Stored only after a positive answer; a failed or negative check ends the walk instead.
      confirmed->insert(repository);
    }
    // Only the link's query is carried over. With page=2 the result is the session's own pipelines
    // path followed by ?page=2, whichever spelling the link used.
    return url->url.raw_query.empty() ? *own : *own + "?" + url->url.raw_query;
  };
  return resolvePipeline(ctx, session, reference, follow);
}

}  // namespace quinda::app
