// The `pipeline` command group: run lists, runs and their steps, starting,
// waiting for and stopping runs, step logs and test reports. Each builder
// only binds flags into its options record; the run steps work through the
// session provider they are handed (the read session, or the write session
// for run and stop) and the group's dependency record, which
// productionPipelineDependencies fills for the program and a test fills with
// its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/app/session/session.hpp"
#include "internal/app/session/write_session.hpp"
#include "internal/auth/vault.hpp"
#include "internal/cli/command.hpp"

namespace quinda::app {

class App;

// What the pipeline commands reach outside themselves. A missing member fails
// the command that needs it.
struct pipelineDependencies {
  sessionOpener openSession;
  // The keychain that --secured-vault references name items of.
  std::function<std::shared_ptr<auth::Vault>()> vault;
};

// The production dependencies: the App's session opener and the keyring.
pipelineDependencies productionPipelineDependencies(App& app);

// The session of the read commands: the App's selection with a repository
// required (verified with Bitbucket), not a write, OAuth refresh and
// transition recovery on.
sessionProvider pipelineReadSession(App& app, sessionOpener open);

// --- the commands ---------------------------------------------------------------

std::unique_ptr<cli::Command> pipelineListCommand(App& app, sessionProvider session);
// `pipeline view` and `pipeline status` (name), which behave alike.
std::unique_ptr<cli::Command> pipelineViewCommand(App& app, sessionProvider session,
                                                  const std::string& name);
// `pipeline step` with `list` and `get`.
std::unique_ptr<cli::Command> pipelineStepCommand(App& app, sessionProvider session);
// `pipeline log` with `read` and `follow`.
std::unique_ptr<cli::Command> pipelineLogCommand(App& app, sessionProvider session);
// `pipeline test` with `summary`, `cases` and `reason`.
std::unique_ptr<cli::Command> pipelineTestCommand(App& app, sessionProvider session);
std::unique_ptr<cli::Command> pipelineRunCommand(
    App& app, sessionProvider session, std::function<std::shared_ptr<auth::Vault>()> vault);
std::unique_ptr<cli::Command> pipelineWaitCommand(App& app, sessionProvider session);
std::unique_ptr<cli::Command> pipelineStopCommand(App& app, sessionProvider session);

// The whole group, ready for the root to add.
std::unique_ptr<cli::Command> pipelineCommand(App& app, pipelineDependencies deps);

}  // namespace quinda::app
