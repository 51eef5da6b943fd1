// What the version 2 login commit and `auth logout` bind beside the stored
// login dependency record (storedSessionAuthDependencies, with the session
// loader): the cleanup store of one login and the fresh-login preparation
// step.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/app/session/session.hpp"
#include "internal/auth/cleanup_journal.hpp"
#include "internal/auth/fresh_login.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"

namespace quinda::app {

// The cleanup store of one login: load gives its stored version 2 profile
// ("credential_profile_changed" when the configuration no longer has it, a
// read failure unchanged); save replaces it by compare-and-swap under the
// store's context, always naming both profiles, so it never removes a login.
struct loginCleanupStore {
  std::string name;
  Context ctx = Context::Background();
  auth::ProfileReload load;
  std::function<Status(const config::ProfileV2& expected, const config::ProfileV2& next)> save;
};
loginCleanupStore makeLoginCleanupStore(const sessionAuthDependencies& deps, const Context& ctx,
                                        const std::string& name);

// The fresh-login preparation step the version 2 login commit runs before it
// stages a credential: settles what an interrupted operation of the login left
// in the keychain and the configuration, reading and writing the profile only
// through the cleanup store. stored is nullopt for a name the configuration
// does not hold (then only the leftovers of an unpublished new login go).
// Gives the preparation's result unchanged.
using freshLoginStep = std::function<auth::FreshLoginPreparation(
    const Context& ctx, const std::string& name, const std::optional<config::ProfileV2>& stored)>;
freshLoginStep freshLoginPreparationStep(
    std::function<sessionAuthDependencies()> make = storedSessionAuthDependencies);

}  // namespace quinda::app
