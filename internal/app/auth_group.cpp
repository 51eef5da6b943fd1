// The `auth` command group: every command that manages saved logins.
#include "internal/app/auth_commands.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> authCommand(App& app, authGroupChildren children) {
  auto group = std::make_unique<cli::Command>("auth");
  group->SetShort("Manage saved logins and their permissions.")
      .SetExample("  quinda login\n  quinda auth status");
  // The tree keeps children in name order; this is the order they are made in.
  if (children.login) group->AddCommand(std::move(children.login));
  if (children.migrate) group->AddCommand(std::move(children.migrate));
  group->AddCommand(authRequirementsCommand(app));
  group->AddCommand(authListCommand(app));
  group->AddCommand(authStatusCommand(app));
  group->AddCommand(authSwitchCommand(app));
  if (children.logout) group->AddCommand(std::move(children.logout));
  if (children.doctor) group->AddCommand(std::move(children.doctor));
  return group;
}

}  // namespace quinda::app
