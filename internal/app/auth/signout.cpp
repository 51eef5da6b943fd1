#include "internal/app/auth/signout.hpp"

#include <optional>
#include <string>

#include "internal/app/auth/saved_outcome.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/auth/fresh_login.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/transaction.hpp"

namespace quinda::app {

namespace {

Status signOutLocked(const Context& ctx, const config::RuntimeConfig& starting, bool removeProfile,
                     const std::string& name, const sessionAuthDependencies& deps) {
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
          auth::PrepareFreshLoginWithVault(ctx, *deps.vault, name, {}, {}, std::nullopt);
      if (settled.error) return Fail(settled.error);
      return auth::DeleteWithVault(*deps.vault, name);
    }
    sessionCleanupStore store = makeSessionCleanupStore(ctx, deps, name);
    auth::LogoutResult out =
        auth::LogoutProfileWithVault(ctx, *deps.vault, name, store.load, store.swap, *current);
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
  auto deleted = auth::DeleteWithVault(*deps.vault, name);
  if (!deleted) return deleted;
  if (!removeProfile) return {};
  now.DeleteProfile(name);
  if (now.ActiveProfile == name) now.ActiveProfile.clear();
  return config::SaveRuntime(ctx, now);
}

}  // namespace

Status logoutSavedProfile(const Context& ctx, const config::RuntimeConfig& starting,
                          bool removeProfile, std::string_view name,
                          const sessionAuthDependencies& deps) {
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
  Status result = signOutLocked(ctx, starting, removeProfile, login, deps);
  (void)auth::CloseTransaction(tx->get());
  if (!result && unconfirmedSave(result.error())) {
    return Fail(savedLoginOutcomeUnknown(
        "the sign-out was saved but the configuration write could not be confirmed", login,
        result.error()));
  }
  return result;
}

}  // namespace quinda::app
