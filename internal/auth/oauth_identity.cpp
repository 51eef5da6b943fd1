/*
 * Finds out which account an OAuth access token belongs to and whether its scopes satisfy a
 * policy. The probe functions lead into one another: a client is built from an environment, asks
 * the API for the current user, and passes a successful answer to VerifyOAuthIdentity. That checks
 * the policy, the account UUID and the scope header in turn, and adds a display label if one
 * qualifies. After a grant, checkReceivedTokenIdentity takes the probe's outcome and compares it
 * with the scope text in the token response. Scopes are compared after effectiveOAuthScopes has
 * expanded and sorted them.
 */
#include "internal/auth/oauth_identity.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/auth/oauth_text.hpp"
#include "internal/base/ascii.hpp"
#include "internal/base/hex.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/tokenizer.hpp"
#include "internal/oauthprotocol/strict.hpp"
#include "internal/oauthwire/limits.hpp"
#include "internal/security/guards.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::auth {
namespace {

// Counts bytes, not characters. A longer label is passed over rather than cut, which could split a
// character.
constexpr std::size_t kMaxLabelBytes = 256;

clierr::Record record(std::string code, std::string message, int exit_code,
                      quinda::Error cause = {}) {
  return clierr::Wrap(std::move(code), std::move(message), exit_code, std::move(cause));
}

// Leaves the identity empty, so it suits failures where nothing about the account has been
// established. Missing scopes are reported differently, with the identity filled in.
IdentityOutcome failed(clierr::Record r) {
  return IdentityOutcome{{}, clierr::ToError(std::move(r))};
}

// For failures before any request leaves: exit code 2 and the outcome not_sent tell the caller
// that no answer was ever possible.
IdentityOutcome identityNotSent(std::string message, quinda::Error cause = {}) {
  auto r = record("oauth_identity_probe_invalid", std::move(message), 2, std::move(cause));
  r->Outcome = std::string(clierr::OutcomeNotSent);
  return failed(std::move(r));
}

// The items of the one scope header value, checked and sorted.
Result<std::vector<std::string>> parseOAuthScopes(std::string_view value) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  while (true) {
    auto comma = value.find(',');
    // Without a comma the position is npos, and substr then takes the whole rest. An empty item is
    // invalid, so "account,,email", a trailing comma and an empty header value are all refused.
    std::string_view item = ascii::TrimSpace(value.substr(0, comma));
    if (!validOAuthScope(item)) return Fail("Bitbucket returned an invalid OAuth scope header");
    if (!seen.emplace(item).second) return Fail("Bitbucket returned duplicate OAuth scopes");
    out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns all values rather than the first, so that the caller can tell a repeated header from a
// single one.
std::vector<std::string> oauthScopeHeaderValues(const httpx::Headers& headers) {
  return headers.Values("X-OAuth-Scopes");
}

// True when the raw JSON text holds a "\u" escape of a surrogate that is not
// part of a high-then-low pair.
bool unpairedSurrogateEscape(std::string_view raw) {
  auto unit = [&](std::size_t at) -> int {  // the code unit of "\uXXXX" at raw[at], or -1
    if (at + 6 > raw.size() || raw[at] != '\\' || raw[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const int d = hex::Value(raw[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') continue;
    int u = unit(i);
    if (u < 0) {
      ++i;  // an escape of one character, such as \\ or \"
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
    if (u >= 0xD800 && u <= 0xDBFF) {
      int next = unit(i + 6);
      // A missing or malformed second escape gives -1, which is below 0xDC00 and so counts as
      // unpaired too.
      if (next < 0xDC00 || next > 0xDFFF) return true;
      i += 11;
      continue;
    }
    i += 5;
  }
  return false;
}

// A label candidate: the decoded string, or "" when it does not qualify.
std::string optionalAccountName(const std::map<std::string, std::string, std::less<>>& raw,
                                std::string_view key) {
  auto it = raw.find(key);
  if (it == raw.end()) return "";
  const std::string& text = it->second;
  // Refuses the raw text if any part of it is not valid UTF-8, before the JSON parser sees it.
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t n = decodeRune(text, i, c);
    if (n == 0) return "";
    i += n;
  }
  // Must look at the raw text, because after parsing the escapes are no longer there to be
  // checked.
  if (unpairedSurrogateEscape(text)) return "";
  auto v = json::Parse(text);
  if (!v || !v->IsString()) return "";
  return std::string(v->Str());
}

bool scopeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-';
}

// The table is looked up one step deep, so an entry has to list everything it should grant:
// pullrequest:write names repository as well as repository:write. The views point at string
// literals, which live as long as the program.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& implications() {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table = {
      {"account", {"email"}},
      {"account:write", {"account", "email"}},
      {"project", {"repository"}},
      {"project:write", {"project"}},
      {"issue:write", {"issue"}},
      {"pullrequest", {"repository"}},
      {"pullrequest:write", {"pullrequest", "repository:write", "repository"}},
      {"repository:write", {"repository"}},
      {"pipeline:write", {"pipeline"}},
      {"runner:write", {"runner"}},
      {"snippet:write", {"snippet"}},
  };
  return table;
}

}  // namespace

// Accepts 1 to 64 bytes that start with a lower-case letter. The test for empty comes first
// because scope[0] is read after it.
bool validOAuthScope(std::string_view scope) {
  if (scope.empty() || scope.size() > 64 || scope[0] < 'a' || scope[0] > 'z') return false;
  return std::all_of(scope.begin(), scope.end(), scopeChar);
}

// The lists name the least that must be covered, not an exact set: a token with pipeline:write
// also meets the requirement for pipeline. An unknown policy gives an empty list, which requires
// nothing, so VerifyOAuthIdentity validates the policy beforehand.
std::vector<std::string> requiredOAuthScopes(std::string_view policy) {
  if (policy == "admin" || policy == "automation") {
    return {"account", "pipeline:write", "pullrequest:write"};
  }
  if (policy == "review-write") return {"account", "pipeline", "pullrequest:write"};
  if (policy == "read-only") return {"account", "pipeline", "pullrequest", "repository"};
  return {};
}

// Turns the three-part form into the short one: "read:repository:bitbucket-legacy" becomes
// "repository", and "write:pullrequest:bitbucket-legacy" becomes "pullrequest:write". No value
// means that the scope grants nothing to compare, as with offline_access. Anything else comes back
// unchanged.
std::optional<std::string> canonicalOAuthScope(std::string_view scope) {
  if (scope == "offline_access") return std::nullopt;
  auto first = scope.find(':');
  if (first != std::string_view::npos) {
    auto second = scope.find(':', first + 1);
    // Requires exactly two colons and the fixed last part, so scopes such as "account:write" fall
    // through to the end.
    if (second != std::string_view::npos && scope.find(':', second + 1) == std::string_view::npos &&
        scope.substr(second + 1) == "bitbucket-legacy") {
      std::string_view access = scope.substr(0, first);
      // For "read:account:bitbucket-legacy" the colons are at 4 and 12, so the name starts at 5
      // and has 12 - 4 - 1 = 7 characters.
      std::string_view name = scope.substr(first + 1, second - first - 1);
      if (validOAuthScope(name)) {
        if (access == "read") return std::string(name);
        if (access == "write" || access == "admin" || access == "delete") {
          return std::string(name) + ":" + std::string(access);
        }
      }
    }
  }
  return std::string(scope);
}

std::vector<std::string> effectiveOAuthScopes(const std::vector<std::string>& scopes) {
  // The set removes duplicates and keeps the result sorted. Callers depend on both, for a binary
  // search and for comparing two lists with "!=".
  std::set<std::string> out;
  for (const auto& scope : scopes) {
    auto canonical = canonicalOAuthScope(scope);
    if (!canonical) continue;
    out.insert(*canonical);
    for (const auto& [from, implied] : implications()) {
      if (from != *canonical) continue;
      for (auto s : implied) out.emplace(s);
    }
  }
  return {out.begin(), out.end()};
}

// Returns the first candidate that is valid UTF-8 and still has 1 to 256 bytes after cleaning. A
// candidate that fails does not end the search.
std::optional<std::string> cleanAccountLabel(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    bool valid = true;
    for (std::size_t i = 0; i < candidate.size() && valid;) {
      char32_t c;
      std::size_t n = decodeRune(candidate, i, c);
      valid = n != 0;
      i += n;
    }
    if (!valid) continue;
    std::string clean = security::SanitizeTerminal(candidate);
    std::string joined;
    std::size_t word_start = std::string::npos;
    // Appends the word that began at word_start and puts one space between words, so "  Build
    // Bot " becomes "Build Bot". Without an open word it does nothing, which makes runs of spaces
    // harmless.
    auto flush = [&](std::size_t end) {
      if (word_start == std::string::npos) return;
      if (!joined.empty()) joined += ' ';
      joined.append(clean, word_start, end - word_start);
      word_start = std::string::npos;
    };
    for (std::size_t i = 0; i < clean.size();) {
      char32_t c;
      std::size_t n = decodeRune(clean, i, c);
      // A failed decode reports zero bytes; stepping over one keeps the loop from standing still.
      if (n == 0) n = 1;
      if (isUnicodeSpace(c)) {
        flush(i);
      } else if (word_start == std::string::npos) {
        word_start = i;
      }
      i += n;
    }
    // The last word has no space after it to close it, so it is added here.
    flush(clean.size());
    if (!joined.empty() && joined.size() <= kMaxLabelBytes) return joined;
  }
  return std::nullopt;
}

// Maps each top-level key to the exact source text of its value, which keeps the escapes that
// parsing would resolve. It stops at the closing brace and ignores what follows;
// VerifyOAuthIdentity calls it after a strict decode of the same body.
std::optional<std::map<std::string, std::string, std::less<>>> rawJSONMembers(
    std::string_view body) {
  json::Tokenizer tokens(body);
  json::Token t;
  if (!tokens.Next(t) || t.kind != json::TokenKind::BeginObject) return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  while (true) {
    if (!tokens.Next(t)) return std::nullopt;
    if (t.kind == json::TokenKind::EndObject) break;
    if (t.kind != json::TokenKind::Key) return std::nullopt;
    std::string key(t.text);
    if (!tokens.Next(t)) return std::nullopt;
    const std::size_t start = t.offset;
    const std::size_t depth = tokens.Depth();
    bool nested = t.kind == json::TokenKind::BeginArray || t.kind == json::TokenKind::BeginObject;
    // The depth was read just after the opening token, so the loop runs until the matching close
    // brings it below that. Inner containers go deeper and come back without ending it.
    while (nested && tokens.Depth() >= depth) {
      if (!tokens.Next(t) || t.kind == json::TokenKind::End) return std::nullopt;
    }
    // Cuts from the first byte of the value to the tokenizer's position after its last token. A
    // repeated key would overwrite the earlier text.
    out[std::move(key)] = std::string(body.substr(start, tokens.Offset() - start));
  }
  return out;
}

// The display name wins and the nickname is the fallback. A member that is absent or not a string
// arrives as an empty candidate, which can never become a label.
std::optional<std::string> AccountLabelFromIdentity(
    const std::map<std::string, std::string, std::less<>>& raw_members) {
  return cleanAccountLabel({optionalAccountName(raw_members, "display_name"),
                            optionalAccountName(raw_members, "nickname")});
}

IdentityOutcome VerifyOAuthIdentity(std::string_view body, const httpx::Headers& headers,
                                    std::string_view policy) {
  if (Status s = config::ValidatePolicy(policy); !s) {
    auto r = record("oauth_policy_invalid", s.error().Message(), 2, s.error());
    r->Outcome = std::string(clierr::OutcomeNotSent);
    return failed(std::move(r));
  }
  std::map<std::string, json::Value> document;
  if (Status s = oauthprotocol::StrictDecode(body, document); !s) {
    return failed(record("oauth_identity_invalid",
                         "Bitbucket returned an invalid OAuth identity document", 3, s.error()));
  }
  auto uuid = document.find("uuid");
  if (uuid == document.end() || !uuid->second.IsString() ||
      !config::validUUID(uuid->second.Str())) {
    return failed(record("oauth_identity_invalid",
                         "Bitbucket OAuth identity omitted a valid account UUID", 3));
  }
  auto values = oauthScopeHeaderValues(headers);
  // No header and several headers are both refused; values are not merged, so the scopes come from
  // one unambiguous source.
  if (values.size() != 1) {
    return failed(record("oauth_scopes_missing",
                         "Bitbucket did not report exactly one OAuth scope header", 3));
  }
  auto scopes = parseOAuthScopes(values.front());
  if (!scopes) return failed(record("oauth_scopes_invalid", scopes.error().Message(), 3));

  OAuthIdentity identity;
  identity.AccountUUID = uuid->second.Str();
  identity.Scopes = std::move(*scopes);
  identity.RequiredScopes = requiredOAuthScopes(policy);
  // Expanding first lets implied scopes count. A header of "account, pipeline, pullrequest" meets
  // the read-only policy, because pullrequest implies repository.
  const auto effective = effectiveOAuthScopes(identity.Scopes);
  for (const auto& required : identity.RequiredScopes) {
    if (!std::binary_search(effective.begin(), effective.end(), required)) {
      identity.MissingScopes.push_back(required);
    }
  }
  if (!identity.MissingScopes.empty()) {
    std::string list;
    for (const auto& m : identity.MissingScopes) list += (list.empty() ? "" : ", ") + m;
    auto r = record("credential_scope_missing",
                    "OAuth consumer is missing required Bitbucket scopes: " + list, 4);
    r->Outcome = std::string(clierr::OutcomeConfirmedRejected);
    // The account is known at this point, so the identity goes back with the error and the caller
    // can read MissingScopes from it.
    return IdentityOutcome{std::move(identity), clierr::ToError(std::move(r))};
  }
  // The label is optional: if none qualifies, verification still succeeds.
  if (auto raw = rawJSONMembers(body)) identity.AccountLabel = AccountLabelFromIdentity(*raw);
  return IdentityOutcome{std::move(identity), {}};
}

namespace {

bool successStatus(int status) {
  return status >= 200 && status <= 299;
}

// Takes the status and headers alone, so it works both for a complete answer and for one whose
// body broke off.
IdentityOutcome rejected(int status, const httpx::Headers& headers) {
  auto r =
      record("oauth_identity_probe_rejected", "Bitbucket rejected OAuth identity verification", 3);
  r->HTTPStatus = status;
  r->TraceID = oauthTraceID(headers);
  return failed(std::move(r));
}

}  // namespace

IdentityOutcome probeOAuthIdentityWithClient(const Context& ctx, const httpx::Client* client,
                                             std::string_view access_token,
                                             std::string_view policy) {
  // An empty token is caught here, before it could go out as a bare "Bearer " header.
  if (client == nullptr || access_token.empty()) {
    return identityNotSent("OAuth identity probe requires an HTTP client and access token");
  }
  httpx::Request req;
  req.method = "GET";
  req.url = std::string(security::kAPIOrigin) + "/2.0/user";
  req.headers.Add("Accept", "application/json");
  req.headers.Add("Authorization", "Bearer " + std::string(access_token));
  req.timeout = kIdentityProbeLimit;
  req.max_body_bytes = kMaxIdentityBytes;
  req.max_header_bytes = oauthwire::kMaxResponseHeaderBytes;
  req.proxy = httpx::ProxyMode::kEnvironment;

  auto sent = client->Do(ctx, req);
  if (!sent) {
    const auto* transport = httpx::AsTransportError(sent.error());
    // An invalid request never left the client, so it is reported as not sent instead of as a
    // failed verification.
    if (transport != nullptr && transport->Kind() == httpx::TransportErrorKind::kInvalidRequest) {
      return identityNotSent("OAuth identity probe could not be constructed", sent.error());
    }
    // The order matters: the status read further down exists only if the head arrived, and without
    // a transport error there is nothing to read it from.
    if (transport == nullptr || !httpx::AfterResponseHead(sent.error())) {
      return failed(record("oauth_identity_probe_failed",
                           "Bitbucket OAuth identity verification failed", 3, sent.error()));
    }
    // The answer's head arrived and its body broke off: a refusal is judged by
    // its status alone, an acceptance could not be read.
    if (!successStatus(transport->ResponseStatus())) {
      return rejected(transport->ResponseStatus(), transport->ResponseHeaders());
    }
    return failed(record("oauth_identity_probe_failed",
                         "Bitbucket OAuth identity verification was interrupted while reading the "
                         "response",
                         3, sent.error()));
  }
  const httpx::Response& response = *sent;
  if (!successStatus(response.status)) return rejected(response.status, response.headers);
  // The status has been judged by now, so a refusal with an oversized body is still reported as a
  // refusal.
  if (response.body_over_cap) {
    return failed(record("oauth_identity_probe_invalid",
                         "Bitbucket OAuth identity response exceeded 64 KiB", 3));
  }
  return VerifyOAuthIdentity(response.body, response.headers, policy);
}

IdentityOutcome probeOAuthIdentityIn(const httpx::Environment& env, const Context& ctx,
                                     std::string_view access_token, std::string_view policy) {
  // The client lives for this one call; the outcome returned does not refer to it.
  const httpx::Client client(httpx::ClientOptions{env});
  return probeOAuthIdentityWithClient(ctx, &client, access_token, policy);
}

IdentityOutcome probeOAuthIdentity(const Context& ctx, std::string_view access_token,
                                   std::string_view policy) {
  return probeOAuthIdentityIn(httpx::ProcessEnvironment(), ctx, access_token, policy);
}

// More lenient than the header parser about separators: commas, spaces and tabs may be mixed and
// repeated, so "account, pullrequest" gives two scopes. Invalid and duplicate scopes are still
// errors.
Result<std::vector<std::string>> parseAdvisoryScopeSet(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  std::size_t i = 0;
  while (i < text.size()) {
    auto sep = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    while (i < text.size() && sep(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !sep(text[i])) ++i;
    // Happens after trailing separators, when the text is used up; the loop condition then ends
    // the loop.
    if (start == i) continue;
    std::string_view item = text.substr(start, i - start);
    if (!validOAuthScope(item)) return Fail("token response contains invalid scope metadata");
    if (!seen.emplace(item).second) return Fail("token response contains duplicate scope metadata");
    out.emplace_back(item);
  }
  // Text made up of separators alone reaches this point, as does empty text.
  if (out.empty()) return Fail("token response contains empty scope metadata");
  std::sort(out.begin(), out.end());
  return out;
}

Status validateAdvisoryTokenScopes(const tokenResponse& token,
                                   const std::vector<std::string>& verified_scopes) {
  // A token response need not carry scope metadata, and without it there is nothing to contradict
  // the header.
  if (token.scope.empty() && token.scopes.empty()) return {};
  std::vector<std::vector<std::string>> parsed;
  // The response has two fields for scopes. If both are filled, each must parse and match by
  // itself; they are not combined.
  for (const std::string* text : {&token.scope, &token.scopes}) {
    if (text->empty()) continue;
    auto set = parseAdvisoryScopeSet(*text);
    if (!set) return Fail(set.error());
    parsed.push_back(std::move(*set));
  }
  const auto verified = effectiveOAuthScopes(verified_scopes);
  for (const auto& set : parsed) {
    // Both sides are expanded, so different spellings of the same rights agree: "pullrequest
    // repository" matches a verified "pullrequest", because the latter implies repository. Extra
    // scopes count as a mismatch just as missing ones do.
    if (effectiveOAuthScopes(set) != verified) {
      return Fail("token response scope metadata does not match the verified scope header");
    }
  }
  return {};
}

// Runs after the grant has gone through, so both failures are reported as an unknown outcome that
// calls for reauthorization, not as a plain refusal. The probe is checked first, because its
// scopes are the standard that the token's own metadata is measured against.
Status checkReceivedTokenIdentity(const IdentityOutcome& probe, const tokenResponse& token,
                                  std::string_view grant, std::string probe_failure_code) {
  const std::string succeeded = "OAuth " + std::string(grant) + " succeeded but ";
  if (!probe.ok()) {
    return Fail(oauthOutcomeUnknown(
        std::move(probe_failure_code),
        succeeded + "identity or scope verification failed; reauthorization is required",
        probe.error));
  }
  if (Status s = validateAdvisoryTokenScopes(token, probe.identity.Scopes); !s) {
    return Fail(oauthOutcomeUnknown("oauth_token_scope_mismatch",
                                    succeeded +
                                        "token scope metadata contradicted Bitbucket's verified "
                                        "scope header; reauthorization is required",
                                    s.error()));
  }
  return {};
}

}  // namespace quinda::auth
