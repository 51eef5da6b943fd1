/*
 * Builds a two-level certificate chain with OpenSSL and hands it out in two forms: CA files for
 * clients to trust and TLS contexts for servers to present. Create makes both keys, then the
 * self-signed CA, then the leaf signed by it, and writes the CA certificate to disk last. The
 * order matters, because the leaf takes its issuer name and key identifier from the finished CA
 * certificate. The object owns the keys and certificates until its destructor runs.
 */
#include "tests/testbed/pki.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>

namespace quinda::testbed {
namespace {

// Reports the oldest queued OpenSSL error and clears the rest, so a later failure does not pick up
// a stale one.
Error SslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::Msg(fmt::format("{}: {}", what, buf));
}

EVP_PKEY* NewKey() {
  return EVP_EC_gen("P-256");
}

// Parses value in OpenSSL's configuration syntax. The context supplies the certificates that
// "hash" and "keyid" read, so cert needs its public key set before this call. X509_add_ext stores
// a copy, hence the free on success and failure alike.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Returns an unsigned certificate that the caller owns; extensions must be added before signing. A
// null issuer makes it self-issued, with its own subject as issuer name.
X509* NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so 0xff becomes 0x7f and the serial fits in 16 bytes without a leading
  // zero byte in DER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

Result<std::shared_ptr<TestPki>> TestPki::Create(std::vector<std::string> dns_names,
                                                 std::vector<std::string> ip_addresses) {
  // The constructor is private, so make_shared cannot be used. On an early return the destructor
  // frees whatever exists so far; OpenSSL's free functions accept null.
  std::shared_ptr<TestPki> p(new TestPki());
  p->dns_names_ = dns_names;
  p->ca_key_ = NewKey();
  p->leaf_key_ = NewKey();
  if (p->ca_key_ == nullptr || p->leaf_key_ == nullptr) return Fail(SslError("key generation"));

  unsigned char tag[4];
  RAND_bytes(tag, sizeof tag);
  std::string ca_cn =
      fmt::format("quinda test CA {:02x}{:02x}{:02x}{:02x}", tag[0], tag[1], tag[2], tag[3]);
  p->ca_cert_ = NewCert(p->ca_key_, ca_cn, nullptr);
  // The CA passes itself as issuer because it is self-signed. Its key identifier must exist before
  // the leaf's "keyid:always" looks it up, and signing comes last because the signature covers the
  // extensions.
  if (p->ca_cert_ == nullptr ||
      !AddExt(p->ca_cert_, p->ca_cert_, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(p->ca_cert_, p->ca_cert_, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(p->ca_cert_, p->ca_cert_, NID_subject_key_identifier, "hash") ||
      X509_sign(p->ca_cert_, p->ca_key_, EVP_sha256()) == 0) {
    return Fail(SslError("CA certificate"));
  }

  std::string san;
  // Appended piece by piece: GCC 12 at -O3 flags the chained + with a false -Wrestrict.
  for (const auto& d : dns_names) san.append(san.empty() ? "" : ",").append("DNS:").append(d);
  for (const auto& a : ip_addresses) san.append(san.empty() ? "" : ",").append("IP:").append(a);
  std::string leaf_cn = dns_names.empty() ? std::string("localhost") : dns_names.front();
  p->leaf_cert_ = NewCert(p->leaf_key_, leaf_cn, p->ca_cert_);
  if (p->leaf_cert_ == nullptr ||
      !AddExt(p->leaf_cert_, p->ca_cert_, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(p->leaf_cert_, p->ca_cert_, NID_key_usage, "critical,digitalSignature") ||
      !AddExt(p->leaf_cert_, p->ca_cert_, NID_ext_key_usage, "serverAuth") ||
      !AddExt(p->leaf_cert_, p->ca_cert_, NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !AddExt(p->leaf_cert_, p->ca_cert_, NID_subject_alt_name, san)) ||
      X509_sign(p->leaf_cert_, p->ca_key_, EVP_sha256()) == 0) {
    return Fail(SslError("server certificate"));
  }

  p->ca_file_ = p->dir_.Sub("ca.pem");
  p->ca_dir_ = p->dir_.Sub("certs");
  if (mkdir(p->ca_dir_.c_str(), 0700) != 0) return Fail("cannot make " + p->ca_dir_);
  // The name OpenSSL's folder lookup expects: the subject hash and a sequence number.
  std::string hashed = fmt::format("{}/{:08x}.0", p->ca_dir_, X509_subject_name_hash(p->ca_cert_));
  for (const std::string& path : {p->ca_file_, hashed}) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return Fail("cannot write " + path);
    bool ok = PEM_write_X509(f, p->ca_cert_) == 1;
    // fclose runs even after a failed write, and its result counts because buffered data may only
    // reach the disk here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return Fail("cannot write " + path);
  }
  return p;
}

TestPki::~TestPki() {
  X509_free(leaf_cert_);
  X509_free(ca_cert_);
  EVP_PKEY_free(leaf_key_);
  EVP_PKEY_free(ca_key_);
}

// The caller owns the returned context. It holds its own references to the certificate and key, so
// it may outlive this object.
Result<SSL_CTX*> TestPki::NewServerContext() const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Fail(SslError("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, leaf_cert_) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, leaf_key_) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    return Fail(SslError("server certificate setup"));
  }
  return ctx;
}

}  // namespace quinda::testbed
