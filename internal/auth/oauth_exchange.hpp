// The one client of Bitbucket's OAuth 2.0 token endpoint for direct OAuth:
// authorization-code grants (direct login) and refresh-token grants (refresh
// of saved direct logins). Every failure is an error record whose outcome
// tells whether the request can have reached Bitbucket, which decides whether
// a refresh token may still be used.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/client.hpp"
#include "internal/httpx/environment.hpp"
#include "internal/json/bind.hpp"

namespace quinda::auth {

// The single reconciliation entry of every outcome-unknown OAuth error.
inline constexpr std::string_view kOAuthReconciliation =
    "Inspect this saved profile with quinda auth doctor. If reauthorization is required, repeat "
    "its existing OAuth mode and service origin.";

inline constexpr std::int64_t kMaxOAuthTokenLifetime = 31536000;
inline constexpr std::size_t kMaxOAuthTokenBytes = 32768;
inline constexpr std::size_t kMaxTokenAnswerBytes = 65536;
inline constexpr std::chrono::seconds kTokenRequestLimit{30};

// The token endpoint's answer, decoded strictly. Holds secrets: never log it.
struct tokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  std::string token_type;
  std::string scope;   // advisory; compared with Bitbucket's own scope header
  std::string scopes;  // advisory, as above

  static constexpr auto json_fields() {
    return json::Fields(json::Field("access_token", &tokenResponse::access_token),
                        json::Field("refresh_token", &tokenResponse::refresh_token),
                        json::Field("expires_in", &tokenResponse::expires_in),
                        json::Field("token_type", &tokenResponse::token_type),
                        json::Field("scope", &tokenResponse::scope, json::kOmitEmpty),
                        json::Field("scopes", &tokenResponse::scopes, json::kOmitEmpty));
  }
};

// A token request form: each name with its values in order. It is encoded
// with the names in ascending order, as a URL query escapes them.
using OAuthForm = std::map<std::string, std::vector<std::string>>;

// Standard form encoding of the form.
std::string encodeOAuthForm(const OAuthForm& form);

// Injection points of exchange; the defaults are the production ones.
struct ExchangeEnvironment {
  httpx::Environment env = httpx::ProcessEnvironment();  // proxies and trust anchors
  Sleeper* sleeper = nullptr;                            // the 2-second pause; null: real
};

// One token request with a client made for this call (TLS 1.2 or later, no
// redirects, 30 seconds for the whole exchange, proxies from the
// environment). A refresh-token grant is repeated while it was certainly not
// sent (retryUnsentRefresh); every other grant is sent once.
Result<tokenResponse> exchange(const Context& ctx, std::string_view token_url,
                               std::string_view client_id, std::string_view client_secret,
                               const OAuthForm& form, bool require_refresh_token,
                               const ExchangeEnvironment& environment = {});

// One attempt with the given client.
Result<tokenResponse> exchangeWithClient(const Context& ctx, const httpx::Client* client,
                                         std::string_view token_url, std::string_view client_id,
                                         std::string_view client_secret, const OAuthForm& form,
                                         bool require_refresh_token);

// 1 to 32,768 bytes without control characters, Unicode white space or U+FFFD
// (invalid UTF-8 counts as U+FFFD).
bool validOAuthToken(std::string_view text);

// "invalid_grant", "invalid_scope", "invalid_client", "temporarily_unavailable",
// "other_rejected" for any other well-formed code, or "" when the body holds none.
std::string sanitizeOAuthErrorCode(std::string_view body);

// A new error record: code, message and cause, exit 10, outcome
// "outcome_unknown" and the reconciliation entry.
quinda::Error oauthOutcomeUnknown(std::string code, std::string message, quinda::Error cause);

// Makes one refresh request.
using RefreshSender = std::function<Result<tokenResponse>()>;

// Repeats a refresh request whose failure (its first error record) says
// "not_sent" and retryable: at most three requests, 2 seconds apart. When the
// context ends during a pause, the last request's error is returned.
Result<tokenResponse> retryUnsentRefresh(const Context& ctx, const RefreshSender& send,
                                         Sleeper& sleeper);

// The Atl-Traceid header when it is 8 to 128 ASCII letters, digits, "-" or "_".
std::string oauthTraceID(const httpx::Headers& headers);

}  // namespace quinda::auth
