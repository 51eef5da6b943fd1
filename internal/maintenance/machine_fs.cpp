/*
 * Maps logical paths to real ones under an install root, and judges paths by their text alone,
 * without touching the file system.
 */
#include "internal/maintenance/machine_fs.hpp"

namespace quinda::maintenance {

std::string UnderRoot(std::string_view root, std::string_view logical) {
  if (root.empty() || root == "/") return std::string(logical);
  std::string base(root);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Appending "/" would leave a trailing slash: root "/tmp/r/" gives "/tmp/r".
  if (logical == "/") return base;
  return base + std::string(logical);
}

bool IsCleanAbsolute(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::size_t pos = 1;
  // pos stands just after a slash, so "/a//b" yields an empty element and is refused.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view elem = path.substr(pos, next - pos);
    if (elem.empty() || elem == "." || elem == "..") return false;
    pos = next + 1;
  }
  return true;
}

}  // namespace quinda::maintenance
