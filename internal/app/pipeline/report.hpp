// How the pipeline commands report what happened and what to check next: a
// ready-to-paste command line for this repository and login, the recovery
// record of a failed pipeline action with the read commands that tell what
// really happened, the wording of an abandoned prompt, and the hint of the
// test-report reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/app/session/session.hpp"
#include "internal/base/error.hpp"
#include "internal/output/writer.hpp"

namespace quinda::app {

// "quinda pipeline <words...> --repo <repository> [--profile <login>]" for
// the session's command context, the login left out when empty. A word of
// ASCII letters, digits, "_", "-", "." and "/" is written as it is; any
// other (the empty word and every braced run UUID among them) is put in
// single quotes, a quote inside written '"'"'.
std::string pipelineCommandLine(const Session& session, const std::vector<std::string>& words);

// The error to report after a pipeline action failed, or no error for none.
// A lost answer stays an unknown outcome after an interrupt; an error that is
// no record becomes "interrupted" (a cancellation) or
// "pipeline_observation_failed", "Could not finish observing the Pipeline.".
// Its reconciliation becomes `pipeline status <run>` when the run is known,
// else `pipeline list` and the note that a list is only a page. With stop
// the stop request was accepted: outcome "confirmed", not retryable, and the
// message says STOPPED was not confirmed. The record passed in is not changed.
Error pipelineRecovery(const Session& session, std::string_view run_uuid, const Error& err,
                       bool stop);

// A prompt of a pipeline action that was interrupted ("prompt_canceled") or
// declined ("confirmation_declined") keeps its code and exit code with the
// message "Pipeline action canceled; no request was sent."; any other error
// is returned as it came.
Error pipelineCanceled(const Error& err);

// In the human modes, an upstream 403 or 404 of a test-report read is
// preceded on standard error by the hint that the report is unavailable (and
// that this does not mean zero tests ran). Gives err, or the write error.
Error pipelineReportError(const output::Writer& writer, const Error& err);

}  // namespace quinda::app
