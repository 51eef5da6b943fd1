// Folders: creating them, and the user's configuration and cache folders.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace quinda::sys {

// Creates path and any missing parents with mode (less the creation mask).
// Existing folders are left as they are, their mode unchanged; an existing
// element that is not a folder fails with ENOTDIR.
Status MkdirAll(const std::string& path, mode_t mode);

// MkdirAll, then the folder itself must be a real folder: a symbolic link in
// its place (even to a folder) is refused with ENOTDIR and never followed.
Status EnsureDir(const std::string& path, mode_t mode);

// The environment values the user folders are chosen from; unset is nullopt.
struct UserDirEnv {
  std::optional<std::string> home;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_cache_home;
  // HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME of this process.
  static UserDirEnv FromProcess();
};

// $XDG_CONFIG_HOME/quinda when that is an absolute path, else
// $HOME/.config/quinda when HOME is absolute; otherwise an error. A relative
// XDG value is ignored, as the base-directory convention asks.
Result<std::string> ConfigDir(const UserDirEnv& env = UserDirEnv::FromProcess());
// The same with XDG_CACHE_HOME and $HOME/.cache.
Result<std::string> CacheDir(const UserDirEnv& env = UserDirEnv::FromProcess());

}  // namespace quinda::sys
