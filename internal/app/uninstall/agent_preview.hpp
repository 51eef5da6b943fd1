// The agents' uninstall preview: category states, blockers and the kinds of
// data that stay behind, from an inventory taken without any keychain query.
// It names no path, count or keychain and never removes anything. The MCP
// maintenance tools call it; it is kept apart from the command's flags.
#pragma once

#include "internal/app/app.hpp"
#include "internal/base/context.hpp"
#include "internal/uninstall/inventory.hpp"

namespace quinda::app {

// The preview for this application's user; the fixed root preview when the
// program runs as root.
uninstall::AgentPreview uninstallAgentPreview(App& app, const Context& ctx);

}  // namespace quinda::app
