// `pipeline step list` and `pipeline step get`: a run's steps and one step.
#include "internal/app/app.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/pipeline/reads.hpp"
#include "internal/app/pipeline/selection.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/shell/guided_setup.hpp"

namespace quinda::app {
namespace {

// Settles the run first and then reads the steps under its UUID, so a build number typed by the
// user does not end up in the path.
std::unique_ptr<cli::Command> stepListCommand(App& app, sessionProvider session) {
  auto cmd = std::make_unique<cli::Command>("list");
  cmd->SetPattern("[pipeline]")
      .SetShort("List the steps and their UUIDs in a Pipeline.")
      .SetExample("  quinda pipeline step list --repo workspace/repository")
      .SetArgs(cli::MaximumNArgs(1));
  // The function owns its provider but holds app by reference, so the App must outlive the
  // command.
  cmd->SetRun([&app, session = std::move(session)](cli::Command& c,
                                                   const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    // Checked before openSelectedPipeline, so bad arguments are refused before a run is looked up.
    if (Status s = pipelineArguments(args, 1, guidedSetup(app)); !s) return s;
    auto opened = openSelectedPipeline(app, session, ctx, args);
    if (!opened) return Fail(opened.error());
    auto path = pipelineBase(opened->session, opened->run.uuid, {"steps"});
    if (!path) return Fail(path.error());
    return getPage(ctx, app.writer(), opened->session, "pipeline.step.list", *path, {});
  });
  return cmd;
}

// Works in two stages, first the run and then the step within it, because selectedPipelineStep
// needs the run already found.
std::unique_ptr<cli::Command> stepGet(App& app, sessionProvider session) {
  auto cmd = std::make_unique<cli::Command>("get");
  cmd->SetPattern("[pipeline] [step-uuid]")
      .SetShort("Show one Pipeline step's state and details.")
      .SetExample("  quinda pipeline step get '#123' --repo workspace/repository")
      .SetArgs(cli::MaximumNArgs(2));
  cmd->SetRun([&app, session = std::move(session)](cli::Command& c,
                                                   const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    if (Status s = pipelineArguments(args, 2, guidedSetup(app)); !s) return s;
    auto opened = openSelectedPipeline(app, session, ctx, args);
    if (!opened) return Fail(opened.error());
    // Refers into opened, which must stay alive until the result is written.
    const Session& s = opened->session;
    auto step = selectedPipelineStep(app, ctx, s, args, opened->run);
    if (!step) return Fail(step.error());
    // For step S the segments steps and S are added below the run.
    auto path = pipelineBase(s, opened->run.uuid, {"steps", *step});
    if (!path) return Fail(path.error());
    auto value = readPipelineValue(ctx, s, *path);
    if (!value) return Fail(value.error());
    return app.writer().Result("pipeline.step.get", s.Context, std::move(*value));
  });
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> pipelineStepCommand(App& app, sessionProvider session) {
  auto cmd = std::make_unique<cli::Command>("step");
  cmd->SetShort("Find and inspect the steps in a Pipeline.")
      .SetExample("  quinda pipeline step list '#123' --repo workspace/repository");
  // list gets a copy of the provider and get, the last user, takes it by move; moving it in the
  // first call would leave the second with a moved-from provider.
  cmd->AddCommand(stepListCommand(app, session));
  cmd->AddCommand(stepGet(app, std::move(session)));
  return cmd;
}

}  // namespace quinda::app
