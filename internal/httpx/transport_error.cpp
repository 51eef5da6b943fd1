/*
 * Implements the error node for failed requests: its message, a finer reason for TLS failures, and
 * two questions asked of a whole error chain. Both chain helpers find the node through
 * AsTransportError and answer false when there is none.
 */
#include "internal/httpx/transport_error.hpp"

#include <curl/curl.h>

namespace quinda::httpx {

std::string_view KindName(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::kInvalidRequest:
      return "invalid request";
    case TransportErrorKind::kResolve:
      return "resolve";
    case TransportErrorKind::kConnect:
      return "connect";
    case TransportErrorKind::kProxy:
      return "proxy";
    case TransportErrorKind::kTls:
      return "tls";
    case TransportErrorKind::kSend:
      return "send";
    case TransportErrorKind::kReceive:
      return "receive";
    case TransportErrorKind::kCanceled:
      return "canceled";
    case TransportErrorKind::kDeadline:
      return "deadline";
    case TransportErrorKind::kOther:
      // Leaves the switch without a default label, so a compiler can warn about a new kind that
      // has no name; unlisted values also end as "other".
      break;
  }
  return "other";
}

TransportError::TransportError(TransportErrorKind kind, bool not_sent, ConnectionTrace trace,
                               int curl_code, std::string text, Error cause)
    : WrappedNode(std::move(cause)),
      kind_(kind),
      not_sent_(not_sent),
      trace_(std::move(trace)),
      curl_code_(curl_code),
      text_(std::move(text)) {}

TlsFailure TransportError::TlsCause() const {
  // The kind decides first; the libcurl code only refines a failure already classed as TLS.
  if (kind_ != TransportErrorKind::kTls) return TlsFailure::kNone;
  switch (curl_code_) {
    case CURLE_SSL_CACERT_BADFILE:
      return TlsFailure::kTrustedCertificates;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
      return TlsFailure::kPeerCertificate;
    default:
      return TlsFailure::kHandshake;
  }
}

std::string TransportError::Text() const {
  if (!cause_) return text_;
  return text_ + ": " + cause_.Message();
}

bool NotSent(const Error& err) {
  const TransportError* t = AsTransportError(err);
  return t != nullptr && t->NotSent();
}

bool AfterResponseHead(const Error& err) {
  const TransportError* t = AsTransportError(err);
  // Status 0 is the initial value and means no response head was recorded through SetResponseHead.
  return t != nullptr && t->ResponseStatus() != 0;
}

}  // namespace quinda::httpx
