// The update cache and settings files and their two lock files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/lock.hpp"
#include "internal/updatecheck/private_files.hpp"
#include "internal/updatecheck/service.hpp"

namespace quinda::updatecheck {
namespace {

// Regular, with no permission bit for group or others: 0600 passes, 0640 leaves 040 after the mask
// and fails.
bool privateRegular(const sys::FileInfo& info) {
  return info.IsRegular() && (info.Perm() & 077) == 0;
}

// The folder or the lock file could not be made: still a refusal of access,
// with the system's failure kept, which says whether the disk is full or
// read-only.
Error refused(Error cause) {
  if (cause.Is(ErrAccess())) return cause;
  return Error::Join({ErrAccess(), std::move(cause)});
}

}  // namespace

// Creates the lock file if needed, opens it, locks it, and then makes sure that the locked file is
// still the one at the path. Every failure but a busy lock carries ErrAccess.
Result<std::function<void()>> Service::lock(bool settings) const {
  auto dir = directory(settings);
  if (!dir) return Fail(ErrAccess());
  if (auto made = privateDirectory(*dir); !made) return Fail(refused(made.error()));
  const std::string path = *dir + (settings ? "/update-settings.lock" : "/check.lock");
  // O_EXCL makes creation and use two separate steps: an existing file gives EEXIST, which is
  // fine, and goes through the same tests below as a new one.
  int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made >= 0) {
    if (::close(made) != 0) return Fail(refused(sys::ErrnoError("close", path, errno)));
  } else if (errno != EEXIST) {
    return Fail(refused(sys::ErrnoError("create", path, errno)));
  }
  // Lstat does not follow links, so a symbolic link at this path is not regular and is refused.
  auto before = sys::Lstat(path);
  if (!before || !privateRegular(*before)) return Fail(ErrAccess());
  // O_NONBLOCK keeps the open from hanging should a FIFO have taken the file's place since the
  // test above.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(ErrAccess());
  auto held = sys::LockFd(sys::UniqueFd(fd), sys::LockMode::kExclusive, path);
  if (!held) return Fail(sys::IsLockBusy(held.error()) ? ErrBusy() : ErrAccess());
  auto opened = sys::Fstat(held->Fd());
  auto now = sys::Lstat(path);
  // If the file were replaced along the way, two processes could each lock a different file and
  // both go on. The descriptor must match the path as seen both before the open and after the
  // lock.
  if (!opened || !now || !privateRegular(*now) || !opened->SameFile(*before) ||
      !opened->SameFile(*now)) {
    (void)held->Release();
    return Fail(ErrAccess());
  }
  // A std::function has to be copyable, so the lock sits behind a shared pointer and copies of the
  // unlock operation share the one lock.
  auto owned = std::make_shared<sys::FileLock>(std::move(*held));
  return std::function<void()>([owned] { (void)owned->Release(); });
}

Result<Cache> Service::loadCache() const {
  auto dir = directory(false);
  if (!dir) return Fail(ErrAccess());
  auto bytes = opts_.ReadFile(*dir + "/state.json");
  if (!bytes) {
    // No file yet means nothing was ever checked, which is an empty cache and not an error.
    if (sys::IsNotExist(bytes.error())) return Cache{};
    return Fail(ErrAccess());
  }
  auto cache = DecodeCache(*bytes);
  if (!cache) return Fail(ErrAccess());
  return cache;
}

quinda::Status Service::saveCache(const Cache& cache) const {
  auto dir = directory(false);
  if (!dir) return Fail(ErrAccess());
  std::string bytes = EncodeCache(cache);
  // An oversized cache is refused before the write, so the file on disk keeps its last contents.
  if (bytes.size() > kMaxCacheBytes) return Fail(ErrAccess());
  if (!opts_.WriteFile(*dir + "/state.json", bytes)) return Fail(ErrAccess());
  return {};
}

std::pair<Settings, Error> Service::ReadSettings() const {
  auto dir = directory(true);
  if (!dir) return {Settings{}, ErrAccess()};
  auto bytes = opts_.ReadFile(*dir + "/settings.json");
  if (!bytes) {
    if (sys::IsNotExist(bytes.error())) return {Settings{}, Error()};
    return {Settings{}, ErrAccess()};
  }
  auto s = DecodeSettings(*bytes);
  if (!s) return {Settings{}, ErrAccess()};
  return {*s, Error()};
}

// Reads, changes and writes the settings under one hold of the settings lock, so that two
// processes changing different fields do not undo each other.
Result<Settings> Service::setSettings(const Context& ctx, std::optional<std::string> checks,
                                      std::optional<bool> agent_updates) const {
  if (Error e = ctx.Err()) return Fail(e);
  // Another change of the settings is over in a moment: it is waited for,
  // and a wait of a second is told, as every wait for saved state is.
  auto dir = directory(true);
  if (!dir) return Fail(ErrAccess());
  std::function<void()> unlock;
  Sleeper& sleeper = opts_.SettingsWait != nullptr ? *opts_.SettingsWait : RealSleeper();
  quinda::Status taken = sys::RetryWhileBusy(
      ctx, kSettingsLockRetry, sleeper,
      sys::LockWait{sys::LockWait::Kind::kLockFile, *dir + "/update-settings.lock"},
      [&]() -> Result<bool> {
        auto locked = lock(true);
        if (locked) {
          unlock = std::move(*locked);
          return true;
        }
        // False asks for another try after the pause; any other error ends the wait at once.
        if (locked.error().Is(ErrBusy())) return false;
        return Fail(locked.error());
      });
  if (!taken) return Fail(taken.error());
  ScopedUnlock held{std::move(unlock)};
  auto [current, err] = ReadSettings();
  // Settings that cannot be read stop the change here; going on would write the defaults over
  // them.
  if (err) return Fail(err);
  if (checks) current.Checks = *checks;
  if (agent_updates) current.AgentUpdates = *agent_updates;
  std::string bytes = EncodeSettings(current);
  // The wait for the lock may have used up the context, so it is tested once more before anything
  // is written.
  if (Error e = ctx.Err()) return Fail(e);
  // The write's own failure is kept: it tells the command whether the disk
  // is full or read-only.
  if (auto written = opts_.WriteFile(*dir + "/settings.json", bytes); !written) {
    return Fail(written.error());
  }
  return current;
}

Result<Settings> Service::SetChecks(const Context& ctx, const std::string& checks) const {
  if (checks != "auto" && checks != "manual") return Fail(ErrChecksValue());
  return setSettings(ctx, checks, std::nullopt);
}

Result<Settings> Service::SetAgentUpdates(const Context& ctx, bool enabled) const {
  // The empty first value leaves Checks as stored; only AgentUpdates changes.
  return setSettings(ctx, std::nullopt, enabled);
}

}  // namespace quinda::updatecheck
