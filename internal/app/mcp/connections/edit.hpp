// `mcp edit`: changes the action preset of one saved agent connection in
// place and nothing else, under the file's digest guard and edit lock, with
// a recheck of the saved login while the lock is held. Beside the command:
// the checks of the connection's saved login, the preset rows it may choose
// from, and the result record "quinda.mcp-connection-edit.v1".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/mcp/connections/show.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/runtime.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

inline constexpr std::string_view kConnectionEditSchema = "quinda.mcp-connection-edit.v1";

// --- checks of the saved login --------------------------------------------------------

// The login must be current and its policy must allow every action.
Status checkConnectionActions(const savedConnection& c, const config::RuntimeConfig& rc);
// "connection_profile_" + status (exit 3).
Error connectionProfileError(const savedConnection& c, std::string_view status);
// "mcp_tool_policy_denied" (exit 4) with the login's repair guidance.
Error connectionPolicyError(const savedConnection& c, const config::RuntimeConfig& rc);
// Whether the login's saved record stayed the same between two loads; an
// OAuth refresh in between does not count as a change.
bool sameConnectionEditProfile(const config::RuntimeConfig& before, const std::string& name,
                               const config::RuntimeConfig& after);
// Opens the login from its stored credential and checks that it is still the
// connection's account (and, for version 1, repository).
Status authenticateConnectionEdit(const Context& ctx, const config::RuntimeConfig& rc,
                                  const savedConnection& c,
                                  const connectionCommandDependencies& deps);

// --- choices ---------------------------------------------------------------------------

struct connectionEditChoice {
  std::vector<promptChoice> rows;
  std::string def;
};
// The presets the login permits for this connection, and the default row.
connectionEditChoice connectionEditChoices(const savedConnection& c,
                                           const config::RuntimeConfig& rc);
// The same names the same number of times, in any order.
bool sameActionSet(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::vector<std::string> sortedActions(std::vector<std::string> actions);

// --- result ----------------------------------------------------------------------------

struct connectionEditResult {
  std::string config_file;
  std::string profile;
  std::string before_digest;
  std::string after_digest;
  std::vector<std::string> before_actions;
  std::vector<std::string> after_actions;
  std::string outcome = "preview";  // "preview", "unchanged", "saved", "saved_durability_unknown"
  bool restart_required = false;

  json::Value ToJSON() const;
};
Status writeConnectionEditResult(App& app, const connectionEditResult& r,
                                 const std::vector<std::string>& warnings);

// --- the command -----------------------------------------------------------------------

struct mcpEditFlags {
  std::string configFile;
  std::string permissions;
  bool yes = false;
  bool dryRun = false;
};
Status runMCPEdit(App& app, const Context& ctx, const std::vector<std::string>& args,
                  const mcpEditFlags& flags, const connectionCommandDependencies& deps);
std::unique_ptr<cli::Command> mcpEditCommand(App& app, connectionCommandDependencies deps);

}  // namespace quinda::app
