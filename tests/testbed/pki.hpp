// A throw-away certificate authority and one server certificate, made in memory
// with OpenSSL when a test starts. Nothing here is trusted outside the test that
// names CaFile() as its trust anchor.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::testbed {

class TestPki {
 public:
  // A CA ("quinda test CA <random>") and a leaf for the DNS names and IP addresses,
  // both P-256, valid from an hour ago for a day. CaFile() is written to a new
  // temporary folder.
  static Result<std::shared_ptr<TestPki>> Create(std::vector<std::string> dns_names,
                                                 std::vector<std::string> ip_addresses);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // PEM file holding the CA certificate, for SSL_CERT_FILE.
  const std::string& CaFile() const { return ca_file_; }
  // A folder holding the CA certificate under its subject hash, for SSL_CERT_DIR.
  const std::string& CaDir() const { return ca_dir_; }
  const std::vector<std::string>& DnsNames() const { return dns_names_; }

  // A server context (TLS 1.2 and later) presenting the leaf certificate.
  Result<SSL_CTX*> NewServerContext() const;

 private:
  TestPki() = default;
  testsupport::TempDir dir_{"quinda-pki"};
  std::string ca_file_;
  std::string ca_dir_;
  std::vector<std::string> dns_names_;
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* leaf_key_ = nullptr;
  X509* leaf_cert_ = nullptr;
};

}  // namespace quinda::testbed
