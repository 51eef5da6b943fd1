// The command groups whose commands are still being built. Each is a plain
// group for now, so it shows in help and completion where it will live.
#include "internal/app/app.hpp"

namespace quinda::app {
namespace {

std::unique_ptr<cli::Command> group(std::string name, std::string summary, std::string example) {
  auto cmd = std::make_unique<cli::Command>(std::move(name));
  cmd->SetShort(std::move(summary)).SetExample(std::move(example));
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> App::prCommand() {
  return group("pr", "Work with pull requests",
               "  quinda pr list --repo workspace/repository\n"
               "  quinda pr view 42 --repo workspace/repository");
}

std::unique_ptr<cli::Command> App::pipelineCommand() {
  return group("pipeline", "Run and inspect pipelines",
               "  quinda pipeline list --repo workspace/repository");
}

std::unique_ptr<cli::Command> App::mcpCommand() {
  return group("mcp", "Serve and configure agent connections", "  quinda mcp serve --config FILE");
}

std::unique_ptr<cli::Command> App::updateCommand() {
  return group("update", "Check for and install updates", "  quinda update");
}

std::unique_ptr<cli::Command> App::uninstallCommand() {
  return group("uninstall", "Remove Quinda and its local data", "  quinda uninstall --dry-run");
}

}  // namespace quinda::app
