// The client side of the OAuth broker protocol "quinda.oauth.simple.v1": a
// broker holds the OAuth consumer with Bitbucket, so a user signs in through
// it (browser authorisation, then polling for the tokens) and later renews
// the access token through it as well.
//
// Answers of the broker are read with an ordinary, lenient JSON reader, except
// refresh error bodies, which go through the strict decoder because their
// contents decide whether a refresh token may still be used.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/client.hpp"
#include "internal/httpx/environment.hpp"
#include "internal/json/bind.hpp"
#include "internal/oauthclient/request_error.hpp"
#include "internal/oauthwire/records.hpp"

namespace quinda::oauthclient {

inline constexpr std::string_view kDiscoveryPath = "/.well-known/quinda-oauth";
inline constexpr std::string_view kAuthorizePath = "/v1/oauth/authorize";
inline constexpr std::string_view kTokenPath = "/v1/oauth/token";
inline constexpr std::string_view kRefreshPath = "/v1/oauth/refresh";
inline constexpr std::string_view kBrokerCallbackPath = "/v1/oauth/callback";
inline constexpr std::string_view kBitbucketAuthorizePath = "/site/oauth2/authorize";

inline constexpr std::chrono::seconds kLoginLimit{300};
inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::int64_t kMaxAnswerBytes = 1048576;
inline constexpr std::int64_t kMaxTokenLifetime = 31536000;
inline constexpr int kMaxRefreshAttempts = 3;
inline constexpr std::chrono::seconds kDefaultRetryPause{2};

// Waits for a duration; fails with the context's error when it ends first.
using Waiter = std::function<Status(const Context& ctx, std::chrono::milliseconds d)>;
// The monotonic clock the login's expiry timer reads.
using SteadyNow = std::function<Context::Clock::time_point()>;
// Shows the authorisation URL to the user (as a rule by starting a browser).
using OpenURL = std::function<Status(const std::string& url)>;

// What a Client is made with. The defaults are the production ones; tests
// swap the environment (proxy, trust anchors), the waits and the clock.
struct ClientOptions {
  httpx::Environment env = httpx::ProcessEnvironment();
  Waiter pause;   // between refresh attempts and between token polls; empty: wait()
  SteadyNow now;  // empty: the steady clock
  std::chrono::milliseconds login_limit = kLoginLimit;
  std::chrono::milliseconds request_limit = kRequestLimit;
};

class Client {
 public:
  // The broker at origin (checked and canonicalised by oauthwire::Origin, whose
  // error is returned unchanged).
  static Result<Client> New(std::string_view origin);
  static Result<Client> New(std::string_view origin, ClientOptions options);

  const std::string& origin() const { return origin_; }

  // Reads and checks the broker's discovery document.
  Result<oauthwire::Discovery> Discovery(const Context& ctx) const;

  // The whole browser sign-in, limited to 300 seconds: discovery, authorise
  // request with a PKCE challenge, check of the authorisation URL, open, then
  // polling until the broker hands over the tokens.
  Result<oauthwire::Token> Login(const Context& ctx, const OpenURL& open) const;

  // Renews the tokens. Failures are, or wrap, a RequestError (except a
  // missing refresh token). Only requests that were certainly not sent and
  // are marked retryable are repeated, at most three requests in all.
  Result<oauthwire::Token> Refresh(const Context& ctx, std::string_view refresh_token) const;

  // The one exchange that Discovery, Login and Refresh use: body_json, when
  // given, is sent as the JSON body; decode, when given, reads a 2xx answer
  // other than 202. Returns the HTTP status.
  Result<int> request(const Context& ctx, std::string_view method, std::string_view path,
                      const std::optional<std::string>& body_json,
                      const std::function<Status(std::string_view)>& decode) const;

 private:
  Client() = default;
  Status pauseFor(const Context& ctx, std::chrono::milliseconds d) const;
  Context::Clock::time_point now() const;

  std::string origin_;
  std::shared_ptr<const httpx::Client> http_;
  Waiter pause_;
  SteadyNow now_;
  std::chrono::milliseconds login_limit_{kLoginLimit};
  std::chrono::milliseconds request_limit_{kRequestLimit};
};

// Accepts a token with both tokens, type bearer in any letter case and a
// lifetime of 1 to 31,536,000 seconds; returns it unchanged.
Result<oauthwire::Token> checkedToken(const oauthwire::Token& token);

// Waits for d; the context's error when it ends first. Never leaves a timer behind.
Status wait(const Context& ctx, std::chrono::milliseconds d);

// Decodes a 2xx answer the lenient way: unknown keys ignored, a repeated key
// keeps its last value, keys matched exactly or else without letter case; the
// body must be exactly one JSON value of the record's types.
template <class Record>
Status decodeLenient(std::string_view body, Record& out) {
  json::ParseOptions parse;
  parse.require_utf8 = false;
  parse.duplicates = json::Duplicates::LastWins;
  json::DecodeOptions options;
  options.allow_unknown_fields = true;
  return json::DecodeText(body, out, parse, options);
}

}  // namespace quinda::oauthclient
