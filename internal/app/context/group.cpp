// The `context` command group.
#include "internal/app/context/group.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> contextCommand(App& app, contextCommandServices services) {
  auto group = std::make_unique<cli::Command>("context");
  group->SetShort("Resolve profile and repository context")
      .SetExample("  quinda context show --repo workspace/repository");
  if (!services.session) services.session = productionContextSessions(app);
  group->AddCommand(contextShowCommand(app, services.session));
  group->AddCommand(contextForgetCommand(app));
  addContextCommands(app, *group, std::move(services));
  return group;
}

}  // namespace quinda::app
