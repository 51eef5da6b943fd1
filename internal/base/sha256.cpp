#include "internal/base/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>

#include "internal/base/defect.hpp"
#include "internal/base/dynamic_library.hpp"
#include "internal/base/hex.hpp"

namespace quinda::sha256 {
namespace {

constexpr std::string_view kCrypto = "libcrypto.so.3";

// The few functions of OpenSSL's crypto library used here, opened on the
// first digest: most commands hash nothing.
struct Crypto {
  decltype(&EVP_Digest) digest = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_MD_CTX_new) ctxNew = nullptr;
  decltype(&EVP_MD_CTX_free) ctxFree = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
};

[[noreturn]] void unavailable(const Error& why) {
  // A digest cannot be refused: callers compare it or store it. Without the
  // crypto library (which the HTTP stack needs too) the installation is
  // broken, and the process ends saying so.
  Defect("SHA-256 is unavailable: " + why.Message());
}

Result<Crypto> load() {
  auto lib = dynlib::Open(kCrypto);
  if (!lib) return Fail(lib.error());
  Crypto c;
  Status s;
  dynlib::Bind(s, c.digest, *lib, kCrypto, "EVP_Digest");
  dynlib::Bind(s, c.sha256, *lib, kCrypto, "EVP_sha256");
  dynlib::Bind(s, c.ctxNew, *lib, kCrypto, "EVP_MD_CTX_new");
  dynlib::Bind(s, c.ctxFree, *lib, kCrypto, "EVP_MD_CTX_free");
  dynlib::Bind(s, c.init, *lib, kCrypto, "EVP_DigestInit_ex");
  dynlib::Bind(s, c.update, *lib, kCrypto, "EVP_DigestUpdate");
  dynlib::Bind(s, c.final, *lib, kCrypto, "EVP_DigestFinal_ex");
  if (!s) return Fail(s.error());
  return c;
}

const Crypto& crypto() {
  static std::once_flag once;
  static Crypto c;
  std::call_once(once, [] {
    auto loaded = load();
    if (!loaded) unavailable(loaded.error());
    c = *loaded;
  });
  return c;
}

// OpenSSL fails a SHA-256 only when it cannot allocate. Like a failed new,
// that ends the process: no caller is handed a digest that is not one.
void check(int rc) {
  if (rc != 1) std::abort();
}

}  // namespace

std::string Digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const Crypto& c = crypto();
  check(c.digest(bytes.data(), bytes.size(), md, &len, c.sha256(), nullptr));
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string HexDigest(std::string_view bytes) {
  return hex::Encode(Digest(bytes));
}

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
};

Hasher::Hasher() : s_(std::make_unique<State>()) {
  const Crypto& c = crypto();
  s_->ctx = c.ctxNew();
  if (s_->ctx == nullptr) std::abort();
  check(c.init(s_->ctx, c.sha256(), nullptr));
}

Hasher::~Hasher() {
  crypto().ctxFree(s_->ctx);
}

void Hasher::Update(std::string_view bytes) {
  check(crypto().update(s_->ctx, bytes.data(), bytes.size()));
}

std::string Hasher::Digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(crypto().final(s_->ctx, md, &len));
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Hasher::HexDigest() {
  return hex::Encode(Digest());
}

}  // namespace quinda::sha256
