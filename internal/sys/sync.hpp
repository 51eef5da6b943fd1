// Full flushes to the storage device ("sync" everywhere in this code base).
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace quinda::sys {

// fsync of an open file (the full flush on Linux). EINTR is retried.
Status SyncFd(int fd, std::string_view what = "");
// Opens the folder read-only, syncs it and closes it; a close failure is
// ignored, the sync's result is the result.
Status SyncDir(const std::string& path);

}  // namespace quinda::sys
