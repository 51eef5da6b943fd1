// The `context` command group.
#include "internal/app/context/group.hpp"

namespace quinda::app {

// Takes the whole dependency record and gives each subcommand its own part; app is held by
// reference and must outlive the group.
std::unique_ptr<cli::Command> contextCommand(App& app, contextDependencies deps) {
  auto group = std::make_unique<cli::Command>("context");
  group->SetShort("Resolve profile and repository context")
      .SetExample("  quinda context show --repo workspace/repository");
  // mutable lets the callback move the parts out of its captured record, so it can fill the group
  // only once.
  group->DeferChildren([&app, deps = std::move(deps)](cli::Command& g) mutable {
    g.AddCommand(contextShowCommand(app, std::move(deps.show)));
    g.AddCommand(contextForgetCommand(app, std::move(deps.forget)));
    g.AddCommand(contextBindCommand(app, std::move(deps.bind)));
    g.AddCommand(contextUseCommand(app, std::move(deps.use)));
    g.AddCommand(contextListCommand(app, std::move(deps.list)));
  });
  return group;
}

}  // namespace quinda::app
