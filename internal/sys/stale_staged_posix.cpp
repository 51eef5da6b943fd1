#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/sys/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/proc.hpp"
#include "internal/sys/stale_staged.hpp"
#include "internal/sys/sync.hpp"

namespace quinda::sys {

namespace {

Result<std::vector<std::string>> namesIn(int dirfd, const std::string& path) {
  int own = ::dup(dirfd);
  if (own < 0) return Fail(ErrnoError("dup", path, errno));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    int e = errno;
    ::close(own);
    return Fail(ErrnoError("opendir", path, e));
  }
  ::rewinddir(dir);
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    out.emplace_back(d->d_name);
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return Fail(ErrnoError("readdir", path, e));
  return out;
}

std::chrono::system_clock::time_point changedAt(const FileInfo& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.mtime_sec) + std::chrono::nanoseconds(info.mtime_nsec)));
}

}  // namespace

Result<StaleStagedSweep> RemoveStaleStagedAt(int dirfd, const std::string& path,
                                             const StaleStagedFiles& which) {
  auto names = namesIn(dirfd, path);
  if (!names) return Fail(names.error());
  StaleStagedSweep out;
  for (const std::string& name : *names) {
    if (!which.ours || !which.ours(name)) continue;
    auto info = LstatAt(dirfd, name);
    if (!info && IsNotExist(info.error())) continue;
    if (!info) return Fail(info.error());
    if (!info->IsRegular() || info->uid != which.owner) {
      out.foreign.push_back(name);
      continue;
    }
    if (which.older_than && !(changedAt(*info) < *which.older_than)) continue;
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(ErrnoError("remove", path + "/" + name, errno));
    }
    ++out.removed;
  }
  if (out.removed > 0) {
    if (Status s = SyncFd(dirfd, path); !s) return Fail(s.error());
  }
  return out;
}

bool IsTemporaryName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status RemoveStaleTemporaries(const std::string& dir, std::string_view prefix) {
  auto fd = OpenNoFollow(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) {
    if (IsNotExist(fd.error())) return {};
    return Fail(fd.error());
  }
  StaleStagedFiles which;
  which.ours = [prefix](std::string_view name) { return IsTemporaryName(name, prefix); };
  which.owner = CurrentEffectiveUid();
  which.older_than = ProcessStart();
  auto swept = RemoveStaleStagedAt(fd->Get(), dir, which);
  if (!swept) return Fail(swept.error());
  return {};
}

std::chrono::system_clock::time_point ProcessStart() {
  static const std::chrono::system_clock::time_point start = [] {
    auto self = ProcessByPid(CurrentPid());
    // Unknown: now, which is later than any file a killed earlier writer left.
    if (!self) return std::chrono::system_clock::now();
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(self->start_sec) + std::chrono::microseconds(self->start_usec)));
  }();
  return start;
}

}  // namespace quinda::sys
