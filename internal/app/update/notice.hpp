// The quiet update notice: after an interactive command succeeded, at most
// one line on the error stream naming a newer published release. The check
// behind it is the automatic release check, given 200 ms; it never installs
// anything and never fails the command.
#pragma once

#include <chrono>

#include "internal/app/app.hpp"
#include "internal/base/context.hpp"
#include "internal/cli/command.hpp"

namespace quinda::app {

inline constexpr std::chrono::milliseconds kQuietCheckBudget{200};

// The build, the terminals and output mode, the environment and the
// command's annotations and place in the tree all allow the notice.
bool quietUpdateEligible(App& app, const cli::Command& cmd);

// The check and, when due, the notice line. Silent on every failure.
void quietUpdateCheckWith(App& app, const Context& ctx, const cli::Command& cmd);

}  // namespace quinda::app
