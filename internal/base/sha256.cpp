#include "internal/base/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace quinda::sha256 {
namespace {

// OpenSSL fails a SHA-256 only when it cannot allocate. Like a failed new,
// that ends the process: no caller is handed a digest that is not one.
void check(int rc) {
  if (rc != 1) std::abort();
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

}  // namespace

std::string Digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr));
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string HexDigest(std::string_view bytes) {
  return hex(Digest(bytes));
}

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
};

Hasher::Hasher() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  if (s_->ctx == nullptr) std::abort();
  check(EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr));
}

Hasher::~Hasher() {
  EVP_MD_CTX_free(s_->ctx);
}

void Hasher::Update(std::string_view bytes) {
  check(EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size()));
}

std::string Hasher::Digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(s_->ctx, md, &len));
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Hasher::HexDigest() {
  return hex(Digest());
}

}  // namespace quinda::sha256
