/*
 * Builds the command lines and the error records that pipeline commands show after a failure.
 * pipelineRecovery and pipelineCanceled reword a copy of the record they find, so the caller's
 * error keeps its content, while pipelineReportError leaves the error alone and writes a hint
 * beside it. The reconciliation commands all come from pipelineCommandLine, which needs the
 * repository and profile of the session.
 */
#include "internal/app/pipeline/report.hpp"

#include "internal/app/shell/streams.hpp"
#include "internal/app/shell/workflow.hpp"
#include "internal/bitbucket/recovery.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {

std::string pipelineCommandLine(const Session& session, const std::vector<std::string>& words) {
  std::vector<std::string> all{"quinda", "pipeline"};
  all.insert(all.end(), words.begin(), words.end());
  all.insert(all.end(), {"--repo", session.Context.repository});
  if (!session.Context.profile.empty())
    all.insert(all.end(), {"--profile", session.Context.profile});
  std::string line;
  for (const std::string& word : all) {
    if (!line.empty()) line += ' ';
    // Quoting word by word keeps a braced run UUID or a login with a space as one shell word when
    // the line is pasted.
    line += bitbucket::recoveryQuote(word);
  }
  return line;
}

Error pipelineRecovery(const Session& session, std::string_view run_uuid, const Error& err,
                       bool stop) {
  if (!err) return Error();
  const Error kept = workflowMutationError(err);
  std::shared_ptr<clierr::Error> record = copyRecord(kept);
  // With no record to copy, the exit code is still taken from the error: 130 for a cancellation, 2
  // for a plain message.
  if (record == nullptr) {
    record = clierr::New(kept.Is(Canceled()) ? "interrupted" : "pipeline_observation_failed",
                         "Could not finish observing the Pipeline.", clierr::Exit(kept));
  }
  if (!run_uuid.empty()) {
    // Replaces whatever reconciliation the copied record brought along.
    record->Reconciliation = {pipelineCommandLine(session, {"status", std::string(run_uuid)})};
  } else {
    record->Reconciliation = {pipelineCommandLine(session, {"list"}),
                              bitbucket::kReconciliationListNote};
  }
  if (stop) {
    record->Outcome = clierr::OutcomeConfirmed;
    record->Retryable = false;
    // The right side is built before the assignment, so it still reads the old message; Text()
    // stands in when that is empty.
    record->Message = "The stop request was accepted, but STOPPED was not confirmed. " +
                      (record->Message.empty() ? record->Text() : record->Message);
  }
  return clierr::ToError(record);
}

Error pipelineCanceled(const Error& err) {
  const clierr::Error* found = clierr::Find(err);
  // The code decides, not the exit code; an error without a record is returned as it came.
  if (found == nullptr ||
      (found->Code != "prompt_canceled" && found->Code != "confirmation_declined")) {
    return err;
  }
  auto copy = std::make_shared<clierr::Error>(*found);
  copy->Message = "Pipeline action canceled; no request was sent.";
  return clierr::ToError(copy);
}

Error pipelineReportError(const output::Writer& writer, const Error& err) {
  const clierr::Error* found = clierr::Find(err);
  if (!writer.HumanResults() || found == nullptr ||
      (found->HTTPStatus != 403 && found->HTTPStatus != 404)) {
    return err;
  }
  Status hint = writeAll(*writer.Err,
                         "This test report is unavailable. Check whether the step uploaded a "
                         "report and whether your Bitbucket permissions and plan allow access. "
                         "This does not mean zero tests ran.\n");
  // A hint that was written gives back the original error; a failed write takes its place.
  return hint ? err : hint.error();
}

}  // namespace quinda::app
