/*
 * Takes list continuations apart and tests the pieces against what a call asked for: page numbers,
 * query values and the repository path. The parsing and comparing functions depend on their
 * arguments alone and answer bad input with nothing, an empty string or false. Only the repository
 * checks use the session's client, and the extra read of the repository record comes last, when
 * the names and UUIDs at hand couldn't settle the question. The two refusals at the end are for
 * callers to return.
 */
#include "internal/app/mcp/records/continuation.hpp"

#include <algorithm>
#include <charconv>

#include "internal/base/ascii.hpp"
#include "internal/base/uuid.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/pagination.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/security/guards.hpp"

namespace quinda::app {

namespace {

// Takes its list by value, so sorting never disturbs the caller's order.
std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

}  // namespace

std::optional<continuationURL> readContinuationURL(std::string_view text) {
  auto url = security::ValidateExactOrigin(text);
  if (!url || text.size() > kMCPCursorBytes || text.find('#') != std::string_view::npos) {
    return std::nullopt;
  }
  // Path and query are joined again so that they are checked as one request target. The "?" is
  // added only for a query that isn't empty.
  std::string uri = url->raw_path;
  if (!url->raw_query.empty()) uri += "?" + url->raw_query;
  auto path = security::ValidateAPIPath(uri, false);
  if (!path) return std::nullopt;
  auto query = bitbucket::ParseQuery(url->raw_query);
  if (!query) return std::nullopt;
  return continuationURL{std::move(*url), path->decoded_path, std::move(*query)};
}

// from_chars fails on empty text, a leading "+" or blank, and a number too large for int64_t; the
// end check refuses trailing text such as "2x". Printing the number again catches the rest: "02"
// parses as 2 but prints as "2", so it is refused.
std::optional<int64_t> canonicalDecimal(std::string_view text, int64_t min, int64_t max) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (n < min || n > max || std::to_string(n) != text) return std::nullopt;
  return n;
}

std::optional<int64_t> listNumber(const bitbucket::QueryValues& q, const std::string& key,
                                  int64_t min, int64_t max) {
  auto it = q.find(key);
  if (it == q.end() || it->second.size() != 1) return std::nullopt;
  return canonicalDecimal(it->second.front(), min, max);
}

// Page 1 is refused because a continuation follows a page already read, so the first it can name
// is 2.
std::optional<continuationPage> continuationPageOf(const bitbucket::QueryValues& q,
                                                   int64_t maxPageSize) {
  auto page = listNumber(q, "page", 2, kMaxCursorPage);
  auto size = listNumber(q, "pagelen", 1, maxPageSize);
  if (!page || !size) return std::nullopt;
  return continuationPage{*page, *size};
}

// With equally many keys on both sides, checking the keys of one side is enough. A key missing
// from b compares as an empty list and so fails against any key that has values. Repeats count:
// "a", "a" differs from "a".
bool listQueryEqual(const bitbucket::QueryValues& a, const bitbucket::QueryValues& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, values] : a) {
    std::vector<std::string> right;
    if (auto it = b.find(key); it != b.end()) right = it->second;
    if (sorted(values) != sorted(std::move(right))) return false;
  }
  return true;
}

// There is no size check here, unlike in listQueryEqual, so an empty link query passes. A key that
// is present must carry its whole list: OPEN alone fails when OPEN and MERGED were sent.
bool linkQueryWithin(const bitbucket::QueryValues& link, const bitbucket::QueryValues& sent) {
  return std::all_of(link.begin(), link.end(), [&sent](const auto& member) {
    auto it = sent.find(member.first);
    return it != sent.end() && sorted(member.second) == sorted(it->second);
  });
}

std::string decodedAPIPath(std::string_view escaped) {
  auto p = security::ValidateAPIPath(escaped, false);
  return p ? p->decoded_path : std::string();
}

std::optional<json::Value> readUpstreamJSON(std::string_view body) {
  json::ParseOptions po;
  po.duplicates = json::Duplicates::LastWins;
  auto doc = json::Parse(body, po);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

Result<std::optional<repositoryIdentity>> readRepositoryIdentity(const Context& ctx,
                                                                 const Session& session) {
  auto path = bitbucket::RepoPath(session.Context.repository);
  if (!path) return std::optional<repositoryIdentity>();
  bitbucket::Request req;
  req.Path = *path;
  req.MaxBytes = 65536;
  auto resp = session.Client->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  auto doc = readUpstreamJSON(resp->Body);
  // These pointers reach into doc, so the strings are copied into the result before doc goes away.
  // Each step tests the one before it, so a missing or mistyped member ends in an empty result,
  // not an error.
  const json::Value* uuid = doc && doc->IsObject() ? doc->Find("uuid") : nullptr;
  const json::Value* ws = doc && doc->IsObject() ? doc->Find("workspace") : nullptr;
  const json::Value* wsUUID = ws != nullptr && ws->IsObject() ? ws->Find("uuid") : nullptr;
  if (uuid == nullptr || !uuid->IsString() || wsUUID == nullptr || !wsUUID->IsString()) {
    return std::optional<repositoryIdentity>();
  }
  return std::optional<repositoryIdentity>(
      repositoryIdentity{std::string(uuid->Str()), std::string(wsUUID->Str())});
}

// Compares first with what is already known and reads the repository record only if a workspace
// UUID could still change the answer. False means the link doesn't match; an error means the
// record couldn't be fetched.
Result<bool> linkNamesRepository(const Context& ctx, const Session& session,
                                 std::string_view decodedPath,
                                 const std::vector<std::string>& suffix,
                                 const std::string& repositoryUUID) {
  auto own = bitbucket::RepoPath(session.Context.repository, suffix);
  if (!own) return false;
  // The expected path goes through the same validation as the link did, so two decoded forms are
  // compared.
  auto asked = security::ValidateAPIPath(*own, false);
  if (!asked) return false;
  // The client's own check of continuations, with what the call knows of the
  // repository: its verified names, and a workspace UUID that the request
  // repository or an earlier repository read confirmed.
  bitbucket::RepositoryIdentity known = session.Client->verifiedRepository(asked->decoded_path);
  if (known.repository.empty()) known.repository = repositoryUUID;
  if (known.workspace.empty() && !session.requestRepository.empty()) {
    std::vector<std::string_view> req = ascii::Split(session.requestRepository, '/');
    if (req.size() == 2 && ParseUUID(req[0])) known.workspace = req[0];
  }
  if (bitbucket::SameCollection(asked->decoded_path, decodedPath, known)) return true;
  std::vector<std::string_view> seg = ascii::Split(decodedPath, '/');
  // The read can only help if the link spells its workspace as a UUID that nothing has confirmed
  // yet. The leading "/" makes segment 0 empty, so "/2.0/repositories/ws/repo" splits into five
  // segments with the workspace at index 3.
  if (!known.workspace.empty() || seg.size() < 5 || !ParseUUID(seg[3])) return false;
  auto record = readRepositoryIdentity(ctx, session);
  if (!record) return Fail(record.error());
  if (!*record) return false;
  std::optional<std::string> repoNorm = ParseUUID((*record)->uuid);
  // The record must describe the verified repository before its workspace UUID is believed. The
  // test of repoNorm comes first because two UUIDs that both fail to parse would otherwise compare
  // as equal.
  if (!repoNorm || repoNorm != ParseUUID(repositoryUUID)) return false;
  known.workspace = (*record)->workspaceUUID;
  return bitbucket::SameCollection(asked->decoded_path, decodedPath, known);
}

// Five parts come before the suffix: the empty one ahead of the leading "/", "2.0",
// "repositories", workspace and repository. A path of exactly five gives an empty list, which
// differs from nothing.
std::optional<std::vector<std::string>> collectionSuffix(std::string_view decodedPath) {
  if (decodedPath.size() > 1 && decodedPath.ends_with('/')) decodedPath.remove_suffix(1);
  const std::vector<std::string_view> parts = ascii::Split(decodedPath, '/');
  if (parts.size() < 5) return std::nullopt;
  return std::vector<std::string>(parts.begin() + 5, parts.end());
}

Error listCursorError() {
  return clierr::ToError(clierr::New(
      "invalid_continuation",
      "This cursor does not match the tool, verified repository, PR, filters or page size. "
      "Restart the list without cursor; then execute next_call unchanged.",
      2));
}

Error upstreamContinuationError() {
  return clierr::ToError(clierr::New("invalid_upstream_continuation",
                                     "Bitbucket returned an inconsistent list continuation. No "
                                     "next page was read. Restart the list without cursor.",
                                     7));
}

}  // namespace quinda::app
