/*
 * Walks from a path up to "/" with lstat and refuses at the first element that is missing, a link,
 * of another owner or writable by group or others.
 */
#include "internal/macnative/protected.hpp"

#include <sys/stat.h>

#include <string>

#include "internal/macnative/errors.hpp"
#include "internal/maintenance/machine_fs.hpp"
#include "internal/sys/file_info.hpp"

namespace quinda::macnative {

quinda::Status Protected(std::string_view root, std::string_view path, uid_t owner) {
  if (!maintenance::IsCleanAbsolute(path)) return Fail(ErrProtection());
  std::string p(path);
  while (true) {
    auto info = sys::Lstat(maintenance::UnderRoot(root, p));
    if (!info || info->uid != owner || info->IsSymlink() ||
        (info->mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail(ErrProtection());
    }
    if (p == "/") return {};
    std::size_t slash = p.rfind('/');
    // Goes from /usr/local to /usr to "/"; cutting at slash 0 would leave an empty string, hence
    // the special case.
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

}  // namespace quinda::macnative
