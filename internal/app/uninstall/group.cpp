// The `uninstall` group. The cleanup inventory, plan and removal live in this folder. It is a plain
// group until its commands land, so it shows in help and completion where it will live.
#include "internal/app/app.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> App::uninstallCommand() {
  auto cmd = std::make_unique<cli::Command>("uninstall");
  cmd->SetShort("Remove Quinda and its local data").SetExample("  quinda uninstall --dry-run");
  return cmd;
}

}  // namespace quinda::app
