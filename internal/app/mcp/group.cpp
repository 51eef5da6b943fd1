// The `mcp` group: the agent server and the saved agent connections.
#include "internal/app/app.hpp"
#include "internal/app/mcp/assembly/serve.hpp"
#include "internal/app/mcp/connections/edit.hpp"
#include "internal/app/mcp/connections/setup.hpp"
#include "internal/app/mcp/connections/show.hpp"

namespace quinda::app {

// The group itself is cheap to build: the production dependencies are made inside the callback, as
// the children are added. show and edit each get a set of their own from the same factory.
std::unique_ptr<cli::Command> App::mcpCommand() {
  auto cmd = std::make_unique<cli::Command>("mcp");
  cmd->SetShort("Set up, inspect or change an agent connection.")
      .SetExample(
          "  quinda mcp setup\n  quinda mcp show quinda-work\n  quinda mcp edit quinda-work");
  // The callback holds a plain pointer to the App, so the App must still exist when it runs.
  cmd->DeferChildren([this](cli::Command& g) {
    g.AddCommand(mcpServeCommand(*this, productionMCPDependencies(*this).sessions));
    g.AddCommand(mcpConfigCommand(*this, productionConnectionSetupDependencies(*this)));
    g.AddCommand(mcpShowCommand(*this, productionConnectionCommandDependencies(*this)));
    g.AddCommand(mcpEditCommand(*this, productionConnectionCommandDependencies(*this)));
  });
  return cmd;
}

}  // namespace quinda::app
