// The user maintenance folder: its lock, the record and the staging folder.
// Nothing found in the wrong shape is repaired; it makes the state unusable.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/macupdate/client.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/sys/dirs.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/replace.hpp"

namespace quinda::macupdate {
namespace {

constexpr std::string_view kLockName = "lock";
constexpr std::string_view kRecordName = "operation.json";
constexpr std::string_view kStagingName = "staging";

std::string join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

Error stateError() {
  return maintenance::ErrState();
}

}  // namespace

bool owned(const sys::FileInfo& info) {
  return info.uid == ::getuid();
}

// Expects info from Lstat, since Stat would hide a link. The mode must match exactly: a folder at
// 0755 fails, and so does one at 0500.
bool privatePath(const sys::FileInfo& info, bool folder) {
  if (info.IsSymlink() || !owned(info)) return false;
  if (folder) return info.IsDir() && info.Perm() == 0700;
  return info.IsRegular() && info.Perm() == 0600;
}

// An injected Env replaces the process environment entirely; the two sources are not mixed.
Result<std::string> Client::dir() const {
  sys::UserDirEnv env;
  if (opts_.Env) {
    env.home = opts_.Env("HOME");
    env.xdg_cache_home = opts_.Env("XDG_CACHE_HOME");
  } else {
    env = sys::UserDirEnv::FromProcess();
  }
  auto base = sys::CacheDir(env);
  if (!base) return Fail(base.error());
  return join(*base, "maintenance");
}

// Creates the folder and lock file when absent, then takes the exclusive lock without waiting for
// another holder. The lock lasts as long as the returned handle holds it, and the file itself
// stays behind after release.
Result<std::shared_ptr<sys::FileLock>> Client::lock() const {
  auto folder = dir();
  if (!folder) return Fail(folder.error());
  if (auto made = sys::MkdirAll(*folder, 0700); !made) return Fail(made.error());
  auto info = sys::Lstat(*folder);
  // A folder that already existed may have any mode, owner or type, so it is checked after the
  // creation step and not corrected.
  if (!info || !privatePath(*info, true)) return Fail(stateError());

  const std::string path = join(*folder, kLockName);
  // O_EXCL separates creating the file from finding one. EEXIST is the normal case after the first
  // run, and the check below then decides whether the found file is acceptable.
  int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made >= 0) {
    ::close(made);
  } else if (errno != EEXIST) {
    return Fail(sys::ErrnoError("open", path, errno));
  }
  auto before = sys::Lstat(path);
  if (!before || !privatePath(*before, false)) return Fail(stateError());

  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the check.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(sys::ErrnoError("open", path, errno));
  auto held = sys::LockFd(sys::UniqueFd(fd), sys::LockMode::kExclusive, path);
  if (!held) {
    if (sys::IsLockBusy(held.error())) return Fail(maintenance::ErrInProgress());
    return Fail(held.error());
  }
  // The lock must sit on the file the path names now and named when checked,
  // or a swapped file could hand the lock to something else.
  auto opened = sys::Fstat(held->Fd());
  auto now = sys::Lstat(path);
  if (!opened || !now || !opened->SameFile(*before) || !opened->SameFile(*now) ||
      !privatePath(*now, false)) {
    (void)held->Release();
    return Fail(stateError());
  }
  return std::make_shared<sys::FileLock>(std::move(*held));
}

// An empty optional means that nothing was recorded, whether the folder or just the file is
// missing. Anything present but unacceptable is an error, so callers can tell a first run from a
// damaged state. Does not take the lock.
Result<std::optional<userRecord>> Client::load() const {
  auto folder = dir();
  if (!folder) return Fail(folder.error());
  auto info = sys::Lstat(*folder);
  if (!info) {
    if (sys::IsNotExist(info.error())) return std::optional<userRecord>();
    return Fail(stateError());
  }
  if (!privatePath(*info, true)) return Fail(stateError());

  const std::string path = join(*folder, kRecordName);
  auto look = sys::Lstat(path);
  if (!look) {
    if (sys::IsNotExist(look.error())) return std::optional<userRecord>();
    return Fail(stateError());
  }
  if (!privatePath(*look, false) || look->size > static_cast<int64_t>(kMaxUserRecord)) {
    return Fail(stateError());
  }
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return Fail(sys::ErrnoError("open", path, errno));
  sys::UniqueFd fd(raw);
  auto opened = sys::Fstat(fd.Get());
  // The owner, mode and size checks were made on the path. They hold for this descriptor only if
  // it is the same file.
  if (!opened || !opened->SameFile(*look)) return Fail(stateError());

  std::string bytes;
  char buf[4096];
  // Reads at most one byte beyond the cap, which catches a file that grew after the size check.
  // With 16384 bytes read, the next call asks for one byte: end of file accepts the record, one
  // more byte makes 16385 and refuses it.
  while (bytes.size() <= kMaxUserRecord) {
    ssize_t n = ::read(fd.Get(), buf, std::min(sizeof buf, kMaxUserRecord + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(stateError());
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kMaxUserRecord) return Fail(stateError());
  auto record = decodeUserRecord(bytes);
  if (!record) return Fail(record.error());
  return std::optional<userRecord>(std::move(*record));
}

// Needs the folder to exist already, which lock() takes care of; a missing folder is ErrState()
// here.
quinda::Status Client::save(const userRecord& record) const {
  auto folder = dir();
  if (!folder) return Fail(folder.error());
  auto info = sys::Lstat(*folder);
  if (!info || !privatePath(*info, true)) return Fail(stateError());
  const std::string path = join(*folder, kRecordName);
  auto existing = sys::Lstat(path);
  // Either a private regular file is there to be replaced, or nothing is. A failed lookup for any
  // other reason is refused too.
  if (existing ? !privatePath(*existing, false) : !sys::IsNotExist(existing.error())) {
    return Fail(stateError());
  }
  auto bytes = encodeUserRecord(record);
  if (!bytes) return Fail(bytes.error());
  sys::ReplaceOptions opts;
  opts.temp_prefix = ".operation-";
  opts.mode = 0600;
  return sys::ReplaceFile(path, *bytes, opts);
}

// A missing staging folder counts as success, so repeated calls are harmless. Only the staging
// folder itself is checked, not its parent.
quinda::Status Client::clearStage() const {
  auto folder = dir();
  if (!folder) return Fail(folder.error());
  const std::string path = join(*folder, kStagingName);
  auto info = sys::Lstat(path);
  if (!info) {
    if (sys::IsNotExist(info.error())) return {};
    return Fail(stateError());
  }
  if (!privatePath(*info, true)) return Fail(stateError());
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(sys::ErrnoError("remove", path, ec.value()));
  return {};
}

// Best effort: every failure is dropped and the stage simply stays. The caller's record is a cheap
// first test that avoids locking when nothing is due.
void Client::cleanupExpired(const std::optional<userRecord>& record) const {
  // Not before created_at plus the lifetime, to the nanosecond.
  auto old = [this](const userRecord& r) {
    const config::Instant expiry{r.created_at.seconds + kStageLifetime.count(), r.created_at.nanos};
    return finished(r) && !(config::instantOf(clock_->Now()) < expiry);
  };
  if (!record || !old(*record)) return;
  auto held = lock();
  if (!held) return;
  // Another run may have begun a new operation since the caller loaded its record, and that
  // operation would own the stage. The decision is therefore repeated on what the disk holds under
  // the lock.
  auto again = load();
  if (again && *again && old(**again)) (void)clearStage();
  (void)(*held)->Release();
}

}  // namespace quinda::macupdate
