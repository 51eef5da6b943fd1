// The `context` command group: which saved login serves which repository.
// `show` and `forget` are built here; `bind`, `use` and `list` come from the
// repository-login commands (addContextCommands), which take the same
// services.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/app/app.hpp"
#include "internal/app/context/commands.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/repository_accounts.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

// The whole group: show, forget, and bind, use and list. An empty session
// service is productionContextSessions.
std::unique_ptr<cli::Command> contextCommand(App& app, contextCommandServices services);

// --- context show -------------------------------------------------------------

// Selects the session (as every repository read: the repository required,
// no write, refresh and recovery on) and writes it through
// showRepositoryContext. An empty service is productionContextSessions.
std::unique_ptr<cli::Command> contextShowCommand(App& app, sessionOpener sessions);
Status runContextShow(App& app, const Context& ctx, const sessionOpener& sessions);
// The data of `context show` before "selection" is added.
std::map<std::string, json::Value> contextShowData(const Session& session);

// --- context forget -----------------------------------------------------------

// What `context forget` reads and changes. Empty members mean production.
struct contextForgetDeps {
  std::function<config::RepositoryAccountsLoad()> load;
  std::function<config::RepositoryAccountChange(
      const Context&, const config::RepositoryAccounts& expected, const std::string& repository,
      const std::optional<config::RepositoryAccount>& entry)>
      change;
  std::function<Result<contextx::RequestedRepo>(const contextx::Options&)> requested;
  std::function<Status(const std::string& action)> confirm;
};

std::unique_ptr<cli::Command> contextForgetCommand(App& app, contextForgetDeps deps = {});
Status runContextForget(App& app, const Context& ctx, const contextForgetDeps& deps);

}  // namespace quinda::app
