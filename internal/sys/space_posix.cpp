/*
 * Asks statvfs about the path, climbing to the parent while a name is missing; other errors answer
 * false.
 */
#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "internal/sys/space.hpp"

namespace quinda::sys {

bool OutOfInodes(const std::string& path) {
  std::string at = path.empty() ? std::string("/") : path;
  for (;;) {
    struct statvfs fs;
    if (::statvfs(at.c_str(), &fs) == 0) return fs.f_files != 0 && fs.f_favail == 0;
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const size_t slash = at.rfind('/');
    if (slash == std::string::npos || at == "/") return false;
    // Goes from /a/b to /a, then to /, where the climb ends.
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
  }
}

}  // namespace quinda::sys
