// The `update` group. The release check, the update notice and the update command live in this
// folder. It is a plain group until its commands land, so it shows in help and completion where it
// will live.
#include "internal/app/app.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> App::updateCommand() {
  auto cmd = std::make_unique<cli::Command>("update");
  cmd->SetShort("Check for and install updates").SetExample("  quinda update");
  return cmd;
}

}  // namespace quinda::app
