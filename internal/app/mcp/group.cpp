// The `mcp` group. The agent server, its tools and the saved agent connections live in this folder.
// It is a plain group until its commands land, so it shows in help and completion where it will
// live.
#include "internal/app/app.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> App::mcpCommand() {
  auto cmd = std::make_unique<cli::Command>("mcp");
  cmd->SetShort("Serve and configure agent connections")
      .SetExample("  quinda mcp serve --config FILE");
  return cmd;
}

}  // namespace quinda::app
