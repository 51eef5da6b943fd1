// What the usage lease would refuse, looked for without changing anything,
// so that a refusal names the path at fault and why. The lease's own checks
// decide; this only explains them, in the order the lease meets them.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/usage/usage.hpp"

namespace quinda::usage {
namespace {

using Problem = PathFinding::Problem;

PathFinding finding(std::string path, Problem problem) {
  PathFinding f;
  f.path = std::move(path);
  f.problem = problem;
  return f;
}

// Every leading part of an absolute path, "/a", "/a/b", ..., the path last.
std::vector<std::string> prefixes(const std::string& path) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > 1) out.push_back(path.substr(0, i));
    }
  }
  return out;
}

std::string linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The first part of a path that cannot be followed as the base is: missing
// (with the whole path to make), a link that leads nowhere, not a folder, or
// not readable.
std::optional<PathFinding> unresolvable(const std::string& path) {
  for (const std::string& p : prefixes(path)) {
    auto info = sys::Lstat(p);
    if (!info) {
      if (sys::IsNotExist(info.error())) {
        PathFinding f = finding(p, Problem::missing);
        f.target = path;
        return f;
      }
      return finding(p, Problem::unreadable);
    }
    if (info->IsSymlink()) {
      auto followed = sys::Stat(p);
      if (!followed && sys::IsNotExist(followed.error())) {
        PathFinding f = finding(p, Problem::danglingLink);
        f.target = linkTarget(p);
        return f;
      }
      if (!followed) return finding(p, Problem::unreadable);
      if (!followed->IsDir()) return finding(p, Problem::notFolder);
      continue;
    }
    if (!info->IsDir()) return finding(p, Problem::notFolder);
    if (::access(p.c_str(), X_OK) != 0) return finding(p, Problem::unreadable);
  }
  return std::nullopt;
}

// The folders of a resolved path, the last among them, as the walk meets
// them: each the user's or root's (the last only the user's when mine).
std::optional<PathFinding> walked(const std::string& path, uid_t uid, bool lastMine) {
  const std::vector<std::string> parts = prefixes(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const bool last = i + 1 == parts.size();
    auto info = sys::Lstat(p);
    if (!info) {
      if (sys::IsNotExist(info.error())) return finding(p, Problem::missing);
      return finding(p, Problem::unreadable);
    }
    if (info->IsSymlink()) return finding(p, Problem::link);
    if (!info->IsDir()) return finding(p, Problem::notFolder);
    if (info->uid != uid && (info->uid != 0 || (last && lastMine))) {
      PathFinding f = finding(p, Problem::otherOwner);
      f.owner = info->uid;
      return f;
    }
    if (::access(p.c_str(), X_OK) != 0) return finding(p, Problem::unreadable);
  }
  return std::nullopt;
}

// A file of the folder that must be a private regular file of the user's
// with one name (and, for the lock file, empty).
std::optional<PathFinding> privateFile(const std::string& path, uid_t uid, bool lock) {
  auto info = sys::Lstat(path);
  if (!info) {
    if (sys::IsNotExist(info.error())) return std::nullopt;
    return finding(path, Problem::unreadable);
  }
  PathFinding f = finding(path, Problem::link);
  f.lockFile = lock;
  f.journal = !lock;
  if (info->IsSymlink()) return f;
  if (!info->IsRegular()) {
    f.problem = Problem::notFile;
    return f;
  }
  if (info->uid != uid) {
    f.problem = Problem::otherOwner;
    f.owner = info->uid;
    return f;
  }
  if (info->nlink != 1) {
    f.problem = Problem::hardLinks;
    f.count = static_cast<int64_t>(info->nlink);
    return f;
  }
  if (lock && info->size != 0) {
    f.problem = Problem::notEmpty;
    f.count = info->size;
    return f;
  }
  if (!lock &&
      (info->PermAndSpecial() != 0600 || info->size > static_cast<int64_t>(kMaxJournalBytes))) {
    f.problem = Problem::notRecord;
    return f;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    f.problem = Problem::unreadable;
    return f;
  }
  return std::nullopt;
}

std::string resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) == nullptr ? std::string() : std::string(buf);
}

// A folder found at fault past a link of the user's on the named way to root
// is named with that link, which is what the user put there and can mend:
// the deepest link that leads to that folder or below it.
PathFinding throughLink(PathFinding f, const std::string& root, uid_t uid) {
  if (f.lockFile || f.journal) return f;
  const std::vector<std::string> parts = prefixes(root);
  for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
    auto info = sys::Lstat(*p);
    if (!info || !info->IsSymlink() || info->uid != uid) continue;
    const std::string to = resolvedPath(*p);
    if (to.empty()) continue;
    if (to == f.path || to.starts_with(f.path + "/")) {
      f.link = *p;
      f.linkTarget = to;
    }
    return f;
  }
  return f;
}

}  // namespace

std::optional<PathFinding> Diagnose(const std::string& root, uid_t uid) {
  const size_t slash = root.rfind('/');
  if (!validRootPath(root) || slash == 0) return std::nullopt;
  const std::string parent = root.substr(0, slash);
  // The base, resolved with its links followed as the lease resolves it.
  auto resolved = resolveRoot(root, uid);
  if (!resolved) {
    if (auto f = unresolvable(parent)) return f;
    // The parent resolves: the folder is the user's link that leads nowhere,
    // or somewhere this user cannot look.
    if (auto link = sys::Lstat(root); link && link->IsSymlink()) {
      auto followed = sys::Stat(root);
      PathFinding f = finding(root, Problem::danglingLink);
      f.target = linkTarget(root);
      if (!followed && !sys::IsNotExist(followed.error())) {
        const std::string to = f.target.starts_with('/') ? f.target : parent + "/" + f.target;
        f = finding(to, Problem::unreadable);
        f.link = root;
        f.linkTarget = f.path;
      }
      return f;
    }
    return std::nullopt;
  }
  const std::string folder = *resolved;
  const std::string base = folder.substr(0, folder.rfind('/'));
  if (auto f = walked(base.empty() ? "/" : base, uid, false)) return throughLink(*f, root, uid);
  auto info = sys::Lstat(folder);
  if (!info) {
    if (!sys::IsNotExist(info.error())) return finding(folder, Problem::unreadable);
    // Missing: the lease makes it, unless the base does not let this user.
    if (::access(base.c_str(), W_OK | X_OK) != 0) return finding(base, Problem::notCreatable);
    return std::nullopt;
  }
  if (info->IsSymlink()) {
    // Left unresolved: a link another user made.
    PathFinding f = finding(folder, Problem::link);
    f.owner = info->uid;
    return f;
  }
  if (auto f = walked(folder, uid, true)) {
    // The folder itself, in a base of the user's own (not one of root's).
    auto held = sys::Lstat(base.empty() ? "/" : base);
    f->folder = f->path == folder && held && held->uid == uid;
    return throughLink(*f, root, uid);
  }
  if (auto f = privateFile(folder + "/" + std::string(kLockName), uid, true)) return f;
  if (auto f = privateFile(folder + "/" + std::string(kJournalName), uid, false)) return f;
  return std::nullopt;
}

}  // namespace quinda::usage
