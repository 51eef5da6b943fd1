// The `pr` group. Pull-request reads, reviews, authoring and merges live in this folder. It is a
// plain group until its commands land, so it shows in help and completion where it will live.
#include "internal/app/app.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> App::prCommand() {
  auto cmd = std::make_unique<cli::Command>("pr");
  cmd->SetShort("Work with pull requests")
      .SetExample(
          "  quinda pr list --repo workspace/repository\n"
          "  quinda pr view 42 --repo workspace/repository");
  return cmd;
}

}  // namespace quinda::app
