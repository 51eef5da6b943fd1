/*
 * Builds the configuration document's path and tidies paths as text alone. CleanPath never looks
 * at the disk, so ".." cancels the name before it even where that name is a symbolic link.
 */
#include "internal/config/path.hpp"

#include <vector>

#include "internal/base/ascii.hpp"
#include "internal/sys/dirs.hpp"

namespace quinda::config {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : ascii::Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept cannot be cancelled by another, so "../../a" stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Without this case the part before the slash would be empty and CleanPath would turn it into
  // "." instead of the root.
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

Result<std::string> Path() {
  auto dir = sys::ConfigDir();
  if (!dir) return Fail("$HOME is not defined");
  return JoinPath(*dir, kConfigFileName);
}

}  // namespace quinda::config
