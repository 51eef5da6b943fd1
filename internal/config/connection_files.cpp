/*
 * Reads small connection files and replaces one only while its content still has the digest the
 * caller inspected. A replacement takes a lock file beside the target, repeats the digest
 * comparison, runs the caller's check, stages the new bytes in the same folder, compares once
 * more, renames, and syncs the folder. The result carries a replaced flag apart from the error,
 * because a failed folder sync comes after the new content is already in place. Staging, renaming
 * and syncing are passed in as steps, so a caller of the inner function can substitute them.
 */
#include "internal/config/connection_files.hpp"

#include <fcntl.h>

#include "internal/base/sha256.hpp"
#include "internal/clierr/error.hpp"
#include "internal/clierr/local_save.hpp"
#include "internal/config/path.hpp"
#include "internal/config/side_file.hpp"
#include "internal/config/store.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_ops.hpp"
#include "internal/sys/lock.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/replace.hpp"
#include "internal/sys/staged_file_guard.hpp"
#include "internal/sys/stale_staged.hpp"

namespace quinda::config {
namespace {

constexpr const char* kNotFound =
    "The connection file was not found. Check its name or --config-file path.";
constexpr const char* kCannotRead =
    "The connection file cannot be read. Check its path and file permissions.";
constexpr const char* kNotOrdinary =
    "Choose an ordinary connection file of at most 64 KiB, not a symlink.";
constexpr const char* kCannotOpen =
    "The connection file cannot be opened. Check its file permissions.";
constexpr const char* kConnectionsChangedOpening =
    "The connection file changed while opening. Inspect it again before editing.";
constexpr const char* kReadLimit = "The connection file could not be read within its 64 KiB limit.";
constexpr const char* kNeedsCheck =
    "A checked connection and current login are required before saving.";
constexpr const char* kChanged =
    "The connection file changed since you inspected it. Run mcp show, then edit again.";
constexpr const char* kLockNotCreated = "The connection edit lock could not be created.";
constexpr const char* kLockNotOrdinary = "The connection edit lock is not an ordinary file.";
constexpr const char* kLockCannotRead = "The connection edit lock cannot be read.";
constexpr const char* kBusy =
    "Another edit may be in progress. Inspect the connection and try again after it finishes.";
constexpr const char* kLockCannotCheck = "The opened connection edit lock cannot be checked.";
constexpr const char* kLockChanged =
    "The connection edit lock changed. Inspect the connection before trying again.";
constexpr const char* kLockNotPrivate =
    "The existing connection edit lock is not private. Check its permissions before editing.";
constexpr const char* kNotSaved =
    "The connection was not saved. Check free disk space and directory permissions, then "
    "inspect it before trying again.";
// Used when the rename fails, at which point the target still has its old content; the text can
// therefore promise that nothing was saved.
constexpr const char* kNotReplaced =
    "The connection could not be replaced. Nothing was saved; inspect the file before trying "
    "again.";
// Belongs to the one failure that comes after the rename. It must not suggest a retry, since the
// new content is already visible at the path.
constexpr const char* kDurabilityUnknown =
    "The connection was replaced, but the final disk write could not be confirmed. Run mcp show "
    "to inspect it; do not repeat the edit blindly.";
// One budget for everything after the first digest comparison: waiting for the lock, the caller's
// check and entering the staging folder share this second.
constexpr auto kReplaceTimeout = std::chrono::seconds(1);

Error invalid(const char* message, Error cause = Error()) {
  return clierr::ToError(clierr::Wrap("connection_file_invalid", message, 2, std::move(cause)));
}

Error record(const char* code, const char* message, int exit_code, Error cause = Error()) {
  return clierr::ToError(clierr::Wrap(code, message, exit_code, std::move(cause)));
}

// The file must still have the digest the caller inspected.
Status checkDigest(const std::string& path, std::string_view expected) {
  // Reads the file afresh on each call, so the three calls during a replacement each see the
  // content of that moment. A read error is passed on as it is and not reported as a change.
  auto bytes = ReadConnectionFile(path);
  if (!bytes) return Fail(bytes.error());
  if (ConnectionFileDigest(*bytes) != expected) {
    return Fail(record("connection_file_changed", kChanged, 6));
  }
  return {};
}

}  // namespace

// Turns the step at which the read stopped into a user message. Only a missing file gets its own
// code and exit code 5; the other failures share connection_file_invalid and exit code 2.
Result<std::string> ReadConnectionFile(const std::string& path) {
  SideFileRead file = readSideFile(path, kMaxConnectionFileBytes);
  switch (file.failed) {
    case SideFileStep::kNone:
      return std::move(file.bytes);
    case SideFileStep::kLookMissing:
      return Fail(record("connection_file_not_found", kNotFound, 5, file.error));
    case SideFileStep::kLookFailed:
      return Fail(invalid(kCannotRead, file.error));
    case SideFileStep::kNotBounded:
      return Fail(invalid(kNotOrdinary));
    case SideFileStep::kOpenFailed:
      return Fail(invalid(kCannotOpen, file.error));
    case SideFileStep::kChanged:
      return Fail(invalid(kConnectionsChangedOpening, file.error));
    case SideFileStep::kReadFailed:
    case SideFileStep::kTooLarge:
      return Fail(invalid(kReadLimit, file.error));
  }
  // Reached only if the step holds a value outside the cases above; without it the function could
  // end without returning a result.
  return Fail(invalid(kCannotRead));
}

// checkDigest compares this text character by character, so a caller should pass a digest made by
// this function.
std::string ConnectionFileDigest(std::string_view bytes) {
  return sha256::HexDigest(bytes);
}

// Makes sure a lock file exists without taking the lock. O_EXCL makes creation atomic: of two
// editors one creates the file, and the other gets the "exists" error, which counts as success. An
// existing symlink also counts as existing here, so the caller looks at the file type afterwards.
Status createConnectionLock(const std::string& lock_path) {
  auto fd = sys::OpenNoFollow(lock_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    if (sys::IsExist(fd.error())) return {};
    // Not the file's fault: the folder could not take the lock file.
    if (clierr::Record local = clierr::LocalSaveFailed(fd.error())) return clierr::Fail(local);
    return Fail(invalid(kLockNotCreated, fd.error()));
  }
  return fd->Close(lock_path);
}

// Compares the locked descriptor with what the path names now. If the lock file was swapped
// between look and open, two editors could hold locks on different files, so a mismatch is
// refused.
Status validateOpenedConnectionLock(const std::string& lock_path, const sys::FileInfo& opened) {
  auto looked = sys::Lstat(lock_path);
  if (!looked || !looked->IsRegular() || !opened.IsRegular() || !looked->SameFile(opened)) {
    return Fail(invalid(kLockChanged));
  }
  // The mask keeps the group and other bits: 0600 leaves 0 and passes, while 0644 leaves 044 and
  // is refused. The creation mode does not apply to a lock file that already existed, hence the
  // check.
  if ((opened.Perm() & 077) != 0) return Fail(invalid(kLockNotPrivate));
  return {};
}

// Writes a complete private copy beside the target and returns its path; the caller then owns that
// file and must rename or remove it. Any failure after creation removes it here.
Result<std::string> stageConnectionFile(const std::string& dir, std::string_view bytes) {
  sys::FileOps& ops = sys::RealFileOps();
  auto temp = sys::CreateTemp(dir, kConnectionStagedPrefix, 0600, ops);
  if (!temp) return Fail(temp.error());
  // Closes and unlinks before returning. The unlink result is dropped so that the error that
  // caused the cleanup is the one reported.
  auto failed = [&](Error e) -> Result<std::string> {
    temp->fd.Reset();
    (void)ops.Unlink(temp->path);
    return Fail(std::move(e));
  };
  if (auto s = ops.Chmod(temp->fd.Get(), 0600, temp->path); !s) return failed(s.error());
  if (auto s = ops.WriteAll(temp->fd.Get(), bytes, temp->path); !s) return failed(s.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (auto s = ops.Sync(temp->fd.Get(), temp->path); !s) return failed(s.error());
  if (auto s = ops.Close(temp->fd, temp->path); !s) return failed(s.error());
  return temp->path;
}

ConnectionFileSteps defaultConnectionFileSteps() {
  ConnectionFileSteps steps;
  steps.stage = stageConnectionFile;
  steps.rename = [](const std::string& from, const std::string& to) {
    return replaceFile(from, to);
  };
  steps.sync_dir = [](const std::string& dir) { return syncDirectory(dir); };
  return steps;
}

ConnectionReplace replaceConnectionFile(const Context& parent, const std::string& path,
                                        std::string_view expected_digest,
                                        std::string_view new_bytes, const ConnectionCheck& check,
                                        const ConnectionFileSteps& steps) {
  auto fail = [](Error e) { return ConnectionReplace{false, std::move(e)}; };
  // An empty check function is refused and not treated as "no check". New content over the size
  // limit is refused too, because ReadConnectionFile could not read it back.
  if (!check || new_bytes.empty() || new_bytes.size() > kMaxConnectionFileBytes) {
    return fail(invalid(kNeedsCheck));
  }
  // Runs before the lock file is created, so a stale digest ends the edit without leaving a lock
  // file behind.
  if (auto s = checkDigest(path, expected_digest); !s) return fail(s.error());

  Context ctx = parent.WithTimeout(kReplaceTimeout);
  // Cancels the timed context on every way out of the function, including the early returns.
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } release_ctx{ctx};
  if (Error e = ctx.Err()) return fail(e);

  // The lock file stays after the edit. Deleting it would let a waiting editor lock the removed
  // file while another creates and locks a new one.
  const std::string lock_path = path + std::string(kConnectionLockSuffix);
  if (auto s = createConnectionLock(lock_path); !s) return fail(s.error());
  if (auto looked = sys::Lstat(lock_path); looked) {
    if (!looked->IsRegular()) return fail(invalid(kLockNotOrdinary));
  } else if (!sys::IsNotExist(looked.error())) {
    return fail(invalid(kLockCannotRead, looked.error()));
  }
  // Busy, however it ends: the deadline of this wait is not the caller's
  // failure to report, so it stays out of the chain.
  auto lock = sys::LockRetry(ctx, lock_path, sys::LockMode::kExclusive, kConnectionLockRetry,
                             *steps.sleeper, sys::LockOptions{false, 0600});
  if (!lock) return fail(record("connection_file_busy", kBusy, 6));
  auto opened = sys::Fstat(lock->Fd(), lock_path);
  if (!opened) return fail(invalid(kLockCannotCheck, opened.error()));
  if (auto s = validateOpenedConnectionLock(lock_path, *opened); !s) return fail(s.error());

  // Another editor may have finished while this one waited, so the comparison before the lock no
  // longer proves anything.
  if (auto s = checkDigest(path, expected_digest); !s) return fail(s.error());
  if (auto s = check(ctx); !s) return fail(s.error());

  const std::string dir = DirName(path);
  // The lock above is this file's only: edits of other connections in the
  // folder run meanwhile. What a killed editor staged goes first; the hold
  // keeps this edit's staged file from their sweeps until it is renamed.
  auto staging = sys::EnterStagingFolder(ctx, dir, kConnectionStagedPrefix);
  if (!staging) return fail(staging.error());
  auto staged = steps.stage(dir, new_bytes);
  if (!staged) return fail(record("connection_save_failed", kNotSaved, 2, staged.error()));
  // From here on each early return removes the staged file.
  sys::StagedFileGuard remove_staged(*staged);

  // The lock binds only editors that take it, and the caller's check may have taken time. This
  // last look narrows the gap before the rename but does not close it.
  if (auto s = checkDigest(path, expected_digest); !s) return fail(s.error());
  if (Error e = ctx.Err()) return fail(e);
  if (auto s = steps.rename(*staged, path); !s) {
    return fail(record("connection_save_failed", kNotReplaced, 2, s.error()));
  }
  // After the rename the staged name no longer belongs to this edit, so the guard must not unlink
  // it.
  remove_staged.Release();
  // A rename is durable only once the folder is synced. The flag is true even on failure, because
  // readers already see the new content.
  if (auto s = steps.sync_dir(dir); !s) {
    return ConnectionReplace{true, record("connection_save_durability_unknown", kDurabilityUnknown,
                                          10, DurabilityUnknown(s.error()))};
  }
  return ConnectionReplace{true, Error()};
}

ConnectionReplace ReplaceConnectionFile(const Context& ctx, const std::string& path,
                                        std::string_view expected_digest,
                                        std::string_view new_bytes, const ConnectionCheck& check) {
  return replaceConnectionFile(ctx, path, expected_digest, new_bytes, check,
                               defaultConnectionFileSteps());
}

}  // namespace quinda::config
