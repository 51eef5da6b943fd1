// Saved agent connections by name: the operations `mcp show` and `mcp edit`
// reach the outside world through, locating and decoding the one connection
// a command works on (a name, --config-file, or a numbered choice among the
// named files), and `mcp show` itself, which describes it offline.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/session/session.hpp"
#include "internal/app/shell/prompts.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/connection_files.hpp"
#include "internal/config/runtime.hpp"

namespace quinda::app {

// Every outside effect of `mcp show` and `mcp edit`.
struct connectionCommandDependencies {
  std::function<Result<config::RuntimeConfig>()> load;
  std::function<Result<std::string>(const std::string& path)> read;
  std::function<config::ConnectionReplace(const Context&, const std::string& path,
                                          std::string_view expectedDigest, std::string_view body,
                                          const config::ConnectionCheck&)>
      replace;
  sessionOpener session;
  std::function<Result<std::string>(
      const std::string& title, const std::vector<promptChoice>& choices, const std::string& def)>
      choose;
  std::function<Status(const std::string& action, bool yes)> confirm;
  // The account-label store the view reads; an unreadable one shows no names.
  std::function<Result<config::AccountLabels>()> labels;
  // The folder of the configuration document (the named files are in its "mcp").
  std::function<Result<std::string>()> configFolder;
};

// Whether the whole name is a connection name: 1 to 64 ASCII letters, digits,
// hyphens and underscores, the first a letter or digit.
bool validConnectionName(std::string_view name);

// The production operations over the App's streams and configuration loader.
connectionCommandDependencies productionConnectionCommandDependencies(App& app);

// The folder named connections live in.
Result<std::string> namedConnectionFolder(const connectionCommandDependencies& deps);

// One choice per named connection (at most 100), in byte order of the names,
// each described by its login and actions.
Result<std::vector<promptChoice>> namedConnectionChoices(const connectionCommandDependencies& deps);

// The saved connection names, for the first argument of `mcp show` and
// `mcp edit`; read from the folder alone, no file is decoded.
cli::CompletionFunc connectionNameCompletion(connectionCommandDependencies deps);

// The connection named by args[0], by configFile, or (interactive only)
// chosen from the named connections.
Result<savedConnection> connectionSelection(const std::vector<std::string>& args,
                                            const std::string& configFile, bool interactive,
                                            const connectionCommandDependencies& deps);

// "connection_override_rejected" when --profile or --repo is set.
Status connectionOverrideCheck(const App& app);

// `mcp show [name]`.
std::unique_ptr<cli::Command> mcpShowCommand(App& app, connectionCommandDependencies deps);

}  // namespace quinda::app
