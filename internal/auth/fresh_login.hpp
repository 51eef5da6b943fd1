// Bringing a saved version 2 login into a settled state before its owner
// changes it: fresh-login preparation (before a new credential replaces the
// current one), the journaled sign-out, and the finish of a transition whose
// outcome the configuration already shows. Each first finishes what an
// interrupted earlier command left, then does its own work under the cleanup
// journal, so that the next command can resume any failure. Callers hold the
// login's transaction.
#pragma once

#include <optional>
#include <string_view>

#include "internal/auth/cleanup_journal.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"

namespace quinda::auth {

// The profile now stored for the login, also when error is set. nullopt:
// the configuration no longer holds (or never held) the login, as after the
// rollback of a brand-new login whose pending profile was then removed.
struct FreshLoginPreparation {
  std::optional<config::ProfileV2> profile;
  Error error;
  bool ok() const { return !error; }
};

// Settles the login: resumes its cleanup journal, finishes or rolls back a
// pending transition (publishing its destination), or abandons a pending
// refresh candidate (quarantining the profile). current is the profile the
// configuration holds, nullopt when it holds none for this name; then only
// the leftovers of a new login that never published its pending profile are
// rolled back.
FreshLoginPreparation PrepareFreshLoginWithVault(const Context& ctx, Vault& vault,
                                                 std::string_view profile,
                                                 const ProfileReload& reload,
                                                 const ProfileCompareAndSwap& compare_and_swap,
                                                 const std::optional<config::ProfileV2>& current);

struct LogoutResult {
  config::ProfileV2 profile;  // on success the quarantined form that was published
  Error error;
  // The quarantined form is in place, but the disk did not confirm its save
  // (no failure: every item is gone all the same).
  Error unconfirmed;
  // Every keychain item of the login is gone: on success, and on a failure
  // of the save that followed their removal.
  bool removed = false;
  bool ok() const { return !error; }
};

// The journaled sign-out: publishes the quarantined form of the profile and
// deletes every keychain item of the login. A login whose active pointer or
// cleanup journal is damaged (which stops every other command) has its items
// removed by the names its profile gives instead. Removing the login from
// the configuration is the caller's.
LogoutResult LogoutProfileWithVault(const Context& ctx, Vault& vault, std::string_view profile,
                                    const ProfileReload& reload,
                                    const ProfileCompareAndSwap& compare_and_swap,
                                    const config::ProfileV2& current);

// Completes or rolls back a transition whose journal is still stored while
// the configuration already shows its outcome (published has no pending
// generation), so that the keychain matches the published profile.
Status FinishPublishedTransitionWithVault(Vault& vault, std::string_view profile,
                                          const config::ProfileV2& published);

}  // namespace quinda::auth
