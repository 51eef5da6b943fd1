// An update or reconciliation approved through the macOS administrator
// prompt, for an agent that has no terminal: osascript runs a short
// AppleScript program whose privileged shell command passes the request
// frame to the helper in base64 and hands its status frame back the same way.
#pragma once

#include <string>
#include <utility>

#include "internal/macnative/launch.hpp"

namespace quinda::macnative {

inline constexpr std::string_view kResultMarker = "QUINDA_MAINTENANCE_RESULT:";
inline constexpr std::string_view kCancelMarker = "QUINDA_MAINTENANCE_CANCELED";
inline constexpr std::size_t kDesktopOutputCap = 16392;
inline constexpr std::chrono::seconds kDesktopLimit{900};

// Only for the user who owns the console, never for root, over a remote
// shell or in a build service; else ErrDesktopUnavailable().
quinda::Status DesktopAvailable(const LaunchSettings& settings);

std::pair<maintenance::Status, Error> DesktopLaunch(const Context& ctx,
                                                    const LaunchSettings& settings,
                                                    const DiagnosticsWriter& diagnostics,
                                                    const StartCallback& started,
                                                    const maintenance::Request& request);

// The nine-line script for a version 2 request.
Result<std::string> desktopScript(const LaunchSettings& settings,
                                  const maintenance::Request& request);

// Starts osascript on the script (in a session of its own) and waits.
std::pair<maintenance::Status, Error> runDesktopCommand(const Context& ctx,
                                                        const LaunchSettings& settings,
                                                        const std::string& script,
                                                        const StartCallback& started);

// Reads the runner's standard output: the cancel marker, or the result
// marker and the base64 status frame.
std::pair<maintenance::Status, Error> decodeDesktopResult(std::string_view output);

}  // namespace quinda::macnative
