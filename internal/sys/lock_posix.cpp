/*
 * Takes the locks with non-blocking flock calls and builds the waiting form out of single tries.
 * TryLock opens the file and hands the descriptor to LockFd, which turns a conflict into the error
 * IsLockBusy recognises. LockRetry runs TryLock inside RetryWhileBusy, where busy leads to another
 * wait and other failures end the loop. The wait notice is one process-wide function guarded by
 * noticeMu.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "internal/sys/error.hpp"
#include "internal/sys/lock.hpp"
#include "internal/sys/open.hpp"

namespace quinda::sys {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  // Without this check a self-assignment would release the very lock it should keep.
  if (this != &o) {
    (void)Release();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
  }
  return *this;
}

Status FileLock::Release() {
  if (!fd_.Valid()) return {};
  // Closing the last descriptor drops the lock too; the explicit unlock makes
  // the release independent of descriptors a child might still share.
  int rc = ::flock(fd_.Get(), LOCK_UN);
  // Close may change errno, so the unlock's value is saved first; the file is closed even when
  // unlocking failed.
  int err = errno;
  Status closed = fd_.Close(path_);
  if (rc != 0) return Fail(ErrnoError("unlock", path_, err));
  return closed;
}

const Error& LockBusy() {
  static const Error e = Error::Msg("lock is held by another process");
  return e;
}

bool IsLockBusy(const Error& e) {
  return e.Is(LockBusy());
}

Result<FileLock> LockFd(UniqueFd fd, LockMode mode, std::string path) {
  int op = (mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd.Get(), op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail(Error::WithText("lock " + path + ": " + LockBusy().Message(), LockBusy()));
    }
    return Fail(ErrnoError("lock", path, errno));
  }
  FileLock lock;
  lock.fd_ = std::move(fd);
  lock.path_ = std::move(path);
  return lock;
}

Result<FileLock> TryLock(const std::string& path, LockMode mode, const LockOptions& opts) {
  // O_NONBLOCK keeps the open itself from waiting, as it would on a FIFO that has no writer.
  int flags = O_RDONLY | O_NONBLOCK | (opts.create ? O_CREAT : 0);
  auto fd = OpenNoFollow(path, flags, opts.create_mode);
  if (!fd) return Fail(fd.error());
  return LockFd(std::move(*fd), mode, path);
}

namespace {

std::mutex noticeMu;
std::function<void(const LockWait&)>& lockWaitNotice() {
  static std::function<void(const LockWait&)> notice;
  return notice;
}

void tellLockWait(const LockWait& wait) {
  // The notice is called from a copy after the mutex is let go, so it may itself call
  // SetLockWaitNotice without a deadlock.
  std::function<void(const LockWait&)> notice;
  {
    std::lock_guard lock(noticeMu);
    notice = lockWaitNotice();
  }
  if (notice) notice(wait);
}

}  // namespace

void SetLockWaitNotice(std::function<void(const LockWait&)> notice) {
  std::lock_guard lock(noticeMu);
  lockWaitNotice() = std::move(notice);
}

Status RetryWhileBusy(const Context& ctx, std::chrono::milliseconds interval, Sleeper& sleeper,
                      const std::optional<LockWait>& announce,
                      const std::function<Result<bool>()>& try_once) {
  if (Error e = ctx.Err()) return Fail(e);
  // Adds up the requested intervals, not clock time: at 100 ms the notice comes after ten waits,
  // once the eleventh try is busy too.
  std::chrono::milliseconds waited{0};
  // Starting as told when there is nothing to announce keeps *announce from being read while
  // empty.
  bool told = !announce;
  while (true) {
    auto taken = try_once();
    if (!taken) return Fail(taken.error());
    if (*taken) return {};
    if (!told && waited >= kLockWaitNoticeAfter) {
      told = true;
      tellLockWait(*announce);
    }
    if (auto slept = sleeper.Sleep(ctx, interval); !slept) return Fail(slept.error());
    waited += interval;
    // Stops before another try when the context ended during a sleep that still reported success.
    if (Error e = ctx.Err()) return Fail(e);
  }
}

Result<FileLock> LockRetry(const Context& ctx, const std::string& path, LockMode mode,
                           std::chrono::milliseconds interval, Sleeper& sleeper,
                           const LockOptions& opts) {
  FileLock held;
  std::optional<LockWait> announce;
  if (opts.announce) announce = LockWait{LockWait::Kind::kLockFile, path};
  Status waited = RetryWhileBusy(ctx, interval, sleeper, announce, [&]() -> Result<bool> {
    auto lock = TryLock(path, mode, opts);
    if (lock) {
      held = std::move(*lock);
      return true;
    }
    if (IsLockBusy(lock.error())) return false;
    return Fail(lock.error());
  });
  if (!waited) return Fail(waited.error());
  return held;
}

}  // namespace quinda::sys
