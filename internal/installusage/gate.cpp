/*
 * Takes leases on a lock file that shows whether the installation is in use. Acquire walks to the
 * file's folder, opens and checks the file there, moves both handles into a Lease, then locks the
 * file and validates it again before the caller gets the lease. Initialize creates the file if it
 * is absent and sends it through the same opening and checking steps. A Lease keeps the handles it
 * started with, and validation compares them with a second walk along the path.
 */
#include "internal/installusage/gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/maintenance/machine_fs.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/sync.hpp"

namespace quinda::installusage {
namespace {

constexpr mode_t kGateMode = 0644;

// Starts at index 1 to skip the leading slash: /Library/usage.lock gives Library and usage.lock. A
// doubled slash would yield an empty element, so the path must be checked first.
std::vector<std::string> elements(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 1;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Opens the gate's parent folder one element at a time from the install
// root, following no link, checking each folder below the root through its
// open handle.
Result<sys::UniqueFd> openParent(const Location& loc) {
  // The name check also ensures that elements returns at least one entry, which the pop_back below
  // needs.
  if (!maintenance::IsCleanAbsolute(loc.path) || sys::Base(loc.path) != kGateName) {
    return Fail(ErrVerify());
  }
  auto cur = sys::OpenAt(AT_FDCWD, maintenance::UnderRoot(loc.root, "/"), O_RDONLY | O_DIRECTORY);
  if (!cur) return Fail(ErrVerify());
  auto elems = elements(loc.path);
  elems.pop_back();  // the gate itself
  for (const auto& e : elems) {
    auto next = sys::OpenAt(cur->Get(), e, O_RDONLY | O_DIRECTORY);
    if (!next) {
      // Only a name that does not exist counts as missing; a link or a plain file in a folder's
      // place is a failed verification.
      return Fail(sys::ErrnoOf(next.error()) == ENOENT ? ErrMissing() : ErrVerify());
    }
    auto info = sys::Fstat(next->Get());
    // The check reads the same handle that the next open starts from, so a rename in between
    // cannot bring in an unchecked folder. Mode 0755 passes, while 0775 has the group write bit
    // and is refused.
    if (!info || info->uid != loc.owner || (info->mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail(ErrVerify());
    }
    *cur = std::move(*next);
  }
  return std::move(*cur);
}

// Accepts only a regular file with the expected owner, a single name, mode exactly 0644 and the
// exact content. The mask keeps the set-id and sticky bits, so 04644 is refused too.
quinda::Status checkGate(int fd, uid_t owner) {
  auto info = sys::Fstat(fd);
  if (!info || info->uid != owner || info->nlink != 1 ||
      (info->mode & (S_IFMT | 07777)) != (S_IFREG | kGateMode) ||
      info->size != static_cast<int64_t>(kGateContent.size())) {
    return Fail(ErrVerify());
  }
  // One byte more than the 29 of kGateContent, so a file that grew after the size check reads as
  // 30 bytes and fails the comparison. Reading by offset leaves the handle's position alone, so
  // later validations can read the same handle again.
  char buf[30];
  std::size_t got = 0;
  while (got < sizeof(buf)) {
    ssize_t n = ::pread(fd, buf + got, sizeof(buf) - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrVerify());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (std::string_view(buf, got) != kGateContent) return Fail(ErrVerify());
  return {};
}

Result<sys::UniqueFd> openGate(int parent, uid_t owner) {
  // Without O_NONBLOCK, opening a FIFO put in the gate's place would wait for a writer; with it
  // the open returns and checkGate refuses the file type.
  auto fd = sys::OpenAt(parent, std::string(kGateName), O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(sys::ErrnoOf(fd.error()) == ENOENT ? ErrMissing() : ErrVerify());
  if (auto st = checkGate(fd->Get(), owner); !st) return Fail(st.error());
  return std::move(*fd);
}

Error joined(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return Error::Msg(a.Message() + "\n" + b.Message());
}

}  // namespace

const Error& ErrBusy() {
  static const Error e = Error::Msg("the Quinda installation is in use");
  return e;
}

const Error& ErrMissing() {
  static const Error e =
      Error::Msg("the Quinda installation usage gate is missing; run the verified installer");
  return e;
}

const Error& ErrVerify() {
  static const Error e = Error::Msg("the Quinda installation usage gate could not be verified");
  return e;
}

Lease::Lease(Location location, sys::UniqueFd parent, sys::UniqueFd gate)
    : location_(std::move(location)), parent_(std::move(parent)), gate_(std::move(gate)) {}

Lease::~Lease() {
  (void)Close();
}

// The gate handle sits in gate_ until lockAndValidate hands it over to lock_, so the other methods
// ask here for it.
int Lease::gateFd() const {
  return lock_.Held() ? lock_.Fd() : gate_.Get();
}

quinda::Status Lease::Validate() {
  std::lock_guard<std::mutex> g(mu_);
  return validateLocked();
}

// Walks the path afresh and demands that the folder and gate found there are the same files as the
// held ones. Any error of that walk becomes ErrVerify, a missing gate included. Validate calls
// this with mu_ held; lockAndValidate needs no mutex because no other thread can reach its lease
// yet.
quinda::Status Lease::validateLocked() {
  if (!parent_.Valid() || gateFd() < 0) return Fail(ErrVerify());
  auto fresh = openParent(location_);
  if (!fresh) return Fail(ErrVerify());
  auto heldParent = sys::Fstat(parent_.Get());
  auto freshParent = sys::Fstat(fresh->Get());
  if (!heldParent || !freshParent || !heldParent->SameFile(*freshParent)) {
    return Fail(ErrVerify());
  }
  auto freshGate = openGate(fresh->Get(), location_.owner);
  if (!freshGate) return Fail(ErrVerify());
  auto heldInfo = sys::Fstat(gateFd());
  auto freshInfo = sys::Fstat(freshGate->Get());
  if (!heldInfo || !freshInfo || !heldInfo->SameFile(*freshInfo)) return Fail(ErrVerify());
  if (!checkGate(gateFd(), location_.owner)) return Fail(ErrVerify());
  return {};
}

quinda::Status Lease::Close() {
  std::lock_guard<std::mutex> g(mu_);
  Error err;
  if (lock_.Held()) {
    if (auto st = lock_.Release(); !st) err = st.error();
  }
  if (auto st = gate_.Close(); !st) err = joined(err, st.error());
  if (auto st = parent_.Close(); !st) err = joined(err, st.error());
  if (err) return Fail(err);
  return {};
}

// Validation comes after the lock because the gate could be replaced between its opening and the
// lock, and a lock on a file no longer at the path would not stop those who open the new one.
Result<std::unique_ptr<Lease>> lockAndValidate(const Context& ctx, std::unique_ptr<Lease> lease,
                                               bool exclusive,
                                               const std::function<void()>& after_lock) {
  auto locked = sys::LockFd(std::move(lease->gate_),
                            exclusive ? sys::LockMode::kExclusive : sys::LockMode::kShared,
                            lease->location_.path);
  Error err;
  if (!locked) {
    err = sys::IsLockBusy(locked.error()) ? ErrBusy() : locked.error();
  } else {
    lease->lock_ = std::move(*locked);
    if (after_lock) after_lock();
    if (Error done = ctx.Err()) {
      err = done;
    } else if (auto st = lease->validateLocked(); !st) {
      err = st.error();
    }
  }
  if (err) {
    // Nothing stays held after a refusal, the lock included.
    (void)lease->Close();
    return Fail(err);
  }
  return lease;
}

namespace detail {

Result<std::unique_ptr<Lease>> AcquireWithHook(const Context& ctx, const Location& location,
                                               bool exclusive,
                                               const std::function<void()>& after_lock) {
  if (Error done = ctx.Err()) return Fail(done);
  auto parent = openParent(location);
  if (!parent) return Fail(parent.error());
  auto gate = openGate(parent->Get(), location.owner);
  if (!gate) return Fail(gate.error());
  auto lease = std::make_unique<Lease>(location, std::move(*parent), std::move(*gate));
  return lockAndValidate(ctx, std::move(lease), exclusive, after_lock);
}

quinda::Status InitializeAs(const Location& location, uid_t effective_uid) {
  if (location.owner != effective_uid) return Fail(ErrVerify());
  auto parent = openParent(location);
  if (!parent) return Fail(parent.error());
  // O_EXCL lets one caller create the file; the others get EEXIST and go on to check the existing
  // one, which is not rewritten.
  auto created =
      sys::OpenAt(parent->Get(), std::string(kGateName), O_WRONLY | O_CREAT | O_EXCL, kGateMode);
  if (created) {
    std::size_t off = 0;
    while (off < kGateContent.size()) {
      ssize_t n = ::write(created->Get(), kGateContent.data() + off, kGateContent.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(ErrVerify());
      off += static_cast<std::size_t>(n);
    }
    // The creation mask may have taken bits away; the gate's mode is exact.
    if (::fchmod(created->Get(), kGateMode) != 0) return Fail(ErrVerify());
    if (!sys::SyncFd(created->Get())) return Fail(ErrVerify());
    if (!created->Close()) return Fail(ErrVerify());
    // The file's name is an entry in the folder, which syncing the file alone need not save, so
    // the folder is synced too.
    if (!sys::SyncFd(parent->Get())) return Fail(ErrVerify());
  } else {
    int err = sys::ErrnoOf(created.error());
    if (err == ENOENT) return Fail(ErrMissing());
    if (err != EEXIST) return Fail(ErrVerify());
  }
  auto gate = openGate(parent->Get(), location.owner);
  if (!gate) return Fail(gate.error());
  // This lease never takes the lock, so initialising also works while others hold the gate.
  Lease probe(location, std::move(*parent), std::move(*gate));
  auto st = probe.Validate();
  (void)probe.Close();
  return st;
}

}  // namespace detail

Result<std::unique_ptr<Lease>> Acquire(const Context& ctx, bool exclusive) {
  return Acquire(ctx, Location{}, exclusive);
}

Result<std::unique_ptr<Lease>> Acquire(const Context& ctx, const Location& location,
                                       bool exclusive) {
  return detail::AcquireWithHook(ctx, location, exclusive, {});
}

quinda::Status Initialize(const Location& location) {
  return detail::InitializeAs(location, ::geteuid());
}

}  // namespace quinda::installusage
