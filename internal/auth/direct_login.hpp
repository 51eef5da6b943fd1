// Direct OAuth sign-in with a user's own private OAuth consumer: the
// authorization-code grant with PKCE (S256) against Bitbucket's own OAuth
// endpoints, a one-shot loopback callback, the code exchange, and the check of
// the new token's account and scopes. Nothing is stored here: the login
// command saves what this returns.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "internal/auth/credential.hpp"
#include "internal/auth/oauth_identity.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/environment.hpp"

namespace quinda::auth {

inline constexpr std::chrono::seconds kCallbackWaitLimit{180};

struct OAuthLoginOptions {
  std::string Policy;        // permission policy; empty means "read-only"
  std::string ClientID;      // --oauth-client-id, possibly empty
  std::string ClientSecret;  // the consumer secret (required)
  std::string AuthorizeURL;  // empty: Bitbucket's
  std::string TokenURL;      // empty: Bitbucket's
  bool OpenBrowser = false;
  std::ostream* Output = nullptr;  // where the authorisation address is printed
};

// A sign-in's result: on success a credential and the verified identity; on
// failure an error, an empty credential and, for a scope shortfall of the
// broker login, the identity the check gave.
struct OAuthLoginResult {
  Credential credential;  // type "oauth", both tokens, expiry; the rest is the caller's
  OAuthIdentity identity;
  quinda::Error error;
  bool ok() const { return !error; }
};

// The failure of a sign-in interrupted while it waited for the browser's
// authorisation: "oauth_login_canceled" (exit 130), nothing saved.
quinda::Error OAuthLoginCanceled(quinda::Error cause);

// Shows the authorisation address (as a rule by starting the browser).
using URLOpener = std::function<Status(const std::string& address)>;

// Injection points of the sign-ins; the defaults are the production ones.
struct LoginEnvironment {
  httpx::Environment env = httpx::ProcessEnvironment();  // proxies, trust anchors, client id
  URLOpener open_url;                                    // empty: openURL
  OAuthIdentityProbe probe;                              // empty: the production probe with env
  WallClock* clock = nullptr;                            // empty: the system clock
};

// The client id: the flag value, else QUINDA_OAUTH_CLIENT_ID, else the
// build's default for the policy (all empty in this build); each trimmed.
std::string ResolveOAuthClientID(std::string_view flag_value, std::string_view policy,
                                 const httpx::Environment& env = httpx::ProcessEnvironment());

// Empty endpoints become Bitbucket's; both must then be exactly Bitbucket's.
Result<std::pair<std::string, std::string>> NormalizeDirectOAuthEndpoints(
    std::string_view authorize_url, std::string_view token_url);

// That many bytes from the cryptographic random source, as unpadded URL-safe base64.
Result<std::string> randomURLSafe(std::size_t bytes);

// The whole direct sign-in; runs on the caller's thread, which the caller's
// context cancels.
OAuthLoginResult OAuthLogin(const Context& ctx, const OAuthLoginOptions& options,
                            const LoginEnvironment& environment = {});

}  // namespace quinda::auth
