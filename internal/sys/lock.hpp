// Advisory whole-file locks (flock), never waited for inside the kernel.
//
// A lock belongs to one open file description: two FileLocks on the same file
// exclude each other even inside one process, exactly as two processes would.
// A busy lock is reported at once (IsLockBusy); LockRetry re-tries on an
// injectable sleeper until the caller's context ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sys/fd.hpp"

namespace quinda::sys {

enum class LockMode { kShared, kExclusive };

struct LockOptions {
  // The lock file is opened read-only; it is never written, only locked.
  bool create = true;         // create it when missing
  mode_t create_mode = 0600;  // less the process's file-creation mask
  // LockRetry tells the lock-wait notice once this wait has lasted
  // kLockWaitNoticeAfter: a lock that guards state a person may be waiting on.
  bool announce = false;
};

// How long an announced wait lasts before the notice is told, counted in the
// waits between tries.
inline constexpr std::chrono::milliseconds kLockWaitNoticeAfter{1000};

// What an announced wait is for: a lock file taken with LockOptions::announce
// (LockRetry), or a folder that another process holds (EnterStagingFolder,
// stale_staged.hpp).
struct LockWait {
  enum class Kind { kLockFile, kFolder };
  Kind kind = Kind::kLockFile;
  std::string path;
};

// Told, once per announced wait that lasts kLockWaitNoticeAfter, that another
// holder keeps the lock or the folder and the caller goes on waiting; empty
// (the start): nothing is told. The program sets it for the run of a command;
// it is called on the thread that waits and must not wait itself.
void SetLockWaitNotice(std::function<void(const LockWait&)> notice);

// The one wait for something another holder keeps. Calls try_once, and while
// it says busy (false) waits `interval` on the sleeper and tries again, for
// as long as the context runs; a wait that has lasted kLockWaitNoticeAfter
// tells the notice `announce` once, when one is given. Ends with success
// once try_once says taken (true), with try_once's failure at once, or with
// the context's error (cancel or deadline, unchanged); an already-ended
// context returns its error without trying.
Status RetryWhileBusy(const Context& ctx, std::chrono::milliseconds interval, Sleeper& sleeper,
                      const std::optional<LockWait>& announce,
                      const std::function<Result<bool>()>& try_once);

// A held lock. Releasing unlocks and closes the file (which stays on disk);
// the destructor releases on every path that did not release explicitly.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock() { (void)Release(); }

  bool Held() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  // Unlocks and closes; a second call does nothing.
  Status Release();

 private:
  friend Result<FileLock> LockFd(UniqueFd fd, LockMode mode, std::string path);
  UniqueFd fd_;
  std::string path_;
};

// The sentinel in every busy-lock error: another holder conflicts.
const Error& LockBusy();
bool IsLockBusy(const Error& e);

// Opens path (O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, created with the
// given mode when asked) and tries the lock once. Busy gives an error that
// tests IsLockBusy; any other failure is the system call's error.
Result<FileLock> TryLock(const std::string& path, LockMode mode, const LockOptions& opts = {});

// Tries the lock on a file the caller opened itself (for files reached through
// a checked folder walk). The returned lock owns the descriptor; on failure it
// is closed. `path` only labels errors.
Result<FileLock> LockFd(UniqueFd fd, LockMode mode, std::string path);

// TryLock, and while busy waits `interval` on the sleeper and tries again, for
// as long as the context runs (RetryWhileBusy). An already-ended context
// returns its error without trying; a context that ends during a wait returns
// its error (cancel or deadline, unchanged); any failure other than busy is
// returned at once.
Result<FileLock> LockRetry(const Context& ctx, const std::string& path, LockMode mode,
                           std::chrono::milliseconds interval, Sleeper& sleeper = RealSleeper(),
                           const LockOptions& opts = {});

}  // namespace quinda::sys
