// An update or reconciliation approved by a person at a terminal.
#pragma once

#include <utility>

#include "internal/macnative/launch.hpp"

namespace quinda::macnative {

// Checks the helper, asks sudo for approval ("-v"), runs "sudo -n -- <helper>"
// with the request frame and decodes the status frame it answers with.
// A decoded status comes with the helper's exit error, if any; output that is
// no status frame is an open outcome (ErrReconcile()) when the helper failed
// and ErrInvalidRequest() when it exited with 0. The identity given to
// `started` is the sudo process's.
std::pair<maintenance::Status, Error> TerminalLaunch(const Context& ctx,
                                                     const LaunchSettings& settings,
                                                     const DiagnosticsWriter& diagnostics,
                                                     const StartCallback& started,
                                                     const maintenance::Request& request);

}  // namespace quinda::macnative
