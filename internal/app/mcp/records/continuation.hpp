// The continuations of the agent's lists, read in one place: the cursors the
// tools give out and take back (URLs of the API origin naming the next page),
// the next links Bitbucket gives, the comparison of their queries with the
// query sent, the check that a link continues the call's verified repository
// (around the client's own bitbucket::SameCollection), and the two refusals
// the list tools share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/json/value.hpp"
#include "internal/security/urlref.hpp"

namespace quinda::app {

// The longest cursor or next link, and the last page either may name.
inline constexpr std::size_t kMCPCursorBytes = 4096;
inline constexpr int64_t kMaxCursorPage = 2147483646;

// A continuation URL taken apart.
struct continuationURL {
  security::URLRef url;
  std::string decodedPath;
  bitbucket::QueryValues query;
};

// Where a continuation goes on: its page and its page length.
struct continuationPage {
  int64_t page = 1;
  int64_t pageSize = 0;
};

// A continuation text after the checks every cursor and next link shares:
// the pinned API origin, at most 4096 characters, no "#", an API path and a
// form query. Nothing when any of them fails.
std::optional<continuationURL> readContinuationURL(std::string_view text);

// text as a decimal integer within min..max written canonically (no sign,
// no leading zero, no blank).
std::optional<int64_t> canonicalDecimal(std::string_view text, int64_t min, int64_t max);

// The one value of key as a canonical decimal integer within min..max.
std::optional<int64_t> listNumber(const bitbucket::QueryValues& q, const std::string& key,
                                  int64_t min, int64_t max);

// "page" (2..kMaxCursorPage) and "pagelen" (1..maxPageSize), once each.
std::optional<continuationPage> continuationPageOf(const bitbucket::QueryValues& q,
                                                   int64_t maxPageSize);

// Same keys, and for each key the same values as sorted lists.
bool listQueryEqual(const bitbucket::QueryValues& a, const bitbucket::QueryValues& b);

// Whether every key of a next link's query was sent, with the same values as
// sorted lists; a key sent may be left out of the link.
bool linkQueryWithin(const bitbucket::QueryValues& link, const bitbucket::QueryValues& sent);

// The decoded form of an escaped API path; empty when it is none.
std::string decodedAPIPath(std::string_view escaped);

// An upstream answer read strictly as UTF-8, a repeated key keeping its last
// value; nothing when it is not JSON.
std::optional<json::Value> readUpstreamJSON(std::string_view body);

// The repository record of the session context's repository (GET of at most
// 64 KiB): its uuid and workspace.uuid as Bitbucket wrote them. The client's
// error passes through; an unreadable record gives nothing.
struct repositoryIdentity {
  std::string uuid, workspaceUUID;
};
Result<std::optional<repositoryIdentity>> readRepositoryIdentity(const Context& ctx,
                                                                 const Session& session);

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

// The segments of a decoded repository path after its workspace and its
// repository ("/2.0/repositories/ws/repo/pullrequests/1" gives "pullrequests",
// "1"), a trailing "/" ignored; nothing for a path of fewer segments.
std::optional<std::vector<std::string>> collectionSuffix(std::string_view decodedPath);

// The list tools' refusal of a cursor that does not match the call
// (invalid_continuation, exit 2).
Error listCursorError();
// The list tools' refusal of a next link of Bitbucket's that does not
// continue the page read (invalid_upstream_continuation, exit 7).
Error upstreamContinuationError();

}  // namespace quinda::app
