// The JSON records of the OAuth broker protocol "quinda.oauth.simple.v1",
// shared by the broker client and the broker service. Times are whole seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::oauthwire {

// The only protocol a client accepts in Discovery::protocol_version.
inline constexpr std::string_view kProtocol = "quinda.oauth.simple.v1";

// Answer to the discovery request.
struct Discovery {
  std::string protocol_version;
  std::string client_id;     // the OAuth client the broker uses with Bitbucket
  std::string callback_url;  // the broker's own OAuth redirect URL

  static constexpr auto json_fields() {
    return json::Fields(json::Field("protocol_version", &Discovery::protocol_version),
                        json::Field("client_id", &Discovery::client_id),
                        json::Field("callback_url", &Discovery::callback_url));
  }
};

// Body of the authorize request.
struct AuthorizeRequest {
  std::string code_challenge;  // S256 challenge of the client's verifier

  static constexpr auto json_fields() {
    return json::Fields(json::Field("code_challenge", &AuthorizeRequest::code_challenge));
  }
};

struct AuthorizeResponse {
  std::string login_id;  // identifier of this login attempt; a valid nonce
  std::string authorization_url;
  std::int64_t expires_in = 0;  // seconds until the attempt expires
  std::int64_t interval = 0;    // seconds between token polls

  static constexpr auto json_fields() {
    return json::Fields(json::Field("login_id", &AuthorizeResponse::login_id),
                        json::Field("authorization_url", &AuthorizeResponse::authorization_url),
                        json::Field("expires_in", &AuthorizeResponse::expires_in),
                        json::Field("interval", &AuthorizeResponse::interval));
  }
};

// Body of the token poll.
struct TokenRequest {
  std::string login_id;
  std::string code_verifier;  // the verifier whose challenge was sent

  static constexpr auto json_fields() {
    return json::Fields(json::Field("login_id", &TokenRequest::login_id),
                        json::Field("code_verifier", &TokenRequest::code_verifier));
  }
};

// Answer to a successful token poll or refresh. Holds secrets: never log it.
struct Token {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;  // bearer, in any letter case
  std::int64_t expires_in = 0;
  std::string scope;  // omitted when empty

  static constexpr auto json_fields() {
    return json::Fields(json::Field("access_token", &Token::access_token),
                        json::Field("refresh_token", &Token::refresh_token),
                        json::Field("token_type", &Token::token_type),
                        json::Field("expires_in", &Token::expires_in),
                        json::Field("scope", &Token::scope, json::kOmitEmpty));
  }
};

// Body of the refresh request. Holds a secret: never log it.
struct RefreshRequest {
  std::string refresh_token;

  static constexpr auto json_fields() {
    return json::Fields(json::Field("refresh_token", &RefreshRequest::refresh_token));
  }
};

// The broker's error body (the protocol's "Error" record).
struct WireError {
  std::string code;                  // JSON "error": "rate_limited", "invalid_grant", ...
  std::string message;               // the broker's sentence
  std::string outcome;               // "not_sent", "confirmed_rejected", ...; omitted when empty
  std::int64_t upstream_status = 0;  // Bitbucket's status to the broker; omitted when 0
  std::string correlation_id;        // omitted when empty

  static constexpr auto json_fields() {
    return json::Fields(
        json::Field("error", &WireError::code), json::Field("message", &WireError::message),
        json::Field("outcome", &WireError::outcome, json::kOmitEmpty),
        json::Field("upstream_status", &WireError::upstream_status, json::kOmitEmpty),
        json::Field("correlation_id", &WireError::correlation_id, json::kOmitEmpty));
  }

  // "code: message", the text of the record used as an error value.
  std::string Text() const { return code + ": " + message; }
  // The record as an error value; As<WireErrorNode>() gives it back.
  quinda::Error ToError() const;
};

// The error-chain node that carries a WireError.
class WireErrorNode : public ErrorNode {
 public:
  explicit WireErrorNode(WireError record) : record_(std::move(record)) {}
  std::string Text() const override { return record_.Text(); }
  const ErrorNode* CauseNode() const override { return nullptr; }
  const WireError& Record() const { return record_; }

 private:
  WireError record_;
};

}  // namespace quinda::oauthwire
