// SHA-256 over OpenSSL, whose crypto library is opened on the first digest:
// of bytes in memory at once, or of a stream hashed while it is read. Digests
// are the 32 raw bytes or 64 lower-case hexadecimal characters.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quinda::sha256 {

inline constexpr std::size_t kDigestSize = 32;

// The 32-byte digest of bytes.
std::string Digest(std::string_view bytes);
// The digest of bytes in lower-case hexadecimal.
std::string HexDigest(std::string_view bytes);

// Incremental form, for files and downloads hashed while they are read. One
// digest per hasher: Digest or HexDigest ends it.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view bytes);
  std::string Digest();
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quinda::sha256
