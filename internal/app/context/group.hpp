// The `context` command group: which saved login serves which repository.
// Each command runs on its part of the group's dependency record, which
// productionContextDependencies fills for the program and a test fills with
// its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/app/app.hpp"
#include "internal/app/context/accounts.hpp"
#include "internal/app/context/bind.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/repository_accounts.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

// --- context show -------------------------------------------------------------

// What `context show` reaches: the session and, for its text, the recorded
// account names (unreadable reads as none).
struct contextShowDeps {
  sessionOpener sessions;
  std::function<Result<config::AccountLabels>()> labels;
};

// Selects the session (as every repository read: the repository required,
// no write, refresh and recovery on) and writes it through
// showRepositoryContext.
std::unique_ptr<cli::Command> contextShowCommand(App& app, contextShowDeps deps);
Status runContextShow(App& app, const Context& ctx, const contextShowDeps& deps);
// The data of `context show` before "selection" is added.
std::map<std::string, json::Value> contextShowData(const Session& session);

// --- context forget -----------------------------------------------------------

// What `context forget` reads and changes.
struct contextForgetDeps {
  std::function<config::RepositoryAccountsLoad()> load;
  std::function<config::RepositoryAccountChange(
      const Context&, const config::RepositoryAccounts& expected, const std::string& repository,
      const std::optional<config::RepositoryAccount>& entry)>
      change;
  std::function<Result<contextx::RequestedRepo>(const contextx::Options&)> requested;
  std::function<Status(const std::string& action)> confirm;
};

std::unique_ptr<cli::Command> contextForgetCommand(App& app, contextForgetDeps deps);
Status runContextForget(App& app, const Context& ctx, const contextForgetDeps& deps);

// --- the group ------------------------------------------------------------------

// What the context commands reach outside themselves. A missing member fails
// the command that needs it.
struct contextDependencies {
  contextShowDeps show;
  contextForgetDeps forget;
  bindingDependencies bind;
  repositoryAccountDependencies use;
  contextListDeps list;
};

// The production dependencies: the App's session opener and configuration
// loader, the remembered-login file, the login commit of `context bind` and
// the sign-in command for `context use`.
contextDependencies productionContextDependencies(App& app);

// The whole group: show, forget, bind, use and list.
std::unique_ptr<cli::Command> contextCommand(App& app, contextDependencies deps);

}  // namespace quinda::app
