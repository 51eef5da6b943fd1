#include "internal/base/secure.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quinda::secure {

Status RandomBytes(void* out, std::size_t size) {
  auto* at = static_cast<unsigned char*>(out);
  while (size > 0) {
    // Blocks only until the kernel's pool is first seeded at boot.
    ssize_t got = ::getrandom(at, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("cryptographic random source failed: ") + std::strerror(errno));
    }
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace quinda::secure
