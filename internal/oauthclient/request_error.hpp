// The failure of a broker exchange whose effect on the broker matters to the
// caller: whether a refresh token was certainly not sent, was refused by
// Bitbucket, or may have been spent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::oauthclient {

inline constexpr std::string_view kOutcomeNotSent = "not_sent";
inline constexpr std::string_view kOutcomeUnknown = "outcome_unknown";
inline constexpr std::string_view kOutcomeConfirmedRejected = "confirmed_rejected";

class RequestError final : public ErrorNode {
 public:
  // "request_canceled", "connection_unavailable", "refresh_failed",
  // "response_unreadable", "response_invalid", "rate_limited", or the broker's
  // "invalid_grant", "invalid_client", "invalid_scope".
  std::string Code;
  std::string Outcome;        // "not_sent", "outcome_unknown" or "confirmed_rejected"
  std::string CorrelationID;  // only 32 lower-case hexadecimal characters, else empty
  int HTTPStatus = 0;         // 0 when no answer arrived
  int UpstreamStatus = 0;     // Bitbucket's status to the broker, 100 to 599, else 0
  bool Retryable = false;     // not sent, may be repeated
  std::chrono::milliseconds RetryAfter{0};

  std::string Text() const override;
  const ErrorNode* CauseNode() const override { return nullptr; }

  quinda::Error ToError() const;
};

// The RequestError of err's chain, or nullptr.
inline const RequestError* AsRequestError(const quinda::Error& err) {
  return err.As<RequestError>();
}

}  // namespace quinda::oauthclient
