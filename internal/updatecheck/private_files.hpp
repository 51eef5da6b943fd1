// The private folders and files that hold per-user update state: folders of
// mode 0700 and regular files, never reached through a symbolic link, replaced
// whole through a temporary file.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace quinda::updatecheck {

inline constexpr std::size_t kMaxPrivateFile = 65536;

// Creates the folder (and missing parents) 0700 when absent; it must then be
// a real folder, whose mode is set to exactly 0700. Platform errors pass
// through unchanged; a link or non-folder is ErrAccess().
quinda::Status privateDirectory(const std::string& path);

// A regular file (not a link) of at most 64 KiB, the same file when opened as
// when looked at. A missing file keeps its not-exist error (sys::IsNotExist).
Result<std::string> readPrivateFile(const std::string& path);

// 1 to 64 KiB written to ".update-<random>" beside the target, synced, renamed
// over it, the folder synced. A target that is a link or a folder is refused.
quinda::Status writePrivateFile(const std::string& path, const std::string& data);

}  // namespace quinda::updatecheck
