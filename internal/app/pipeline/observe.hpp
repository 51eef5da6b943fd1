// Following a run to its end and stopping one, apart from the flag handling
// and the prompts: the polling loop, the text that describes an observed run,
// and the one stop request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/pipelinex/records.hpp"

namespace quinda::app {

// The last run record a wait observed (empty when no poll answered) and how
// the wait ended (no error when the run completed as expected).
struct pipelineObservation {
  pipelinex::Pipeline run;
  Error error;
};

// Polls the run (by the UUID each answer gave) once at once and then every
// interval until it is complete or the timeout passes. A completed run with
// another result than expected (any letter case; empty accepts any) is
// "pipeline_terminal_mismatch" (exit 1); the timeout "pipeline_wait_timeout"
// (exit 8); an answer without UUID "invalid_pipeline" (exit 7), one for
// another run "pipeline_identity_mismatch" (exit 6); an interrupt the
// command's own error.
pipelineObservation waitPipeline(const Context& ctx, const Session& session,
                                 std::string_view reference, std::chrono::nanoseconds timeout,
                                 std::chrono::nanoseconds interval, std::string_view expected);

// "Run #N: <state>", "Run ID: <uuid>", "Status: <command>", "Logs: <command>",
// joined by line feeds.
std::string pipelineObservationText(const Session& session, const pipelinex::Pipeline& run);

// Refuses a run UUID that is not a braced Bitbucket UUID: it would become a
// path segment of the stop request ("invalid_pipeline", exit 7).
Status stoppableRunID(std::string_view run_uuid);

// Sends the stop request for the run once, as a mutation, after
// stoppableRunID; a failure of the request carries the `pipeline status`
// reconciliation.
Status requestPipelineStop(const Context& ctx, const Session& session, std::string_view run_uuid);

}  // namespace quinda::app
