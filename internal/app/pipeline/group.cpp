// The `pipeline` group and its production wiring.
#include "internal/app/app.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/shell/dependencies.hpp"

namespace quinda::app {

pipelineDependencies productionPipelineDependencies(App& app) {
  return pipelineDependencies{makeSessionOpener(app),
                              [] { return std::make_shared<auth::KeyringVault>(); }};
}

sessionProvider pipelineReadSession(App& app, sessionOpener open) {
  return [&app, open = std::move(open)](const Context& ctx) -> Result<Session> {
    if (!open) return Fail(missingDependency("the session opener"));
    contextx::Options selection{app.Profile, app.Repo, app.Remote};
    return open(ctx, selection, /*repositoryRequired=*/true, /*write=*/false, sessionOptions{});
  };
}

std::unique_ptr<cli::Command> pipelineCommand(App& app, pipelineDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("pipeline");
  cmd->SetShort("Run Pipelines and read their results and logs.")
      .SetExample("  quinda pipeline list --repo workspace/repository");
  sessionProvider read = pipelineReadSession(app, deps.openSession);
  sessionProvider write = authoringSession(app, deps.openSession);
  cmd->AddCommand(pipelineListCommand(app, read));
  cmd->AddCommand(pipelineViewCommand(app, read, "view"));
  cmd->AddCommand(pipelineViewCommand(app, read, "status"));
  cmd->AddCommand(pipelineRunWithSession(app, write, deps.vault));
  cmd->AddCommand(pipelineWaitWithSession(app, read));
  cmd->AddCommand(pipelineStopWithSession(app, write));
  cmd->AddCommand(pipelineStepCommand(app, read));
  cmd->AddCommand(pipelineLogCommand(app, read));
  cmd->AddCommand(pipelineTestCommand(app, read));
  return cmd;
}

}  // namespace quinda::app
