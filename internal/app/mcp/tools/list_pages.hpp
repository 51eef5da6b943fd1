// The upstream pages every paged agent tool reads (the lists, the steps list,
// the discovery lists and the review pages): their size bounds, the page
// record of an answer, the continuation texts the lists take and give, and
// the pipeline reference of a call, whose page walk follows next links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/mcp/records/continuation.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/json/value.hpp"
#include "internal/pipelinex/records.hpp"

namespace quinda::app {

// Pages and results of the agent's lists.
inline constexpr int64_t kMCPListUpstreamBytes = 4194304;
inline constexpr std::size_t kMCPListResultBytes = 262144;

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
// The page record of an answer already parsed; nothing when it is not of
// that shape.
std::optional<upstreamPage> upstreamPageOf(json::Value doc);

// What a page record says that the page asked for cannot hold.
enum class pageBoundFault {
  none,
  // page names another page than the one asked for.
  otherPage,
  // More items than the page size, a negative size, or on the last page a
  // size beyond the pages before it and this one's items; and what the
  // options add.
  outOfBounds,
};

// The variations of the check, each by name.
struct pageBoundOptions {
  // pagelen, when present, is the page size asked for.
  bool pagelenAsAsked = false;
  // A page without items is the last one.
  bool emptyIsLast = false;
};
// The lists and the review pages hold every member of the record.
inline constexpr pageBoundOptions kWholePageBounds{.pagelenAsAsked = true, .emptyIsLast = true};
// The steps list and the discovery lists hold the page number and the counts.
inline constexpr pageBoundOptions kCountedPageBounds{};

// The one check of a page record against the page asked for (page from 1,
// pageSize items at most); the page number first.
pageBoundFault checkPageBounds(const upstreamPage& record, int64_t page, int64_t pageSize,
                               pageBoundOptions options);

// The errors of a counted page read, each in the words of the tool that
// reads it: an answer past the bound, a page that is not one or is another
// page, a page out of its bounds.
struct countedPageErrors {
  Error (*tooLarge)(int64_t pageSize);
  Error (*unreadable)();
  Error (*incomplete)();
};

// Reads page `page` (from 1) of at most pageSize items of req's path, with
// req's query, within the lists' upstream bound, and holds its record to
// kCountedPageBounds.
Result<upstreamPage> readCountedPage(const Context& ctx, const Session& session,
                                     bitbucket::Request req, int64_t page, int64_t pageSize,
                                     const countedPageErrors& errors);

// Checks a cursor text (readContinuationURL) and its query: only page,
// pagelen, fields, sort and the list filters, one value each but a filter
// with a value for all (mcpListKind::filterAll); refused with
// listCursorError.
Result<continuationURL> parseListURL(std::string_view text);

// resolvePipeline for a tool call: the page walk behind a "#N" reference
// follows a next link that names the verified repository in either spelling
// on the session's own repository path, and refuses any other with
// repository_target_changed.
Result<pipelinex::Pipeline> resolveCallPipeline(const Context& ctx, const Session& session,
                                                std::string_view reference);

}  // namespace quinda::app
