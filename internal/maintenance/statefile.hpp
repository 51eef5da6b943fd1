// Checks made before either program trusts a file of the helper's machine
// state: owner, exact permission bits, no link in its place, a size cap, and
// the same object at open time as at inspection time.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.hpp"
#include "internal/sys/file_info.hpp"

namespace quinda::maintenance {

inline constexpr std::size_t kStateFileCap = 32768;

// The path names a folder (not a link) with exactly these permission bits and
// this owner; else ErrState().
quinda::Status CheckDirectory(const std::string& path, unsigned perm, uid_t owner);

// A regular file, exact permission bits and owner, at most 32,768 bytes.
// The link count is not examined.
bool SafeFile(const sys::FileInfo* info, unsigned perm, uid_t owner);

struct OwnedFile {
  std::string bytes;
  sys::FileInfo info;
};

// Reads a state file after the checks above. The first inspection's own error
// passes through unchanged (so a missing file can be told apart with
// sys::IsNotExist); every later refusal is ErrState().
Result<OwnedFile> ReadOwnedWithInfo(const std::string& path, unsigned perm, uid_t owner);

}  // namespace quinda::maintenance
