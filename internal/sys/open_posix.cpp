/*
 * Opens files and folders without following symbolic links, and takes apart and joins path text.
 * O_NOFOLLOW guards just the last element of a name, so WalkDirs opens a path one element at a
 * time, each relative to the descriptor of the folder before it. OpenDirNoFollow walks the whole
 * path; OpenParentNoFollow stops one short and returns the last name, to be opened with OpenAt on
 * that folder. Dir, Base and Join work on text alone.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/ascii.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"

namespace quinda::sys {
namespace {

// Drops empty and "." elements but keeps "..": "/a//./b/" gives "a" and "b". "/" and "" both give
// nothing, so the leading slash must be read from the path itself.
std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view e : ascii::Split(path, '/')) {
    if (!e.empty() && e != ".") out.emplace_back(e);
  }
  return out;
}

Result<UniqueFd> WalkDirs(const std::string& path, const std::vector<std::string>& elems,
                          size_t count, const DirCheck& check) {
  bool absolute = !path.empty() && path[0] == '/';
  std::string so_far = absolute ? "/" : ".";
  Result<UniqueFd> cur = OpenAt(AT_FDCWD, so_far, O_RDONLY | O_DIRECTORY);
  if (!cur) return cur;
  std::string walked = absolute ? "" : ".";
  for (size_t i = 0; i < count; ++i) {
    walked += "/" + elems[i];
    // A relative walk builds "./a/b"; cutting two characters gives the check and the errors "a/b".
    std::string label = absolute ? walked : walked.substr(2);
    int fd;
    do {
      fd = ::openat(cur->Get(), elems[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(ErrnoError("open", label, errno));
    UniqueFd next(fd);
    // Judges the folder through its open descriptor, so the one checked is the one entered next.
    // The starting "/" or "." is not checked.
    if (check) {
      auto info = Fstat(next.Get(), label);
      if (!info) return Fail(info.error());
      if (auto st = check(label, *info); !st) return Fail(st.error());
    }
    *cur = std::move(next);
  }
  return cur;
}

}  // namespace

Result<UniqueFd> OpenAt(int dirfd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", name, errno));
  return UniqueFd(fd);
}

Result<UniqueFd> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  return OpenAt(AT_FDCWD, path, flags, mode);
}

Result<UniqueFd> OpenDirNoFollow(const std::string& path, const DirCheck& check) {
  auto elems = Elements(path);
  return WalkDirs(path, elems, elems.size(), check);
}

Result<ParentDir> OpenParentNoFollow(const std::string& path, const DirCheck& check) {
  auto elems = Elements(path);
  // Elements drops a final ".", so "a/." would pass as "a" unless the text itself is tested.
  if (elems.empty() || elems.back() == ".." ||
      (!path.empty() && path.back() == '.' && (path.size() == 1 || path[path.size() - 2] == '/'))) {
    return Fail(ErrnoError("open", path, EINVAL));
  }
  auto dir = WalkDirs(path, elems, elems.size() - 1, check);
  if (!dir) return Fail(dir.error());
  return ParentDir{std::move(*dir), elems.back()};
}

std::string Dir(std::string_view path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" is "a/b"
  std::string_view p = path.substr(0, end);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Skips repeated slashes: in "a//b" slash is 2 and stop falls to 1, giving "a".
  size_t stop = slash;
  while (stop > 0 && p[stop - 1] == '/') --stop;
  if (stop == 0) return "/";
  return std::string(p.substr(0, stop));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  std::string_view p = path.substr(0, end);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace quinda::sys
