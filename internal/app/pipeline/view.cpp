// `pipeline view` and `pipeline status`: one run's record, without waiting.
#include "internal/app/app.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/pipeline/selection.hpp"
#include "internal/app/shell/guided_setup.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> pipelineViewCommand(App& app, sessionProvider session,
                                                  const std::string& name) {
  auto cmd = std::make_unique<cli::Command>(name);
  cmd->SetPattern("[pipeline-uuid|#build-number]")
      .SetShort(name == "view" ? "Show the details of a Pipeline run."
                               : "Show a Pipeline run's current state without waiting.")
      .SetExample("  quinda pipeline " + name + " --repo workspace/repository")
      .SetArgs(cli::MaximumNArgs(1));
  cmd->SetRun([&app, session = std::move(session), name](
                  cli::Command& c, const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    if (Status s = pipelineArguments(args, 1, guidedSetup(app)); !s) return s;
    auto opened = openSelectedPipeline(app, session, ctx, args);
    if (!opened) return Fail(opened.error());
    return app.writer().Result("pipeline." + name, opened->session.Context,
                               json::Encode(opened->run));
  });
  return cmd;
}

}  // namespace quinda::app
