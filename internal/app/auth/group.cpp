// The `auth` command group: every command that manages saved logins.
#include "internal/app/auth/commands.hpp"
#include "internal/app/auth/login_command.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> authCommand(App& app, authGroupChildren children) {
  auto group = std::make_unique<cli::Command>("auth");
  group->SetShort("Manage saved logins and their permissions.")
      .SetExample("  quinda login\n  quinda auth status");
  // The tree keeps children in name order; this is the order they are made in.
  group->AddCommand(children.login ? std::move(children.login) : authLoginCommand(app));
  if (!children.migrate) children.migrate = authMigrateCommand(app);
  if (children.migrate) group->AddCommand(std::move(children.migrate));
  group->AddCommand(authRequirementsCommand(app));
  group->AddCommand(authListCommand(app));
  group->AddCommand(authStatusCommand(app));
  group->AddCommand(authSwitchCommand(app));
  group->AddCommand(children.logout ? std::move(children.logout) : authLogoutCommand(app));
  group->AddCommand(children.doctor ? std::move(children.doctor) : authDoctorCommand(app));
  return group;
}

}  // namespace quinda::app
