// The error node of a request that produced no usable HTTP response.
//
// Callers inspect it through Error::As<TransportError>(): the kind says what
// failed, NotSent() whether the request certainly never left the machine. A
// cancelled context wraps Canceled() and an exceeded deadline wraps
// DeadlineExceeded(), so Error::Is finds them anywhere in the chain.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/httpx/headers.hpp"
#include "internal/httpx/trace.hpp"

namespace quinda::httpx {

enum class TransportErrorKind {
  kInvalidRequest,  // the request could not be built (URL, method, header field)
  kResolve,         // the host name could not be resolved or no address was approved
  kConnect,         // the TCP connection failed (refused, unreachable, connect time-out)
  kProxy,           // the proxy refused or failed the tunnel
  kTls,             // the TLS handshake or certificate verification failed
  kSend,            // writing the request failed
  kReceive,         // reading the response failed or the peer closed early
  kCanceled,        // the context was cancelled
  kDeadline,        // the context's deadline or the request's time limit passed
  kOther,
};

std::string_view KindName(TransportErrorKind kind);

// What failed in a TLS failure, for a caller that names the fix.
enum class TlsFailure {
  kNone,                 // not a TLS failure
  kTrustedCertificates,  // the trusted certificates (the CA file or folder) could not be read
  kPeerCertificate,      // the peer's certificate could not be verified
  kHandshake,            // anything else in the handshake
};

class TransportError final : public WrappedNode {
 public:
  TransportError(TransportErrorKind kind, bool not_sent, ConnectionTrace trace, int curl_code,
                 std::string text, Error cause);

  std::string Text() const override;

  TransportErrorKind Kind() const { return kind_; }
  // True when no byte of the request can have been sent: the request failed
  // before a connection was sought, or a connection was sought and never obtained.
  bool NotSent() const { return not_sent_; }
  const ConnectionTrace& Trace() const { return trace_; }
  // For a kTls failure, what failed in it (kNone for any other kind).
  TlsFailure TlsCause() const;
  // The final response's status and header fields when its whole head had
  // arrived before the failure (the body then broke off, or the deadline or an
  // interrupt came while it was read); zero and empty when no response head was
  // read.
  int ResponseStatus() const { return response_status_; }
  const Headers& ResponseHeaders() const { return response_headers_; }
  void SetResponseHead(int status, Headers headers) {
    response_status_ = status;
    response_headers_ = std::move(headers);
  }

 private:
  TransportErrorKind kind_;
  bool not_sent_;
  ConnectionTrace trace_;
  int curl_code_;
  std::string text_;
  int response_status_ = 0;
  Headers response_headers_;
};

// The transport node of err's chain, or nullptr.
inline const TransportError* AsTransportError(const Error& err) {
  return err.As<TransportError>();
}

// True when err's chain holds a transport failure that certainly sent nothing.
bool NotSent(const Error& err);

// True when err's chain holds a transport failure that came after a whole
// response head: the request reached the server and was answered.
bool AfterResponseHead(const Error& err);

}  // namespace quinda::httpx
