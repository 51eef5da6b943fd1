// `mcp config` (alias `mcp setup`), the one command that creates agent
// connection files: a named version 2 connection from a saved login, an
// access mode, an action preset and scoped secret grants (asked for at a
// terminal, or all from flags), or a version 1 file from flags or the legacy
// terminal questions. Nothing is written before every check has passed, and
// an existing file is never replaced.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/repository_accounts.hpp"
#include "internal/config/runtime.hpp"

namespace quinda::app {

// The choices of a named setup; the flow updates its own copy as answers arrive.
struct mcpSetupOptions {
  std::string Profile;
  std::string Repo;
  std::string ExpectedRepoUUID;
  std::string Permissions;
  std::string AccessMode;
  std::string Name;
  std::string OutputFile;
  std::vector<std::string> RepositorySecretGrants;
  std::string ProfileSource;  // "", "explicit_selection", "environment", "repository_preference"
  std::vector<std::string> Warnings;
};

// The first field error of the options; guided allows choices still to come.
Status validateMCPSetupOptions(bool guided, const mcpSetupOptions& options);
// The --repository-secret-grant values, REPOSITORY_UUID:NAME:SOURCE:REFERENCE.
Result<std::vector<scopedSecretGrant>> parseScopedSecretGrants(
    const std::vector<std::string>& values);
// Applies the remembered repository choices to a one-repository setup: they
// may pick the login and they pin the repository UUID. environment reads
// QUINDA_PROFILE.
Result<mcpSetupOptions> repositoryMCPChoice(
    const config::RuntimeConfig& rc, mcpSetupOptions options,
    const std::function<config::RepositoryAccountsLoad()>& accounts,
    const std::function<std::optional<std::string>(const std::string&)>& environment);

// What the setup reaches outside itself.
struct connectionSetupDependencies {
  std::function<Result<config::RuntimeConfig>()> load;
  sessionOpener session;
  std::function<config::RepositoryAccountsLoad()> repositoryAccounts;
  std::function<Result<config::AccountLabels>()> labels;
  // The path of the configuration document (named connections live beside it).
  std::function<Result<std::string>()> configPath;
  // The absolute path of the running program.
  std::function<std::optional<std::string>()> executable;
};
connectionSetupDependencies productionConnectionSetupDependencies(App& app);

// Named setup of a version 2 connection.
Status setupMCPV2WithRuntime(App& app, const Context& ctx, const connectionSetupDependencies& deps,
                             mcpSetupOptions options);

// The flags of `mcp config`.
struct mcpConfigFlags {
  std::string expectedRepoUUID;
  std::string permissions;
  std::vector<std::string> enableTools, mergeGrants, pipelineGrants, secretGrants;
  std::string outputFile;
  std::string accessMode;
  bool accessModeGiven = false;
  std::string name;
  bool nameGiven = false;
  std::vector<std::string> repositorySecretGrants;
  bool permissionsGiven = false;
};

// The legacy questions of a version 1 setup: login, repository, preset and
// output file. The caller makes sure standard input is a terminal.
Status promptMCPConfig(App& app, const connectionSetupDependencies& deps, std::string& permissions,
                       std::string& outputFile, bool individualGrants);

Status runMCPConfig(App& app, const Context& ctx, const mcpConfigFlags& flags,
                    const connectionSetupDependencies& deps);
std::unique_ptr<cli::Command> mcpConfigCommand(App& app, connectionSetupDependencies deps);

}  // namespace quinda::app
