#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/sys/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/lock.hpp"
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

// Never waits in the kernel: every op here carries LOCK_NB.
int flockOf(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Whether only this user can add or remove names in the folder. Anyone who
// can open a folder can lock it, so a hold in a folder others write to (/tmp,
// a shared folder) would let any of them stall this writer.
bool onlyOursToWrite(const FileInfo& info) {
  return info.uid == CurrentEffectiveUid() && (info.Perm() & 022) == 0;
}

// Whether only this user can open the folder, and so lock it: opening needs
// no more than read permission, which a folder of 0755 gives everyone.
bool onlyOursToOpen(const FileInfo& info) {
  return info.uid == CurrentEffectiveUid() && (info.Perm() & 044) == 0;
}

StaleStagedFiles staleTemporaries(std::string_view prefix) {
  StaleStagedFiles which;
  which.ours = [prefix](std::string_view name) { return IsTemporaryName(name, prefix); };
  which.owner = CurrentEffectiveUid();
  // Also under the folder lock: a writer of an older program takes no lock.
  which.older_than = ProcessStart();
  return which;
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
  auto swept = RemoveStaleStagedAt(fd->Get(), dir, staleTemporaries(prefix));
  if (!swept) return Fail(swept.error());
  return {};
}

Result<StagingFolder> EnterStagingFolder(const Context& ctx, const std::string& dir,
                                         std::string_view prefix, Sleeper& sleeper) {
  if (Error e = ctx.Err()) return Fail(e);
  auto fd = OpenNoFollow(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return StagingFolder();
  auto info = Fstat(fd->Get(), dir);
  if (!info || !onlyOursToWrite(*info)) return StagingFolder();
  // Alone in the folder: no writer is between staging and its last step, so
  // what is there of this kind was left by one that died. A failed sweep
  // costs nothing.
  if (flockOf(fd->Get(), LOCK_EX) == 0) {
    (void)RemoveStaleStagedAt(fd->Get(), dir, staleTemporaries(prefix));
  }
  // Shared from here on (changing a held lock may let another writer's sweep
  // in between, which finds nothing of ours yet). A writer's sweep is over
  // at once; any other holder of the folder (flock dir cmd) may keep it, so
  // the wait goes in steps that the context ends, and is told after a while.
  // Where another user can open the folder, and so hold it, the wait is
  // bounded: past kStagingWaitBound the writer goes on without the hold.
  const bool bounded = !onlyOursToOpen(*info);
  std::chrono::milliseconds waited{0};
  bool unlockable = false, gave_up = false;
  Status held = RetryWhileBusy(ctx, kStagingRetry, sleeper, LockWait{LockWait::Kind::kFolder, dir},
                               [&]() -> Result<bool> {
                                 if (flockOf(fd->Get(), LOCK_SH) == 0) return true;
                                 if (errno != EWOULDBLOCK) {
                                   unlockable = true;
                                   return Fail(ErrnoError("flock", dir, errno));
                                 }
                                 if (bounded && waited >= kStagingWaitBound) {
                                   gave_up = true;
                                   return true;
                                 }
                                 waited += kStagingRetry;
                                 return false;
                               });
  if (unlockable || gave_up) return StagingFolder();
  if (!held) return Fail(held.error());
  return StagingFolder(std::move(*fd));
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
