// The steps of Client::Paginate that are worth testing on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/json/value.hpp"

namespace quinda::bitbucket {

// The next request of a pagination with its page length set.
struct BoundedPage {
  std::string path;
  std::optional<QueryValues> query;
};

// Sets "pagelen" to the smaller of items_left and 50, unless the request
// already asks for fewer. A numbered page ("page" as a number, with its
// "pagelen") is renumbered so it still starts at the same item; a numbered page without its
// "pagelen" is taken to have known_length items a page (the length the server used for the page
// that linked to it), and is left as it is when that is unknown too. With a query map the copy
// of the map carries it (the path stays as it is); without one the path's own query does, and the
// path comes back re-encoded. Items left of 0 or less change nothing.
Result<BoundedPage> boundPageSize(std::string_view path, const std::optional<QueryValues>& query,
                                  int items_left,
                                  std::optional<std::int64_t> known_length = std::nullopt);

// Bitbucket's names of a repository and of its workspace, as a repository
// read confirmed them: the UUIDs (braced) and the slugs; each empty when
// unknown.
struct RepositoryIdentity {
  std::string repository;
  std::string workspace;
  std::string repository_slug;
  std::string workspace_slug;
};

// Whether the decoded path candidate (a continuation, or the path that
// answered a page) is the collection asked (decoded, without query). Both
// must be the same segment for segment, but that under /2.0/repositories/
// the workspace and the repository may be spelt in another letter case, a
// UUID with or without braces, or by the other name in known of what the
// asked path names: its UUID for a slug, its slug for a UUID. A trailing "/"
// is ignored.
bool SameCollection(std::string_view asked, std::string_view candidate,
                    const RepositoryIdentity& known);

// One Bitbucket list page: its items, as raw JSON texts or as values, and its
// "next" link.
struct ListPage {
  std::vector<std::string> values;
  std::vector<json::Value> items;
  std::string next;
  std::optional<std::int64_t> pagelen;  // the page length the server reports, when positive
};

// Reads a list page: a JSON object whose "values" (when present and not
// null) is an array and whose "next" (when present and not null) is a text.
// Member names match without regard to letter case, and the last match wins.
Result<ListPage> decodeListPage(std::string_view body);

// decodeListPage with the items as values (ListPage::items): the page is
// parsed once, as every answer is read (AnswerParseOptions: a repeated key
// keeps its last value, in its first place, the page's own members' as much
// as the items'), and its items are taken out of it.
Result<ListPage> decodeListPageItems(std::string_view body);

}  // namespace quinda::bitbucket
