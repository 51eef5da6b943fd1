// Proof that a new OAuth access token works, for which account, and with
// which scopes: one GET /2.0/user with the token. The account is the answer's
// "uuid"; the scopes come from Bitbucket's X-OAuth-Scopes header, never from
// the token endpoint, whose scope texts are advisory and must agree with it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/oauth_exchange.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/client.hpp"
#include "internal/httpx/headers.hpp"

namespace quinda::auth {

inline constexpr std::chrono::seconds kIdentityProbeLimit{10};
inline constexpr std::size_t kMaxIdentityBytes = 65536;

struct OAuthIdentity {
  std::string AccountUUID;                  // exactly as Bitbucket gave it
  std::optional<std::string> AccountLabel;  // absent when no name qualifies
  std::vector<std::string> Scopes;          // as reported, each once, sorted by bytes
  std::vector<std::string> RequiredScopes;  // the policy's, in its order
  std::vector<std::string> MissingScopes;   // in the policy's order; empty on success

  friend bool operator==(const OAuthIdentity&, const OAuthIdentity&) = default;
};

// An identity together with an error: a missing-scope failure still names
// the account and the scopes; every other failure carries an empty identity.
struct IdentityOutcome {
  OAuthIdentity identity;
  quinda::Error error;
  bool ok() const { return !error; }
};

// The identity probe's shape, so another function can stand in for it.
using OAuthIdentityProbe = std::function<IdentityOutcome(
    const Context& ctx, std::string_view access_token, std::string_view policy)>;

// The production probe: a client made for this probe (TLS 1.2 or later,
// proxies from the environment, no redirects, 10 seconds in all).
IdentityOutcome probeOAuthIdentity(const Context& ctx, std::string_view access_token,
                                   std::string_view policy);
// The same with a given environment for the client it makes (proxies, trust anchors).
IdentityOutcome probeOAuthIdentityIn(const httpx::Environment& env, const Context& ctx,
                                     std::string_view access_token, std::string_view policy);

// Sends the probe with the given client and verifies the answer.
IdentityOutcome probeOAuthIdentityWithClient(const Context& ctx, const httpx::Client* client,
                                             std::string_view access_token,
                                             std::string_view policy);

// Verifies a /2.0/user answer that the caller obtained.
IdentityOutcome VerifyOAuthIdentity(std::string_view body, const httpx::Headers& headers,
                                    std::string_view policy);

// The account label from the document's members (key to raw JSON text):
// "display_name", else "nickname", cleaned for a terminal; none when neither qualifies.
std::optional<std::string> AccountLabelFromIdentity(
    const std::map<std::string, std::string, std::less<>>& raw_members);

// The top-level members of a JSON object as raw JSON texts; nothing when the
// text is not one object.
std::optional<std::map<std::string, std::string, std::less<>>> rawJSONMembers(
    std::string_view body);

// Checks the token endpoint's scope texts against the verified scopes.
Status validateAdvisoryTokenScopes(const tokenResponse& token,
                                   const std::vector<std::string>& verified_scopes);

// The identity probe of a token just received by a grant ("authorization" or
// "refresh") passed, and the token's advisory scopes agree with the verified
// ones. Either failure is an outcome-unknown error, since the grant is spent;
// a failed probe carries probe_failure_code.
Status checkReceivedTokenIdentity(const IdentityOutcome& probe, const tokenResponse& token,
                                  std::string_view grant, std::string probe_failure_code);

// An advisory scope text split at runs of ",", " " and tab: sorted, each once.
Result<std::vector<std::string>> parseAdvisoryScopeSet(std::string_view text);

// The scope pattern "^[a-z][a-z0-9:_-]{0,63}$".
bool validOAuthScope(std::string_view scope);

// The scopes a permission policy requires, in order; empty for an unknown policy.
std::vector<std::string> requiredOAuthScopes(std::string_view policy);

// The canonical form of a reported scope; nothing for "offline_access".
std::optional<std::string> canonicalOAuthScope(std::string_view scope);

// The canonical forms of the scopes and what each implies (one level).
std::vector<std::string> effectiveOAuthScopes(const std::vector<std::string>& scopes);

// A label candidate cleaned for a terminal: sanitised, white-space runs joined
// by single blanks, 1 to 256 bytes; the first candidate that qualifies.
std::optional<std::string> cleanAccountLabel(const std::vector<std::string>& candidates);

}  // namespace quinda::auth
