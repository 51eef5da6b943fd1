// The system calls behind the usage lease. Every failure here is reported to
// the lease as ErrUnavailable (or ErrInUse for a busy lock); the system's own
// words never reach the caller.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/file_info.hpp"

namespace quinda::usage::platform {

// Owner uid, one link, exactly a regular file with permissions 0600.
bool validPrivateFile(const sys::FileInfo& info, uid_t uid);
// Owner uid, exactly a folder with permissions 0700 (no special bits).
bool validFolder(const sys::FileInfo& info, uid_t uid);
// A valid private file that is empty.
bool validLockFile(const sys::FileInfo& info, uid_t uid);

// Walks from "/" to path without following links; every folder on the way
// (not "/" itself) must belong to uid or root.
Result<sys::UniqueFd> openDirectory(const std::string& path, uid_t uid);

// Creates the root's last element (mode 0700) in its parent when missing and
// opens it; *created tells whether this call made it.
Result<sys::UniqueFd> openRoot(const std::string& root, uid_t uid, bool* created);
// Opens the root by path; it must be a valid folder (a wider mode is
// narrowed as narrowMode says).
Result<sys::UniqueFd> openExistingRoot(const std::string& root, uid_t uid);

// Creates the lock file in the root, or opens the existing one, which must be
// a valid lock file; *created tells whether this call made it. root names the
// folder in an UnsafeModeNode.
Result<sys::UniqueFd> openLock(int root_fd, const std::string& root, uid_t uid, bool* created);
Result<sys::UniqueFd> openExistingLock(int root_fd, const std::string& root, uid_t uid);

// A folder or file of uid's whose mode is not wanted: narrowed to it when
// nobody else may write to it (gives none), else an UnsafeModeNode for path.
// Anything else (another owner, another type) is ErrUnavailable.
Status narrowMode(int fd, const sys::FileInfo& info, mode_t type, mode_t wanted,
                  const std::string& path, uid_t uid);

// A whole-file advisory lock without waiting; busy gives ErrInUse.
Status tryLock(int lock_fd, bool exclusive);

// The journal check: none when no journal exists, else ErrCleanupPending for
// a valid one and ErrUnavailable for anything else.
Status pending(int root_fd, uid_t uid);

}  // namespace quinda::usage::platform
