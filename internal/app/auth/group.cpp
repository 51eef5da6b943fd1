// The `auth` command group: every command that manages saved logins.
#include "internal/app/auth/commands.hpp"
#include "internal/app/auth/login_command.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> authCommand(App& app, authDependencies deps) {
  auto group = std::make_unique<cli::Command>("auth");
  group->SetShort("Manage saved logins and their permissions.")
      .SetExample("  quinda login\n  quinda auth status");
  // The tree keeps children in name order; this is the order they are made in,
  // when a run first reaches the group.
  group->DeferChildren([&app, deps = std::move(deps)](cli::Command& g) mutable {
    g.AddCommand(authLoginCommand(app, std::move(deps.login)));
    g.AddCommand(authMigrateCommand(app, std::move(deps.migrate)));
    g.AddCommand(authRequirementsCommand(app));
    g.AddCommand(authListCommand(app, deps.logins));
    g.AddCommand(authStatusCommand(app, std::move(deps.status)));
    g.AddCommand(authSwitchCommand(app, std::move(deps.logins)));
    g.AddCommand(authLogoutCommand(app, std::move(deps.logout)));
    g.AddCommand(authDoctorCommand(app, std::move(deps.doctor)));
  });
  return group;
}

}  // namespace quinda::app
