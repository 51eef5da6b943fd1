// The command guard's rules and error mapping: which commands run inside the
// two leases, and what a refused lease tells the user.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/usage/usage.hpp"

namespace quinda::app {

// The page where the signed installer can be downloaded again.
inline constexpr const char* kInstallPage = "https://quinda.dev/install/";

// False for help groups, the root, and every command under the top-level words
// help, version, uninstall, completion and the completion-request commands.
bool commandUsesState(const cli::Command& cmd);

// The error a guarded command returns when the installation gate is refused.
Error installationError(const Error& err);
// The same for the per-user usage lease.
Error usageError(const Error& err);

// What is wrong with a path of the configuration folder and what mends it,
// as sentences that begin with the path ("/home/ada/.config/quinda is a
// symbolic link ... Remove it ..."), for a refusal and for the removal
// preview.
std::string unsafePathText(const usage::PathFinding& f);

}  // namespace quinda::app
