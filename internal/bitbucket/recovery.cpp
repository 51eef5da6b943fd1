/*
 * Turns a refused Bitbucket response into an error record, and the path of a mutation with an
 * unknown outcome into commands a user can paste into a shell. upstreamError takes the exit code
 * and retryability from ClassifyStatus and hands a parsed body to sanitizeUpstream, which recurses
 * through the JSON tree. reconciliationFor works apart from these: it splits the path, decodes the
 * segments, matches them by position and has Command build the lines. The functions share no
 * mutable state.
 */
#include "internal/bitbucket/recovery.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "internal/base/ascii.hpp"
#include "internal/base/shell_word.hpp"
#include "internal/base/uuid.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/json/parse.hpp"
#include "internal/security/sanitize.hpp"
#include "internal/security/urlref.hpp"

namespace quinda::bitbucket {
namespace {

bool CredentialLikeKey(std::string_view key) {
  // Matching is by substring, so "Refresh_Token" and "authorization_url" both count as
  // credentials.
  const std::string lower = ascii::Lower(key);
  return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("authorization") != std::string::npos;
}

// A decimal integer with an optional sign, greater than zero and within 64 bits.
bool PositiveID(std::string_view s) {
  // std::from_chars refuses a leading plus sign, so it is dropped first and "+7" reads as 7.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  if (s.front() == '-') return false;  // negative or -0: never an identifier
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The pointer test refuses trailing text such as "7x", and ec reports a number beyond 64 bits.
  return ec == std::errc() && ptr == s.data() + s.size() && n > 0;
}

// The words are views, so the strings behind them must outlive the call; reconciliationFor keeps
// them in segs and repository.
std::string Command(std::vector<std::string_view> words, std::string_view repository,
                    std::string_view profile) {
  words.insert(words.begin(), "quinda");
  words.push_back("--repo");
  words.push_back(repository);
  if (!profile.empty()) {
    words.push_back("--profile");
    words.push_back(profile);
  }
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    // Quoting happens before joining, so a word with a space, such as "my team/web", stays one
    // argument.
    out += recoveryQuote(w);
  }
  return out;
}

}  // namespace

StatusClass ClassifyStatus(int status) {
  switch (status) {
    case 401:
      return {3, false};
    case 403:
      return {4, false};
    case 404:
      return {5, false};
    case 409:
    case 412:
      return {6, false};
    // Only these statuses are retryable; another server error such as 501 takes the default.
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return {7, true};
    default:
      return {2, false};
  }
}

clierr::Record upstreamError(const Response& response) {
  auto rec = clierr::New(fmt::format("upstream_http_{}", response.Status),
                         fmt::format("Bitbucket returned HTTP {}", response.Status),
                         ClassifyStatus(response.Status).exit_code);
  if (!response.Body.empty()) {
    auto parsed = json::Parse(response.Body, AnswerParseOptions());
    if (parsed) {
      rec->Upstream = sanitizeUpstream(std::move(*parsed));
    } else {
      // A body that does not parse, such as an HTML error page, is kept as one cleaned string.
      rec->Upstream = json::Value::String(security::SanitizeTerminal(response.Body));
    }
  }
  rec->Retryable = ClassifyStatus(response.Status).retryable;
  rec->HTTPStatus = response.Status;
  auto request_id = response.Header.Get("X-Request-Id");
  // An empty X-Request-Id counts as absent, so Atl-Traceid gets its turn.
  if (request_id && !request_id->empty()) {
    rec->TraceID = *request_id;
  } else {
    rec->TraceID = response.Header.Get("Atl-Traceid").value_or("");
  }
  return rec;
}

json::Value sanitizeUpstream(json::Value value) {
  switch (value.kind()) {
    case json::Kind::Object:
      for (auto& [key, member] : value.Members()) {
        // The key decides before the value is looked at, so a whole object or array under
        // "client_secret" becomes one string.
        if (CredentialLikeKey(key)) {
          member = json::Value::String("[redacted]");
        } else {
          member = sanitizeUpstream(std::move(member));
        }
      }
      return value;
    case json::Kind::Array:
      for (auto& item : value.Items()) item = sanitizeUpstream(std::move(item));
      return value;
    case json::Kind::String:
      return json::Value::String(security::SanitizeTerminal(value.Str()));
    default:
      return value;
  }
}

std::vector<std::string> reconciliationFor(std::string_view recovery_profile,
                                           std::string_view path) {
  const std::vector<std::string> fallback{kReconciliationFallback};
  auto u = security::ParseURL(path);
  if (!u) return fallback;
  std::string_view escaped = u->raw_path;
  while (!escaped.empty() && escaped.front() == '/') escaped.remove_prefix(1);
  while (!escaped.empty() && escaped.back() == '/') escaped.remove_suffix(1);
  std::vector<std::string> segs;
  while (true) {
    // The path is split while still escaped; decoding first would let "%2F" create extra segments
    // and shift the positions tested below.
    std::string_view seg = escaped.substr(0, escaped.find('/'));
    auto decoded = UnescapePathSegment(seg);
    if (!decoded) return fallback;
    // A decoded slash would blur the workspace/repository pair, and a line break would split the
    // printed command.
    if (decoded->find_first_of("/\\\r\n") != std::string::npos) return fallback;
    segs.push_back(std::move(*decoded));
    // The last segment spans all that is left; stopping here keeps remove_prefix from going past
    // the end.
    if (seg.size() == escaped.size()) break;
    escaped.remove_prefix(seg.size() + 1);
  }
  // Five segments are the least that name a kind: "2.0", "repositories", workspace, repository,
  // kind. This check also makes segs[4] valid.
  if (segs.size() < 5 || segs[0] != "2.0" || segs[1] != "repositories" || segs[2].empty() ||
      segs[3].empty()) {
    return fallback;
  }
  const std::string repository = segs[2] + "/" + segs[3];
  const std::string_view profile = recovery_profile;
  const std::string& kind = segs[4];
  if (kind == "pipelines") {
    // Without an identifier in the path there is no single item to read, so the list and its
    // caveat are suggested.
    if (segs.size() == 5) {
      return {Command({"pipeline", "list"}, repository, profile), kReconciliationListNote};
    }
    if (!recoveryRunID(segs[5])) return fallback;
    return {Command({"pipeline", "status", segs[5]}, repository, profile)};
  }
  if (kind == "pullrequests") {
    if (segs.size() == 5) {
      return {Command({"pr", "list"}, repository, profile), kReconciliationListNote};
    }
    if (!PositiveID(segs[5])) return fallback;
    std::vector<std::string> out{Command({"pr", "view", segs[5]}, repository, profile)};
    // Comments and tasks also get their list command; other actions, such as merge, are covered by
    // viewing the pull request.
    if (segs.size() > 6 && (segs[6] == "comments" || segs[6] == "tasks")) {
      std::string_view noun = segs[6] == "comments" ? "comment" : "task";
      out.push_back(Command({"pr", noun, "list", segs[5]}, repository, profile));
      out.emplace_back(kReconciliationListNote);
    }
    return out;
  }
  return fallback;
}

bool recoveryRunID(std::string_view segment) {
  return ParseUUID(segment).has_value();
}

std::string recoveryQuote(std::string_view word) {
  return shell::Word(word);
}

std::string singleQuoted(std::string_view word) {
  return shell::SingleQuoted(word);
}

}  // namespace quinda::bitbucket
