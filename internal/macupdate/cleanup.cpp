// The update cleanup guard: the uninstall's hold on the user maintenance lock.
#include "internal/macnative/errors.hpp"
#include "internal/macupdate/client.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/sys/error.hpp"

namespace quinda::macupdate {

// Takes the lock if the folder exists, notes which file it is, then lets Validate decide whether
// the record and the machine state permit a cleanup. A failure after locking closes the guard
// before returning.
Result<std::unique_ptr<CleanupGuard>> Client::AcquireCleanup(const Context& ctx) const {
  if (Error e = ctx.Err()) return Fail(e);
  auto folder = dir();
  if (!folder) return Fail(folder.error());
  std::unique_ptr<CleanupGuard> guard(new CleanupGuard(*this));

  // Without the folder there is nothing to lock, and the guard creates
  // nothing: an uninstall must not leave new files behind for itself.
  auto info = sys::Lstat(*folder);
  if (!info && !sys::IsNotExist(info.error())) return Fail(info.error());
  if (info) {
    if (!privatePath(*info, true)) return Fail(maintenance::ErrState());
    const std::string path = *folder + "/lock";
    // Looked at before lock(), which creates the file when it is absent; only this earlier look
    // tells a file the guard made from one that was already there.
    auto before = sys::Lstat(path);
    const bool missing = !before && sys::IsNotExist(before.error());
    if (!before && !missing) return Fail(maintenance::ErrState());
    if (before && !privatePath(*before, false)) return Fail(maintenance::ErrState());

    auto held = lock();
    if (!held) return Fail(held.error());
    guard->release_ = *held;
    // For an existing file the identity dates from before the locking, so Validate fails if
    // another file took its place in between.
    sys::FileInfo identity = before ? *before : sys::FileInfo{};
    if (missing) {
      auto made = sys::Lstat(path);
      if (!made || !privatePath(*made, false)) {
        guard->Close();
        return Fail(maintenance::ErrState());
      }
      identity = *made;
      guard->created_.push_back(CleanupPath{path, identity});
    }
    guard->path_ = path;
    guard->identity_ = identity;
  }
  if (auto valid = guard->Validate(ctx); !valid) {
    guard->Close();
    return Fail(valid.error());
  }
  return guard;
}

quinda::Status CleanupGuard::Validate(const Context& ctx) {
  if (Error e = ctx.Err()) return Fail(e);
  // An empty path_ means there was no folder, hence no lock file to compare.
  if (!path_.empty()) {
    auto now = sys::Lstat(path_);
    if (!now || !privatePath(*now, false) || !now->SameFile(identity_)) {
      return Fail(maintenance::ErrState());
    }
  }
  auto record = client_.load();
  if (!record) return Fail(record.error());
  if (*record) {
    const userRecord& r = **record;
    // A running launcher refuses the guard even when the record is finished. With pid 0 there is
    // no process to ask about, and the record alone decides.
    if (r.launcher.pid != 0) {
      auto active = client_.ops().Active(ctx, r.launcher);
      if (!active) return Fail(macnative::ErrReconcile());
      if (*active) return Fail(maintenance::ErrInProgress());
    }
    if (!finished(r)) return Fail(macnative::ErrReconcile());
  }
  auto [machine, err] = client_.ops().MachineStatus("");
  if (err) return Fail(err);
  if (!finishedState(machine.state)) return Fail(maintenance::ErrInProgress());
  return {};
}

void CleanupGuard::Close() {
  // The reset makes a second call do nothing.
  if (release_) {
    (void)release_->Release();
    release_.reset();
  }
}

}  // namespace quinda::macupdate
