/*
 * Grants, re-checks and releases the lease on the configuration folder. Acquire and AcquireAs run
 * the same steps: check the root's text, resolve its base, open the folder, open the lock file in
 * it, try the lock, then validate everything again while the lock is held. Validation opens folder
 * and lock file afresh by path and compares them with the held descriptors, so a lease is handed
 * out only when both agree. A bare ErrUnavailable leads to a call of Diagnose, which may find the
 * path to name. The mutex of a Lease keeps Close and Validate from overlapping.
 */
#include "internal/usage/usage.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include "internal/json/value.hpp"
#include "internal/oauthprotocol/strict.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/proc.hpp"
#include "internal/usage/platform.hpp"

namespace quinda::usage {

// Built on first use, so other code can wrap it whatever the order of static initialization; the
// first call is thread safe.
const Error& ErrUnavailable() {
  static const Error e = Error::Msg(
      "local usage or cleanup bookkeeping is unsafe or unreadable; inspect the local cleanup "
      "state before continuing");
  return e;
}

const Error& ErrInUse() {
  static const Error e = Error::Msg(
      "local state is in use; finish running commands and close agent connections before "
      "cleanup");
  return e;
}

const Error& ErrCleanupPending() {
  static const Error e =
      Error::Msg("local data cleanup is unfinished; run quinda uninstall --data-only to continue");
  return e;
}

std::string CreateFailedNode::Text() const {
  return fmt::format("{} could not be created (errno {})", path_, err_);
}

std::string UnsafePathNode::Text() const {
  return finding_.path + " is not safe to use";
}

std::string UnsafeModeNode::Text() const {
  // Octal padded to four digits: mode 0700 prints as 0700, not as decimal 448.
  return fmt::format("{} has mode {:04o}; it must be {:04o}", path_, found_, wanted_);
}

Result<std::string> resolveRoot(const std::string& root) {
  return resolveRoot(root, sys::CurrentUid());
}

// Only the part before the last slash goes through realpath; the last element is put back as text,
// so the folder may be missing while its parent may not. With .config linked to /data/cfg,
// "/home/u/.config/quinda" gives "/data/cfg/quinda".
Result<std::string> resolveRoot(const std::string& root, uid_t uid) {
  const size_t slash = root.rfind('/');
  if (slash == std::string::npos || slash == 0) return root;
  char resolved[PATH_MAX];
  if (::realpath(root.substr(0, slash).c_str(), resolved) == nullptr) {
    return Fail(ErrUnavailable());
  }
  std::string out = std::string(resolved) + root.substr(slash);
  // The folder itself a link the user made: followed once, here. The walks
  // from "/" then hold what it leads to to the folder's own rules (folders on
  // the way the user's or root's, the folder the user's with mode 0700), so
  // a link into another user's folder is still refused.
  if (auto link = sys::Lstat(out); link && link->IsSymlink() && link->uid == uid) {
    if (::realpath(out.c_str(), resolved) == nullptr) return Fail(ErrUnavailable());
    out = resolved;
  }
  // Following links can lengthen the path past kMaxRootBytes, so the result is held to the same
  // rules as the input.
  if (!validRootPath(out)) return Fail(ErrUnavailable());
  return out;
}

bool validRootPath(std::string_view root) {
  if (root.empty() || root.front() != '/' || root == "/" || root.size() > kMaxRootBytes) {
    return false;
  }
  if (root.back() == '/') return false;
  // Lexically clean: no empty, "." or ".." element.
  size_t i = 1;
  // In "/a//b" the second round starts at index 3, finds the slash right there and gets an empty
  // element, which is refused.
  while (i <= root.size()) {
    size_t j = root.find('/', i);
    if (j == std::string_view::npos) j = root.size();
    std::string_view e = root.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return false;
    i = j + 1;
  }
  for (size_t k = 0; k < root.size(); ++k) {
    // As a signed char, a UTF-8 byte such as 0xC3 would be negative and fail the test against
    // 0x20, refusing accented names.
    auto c = static_cast<unsigned char>(root[k]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && k + 1 < root.size()) {
      auto d = static_cast<unsigned char>(root[k + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  return true;
}

// Members other than schema_version and phase are not looked at, so a record that carries more of
// them still counts.
bool validProgress(std::string_view bytes) {
  json::Value v;
  if (!oauthprotocol::StrictDecode(bytes, v) || !v.IsObject()) return false;
  const json::Value* schema = v.Find("schema_version");
  if (schema == nullptr || !schema->IsString() || schema->Str() != kJournalSchema) return false;
  const json::Value* phase = v.Find("phase");
  if (phase == nullptr || !phase->IsString()) return false;
  const std::string_view p = phase->Str();
  // The empty check must come before p[0] is read. "user_files" passes, "1st" fails on its first
  // character.
  if (p.empty() || p.size() > 64 || p[0] < 'a' || p[0] > 'z') return false;
  for (char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// lock_ starts out empty; until Acquirer sets it, Validate refuses the lease.
Lease::Lease(std::string root_path, std::string walk_path, sys::UniqueFd root, bool exclusive,
             uid_t uid)
    : root_path_(std::move(root_path)),
      walk_path_(std::move(walk_path)),
      root_(std::move(root)),
      exclusive_(exclusive),
      uid_(uid) {}

// The status is dropped here, so a caller who must know about a failed close has to call Close
// itself.
Lease::~Lease() {
  (void)Close();
}

Status Lease::Validate() {
  std::lock_guard<std::mutex> hold(mu_);
  return validateLocked();
}

// Expects mu_ to be held, because it reads descriptors that Close may otherwise close meanwhile.
Status Lease::validateLocked() {
  if (!root_.Valid() || !lock_.Valid()) return Fail(ErrUnavailable());
  auto fresh_root = platform::openExistingRoot(walk_path_, uid_);
  if (!fresh_root) return Fail(fresh_root.error());
  auto held_info = sys::Fstat(root_.Get());
  auto fresh_info = sys::Fstat(fresh_root->Get());
  if (!held_info || !fresh_info || !platform::validFolder(*held_info, uid_) ||
      !platform::validFolder(*fresh_info, uid_) || !held_info->SameFile(*fresh_info)) {
    return Fail(ErrUnavailable());
  }
  // If the lock file were replaced, another process could lock the new one while this lease still
  // holds the old, and neither would notice the other. Comparing identities catches that.
  auto fresh_lock = platform::openExistingLock(fresh_root->Get(), walk_path_, uid_);
  if (!fresh_lock) return Fail(fresh_lock.error());
  auto held_lock = sys::Fstat(lock_.Get());
  auto fresh_lock_info = sys::Fstat(fresh_lock->Get());
  if (!held_lock || !fresh_lock_info || !platform::validLockFile(*held_lock, uid_) ||
      !platform::validLockFile(*fresh_lock_info, uid_) || !held_lock->SameFile(*fresh_lock_info)) {
    return Fail(ErrUnavailable());
  }
  // The cleanup itself runs under the exclusive lease and must be able to resume, so a journal
  // does not stop it.
  if (exclusive_) return {};
  return platform::pending(fresh_root->Get(), uid_);
}

std::vector<CreatedPath> Lease::CreatedPaths() const {
  std::lock_guard<std::mutex> hold(mu_);
  return created_;
}

Status Lease::Close() {
  std::lock_guard<std::mutex> hold(mu_);
  // Closing the descriptor releases the advisory lock with it.
  Status lock_closed = lock_.Valid() ? lock_.Close("usage lock") : Status{};
  // Closed even when closing the lock failed, so one failure does not leave the other descriptor
  // open.
  Status root_closed = root_.Valid() ? root_.Close("usage folder") : Status{};
  if (!lock_closed && !root_closed) {
    return Fail(Error::WithText(
        lock_closed.error().Message() + "\n" + root_closed.error().Message(), lock_closed.error()));
  }
  if (!lock_closed) return lock_closed;
  return root_closed;
}

// Builds a lease step by step; a friend of Lease so the steps stay private.
class Acquirer {
 public:
  static Result<std::unique_ptr<Lease>> Run(const Context& ctx, const std::string& root,
                                            bool exclusive, uid_t uid) {
    if (Error e = ctx.Err()) return Fail(e);
    if (!validRootPath(root)) return Fail(ErrUnavailable());
    auto walk = resolveRoot(root, uid);
    if (!walk) return Fail(walk.error());
    bool root_created = false;
    auto root_fd = platform::openRoot(*walk, uid, &root_created);
    if (!root_fd) return Fail(root_fd.error());
    // From here on the unique_ptr closes whatever was opened on a failure.
    std::unique_ptr<Lease> lease(new Lease(root, *walk, std::move(*root_fd), exclusive, uid));
    if (Error e = ctx.Err()) return Fail(e);
    bool lock_created = false;
    auto lock_fd = platform::openLock(lease->root_.Get(), *walk, uid, &lock_created);
    if (!lock_fd) return Fail(lock_fd.error());
    lease->lock_ = std::move(*lock_fd);
    if (Status s = platform::tryLock(lease->lock_.Get(), exclusive); !s) return Fail(s.error());
    if (Error e = ctx.Err()) return Fail(e);
    // Has to follow tryLock: the folder or lock file may have been swapped, or a journal left
    // behind, between opening and locking.
    if (Status s = lease->Validate(); !s) return Fail(s.error());
    if (root_created) {
      // Read from the descriptor rather than the path, so the identity is that of the object held.
      auto info = sys::Fstat(lease->root_.Get());
      if (!info) return Fail(ErrUnavailable());
      lease->created_.push_back({lease->walk_path_, *info});
    }
    if (lock_created) {
      auto info = sys::Fstat(lease->lock_.Get());
      if (!info) return Fail(ErrUnavailable());
      lease->created_.push_back({lease->walk_path_ + "/" + std::string(kLockName), *info});
    }
    return lease;
  }
};

namespace {

// A refusal that names nothing is looked into once it happened, so the person
// learns which path is at fault and why; the refusal stands either way.
Result<std::unique_ptr<Lease>> explained(Result<std::unique_ptr<Lease>> taken,
                                         const std::string& root, uid_t uid) {
  // Success, other errors and refusals that already carry their details pass through untouched.
  if (taken || !taken.error().Is(ErrUnavailable()) ||
      taken.error().As<UnsafeModeNode>() != nullptr ||
      taken.error().As<CreateFailedNode>() != nullptr) {
    return taken;
  }
  auto found = Diagnose(root, uid);
  // The cause may be gone by the time Diagnose looks; the plain refusal is returned then.
  if (!found) return taken;
  return Fail(Error(std::make_shared<UnsafePathNode>(std::move(*found))));
}

}  // namespace

Result<std::unique_ptr<Lease>> Acquire(const Context& ctx, const std::string& root,
                                       bool exclusive) {
  const uid_t uid = sys::CurrentUid();
  return explained(Acquirer::Run(ctx, root, exclusive, uid), root, uid);
}

namespace detail {
// Only the user id the rules are checked against changes; the process keeps its own credentials.
Result<std::unique_ptr<Lease>> AcquireAs(const Context& ctx, const std::string& root,
                                         bool exclusive, uid_t uid) {
  return explained(Acquirer::Run(ctx, root, exclusive, uid), root, uid);
}
}  // namespace detail

}  // namespace quinda::usage
