/*
 * Guards a saved login with an exclusive file lock, so that one holder at a time can work on it.
 * Acquisition checks the name, then the context, builds the lock path, makes its folder and waits
 * for the lock. The transaction it returns owns the lock until Close or destruction. One atomic
 * flag decides both whether validAt still accepts the transaction and which Close call releases.
 * The remaining functions compare two copies of a login and build the errors callers see.
 */
#include "internal/auth/transaction.hpp"

#include <unistd.h>

#include "internal/clierr/error.hpp"
#include "internal/clierr/local_save.hpp"
#include "internal/config/names.hpp"
#include "internal/config/path.hpp"
#include "internal/sys/dirs.hpp"

namespace quinda::auth {

namespace {

// The 8 is the exit status for an ordinary cause. A cancellation kept as the cause makes
// clierr::Exit give 130 instead, so the cause must stay attached.
clierr::Record waitUnavailable(Error cause) {
  // The lock file could not be made (a full disk, a read-only folder): no
  // wait is involved, and retrying does not help until the cause is mended.
  if (clierr::Record local = clierr::LocalSaveFailed(cause)) return local;
  auto r = clierr::Wrap("credential_profile_wait_unavailable",
                        "Could not wait for this saved login. Retry the command when local "
                        "credential access is available.",
                        8, std::move(cause));
  r->Outcome = std::string(clierr::OutcomeNotSent);
  r->Retryable = true;
  return r;
}

// Gives an empty string when the working directory can't be read, which validAt has to treat as no
// match.
std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return config::CleanPath(path);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return {};
  // Cuts the buffer at getcwd's terminator; without this the unused zero bytes would stay in the
  // middle of the joined path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return config::JoinPath(cwd, path);
}

}  // namespace

// The name goes into the file name unchecked, so it must already have passed ValidateProfileName.
Result<std::string> profileLockPath(std::string_view root, std::string_view name) {
  std::string folder;
  if (root.empty()) {
    auto dir = sys::ConfigDir();
    if (!dir) return Fail(dir.error());
    folder = *dir;
  } else {
    folder = config::JoinPath(root, "quinda");
  }
  return config::JoinPath(config::JoinPath(folder, "locks"),
                          "oauth-" + std::string(name) + ".lock");
}

Status ProfileTransaction::Close() {
  // The exchange lets one caller through even when several race. The flag drops before the
  // release, so validAt is already false when another process can win the lock. A failed release
  // is reported to that caller alone and is not tried again.
  if (!active_.exchange(false)) return {};
  return lock_.Release();
}

bool ProfileTransaction::validAt(std::string_view name, std::string_view root) const {
  if (name_ != name || !active_.load()) return false;
  if (root.empty()) return true;
  auto expected = profileLockPath(root, name);
  if (!expected) return false;
  // Either path may be relative, so both are resolved against the working directory at the time of
  // this call.
  std::string a = absolute(*expected), b = absolute(path_);
  // Two failed lookups would compare equal as empty strings, hence the explicit checks.
  return !a.empty() && !b.empty() && a == b;
}

Status CloseTransaction(ProfileTransaction* tx) {
  if (tx == nullptr) return {};
  return tx->Close();
}

bool validAt(const ProfileTransaction* tx, std::string_view name, std::string_view root) {
  return tx != nullptr && tx->validAt(name, root);
}

Result<std::unique_ptr<ProfileTransaction>> AcquireProfileTransactionAt(const Context& ctx,
                                                                        std::string_view root,
                                                                        std::string_view name,
                                                                        Sleeper& sleeper) {
  if (Status s = config::ValidateProfileName(name); !s) {
    auto r = clierr::Wrap("invalid_profile_name", "Invalid saved login name", 2, s.error());
    r->Outcome = std::string(clierr::OutcomeNotSent);
    return clierr::Fail(r);
  }
  // Checked before MkdirAll, so a context that has already ended leaves no folders behind.
  if (Error e = ctx.Err()) return clierr::Fail(waitUnavailable(e));
  auto path = profileLockPath(root, name);
  if (!path) return clierr::Fail(waitUnavailable(path.error()));
  if (Status s = sys::MkdirAll(config::DirName(*path), 0700); !s) {
    return clierr::Fail(waitUnavailable(s.error()));
  }
  sys::LockOptions announced;
  announced.announce = true;
  auto lock =
      sys::LockRetry(ctx, *path, sys::LockMode::kExclusive, kProfileLockRetry, sleeper, announced);
  if (!lock) return clierr::Fail(waitUnavailable(lock.error()));
  // A lock won just as the context ended is given back, so no failure leaves it held.
  if (Error e = ctx.Err()) {
    (void)lock->Release();
    return clierr::Fail(waitUnavailable(e));
  }
  // The constructor is private and open to this friend function, so std::make_unique could not
  // call it.
  return std::unique_ptr<ProfileTransaction>(
      new ProfileTransaction(std::string(name), std::move(*lock)));
}

Result<std::unique_ptr<ProfileTransaction>> AcquireProfileTransaction(const Context& ctx,
                                                                      std::string_view name) {
  return AcquireProfileTransactionAt(ctx, "", name);
}

// Works on copies with the four fields blanked, then compares whole profiles. A field added to the
// comparison of ProfileV2 therefore counts as a difference unless it is cleared here too.
bool SameProfileSecurity(const config::ProfileV2& a, const config::ProfileV2& b) {
  config::ProfileV2 x = a, y = b;
  for (config::ProfileV2* p : {&x, &y}) {
    p->ExpiresAt.clear();
    p->CredentialGeneration = 0;
    p->PendingCredentialGeneration = 0;
    p->State.clear();
  }
  return x == y;
}

Error ProfileChangedError() {
  auto r = clierr::New("credential_profile_changed",
                       "This saved login changed while the command was running. Run the command "
                       "again to use its current account and permissions.",
                       6);
  r->Outcome = std::string(clierr::OutcomeNotSent);
  r->Retryable = false;
  return clierr::ToError(r);
}

}  // namespace quinda::auth
