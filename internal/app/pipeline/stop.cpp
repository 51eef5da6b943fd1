// `pipeline stop`: asks Bitbucket to stop a run that has not completed, after
// a preview and a confirmation in a terminal or with --yes, and with --wait
// follows it until it completed as STOPPED.
#include "internal/app/app.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/pipeline/observe.hpp"
#include "internal/app/pipeline/reads.hpp"
#include "internal/app/pipeline/report.hpp"
#include "internal/app/pipeline/selection.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/app/shell/workflow.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/cli/duration.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

// The default timeout of 5 minutes holds 300 / 2 = 150 such intervals.
constexpr auto kStopPollInterval = std::chrono::seconds(2);

struct pipelineStopOptions {
  bool yes = false;
  bool wait = false;
  // Same value as the flag default in pipelineStopCommand, so keep the two in step.
  cli::Duration timeout = std::chrono::minutes(5);
};

// Both callers use it before requestPipelineStop, which their messages rely on when they say that
// no stop request was sent.
Error stopRefused(const Session& session, const std::string& run, const char* code,
                  const char* message) {
  return pipelineRecovery(session, run, clierr::ToError(clierr::New(code, message, 6)), false);
}

// The preview, the confirmation and a fresh look at the run: it must still be
// the one chosen and still not complete.
Status confirmStop(App& app, const Context& ctx, const Session& session,
                   const pipelinex::Pipeline& run) {
  const model::Context& c = session.Context;
  const std::string preview = "Stop Pipeline #" + std::to_string(run.build_number) +
                              "\nLogin: " + authoringLabel(c.profile) +
                              "\nRepository: " + authoringLabel(c.repository) +
                              "\nRepository ID: " + authoringLabel(c.repository_uuid) +
                              "\nRun ID: " + authoringLabel(run.uuid) +
                              "\nTarget: " + authoringLabel(pipelineTarget(run.target)) +
                              "\nState: " + authoringLabel(pipelineState(run.state)) + "\n";
  // A preview that could not be written ends the command, so nobody is asked to confirm a run they
  // were not shown.
  if (Status s = writeAll(*app.Err, preview); !s) return s;
  if (Status s = app.confirm("stop this Pipeline", false); !s)
    return Fail(pipelineCanceled(s.error()));
  // Time passes while the prompt waits, so the repository and then the run are checked again.
  auto verified = session.Client->VerifyRepository(ctx, c.repository, c.repository_uuid);
  if (!verified) return Fail(verified.error());
  // Looks up by UUID, not by the text the user typed, so that the same run is meant as in the
  // preview.
  auto again = resolvePipeline(ctx, session, run.uuid);
  if (!again) return Fail(again.error());
  if (again->uuid != run.uuid || pipelinex::Completed(again->state)) {
    return Fail(stopRefused(session, run.uuid, "pipeline_state_changed",
                            "The selected run changed or finished; no stop request was sent."));
  }
  return {};
}

// Order matters: arguments, timeout and the need for --yes are checked before the session opens,
// authorization comes before the run is looked up, and the stop request goes out only after the
// completed check and any confirmation. With --wait the result is written even if the wait failed,
// and only then is the error returned.
Status runPipelineStop(App& app, const sessionProvider& open, const Context& ctx,
                       const std::vector<std::string>& args, const pipelineStopOptions& o) {
  // With --yes this is false even in a terminal, so the arguments are checked as in a script.
  const bool interactive = !o.yes && guidedSetup(app);
  if (Status s = pipelineArguments(args, 1, interactive); !s) return s;
  // Zero and negative values are refused even without --wait.
  if (o.timeout <= cli::Duration::zero()) {
    return clierr::Fail(clierr::Field("timeout", "must be positive"));
  }
  if (!o.yes && !interactive) {
    return clierr::Fail(clierr::New("confirmation_required",
                                    "Stopping a Pipeline requires --yes outside a human terminal.",
                                    9));
  }
  auto session = open(ctx);
  if (!session) return Fail(session.error());
  if (Status s = app.authorize(session->Profile, "operational"); !s) return s;
  auto run = selectedPipeline(app, ctx, *session, args);
  if (!run) return Fail(run.error());
  if (Status s = stoppableRunID(run->uuid); !s) return s;
  // With --yes this is the only state check made here before the request; without it confirmStop
  // looks once more.
  if (pipelinex::Completed(run->state)) {
    return Fail(stopRefused(*session, run->uuid, "pipeline_already_completed",
                            "The Pipeline already completed; no stop request was sent."));
  }
  if (!o.yes) {
    if (Status s = confirmStop(app, ctx, *session, *run); !s) return s;
  }
  if (Status s = requestPipelineStop(ctx, *session, run->uuid); !s) return s;

  // The stop has been requested but not yet seen to happen, so the state starts as stop_requested
  // and becomes stopped only below, once the wait ends without an error.
  json::Value data = json::Value::MakeObject({{"pipeline_uuid", json::Value::String(run->uuid)},
                                              {"state", json::Value::String("stop_requested")}});
  std::string text = "Stop requested; the Pipeline is not yet confirmed stopped.\n" +
                     pipelineObservationText(*session, *run);
  if (!o.wait) return workflowResult(app, "pipeline.stop", session->Context, std::move(data), text);

  pipelineObservation seen =
      waitPipeline(ctx, *session, run->uuid, o.timeout, kStopPollInterval, "STOPPED");
  // An empty UUID means that the wait brought back no run; then the data has no pipeline member
  // and the text still describes the run as it was before the stop.
  if (!seen.run.uuid.empty()) {
    // Members in ascending key order: pipeline, pipeline_uuid, state.
    data.MemberList().insert(data.MemberList().begin(), {"pipeline", json::Encode(seen.run)});
    text = "Stop requested.\n" + pipelineObservationText(*session, seen.run);
  }
  // A wait that ends in an error after seeing the run keeps the state stop_requested and the text
  // set just above.
  if (!seen.error) {
    data.Set("state", json::Value::String("stopped"));
    text = "Pipeline stopped.\n" + pipelineObservationText(*session, seen.run);
  }
  if (Status s = workflowResult(app, "pipeline.stop", session->Context, std::move(data), text); !s)
    return s;
  if (!seen.error) return {};
  return Fail(pipelineRecovery(*session, run->uuid, seen.error, true));
}

}  // namespace

std::unique_ptr<cli::Command> pipelineStopCommand(App& app, sessionProvider session) {
  auto cmd = std::make_unique<cli::Command>("stop");
  // Shared because the flags write through pointers into it and the run function reads it later,
  // after this function has returned.
  auto o = std::make_shared<pipelineStopOptions>();
  cmd->SetPattern("[pipeline-uuid|#build-number]")
      .SetShort("Request a Pipeline stop, optionally waiting for confirmation.")
      .SetExample("  quinda pipeline stop --repo workspace/repository --wait")
      .SetArgs(cli::MaximumNArgs(1));
  cmd->Flags().Bool("yes", '\0', false, "confirm stop", &o->yes);
  cmd->Flags().Bool("wait", '\0', false, "wait for STOPPED result", &o->wait);
  cmd->Flags().DurationFlag("timeout", '\0', std::chrono::minutes(5), "wait timeout", &o->timeout);
  cmd->SetRun([&app, session = std::move(session), o](cli::Command& c,
                                                      const std::vector<std::string>& args) {
    return runPipelineStop(app, session, c.Ctx(), args, *o);
  });
  return cmd;
}

}  // namespace quinda::app
