#include "internal/httpx/transport_error.hpp"

#include <gtest/gtest.h>

namespace quinda::httpx {
namespace {

// libcurl's result codes (a stable part of its interface) of the TLS
// failures a caller tells apart.
TEST(TransportError, TellsTheTlsCausesApart) {
  struct Case {
    TransportErrorKind kind;
    int curl_code;
    TlsFailure want;
  } cases[] = {
      {TransportErrorKind::kTls, 77, TlsFailure::kTrustedCertificates},  // CA cert bad file
      {TransportErrorKind::kTls, 60, TlsFailure::kPeerCertificate},      // peer failed verification
      {TransportErrorKind::kTls, 58, TlsFailure::kPeerCertificate},      // SSL cert problem
      {TransportErrorKind::kTls, 35, TlsFailure::kHandshake},            // SSL connect error
      {TransportErrorKind::kTls, 0, TlsFailure::kHandshake},
      {TransportErrorKind::kConnect, 77, TlsFailure::kNone},
  };
  for (const Case& c : cases) {
    const TransportError e(c.kind, true, ConnectionTrace{}, c.curl_code, "failed", Error());
    EXPECT_EQ(e.TlsCause(), c.want) << c.curl_code;
  }
}

}  // namespace
}  // namespace quinda::httpx
