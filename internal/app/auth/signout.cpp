#include "internal/app/auth/signout.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "internal/app/auth/saved_outcome.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/auth/fresh_login.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/bitbucket/recovery.hpp"
#include "internal/clierr/local_save.hpp"
#include "internal/config/store.hpp"

namespace quinda::app {

namespace {

// The login's vault, noting whether the sign-out removed any item of it:
// what a login left in the keyring under a name the configuration does not
// hold is removed all the same, and the result says so.
class removalWatch final : public auth::Vault {
 public:
  explicit removalWatch(auth::Vault& inner) : inner_(inner) {}
  Status Delete(std::string_view service, std::string_view account) override {
    Status s = inner_.Delete(service, account);
    if (s) removed_ = true;
    return s;
  }
  Result<std::string> Get(std::string_view service, std::string_view account) override {
    return inner_.Get(service, account);
  }
  bool IsNotFound(const Error& err) const override { return inner_.IsNotFound(err); }
  Status Set(std::string_view service, std::string_view account, std::string_view value) override {
    return inner_.Set(service, account, value);
  }
  bool removed() const { return removed_; }

 private:
  auth::Vault& inner_;
  bool removed_ = false;
};

// How far a sign-out got: whether the login's keychain items are gone, and
// a save of the configuration that was renamed into place but that the disk
// did not confirm.
struct signOutProgress {
  bool credentialGone = false;
  Error unconfirmed;
};

Status signOutLocked(const Context& ctx, const config::RuntimeConfig& starting, bool removeProfile,
                     const std::string& name, const sessionAuthDependencies& deps,
                     auth::Vault& vault, signOutProgress& progress) {
  auto current_rc = deps.load();
  if (!current_rc) return Fail(current_rc.error());
  config::RuntimeConfig& now = *current_rc;

  const bool saved_before = starting.Profiles.count(name) != 0;
  const bool saved_now = now.Profiles.count(name) != 0;
  if (saved_before != saved_now || starting.IsV2() != now.IsV2()) {
    return Fail(auth::ProfileChangedError());
  }

  if (now.IsV2()) {
    config::ProfileV2 start = starting.V2Profile(name).value_or(config::ProfileV2{});
    std::optional<config::ProfileV2> current = now.V2Profile(name);
    if (current && !auth::SameProfileSecurity(start, *current)) {
      return Fail(auth::ProfileChangedError());
    }
    if (!current) {
      // A first sign-in stopped before its first document write left a
      // staged credential and its journal that no pointer names: they go
      // first, as the next sign-in of the name would take them.
      auth::FreshLoginPreparation settled =
          auth::PrepareFreshLoginWithVault(ctx, vault, name, {}, {}, std::nullopt);
      if (settled.error) return Fail(settled.error);
      return auth::DeleteWithVault(vault, name);
    }
    sessionCleanupStore store = makeSessionCleanupStore(ctx, deps, name);
    auth::LogoutResult out =
        auth::LogoutProfileWithVault(ctx, vault, name, store.load, store.swap, *current);
    progress.credentialGone = out.removed;
    progress.unconfirmed = out.unconfirmed;
    if (out.error) return Fail(out.error);
    if (!auth::SameProfileSecurity(start, out.profile)) return Fail(auth::ProfileChangedError());
    if (!removeProfile) return {};
    return deps.swap(ctx, name, out.profile, std::nullopt);
  }

  auto before = starting.Profiles.find(name);
  auto after = now.Profiles.find(name);
  if (before != starting.Profiles.end() && after != now.Profiles.end() &&
      !(before->second == after->second)) {
    return Fail(auth::ProfileChangedError());
  }
  auto deleted = auth::DeleteWithVault(vault, name);
  if (!deleted) return deleted;
  progress.credentialGone = true;
  if (!removeProfile) return {};
  now.DeleteProfile(name);
  if (now.ActiveProfile == name) now.ActiveProfile.clear();
  return config::SaveRuntime(ctx, now);
}

// A save of the sign-out that failed or that the disk did not confirm, after
// the login's credential was removed: the local save's record, which says
// that the credential is gone and how the login is left, and names the read
// command that shows it. nullptr for any other failure.
clierr::Record unsavedSignOut(const Error& err, const std::string& login, bool removeProfile,
                              bool v2) {
  const std::string what = removeProfile ? fmt::format("the removal of the saved login {}", login)
                                         : fmt::format("the sign-out of {}", login);
  std::string done = "Its credential was removed from the keyring.";
  if (removeProfile && !config::IsDurabilityUnknown(err)) {
    done += v2 ? " The login stays saved, signed out." : " The login stays saved.";
  }
  clierr::Record r = clierr::LocalSaveFailed(err, what, done);
  if (!r) return nullptr;
  r->Reconciliation = {"quinda auth status --profile " + bitbucket::recoveryQuote(login)};
  return r;
}

}  // namespace

Status logoutSavedProfile(const Context& ctx, const config::RuntimeConfig& starting,
                          bool removeProfile, std::string_view name,
                          const sessionAuthDependencies& deps, bool* itemsRemoved) {
  if (!deps.load || !deps.acquire || !deps.swap || !deps.vault) {
    return Fail("sign-out dependencies are incomplete");
  }
  const std::string login(name);
  auto tx = deps.acquire(ctx, login);
  if (!tx) return Fail(tx.error());
  // The sign-out journals its work in the keychain before it replaces the
  // configuration: a process that holds the configuration lock is waited for
  // first, so an interrupt during that wait leaves nothing begun.
  if (Status free = awaitConfigurationLock(ctx, "nothing was signed out"); !free) {
    (void)auth::CloseTransaction(tx->get());
    return free;
  }
  removalWatch vault(*deps.vault);
  signOutProgress progress;
  Status result = signOutLocked(ctx, starting, removeProfile, login, deps, vault, progress);
  (void)auth::CloseTransaction(tx->get());
  if (itemsRemoved != nullptr) *itemsRemoved = vault.removed();
  const bool v2 = starting.IsV2();
  if (!result) {
    if (progress.credentialGone) {
      if (clierr::Record r = unsavedSignOut(result.error(), login, removeProfile, v2)) {
        return clierr::Fail(r);
      }
    }
    if (unconfirmedSave(result.error())) {
      return Fail(savedLoginOutcomeUnknown(
          "the sign-out was saved but the configuration write could not be confirmed", login,
          result.error()));
    }
    return result;
  }
  // Signed out, but the quarantined login's save was not confirmed.
  if (progress.unconfirmed) {
    if (clierr::Record r = unsavedSignOut(progress.unconfirmed, login, false, v2)) {
      return clierr::Fail(r);
    }
  }
  return result;
}

}  // namespace quinda::app
