// How every agent server ends a call its host left behind: the writes and
// update_apply, which may have changed something already, have the
// library's grace when the host leaves; one abandoned then, or whose answer
// could not be written, is reported on the App's standard error, since the
// agent may never read it.
#pragma once

#include <string>
#include <string_view>

#include "internal/app/app.hpp"
#include "internal/mcp/server.hpp"

namespace quinda::app {

void mcpLeaveOptions(App& app, mcp::ServerOptions& options);
// That report: one line naming the tool and its outcome record.
std::string mcpLeftBehindLine(std::string_view tool, const std::string& answer);

}  // namespace quinda::app
