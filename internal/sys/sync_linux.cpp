#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/sync.hpp"

namespace quinda::sys {

// On Linux fsync reaches the device (unlike macOS, where only the full-sync
// file control does), so fsync is the full flush.
Status SyncFd(int fd, std::string_view what) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(ErrnoError("sync", what, errno));
  return {};
}

Status SyncDir(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  UniqueFd dir(fd);
  return SyncFd(dir.Get(), path);
}

}  // namespace quinda::sys
