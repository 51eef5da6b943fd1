/*
 * Polls one run until it completes, and sends the request that stops one. waitPipeline resolves
 * its reference through resolvePipeline again and again, feeds the UUID of each answer into the
 * next poll, and returns the last record together with how the wait ended. requestPipelineStop
 * checks the UUID before a path is built from it, and passes a failed request through
 * pipelineRecovery.
 */
#include "internal/app/pipeline/observe.hpp"

#include "internal/app/pipeline/reads.hpp"
#include "internal/app/pipeline/report.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/base/ascii.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"

namespace quinda::app {
namespace {

Error waitTimeout() {
  return clierr::ToError(
      clierr::New("pipeline_wait_timeout", "Pipeline did not finish before the wait timeout.", 8));
}

}  // namespace

pipelineObservation waitPipeline(const Context& ctx, const Session& session,
                                 std::string_view reference, std::chrono::nanoseconds timeout,
                                 std::chrono::nanoseconds interval, std::string_view expected) {
  // The timeout sits on a derived context, so it also bounds a request in flight, while ctx stays
  // apart to tell an interrupt from the timeout.
  const Context wait =
      ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(timeout));
  // Cancels the derived context on whichever return leaves the loop.
  struct release {
    const Context& c;
    ~release() { c.Cancel(); }
  } release_wait{wait};
  pipelineObservation out;
  std::string current(reference);
  while (true) {
    auto run = resolvePipeline(wait, session, current);
    if (!run) {
      // The caller's context is asked first: its end also ends the derived one, so the other order
      // would report an interrupt as a timeout.
      if (Error done = ctx.Err()) {
        out.error = done;
      } else if (wait.Done()) {
        out.error = waitTimeout();
      } else {
        out.error = run.error();
      }
      return out;
    }
    if (run->uuid.empty()) {
      out.error = clierr::ToError(clierr::New(
          "invalid_pipeline", "Bitbucket did not return the run identity while waiting.", 7));
      return out;
    }
    // A first poll by "#7" has no UUID to compare; from the second poll on current is a UUID and
    // the check applies.
    if (!current.starts_with('#') && !sameRun(current, run->uuid)) {
      out.error = clierr::ToError(clierr::New(
          "pipeline_identity_mismatch",
          "Bitbucket returned a different run while waiting; completion was not confirmed.", 6));
      return out;
    }
    // Stored before the state is judged, so a later timeout or a mismatch still returns the last
    // run seen.
    out.run = std::move(*run);
    current = out.run.uuid;
    if (pipelinex::Completed(out.run.state)) {
      const std::string& result = out.run.state.result.name;
      if (!expected.empty() && !ascii::EqualFold(result, expected)) {
        out.error = clierr::ToError(
            clierr::New("pipeline_terminal_mismatch", "pipeline completed as " + result, 1));
      }
      return out;
    }
    // True means the context ended before the interval passed; otherwise the loop polls again.
    if (wait.WaitDone(std::chrono::duration_cast<Context::Clock::duration>(interval))) {
      Error done = ctx.Err();
      out.error = done ? done : waitTimeout();
      return out;
    }
  }
}

std::string pipelineObservationText(const Session& session, const pipelinex::Pipeline& run) {
  return "Run #" + std::to_string(run.build_number) + ": " +
         authoringLabel(pipelineState(run.state)) + "\nRun ID: " + authoringLabel(run.uuid) +
         "\nStatus: " + pipelineCommandLine(session, {"status", run.uuid}) +
         "\nLogs: " + pipelineCommandLine(session, {"log", "read", run.uuid});
}

Status stoppableRunID(std::string_view run_uuid) {
  // Only Bitbucket's own form may name what a mutation stops.
  if (config::validUUID(run_uuid)) return {};
  return clierr::Fail(
      clierr::New("invalid_pipeline",
                  "Bitbucket did not return a valid Pipeline UUID; no stop request was sent.", 7));
}

Status requestPipelineStop(const Context& ctx, const Session& session, std::string_view run_uuid) {
  if (Status s = stoppableRunID(run_uuid); !s) return s;
  auto path = pipelineBase(session, run_uuid, {"stopPipeline"});
  if (!path) return Fail(path.error());
  bitbucket::Request req;
  req.Method = "POST";
  req.Path = *path;
  req.Mutation = true;
  auto resp = session.Client->Do(ctx, req);
  // Passes false because no answer accepted the stop, so the outcome must not be marked confirmed.
  if (!resp) return Fail(pipelineRecovery(session, run_uuid, resp.error(), false));
  return {};
}

}  // namespace quinda::app
