// SHA-256 digests written as 64 lower-case hexadecimal characters.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quinda::macpackage {

std::string Sha256Hex(std::string_view bytes);

// Incremental form, for files and downloads hashed while they are read.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes);
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quinda::macpackage
