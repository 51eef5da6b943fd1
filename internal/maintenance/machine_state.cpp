// The helper's machine state: the maintenance folder, its lock, the checked
// reading and atomic writing of its files, and the staging folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/json/write.hpp"
#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/statefile.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/replace.hpp"
#include "internal/sys/stale_staged.hpp"
#include "internal/sys/sync.hpp"

namespace quinda::maintenance {
namespace {

constexpr unsigned kFolderPerm = 0755;
constexpr unsigned kPrivatePerm = 0600;
constexpr unsigned kStatusPerm = 0644;
constexpr unsigned kStagePerm = 0700;
constexpr std::string_view kTempPrefix = ".maintenance-";

// Every state file is written under the helper lock, so once it is held any
// temporary of AtomicWrite is one a helper left when it died mid-write. Left
// in place it would count as a foreign file and stop every removal; only
// the owner's plain files of that exact name pattern are taken away.
void removeStaleTemporaries(const std::string& folder, uid_t owner) {
  auto fd = sys::OpenNoFollow(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  sys::StaleStagedFiles which;
  which.ours = [](std::string_view name) { return sys::IsTemporaryName(name, kTempPrefix); };
  which.owner = owner;
  (void)sys::RemoveStaleStagedAt(fd->Get(), folder, which);
}

// A lock file that an earlier helper created under a narrow creation mask
// (owner-only bits short of 0600) is only ever root's own file; giving it back
// its mode is what lets the helper run again. Anything wider, of another
// owner or of another type stays refused.
quinda::Status repairNarrowedLock(const std::string& path, uid_t owner) {
  auto st = sys::Lstat(path);
  if (!st || !st->IsRegular() || st->uid != owner || st->nlink != 1 ||
      (st->Perm() & ~kPrivatePerm) != 0 || st->Perm() == kPrivatePerm) {
    return {};
  }
  auto fd = sys::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(ErrState());
  auto opened = sys::Fstat(fd->Get());
  if (!opened || !opened->SameFile(*st) || ::fchmod(fd->Get(), kPrivatePerm) != 0) {
    return Fail(ErrState());
  }
  return {};
}

// A real folder of owner whose bits (special ones included) are a strict
// subset of perm: what a helper that died between its mkdir and its chmod
// leaves under a narrow creation mask.
bool narrowedDirectory(const sys::FileInfo& st, unsigned perm, uid_t owner) {
  return st.IsDir() && st.uid == owner && (st.PermAndSpecial() & ~perm) == 0 &&
         st.PermAndSpecial() != perm;
}

// Only the helper makes its folders, so one of them narrowed as above is its
// own, and giving it back its mode under the lock is what lets every later
// run (and every reader of status.json) use it again.
quinda::Status restoreNarrowedDirectory(const std::string& path, unsigned perm, uid_t owner) {
  auto st = sys::Lstat(path);
  if (!st) return sys::IsNotExist(st.error()) ? quinda::Status() : Fail(ErrState());
  if (!narrowedDirectory(*st, perm, owner)) return {};
  auto fd = sys::OpenNoFollow(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(ErrState());
  auto opened = sys::Fstat(fd->Get());
  if (!opened || !opened->SameFile(*st) || ::fchmod(fd->Get(), perm) != 0) {
    return Fail(ErrState());
  }
  return {};
}

}  // namespace

quinda::Status SyncDirectory(const std::string& path) {
  if (!sys::SyncDir(path)) return Fail(ErrState());
  return {};
}

quinda::Status EnsureDirectory(const std::string& path, unsigned perm, uid_t owner,
                               bool accept_narrowed) {
  bool created = ::mkdir(path.c_str(), perm) == 0;
  if (!created && errno != EEXIST) return Fail(ErrState());
  auto st = sys::Lstat(path);
  if (!st || !st->IsDir() || st->uid != owner) return Fail(ErrState());
  if (created) {
    // The creation mask may have cleared bits; set them on the folder that
    // was checked, not on whatever the path names by now.
    auto fd = sys::OpenNoFollow(path, O_RDONLY | O_DIRECTORY);
    if (!fd) return Fail(ErrState());
    auto opened = sys::Fstat(fd->Get());
    if (!opened || !opened->SameFile(*st) || ::fchmod(fd->Get(), perm) != 0) {
      return Fail(ErrState());
    }
    return CheckDirectory(path, perm, owner);
  }
  if (accept_narrowed && narrowedDirectory(*st, perm, owner)) return {};
  return CheckDirectory(path, perm, owner);
}

quinda::Status AtomicWrite(const std::string& path, std::string_view bytes, unsigned perm) {
  if (bytes.empty() || bytes.size() > kStateFileCap) return Fail(ErrState());
  auto existing = sys::Lstat(path);
  if (existing && !existing->IsRegular()) return Fail(ErrState());
  if (!existing && !sys::IsNotExist(existing.error())) return Fail(ErrState());
  sys::ReplaceOptions o;
  o.temp_prefix = std::string(kTempPrefix);
  o.mode = static_cast<mode_t>(perm);
  if (!sys::ReplaceFile(path, bytes, o)) return Fail(ErrState());
  return {};
}

Engine::Engine(Options opts) : write(AtomicWrite), opts_(std::move(opts)) {}

std::chrono::system_clock::time_point Engine::now() const {
  return opts_.Now ? opts_.Now() : std::chrono::system_clock::now();
}

Result<sys::FileLock> Engine::lock() const {
  auto parent = sys::Lstat(sys::Dir(opts_.StateDir));
  if (!parent || !parent->IsDir() || (parent->Perm() & 022) != 0 || parent->uid != owner()) {
    return Fail(ErrState());
  }
  if (!EnsureDirectory(opts_.StateDir, kFolderPerm, owner(), true)) return Fail(ErrState());
  const std::string path = opts_.StateDir + "/lock";
  {
    // The caller's creation mask must not narrow the mode: a lock file that
    // fails its own check would leave every later run unavailable.
    auto created = sys::OpenNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, kPrivatePerm);
    if (created && ::fchmod(created->Get(), kPrivatePerm) != 0) return Fail(ErrState());
    if (!created && !sys::IsExist(created.error())) return Fail(ErrState());
  }
  if (!repairNarrowedLock(path, owner())) return Fail(ErrState());
  auto checked = sys::Lstat(path);
  if (!checked || !SafeFile(&*checked, kPrivatePerm, owner())) return Fail(ErrState());
  auto fd = sys::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(ErrState());
  auto held = sys::LockFd(std::move(*fd), sys::LockMode::kExclusive, path);
  if (!held) {
    if (sys::IsLockBusy(held.error())) return Fail(ErrInProgress());
    return Fail(ErrState());
  }
  auto opened = sys::Fstat(held->Fd());
  auto again = sys::Lstat(path);
  if (!opened || !again || !opened->SameFile(*checked) || !again->SameFile(*checked) ||
      !SafeFile(&*again, kPrivatePerm, owner())) {
    return Fail(ErrState());
  }
  if (!restoreNarrowedDirectory(opts_.StateDir, kFolderPerm, owner()) ||
      !restoreNarrowedDirectory(StagingDir(), kStagePerm, owner())) {
    return Fail(ErrState());
  }
  removeStaleTemporaries(opts_.StateDir, owner());
  return std::move(*held);
}

Result<std::optional<Operation>> Engine::load() const {
  auto folder = sys::Lstat(opts_.StateDir);
  if (!folder && sys::IsNotExist(folder.error())) return std::optional<Operation>();
  if (!CheckDirectory(opts_.StateDir, kFolderPerm, owner())) return Fail(ErrState());
  auto file = ReadOwnedWithInfo(opts_.StateDir + "/operation.json", kPrivatePerm, owner());
  if (!file) {
    if (sys::IsNotExist(file.error())) return std::optional<Operation>();
    return Fail(ErrState());
  }
  auto op = decodeOperation(file->bytes, StagingDir());
  if (!op) return Fail(ErrState());
  return std::optional<Operation>(std::move(*op));
}

quinda::Status Engine::save(const Operation& op) const {
  if (!CheckDirectory(opts_.StateDir, kFolderPerm, owner())) return Fail(ErrState());
  auto bytes = encodeOperation(op);
  if (!bytes) return Fail(ErrState());
  if (!write(opts_.StateDir + "/operation.json", *bytes, kPrivatePerm)) return Fail(ErrState());
  Status status = statusFor(op, op.owner_uid);
  if (!ValidStatus(status)) return Fail(ErrState());
  std::string text = json::Write(StatusJSON(status));
  if (text.size() > kStatusFileCap) return Fail(ErrState());
  if (!write(opts_.StateDir + "/status.json", text, kStatusPerm)) return Fail(ErrState());
  return {};
}

quinda::Status Engine::prepareStage(const std::string& path) const {
  auto st = sys::Lstat(path);
  if (st) {
    if (!clearStage()) return Fail(ErrState());
  } else if (!sys::IsNotExist(st.error())) {
    return Fail(ErrState());
  }
  return EnsureDirectory(path, kStagePerm, owner());
}

quinda::Status Engine::clearStage() const {
  const std::string stage = StagingDir();
  auto st = sys::Lstat(stage);
  if (!st && sys::IsNotExist(st.error())) return {};
  if (!CheckDirectory(opts_.StateDir, kFolderPerm, owner()) ||
      !CheckDirectory(stage, kStagePerm, owner())) {
    return Fail(ErrState());
  }
  // remove_all removes symbolic links themselves, never what they name.
  std::error_code ec;
  std::filesystem::remove_all(stage, ec);
  if (ec) return Fail(ErrState());
  return SyncDirectory(opts_.StateDir);
}

Result<std::unique_ptr<InstallationLease>> Engine::installationLease(const Context& ctx,
                                                                     bool exclusive) const {
  if (!opts_.AcquireInstallation) return Fail(ErrUnverified());
  auto lease = opts_.AcquireInstallation(ctx, exclusive);
  if (!lease) {
    const Error& e = lease.error();
    if (e.Is(ErrInProgress())) return Fail(ErrInProgress());
    if (IsStop(e)) return Fail(e);
    return Fail(ErrUnverified());
  }
  if (!*lease) return Fail(ErrUnverified());
  if (!(*lease)->Validate()) {
    (void)(*lease)->Close();
    return Fail(ErrUnverified());
  }
  return std::move(*lease);
}

}  // namespace quinda::maintenance
