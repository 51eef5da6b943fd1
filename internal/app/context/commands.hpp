// The `context` subcommands built here (bind, use and list), added to a given
// `context` group with their production dependencies.
#pragma once

#include "internal/app/app.hpp"
#include "internal/app/context/accounts.hpp"
#include "internal/app/context/bind.hpp"
#include "internal/app/session/session.hpp"
#include "internal/cli/command.hpp"

namespace quinda::app {

// What the shell provides that lives outside these commands: session
// selection, the version 2 login commit that keeps the default login, and
// the sign-in command's builder.
struct contextCommandServices {
  sessionOpener session;
  bindCommitFunc commitV2;
  loginCommandBuilder loginCommand;
};

// Session selection over the session loader (the stored-login wiring, with
// the application's configuration loader when one is set). The selection
// warnings are written to the error stream as "Warning: <text>", except for
// a profile-only selection (the login check of `context use`), which stays
// quiet as sessionForSelection does.
sessionOpener productionContextSessions(App& app);

// The production dependencies of `context use`.
repositoryAccountDependencies productionRepositoryAccountDependencies(
    App& app, const contextCommandServices& services);

// Adds `context bind`, `context use` and `context list` to group. An empty
// session service is productionContextSessions.
void addContextCommands(App& app, cli::Command& group, contextCommandServices services);

}  // namespace quinda::app
