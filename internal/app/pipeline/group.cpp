// The `pipeline` group. Pipeline reads, runs, waits, stops, logs and test reports live in this
// folder. It is a plain group until its commands land, so it shows in help and completion where it
// will live.
#include "internal/app/app.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> App::pipelineCommand() {
  auto cmd = std::make_unique<cli::Command>("pipeline");
  cmd->SetShort("Run and inspect pipelines")
      .SetExample("  quinda pipeline list --repo workspace/repository");
  return cmd;
}

}  // namespace quinda::app
