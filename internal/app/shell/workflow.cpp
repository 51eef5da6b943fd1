/*
 * Frames a change around the command that makes it. confirmWorkflow shows the preview and asks,
 * and workflowCanceled words an abandoned prompt. Once the change is made, workflowResult reports
 * it; workflowMutationError and changeResultLost rewrite errors that came after the request was
 * sent, so that the exit code does not suggest that nothing happened. Records found in an error
 * chain are copied before they are altered, because the chain still refers to them.
 */
#include "internal/app/shell/workflow.hpp"

#include "internal/app/shell/guided_setup.hpp"
#include "internal/clierr/error.hpp"
#include "internal/output/unwritten.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {

// Null when the chain holds no record, so a caller has to test the result before it changes
// anything.
std::shared_ptr<clierr::Error> copyRecord(const Error& err) {
  const clierr::Error* found = clierr::Find(err);
  return found != nullptr ? std::make_shared<clierr::Error>(*found) : nullptr;
}

Status confirmWorkflow(App& app, const Context& ctx, const std::string& action,
                       const std::string& preview) {
  // Returned without workflowCanceled, so a command stopped before its prompt keeps the plain
  // context error.
  if (Error done = ctx.Err()) return Fail(done);
  // A preview that cannot be written ends the command here, before the question: nobody confirms
  // what was not shown.
  if (Status s = writeAll(*app.Err, preview + "\n"); !s) return s;
  if (Status s = app.confirm(action, false); !s) return Fail(workflowCanceled(action, s.error()));
  return {};
}

Error workflowCanceled(const std::string& action, const Error& err) {
  const std::string message = action + " canceled; nothing was published";
  // Tested by exit code and before the record's code, so an interrupt wins whatever record it
  // carries.
  if (clierr::Exit(err) == 130)
    return clierr::ToError(clierr::New("prompt_canceled", message, 130));
  if (const clierr::Error* found = clierr::Find(err);
      found != nullptr && found->Code == "confirmation_declined") {
    auto copy = std::make_shared<clierr::Error>(*found);
    copy->Message = message;
    return clierr::ToError(copy);
  }
  return err;
}

Status workflowResult(App& app, std::string_view command, const model::Context& context,
                      json::Value data, const std::string& text) {
  if (app.writer().HumanResults()) {
    std::string out = "Repository: " + authoringLabel(context.repository) + "\n" +
                      "Login: " + authoringLabel(context.profile) + "\n" +
                      "Repository ID: " + authoringLabel(context.repository_uuid) + "\n\n";
    out += security::SanitizeTerminal(text);
    // An empty text adds no newline, since out then still ends with the header's empty line.
    if (!out.ends_with('\n')) out += '\n';
    out += "Use --output json for all fields.\n";
    return writeAll(*app.Out, out);
  }
  return app.writer().Result(command, context, std::move(data));
}

Error changeResultLost(const Error& err, const std::vector<std::string>& readCommands) {
  const clierr::Error* found = clierr::Find(err);
  const bool unwritten = output::IsResultNotWritten(err);
  // An error without a record counts as lost too: "short write" alone comes back as
  // mutation_result_lost with exit 10.
  const bool lost = unwritten || found == nullptr || found->Code == "output_file_failed";
  const bool ended = IsStop(err);
  // A plain Canceled() has no record, so lost is true, but it was not a write that ended: it goes
  // back unchanged with exit 130.
  if (!lost || (ended && !unwritten)) return err;
  // A result that was not written (an output file, standard output) is lost
  // even when an interrupt or the deadline ended the wait to write it. That
  // interrupt stays in the text
  // only: in the chain it would make the exit code 130, as if nothing had
  // been done.
  Error cause = ended ? Error::Msg(err.Message()) : err;
  auto rec = clierr::Wrap("mutation_result_lost",
                          "Bitbucket made the change, but its result could not be written; do "
                          "not repeat the command",
                          10, std::move(cause));
  rec->Outcome = std::string(clierr::OutcomeConfirmed);
  rec->Reconciliation = readCommands;
  return clierr::ToError(rec);
}

Error workflowMutationError(const Error& err) {
  const clierr::Error* found = clierr::Find(err);
  if (found == nullptr || found->Outcome != clierr::OutcomeUnknown) return err;
  if (!IsStop(err)) return err;
  auto copy = std::make_shared<clierr::Error>(*found);
  // With the cancellation or deadline gone from the chain, the exit code is the record's own and
  // not that of an interrupt.
  copy->SetCause(Error());
  return clierr::ToError(copy);
}

}  // namespace quinda::app
