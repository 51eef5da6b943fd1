// Taking the machine-wide installation usage gate for a command, and the
// official-path rule: a missing gate is an error only for the command
// installed at /usr/local/bin/quinda (or when the program cannot tell where
// it was started from).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/app.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/installusage/gate.hpp"

namespace quinda::app {

inline constexpr std::string_view kOfficialCommandPath = "/usr/local/bin/quinda";

// The path the program was started by, as the system got it from the caller
// (symbolic links not resolved); a relative one is joined to the working
// folder at start-up. Read once; nullopt when unknown.
std::optional<std::string> startedExecutablePath();

// The reported path made absolute against cwd, one leading "./" dropped.
std::optional<std::string> absoluteExecutablePath(std::string_view reported, std::string_view cwd);

using gateAcquireFunc = std::function<Result<std::unique_ptr<installusage::Lease>>(
    const Context& ctx, const installusage::Location& location, bool exclusive)>;

// Takes the gate shared; gives null with no error when the gate is missing
// and the program does not run from the official path.
Result<std::unique_ptr<installationGuard>> acquirePlatformInstallation(
    const Context& ctx, const std::function<std::optional<std::string>()>& executable,
    const gateAcquireFunc& acquire = {});

}  // namespace quinda::app
