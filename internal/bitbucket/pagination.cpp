#include "internal/bitbucket/pagination.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/ascii.hpp"
#include "internal/base/uuid.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/raw_items.hpp"
#include "internal/security/guards.hpp"
#include "internal/security/urlref.hpp"

namespace quinda::bitbucket {
namespace {

constexpr int kMaxPageLength = 50;

std::optional<std::int64_t> PositiveInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || n <= 0) return std::nullopt;
  return n;
}

std::optional<std::int64_t> FirstPositive(const QueryValues& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  return PositiveInt(it->second.front());
}

// Sets the page length to at most bound. Bitbucket counts numbered pages in
// units of the page length, so when a continuation names page n of length L,
// a shorter length alone would start the page somewhere else (page 3 of 20 is
// not page 3 of 50) and repeat or skip items. The page is then renumbered so
// it starts at the same item, with the longest length up to bound that allows
// it. A link without its length names a page of the length the server chose
// for the page that gave the link (known_length); when even that is unknown
// the page is left as it is, and the item bound check then refuses an
// over-long page rather than skip items.
void ApplyBound(QueryValues& q, int bound, std::optional<std::int64_t> known_length) {
  std::optional<std::int64_t> length = FirstPositive(q, "pagelen");
  if (!length && FirstPositive(q, "page")) length = known_length;
  if (length && *length < bound) return;  // the request already asks for fewer
  auto page_it = q.find("page");
  if (page_it == q.end() || page_it->second.empty()) {
    q["pagelen"] = {std::to_string(bound)};
    return;
  }
  std::optional<std::int64_t> page = PositiveInt(page_it->second.front());
  if (!page) {
    // Not a page number (a cursor): the length does not move it.
    q["pagelen"] = {std::to_string(bound)};
    return;
  }
  if (!length) return;
  const std::int64_t offset = (*page - 1) * *length;
  std::int64_t len = bound;
  while (offset % len != 0) --len;
  q["pagelen"] = {std::to_string(len)};
  q["page"] = {std::to_string(offset / len + 1)};
}

std::vector<std::string_view> Segments(std::string_view path) {
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> out;
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Whether a segment names the confirmed workspace or repository: by its UUID
// in either spelling, or by its slug in any letter case.
bool Names(std::string_view segment, std::string_view uuid, std::string_view slug) {
  if (!slug.empty() && ascii::EqualFold(segment, slug)) return true;
  const std::optional<std::string> form = ParseUUID(segment);
  return form && form == ParseUUID(uuid);
}

// The asked name in any letter case, the same UUID in another spelling, or
// the confirmed workspace or repository by its other name.
bool SameName(std::string_view asked, std::string_view candidate, std::string_view uuid,
              std::string_view slug) {
  if (ascii::EqualFold(asked, candidate)) return true;
  if (const std::optional<std::string> form = ParseUUID(asked);
      form && form == ParseUUID(candidate)) {
    return true;
  }
  return Names(candidate, uuid, slug);
}

// Moves a page's items, texts or values, behind those of the pages before.
void takeItems(ListPage& page, PageResult& out) {
  for (auto& item : page.values) out.Values.push_back(std::move(item));
  for (auto& item : page.items) out.Items.push_back(std::move(item));
}

}  // namespace

bool SameCollection(std::string_view asked, std::string_view candidate,
                    const RepositoryIdentity& known) {
  std::vector<std::string_view> a = Segments(asked), c = Segments(candidate);
  if (a.size() != c.size()) return false;
  const bool repository = a.size() >= 5 && a[0].empty() && a[1] == "2.0" && a[2] == "repositories";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (repository && i == 3) {
      if (!SameName(a[i], c[i], known.workspace, known.workspace_slug)) return false;
    } else if (repository && i == 4) {
      if (!SameName(a[i], c[i], known.repository, known.repository_slug)) return false;
    } else if (a[i] != c[i]) {
      return false;
    }
  }
  return true;
}

Result<BoundedPage> boundPageSize(std::string_view path, const std::optional<QueryValues>& query,
                                  int items_left, std::optional<std::int64_t> known_length) {
  if (items_left <= 0) return BoundedPage{std::string(path), query};
  const int bound = std::min(items_left, kMaxPageLength);
  if (query) {
    QueryValues copy = *query;
    ApplyBound(copy, bound, known_length);
    return BoundedPage{std::string(path), std::move(copy)};
  }
  auto u = security::ParseURL(path);
  if (!u) return Fail(u.error());
  auto q = ParseQuery(u->raw_query);
  if (!q) return Fail(q.error());
  ApplyBound(*q, bound, known_length);
  return BoundedPage{u->raw_path + "?" + EncodeQuery(*q), std::nullopt};
}

namespace {

// No values member, or a null one.
constexpr std::size_t kNoValues = static_cast<std::size_t>(-1);

// Reads the next link and the page length of a parsed list page into page
// and gives the position of its values member (kNoValues for none); member
// names match without regard to letter case, and the last match wins. An
// index rather than std::optional: GCC's -O2 flow analysis reports the
// optional's payload as maybe-uninitialized here.
Result<std::size_t> readPageMembers(const json::Value& v, ListPage& page) {
  if (!v.IsObject()) return Fail("a list page must be a JSON object");
  std::size_t values_member = kNoValues;
  const auto& members = v.Members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [key, value] = members[i];
    if (ascii::EqualFold(key, "values")) {
      if (value.IsNull()) {
        values_member = kNoValues;
      } else if (!value.IsArray()) {
        return Fail("the list page's values member is not an array");
      } else {
        values_member = i;
      }
    } else if (ascii::EqualFold(key, "pagelen") && value.IsNumber()) {
      page.pagelen = PositiveInt(value.NumberText());
    } else if (ascii::EqualFold(key, "next") && !value.IsNull()) {
      if (!value.IsString()) return Fail("the list page's next member is not a text");
      page.next = value.Str();
    }
  }
  return values_member;
}

}  // namespace

Result<ListPage> decodeListPage(std::string_view body) {
  json::ParseOptions options;
  options.require_utf8 = false;
  options.duplicates = json::Duplicates::Keep;
  auto v = json::Parse(body, options);
  if (!v) return Fail(v.error());
  ListPage page;
  auto values_member = readPageMembers(*v, page);
  if (!values_member) return Fail(values_member.error());
  if (*values_member != kNoValues) {
    auto items = json::RawItems(body, *values_member, options);
    if (!items) return Fail(items.error());
    page.values.assign(items->begin(), items->end());
  }
  return page;
}

Result<ListPage> decodeListPageItems(std::string_view body) {
  auto v = json::Parse(body, AnswerParseOptions());
  if (!v) return Fail(v.error());
  ListPage page;
  auto values_member = readPageMembers(*v, page);
  if (!values_member) return Fail(values_member.error());
  if (*values_member != kNoValues) {
    // Each item moved out holds a share of the page's arena.
    const auto items = v->Members()[*values_member].second.Items();
    page.items.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  return page;
}

namespace {

// One walk through a listed collection's pages: the link to read next, what
// was read so far, and the collection every page must come from.
//
// The collection is the one that answered the first page (a repository
// that was renamed answers by a redirect within the origin). Every later
// page must come from it, whatever answered it (a redirect included), and
// every continuation must name it: a link or a redirect into another
// repository on the same host would merge its items into this one's. A
// continuation that spells the repository another way (by the slugs or the
// UUIDs a repository read confirmed) is read as Bitbucket wrote it.
struct pageWalk {
  const Client& client;
  const Context ctx;
  const PageOptions& options;
  PageResult& out;
  std::string current;
  std::optional<QueryValues> current_query{};
  std::set<std::string> seen{};
  std::optional<std::int64_t> page_length{};  // of the page that gave the current link
  RepositoryIdentity known{};
  Result<security::APIPath> collection = Fail("no page was read");

  static unexpected<Error> outside(Error cause) {
    return clierr::Fail(clierr::Wrap("unsafe_pagination_link",
                                     "refusing pagination link outside the listed collection", 7,
                                     std::move(cause)));
  }

  int collected() const {
    return static_cast<int>(std::min<std::size_t>(out.Values.size() + out.Items.size(), INT32_MAX));
  }

  // Whether a bound was reached: then the walk ends with the current link
  // as where a next one would go on.
  bool stopAtBound(int count) {
    if (out.Pages >= options.MaxPages || count >= options.MaxItems ||
        out.Bytes >= options.MaxBytes) {
      out.Truncated = true;
      out.Next = current;
      return true;
    }
    return false;
  }

  // The current page with at most left items, read and checked to come from
  // the collection; it counts towards the pages and bytes read.
  Result<Response> readPage(int left) {
    auto bounded = boundPageSize(current, current_query, left, page_length);
    if (!bounded) {
      return clierr::Fail(clierr::Wrap(
          "invalid_pagination", "could not apply the remaining item bound", 7, bounded.error()));
    }
    Request request;
    request.Method = "GET";
    request.Path = bounded->path;
    if (bounded->query) request.Query = *bounded->query;
    request.MaxBytes = std::min(options.MaxBytes - out.Bytes, kMaxResponseBytes);
    std::string answered;
    auto response = client.ReadWithRedirects(ctx, request, &answered);
    if (!response) return Fail(response.error());
    auto from = security::ValidateAPIPath(answered, false);
    if (out.Pages == 0) {
      collection = std::move(from);
      if (collection && known.repository.empty()) {
        known = client.verifiedRepository(collection->decoded_path);
      }
    } else if (!from || !collection ||
               !SameCollection(collection->decoded_path, from->decoded_path, known)) {
      return outside(from ? Error() : from.error());
    }
    out.Pages += 1;
    out.Bytes += static_cast<std::int64_t>(response->Body.size());
    return response;
  }

  std::size_t itemCount(const ListPage& page) const {
    return options.Parsed ? page.items.size() : page.values.size();
  }

  // The page's items and next link; a page with more items than asked for
  // is refused rather than cut.
  Result<ListPage> decodePage(std::string_view body, int left) const {
    auto page = options.Parsed ? decodeListPageItems(body) : decodeListPage(body);
    if (!page) {
      return clierr::Fail(clierr::Wrap("invalid_pagination",
                                       "Bitbucket page is not a recognized paginated response", 7,
                                       page.error()));
    }
    if (itemCount(*page) > static_cast<std::size_t>(left)) {
      return clierr::Fail(clierr::New("pagination_item_bound_ignored",
                                      "Bitbucket returned more items than the requested page "
                                      "bound; refusing to discard items without a continuation",
                                      7));
    }
    return page;
  }

  // Takes the items of a page that links to another and makes its link,
  // checked to stay on the origin and in the collection, the one to read
  // next.
  Status followLink(ListPage& page) {
    // A page that links to another is full: its length is its item count
    // when the server does not say it.
    page_length = page.pagelen
                      ? page.pagelen
                      : std::optional<std::int64_t>(static_cast<std::int64_t>(itemCount(page)));
    if (*page_length <= 0) page_length.reset();
    takeItems(page, out);
    auto link = security::ValidateExactOrigin(page.next);
    if (!link) {
      return clierr::Fail(clierr::Wrap("unsafe_pagination_link",
                                       "refusing cross-origin pagination link", 7, link.error()));
    }
    if (options.Follow) {
      // The caller's follower checks the link and names what to read next.
      auto target = options.Follow(page.next);
      if (!target) return Fail(target.error());
      current = std::move(*target);
    } else {
      auto target = security::ValidateAPIPath(
          link->raw_query.empty() ? link->raw_path : link->raw_path + "?" + link->raw_query, false);
      if (!target) return outside(target.error());
      if (!collection || !SameCollection(collection->decoded_path, target->decoded_path, known)) {
        // A client pinned to a repository reports a link out of it as it
        // reports any request out of it.
        if (Status pin = client.checkRequestTarget(target->decoded_path); !pin) {
          return Fail(pin.error());
        }
        return outside(Error());
      }
      current = target->RequestURI();
    }
    current_query.reset();
    return {};
  }
};

}  // namespace

Status Client::Paginate(const Context& ctx, std::string_view path, const QueryValues* query,
                        PageOptions options, PageResult& out) const {
  if (options.MaxPages <= 0) options.MaxPages = 20;
  if (options.MaxItems <= 0) options.MaxItems = 1000;
  if (options.MaxBytes <= 0) options.MaxBytes = kMaxResponseBytes;
  if (options.Timeout.count() <= 0) options.Timeout = std::chrono::seconds(120);

  out = PageResult{};
  pageWalk walk{*this, ctx.WithTimeout(options.Timeout), options, out, std::string(path)};
  if (query != nullptr) walk.current_query = *query;
  auto asked = security::ValidateAPIPath(path, false);
  if (asked) walk.known = verifiedRepository(asked->decoded_path);
  while (!walk.current.empty()) {
    if (!walk.seen.insert(walk.current).second) {
      return clierr::Fail(clierr::New("pagination_cycle", "Bitbucket pagination link repeated", 7));
    }
    const int collected = walk.collected();
    if (walk.stopAtBound(collected)) return {};
    const int left = options.MaxItems - collected;
    auto response = walk.readPage(left);
    if (!response) return Fail(response.error());
    auto page = walk.decodePage(response->Body, left);
    if (!page) return Fail(page.error());
    if (page->next.empty()) {
      takeItems(*page, out);
      break;
    }
    if (Status s = walk.followLink(*page); !s) return s;
  }
  return {};
}

}  // namespace quinda::bitbucket
