// `pipeline wait`: follows one run until Bitbucket reports it completed and
// tells by the exit code whether it succeeded.
#include "internal/app/app.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/pipeline/observe.hpp"
#include "internal/app/pipeline/report.hpp"
#include "internal/app/pipeline/selection.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/workflow.hpp"
#include "internal/base/ascii.hpp"
#include "internal/cli/duration.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

// Starting values of the two flags, which pipelineWaitCommand repeats as flag defaults; change
// both places together.
struct pipelineWaitOptions {
  cli::Duration timeout = std::chrono::minutes(30);
  cli::Duration interval = std::chrono::seconds(3);
};

// Succeeds only when the run ended with the result SUCCESSFUL; a bad option, a failed lookup, an
// unfinished wait and any other result come back as errors. The record is written before the
// result is judged, so a caller still sees the run that failed.
Status runPipelineWait(App& app, const sessionProvider& open, const Context& ctx,
                       const std::vector<std::string>& args, const pipelineWaitOptions& o) {
  if (Status s = pipelineArguments(args, 1, guidedSetup(app)); !s) return s;
  // Checked before the run is looked up, so --timeout 0s fails without opening a session.
  if (o.timeout <= cli::Duration::zero() || o.interval <= cli::Duration::zero()) {
    return clierr::Fail(clierr::Field("duration", "timeout and interval must be positive"));
  }
  auto opened = openSelectedPipeline(app, open, ctx, args);
  if (!opened) return Fail(opened.error());
  const Session* session = &opened->session;
  const pipelinex::Pipeline* selected = &opened->run;
  pipelineObservation seen = waitPipeline(ctx, *session, selected->uuid, o.timeout, o.interval, "");
  // When the wait brings back no run, the uuid is empty and the record found at selection stands
  // in. The reference points into seen or opened, so both must live until the return.
  const pipelinex::Pipeline& shown = seen.run.uuid.empty() ? *selected : seen.run;
  const std::string text = pipelineObservationText(*session, shown);
  if (seen.error) {
    // Human output gets the last known record with a note; other modes get the error alone, so no
    // result can be taken for a finished run.
    if (app.writer().HumanResults()) {
      if (Status s = workflowResult(app, "pipeline.wait", session->Context, json::Encode(shown),
                                    text + "\nWaiting ended before completion was confirmed.");
          !s) {
        return s;
      }
    }
    return Fail(pipelineRecovery(*session, shown.uuid, seen.error, false));
  }
  if (Status s = workflowResult(app, "pipeline.wait", session->Context, json::Encode(shown), text);
      !s) {
    return s;
  }
  // Upper case makes the comparison ignore letter case. FAILED gives "Pipeline completed with
  // FAILED" and exit code 1, and an empty name counts as a failure too.
  const std::string result = ascii::Upper(shown.state.result.name);
  if (result == "SUCCESSFUL") return {};
  auto failed = clierr::New(
      "pipeline_negative_outcome",
      "Pipeline completed with " + (result.empty() ? std::string("result unavailable") : result),
      1);
  return Fail(pipelineRecovery(*session, shown.uuid, clierr::ToError(failed), false));
}

}  // namespace

std::unique_ptr<cli::Command> pipelineWaitCommand(App& app, sessionProvider session) {
  auto cmd = std::make_unique<cli::Command>("wait");
  // Shared with the run handler because the flags write into it after this function has returned.
  auto o = std::make_shared<pipelineWaitOptions>();
  cmd->SetPattern("[pipeline-uuid|#build-number]")
      .SetShort("Wait for a Pipeline and report whether it succeeded.")
      .SetExample("  quinda pipeline wait --repo workspace/repository --timeout 10m")
      .SetArgs(cli::MaximumNArgs(1));
  cmd->Flags().DurationFlag("timeout", '\0', std::chrono::minutes(30), "wait timeout", &o->timeout);
  cmd->Flags().DurationFlag("interval", '\0', std::chrono::seconds(3), "poll interval",
                            &o->interval);
  cmd->SetRun([&app, session = std::move(session), o](cli::Command& c,
                                                      const std::vector<std::string>& args) {
    return runPipelineWait(app, session, c.Ctx(), args, *o);
  });
  return cmd;
}

}  // namespace quinda::app
