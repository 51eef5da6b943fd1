/*
 * Builds the whole line first, then writes it straight to the descriptor, resuming after
 * interrupts and short writes; any other failed write ends the loop, and the abort still follows.
 */
#include "internal/base/defect.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quinda {

void Defect(std::string_view what) {
  std::string line = "quinda: ";
  line.append(what);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  std::abort();
}

}  // namespace quinda
