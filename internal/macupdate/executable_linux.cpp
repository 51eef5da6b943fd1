// The running program's path on Linux: the kernel's link to the executable.
#include <limits.h>
#include <unistd.h>

#include "internal/macupdate/client.hpp"

namespace quinda::macupdate {

std::string processExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace quinda::macupdate
