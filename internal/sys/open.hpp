// Opening files without following symbolic links.
//
// Every open here adds O_NOFOLLOW and O_CLOEXEC. The walking forms open a path
// one element at a time, each relative to the folder handle before it, so no
// symbolic link anywhere on the path is followed and a folder swapped for a
// link mid-walk is refused rather than traversed.
#pragma once

#include <fcntl.h>

#include <functional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/file_info.hpp"

namespace quinda::sys {

// openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode); EINTR is retried.
// dirfd may be AT_FDCWD. The error names `name`.
Result<UniqueFd> OpenAt(int dirfd, const std::string& name, int flags, mode_t mode = 0);
// OpenAt relative to the working folder: only the final element is not followed.
Result<UniqueFd> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0);

// Called for every folder the walk opens below its starting point, with the
// path walked so far and the open handle's information; a failure stops the
// walk and is returned as it is.
using DirCheck = std::function<Status(const std::string& path, const FileInfo& info)>;

// Opens the folder at path, starting at "/" for an absolute path or the working
// folder for a relative one (neither is checked), and opening each element
// with O_DIRECTORY | O_NOFOLLOW. A missing element gives ENOENT, a symbolic
// link ELOOP or ENOTDIR, each naming the path walked so far.
Result<UniqueFd> OpenDirNoFollow(const std::string& path, const DirCheck& check = {});

// The folder holding path's last element, opened as OpenDirNoFollow does, and
// that element's name. Fails with EINVAL when path has no last element
// ("/", "", or one ending in "." or "..").
struct ParentDir {
  UniqueFd dir;
  std::string name;
};
Result<ParentDir> OpenParentNoFollow(const std::string& path, const DirCheck& check = {});

// Lexical helpers in the manner of a path library: Dir("a/b") is "a",
// Dir("b") is ".", Dir("/b") is "/"; Base("a/b/") is "b"; Join adds one "/".
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
std::string Join(std::string_view dir, std::string_view name);

}  // namespace quinda::sys
