// Signing one saved login out: every keychain item of its credential goes
// and, on request, the saved login itself. Runs under the login's own lock,
// the lock sessions, refreshes and login commits take, and refuses to act
// when the login changed after the caller first read it.
#pragma once

#include <string_view>

#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/runtime.hpp"

namespace quinda::app {

// starting is the configuration as the caller loaded it before calling. Of
// the dependencies, vault, load, acquire and swap are used; a version 1
// document is written back with config::SaveRuntime. itemsRemoved, when
// given, is set to whether any keychain item of the name was removed, also
// when the name is no saved login (what a login kept in another
// configuration folder, or in one since removed, left under it).
//
// A save that failed after the credential was removed, or that the disk did
// not confirm, is the local save's record (clierr::LocalSaveFailed), which
// says that the credential was removed and how the login is left.
Status logoutSavedProfile(const Context& ctx, const config::RuntimeConfig& starting,
                          bool removeProfile, std::string_view name,
                          const sessionAuthDependencies& deps, bool* itemsRemoved = nullptr);

}  // namespace quinda::app
