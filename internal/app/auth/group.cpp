// The `auth` command group: every command that manages saved logins.
#include "internal/app/auth/commands.hpp"
#include "internal/app/auth/login_command.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> authCommand(App& app, authDependencies deps) {
  auto group = std::make_unique<cli::Command>("auth");
  group->SetShort("Manage saved logins and their permissions.")
      .SetExample("  quinda login\n  quinda auth status");
  // The tree keeps children in name order; this is the order they are made in.
  group->AddCommand(authLoginCommand(app, std::move(deps.login)));
  group->AddCommand(authMigrateCommand(app, std::move(deps.migrate)));
  group->AddCommand(authRequirementsCommand(app));
  group->AddCommand(authListCommand(app, deps.logins));
  group->AddCommand(authStatusCommand(app, std::move(deps.status)));
  group->AddCommand(authSwitchCommand(app, std::move(deps.logins)));
  group->AddCommand(authLogoutCommand(app, std::move(deps.logout)));
  group->AddCommand(authDoctorCommand(app, std::move(deps.doctor)));
  return group;
}

}  // namespace quinda::app
