// The per-login transaction: an exclusive advisory lock on one lock file per
// saved login, held while a process reads, refreshes, commits or signs out
// that login. It is bound to its open file, so it also excludes other
// transactions of the same process, and it is not re-entrant: a holder passes
// the transaction down instead of taking it again. Always taken before the
// configuration lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/sys/lock.hpp"

namespace quinda::auth {

// How often a busy lock is tried again.
inline constexpr std::chrono::milliseconds kProfileLockRetry{100};

class ProfileTransaction {
 public:
  ProfileTransaction(const ProfileTransaction&) = delete;
  ProfileTransaction& operator=(const ProfileTransaction&) = delete;
  ~ProfileTransaction() { (void)Close(); }

  // Releases the lock once; later calls (and calls on a null transaction
  // through CloseTransaction) do nothing. Safe to call from several threads.
  Status Close();

  // Taken for this name, still held, and (when root is not empty) over the
  // lock file that root and name give.
  bool validAt(std::string_view name, std::string_view root) const;

  const std::string& Name() const { return name_; }
  const std::string& LockPath() const { return path_; }

 private:
  friend Result<std::unique_ptr<ProfileTransaction>> AcquireProfileTransactionAt(const Context&,
                                                                                 std::string_view,
                                                                                 std::string_view,
                                                                                 Sleeper&);
  ProfileTransaction(std::string name, sys::FileLock lock)
      : name_(std::move(name)), path_(lock.Path()), lock_(std::move(lock)) {}

  std::string name_;
  std::string path_;
  sys::FileLock lock_;
  std::atomic<bool> active_{true};
};

// Close on a transaction that may be null.
Status CloseTransaction(ProfileTransaction* tx);
bool validAt(const ProfileTransaction* tx, std::string_view name, std::string_view root);

// The lock file of a login: <root>/quinda/locks/oauth-<name>.lock, or, with
// an empty root, the locks folder of the user configuration folder.
Result<std::string> profileLockPath(std::string_view root, std::string_view name);

// Takes the login's lock, trying again every 100 ms (on the sleeper) until it
// is won or the context ends; the context alone bounds the wait.
Result<std::unique_ptr<ProfileTransaction>> AcquireProfileTransactionAt(
    const Context& ctx, std::string_view root, std::string_view name,
    Sleeper& sleeper = RealSleeper());
// AcquireProfileTransactionAt with an empty root.
Result<std::unique_ptr<ProfileTransaction>> AcquireProfileTransaction(const Context& ctx,
                                                                      std::string_view name);

// Deep equality except expires_at, credential_generation,
// pending_credential_generation and state, which a refresh or transition may
// change without the login becoming another one.
bool SameProfileSecurity(const config::ProfileV2& a, const config::ProfileV2& b);

// "credential_profile_changed": the login changed under a holder of its lock.
Error ProfileChangedError();

}  // namespace quinda::auth
