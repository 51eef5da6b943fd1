// The `pipeline` group and its production wiring.
#include "internal/app/app.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/shell/dependencies.hpp"

namespace quinda::app {

// The keyring vault is made when the function is called, not here, so a command that uses no vault
// reference never constructs one.
pipelineDependencies productionPipelineDependencies(App& app) {
  return pipelineDependencies{makeSessionOpener(app),
                              [] { return std::make_shared<auth::KeyringVault>(); }};
}

// Holds `app` by reference and reads the profile, repository and remote at each call, so values
// set after the commands are built still count. `app` must outlive the provider.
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
  // The children are built later from a callback that owns `deps`, while `app` is held by
  // reference. Only `run` and `stop` get the write provider; a new command that changes anything
  // on Bitbucket belongs with them.
  cmd->DeferChildren([&app, deps = std::move(deps)](cli::Command& g) {
    sessionProvider read = pipelineReadSession(app, deps.openSession);
    sessionProvider write = authoringSession(app, deps.openSession);
    g.AddCommand(pipelineListCommand(app, read));
    g.AddCommand(pipelineViewCommand(app, read, "view"));
    g.AddCommand(pipelineViewCommand(app, read, "status"));
    g.AddCommand(pipelineRunCommand(app, write, deps.vault));
    g.AddCommand(pipelineWaitCommand(app, read));
    g.AddCommand(pipelineStopCommand(app, write));
    g.AddCommand(pipelineStepCommand(app, read));
    g.AddCommand(pipelineLogCommand(app, read));
    g.AddCommand(pipelineTestCommand(app, read));
  });
  return cmd;
}

}  // namespace quinda::app
