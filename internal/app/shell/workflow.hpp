// The parts of the guarded-mutation frame that commands of every group share:
// the confirmation after a preview, the wording of an abandoned prompt, the
// human or enveloped result, and the error filter that keeps a lost answer an
// unknown outcome when the command was interrupted or timed out meanwhile.
// The pull-request side of the frame (picker, reads, previews, read
// commands) lives in pr/workflow.hpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

// Writes the preview and an empty line to the error stream, then asks
// "Confirm <action>? (y/N)" (App::confirm without --yes). An ended context
// is returned first; a prompt failure passes through workflowCanceled.
Status confirmWorkflow(App& app, const Context& ctx, const std::string& action,
                       const std::string& preview);

// An interrupted prompt becomes "prompt_canceled" "<action> canceled; nothing
// was published" (exit 130); a declined confirmation keeps its code and exit
// code with that message; anything else is returned as it came.
Error workflowCanceled(const std::string& action, const Error& err);

// In the human modes (text, table) the header lines Repository, Login and
// Repository ID, an empty line, the sanitised text and "Use --output json for
// all fields." on standard output; otherwise the result envelope with the
// data, no page and no warnings.
Status workflowResult(App& app, std::string_view command, const model::Context& context,
                      json::Value data, const std::string& text);

// A mutation whose answer was lost stays an unknown outcome (exit 10) even
// when a cancellation or an exceeded deadline caused the loss: the first
// error record, when its outcome is "outcome_unknown" and the chain holds
// either, comes back as a copy without its cause. Anything else is unchanged.
Error workflowMutationError(const Error& err);

// A run that failed after Bitbucket accepted its change: unless the failure
// has a record of its own (a failed output file aside) or is an interrupt or
// a deadline, the change is reported as made and only its result as lost:
// "mutation_result_lost", outcome "confirmed", exit 10, not retryable, with
// readCommands as the steps that show it. Anything else is unchanged.
Error changeResultLost(const Error& err, const std::vector<std::string>& readCommands);

// The first error record of err copied, so its lists may be replaced.
std::shared_ptr<clierr::Error> copyRecord(const Error& err);

}  // namespace quinda::app
