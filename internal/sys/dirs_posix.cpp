/*
 * Creates folders with their missing parents and works out where the user's configuration and
 * cache live. MkdirAll looks with Stat, so a link to a folder counts as a folder; EnsureDir looks
 * with Lstat before and after calling it, so a final link does not. The user-folder functions only
 * build a path from the values given and create nothing.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "internal/sys/dirs.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/open.hpp"

namespace quinda::sys {

Status MkdirAll(const std::string& path, mode_t mode) {
  // Any Stat failure, not just a missing path, falls through to mkdir below, whose errno is the
  // one reported.
  if (auto fi = Stat(path)) {
    if (fi->IsDir()) return {};
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  std::string parent = Dir(path);
  // These stops end the recursion. For "/a/b/c" with only "/a" present, the inner call makes
  // "/a/b" and this one then makes "c".
  if (parent != path && parent != "." && parent != "/") {
    if (auto st = MkdirAll(parent, mode); !st) return st;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; what counts is that it is a folder.
    if (err == EEXIST) {
      if (auto fi = Stat(path); fi && fi->IsDir()) return {};
    }
    return Fail(ErrnoError("mkdir", path, err));
  }
  return {};
}

Status EnsureDir(const std::string& path, mode_t mode) {
  if (auto fi = Lstat(path)) {
    if (fi->IsDir()) return {};
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  if (auto st = MkdirAll(path, mode); !st) return st;
  // MkdirAll accepts a link to a folder, so one that appeared since the first Lstat is noticed
  // only here.
  auto fi = Lstat(path);
  if (!fi) return Fail(fi.error());
  if (!fi->IsDir()) return Fail(ErrnoError("mkdir", path, ENOTDIR));
  return {};
}

UserDirEnv UserDirEnv::FromProcess() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return UserDirEnv{get("HOME"), get("XDG_CONFIG_HOME"), get("XDG_CACHE_HOME")};
}

namespace {

bool Absolute(const std::optional<std::string>& v) {
  return v && !v->empty() && (*v)[0] == '/';
}

Result<std::string> UserDir(const std::optional<std::string>& xdg, std::string_view xdg_name,
                            const std::optional<std::string>& home, std::string_view home_sub) {
  if (Absolute(xdg)) return Join(*xdg, "quinda");
  if (Absolute(home)) return Join(Join(*home, home_sub), "quinda");
  return Fail(
      Error::Msg("neither $" + std::string(xdg_name) + " nor $HOME is set to an absolute path"));
}

}  // namespace

Result<std::string> ConfigDir(const UserDirEnv& env) {
  return UserDir(env.xdg_config_home, "XDG_CONFIG_HOME", env.home, ".config");
}

Result<std::string> CacheDir(const UserDirEnv& env) {
  return UserDir(env.xdg_cache_home, "XDG_CACHE_HOME", env.home, ".cache");
}

}  // namespace quinda::sys
