/*
 * Computes SHA-256 through OpenSSL's EVP interface, in pieces with Sha256 or in one call with
 * Sha256Hex. An OpenSSL failure aborts the process, so callers get no error to handle. HexDigest
 * finalises the context, so call it once, after the last Update.
 */
#include "internal/macpackage/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace quinda::macpackage {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  if (s_->ctx == nullptr || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(s_->ctx);
}

void Sha256::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(s_->ctx, md, &len) != 1) std::abort();
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0x3f becomes "3f".
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 0xf]);
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

}  // namespace quinda::macpackage
