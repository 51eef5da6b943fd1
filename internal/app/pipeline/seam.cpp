/*
 * Gives the pipeline commands a common frame: a session provider built from the app's own
 * selection, one way to print a result for people or as an envelope, and copies of error records
 * that can be changed without touching the original.
 */
#include "internal/app/pipeline/seam.hpp"

#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {

sessionProvider authoringSession(App& app, sessionOpener open) {
  return [&app, open = std::move(open)](const Context& ctx) -> Result<Session> {
    if (!open) return Fail(missingDependency("the session opener"));
    // Profile, repository and remote are read when the provider is called, not when it is built,
    // so values set on the app in between take effect.
    contextx::Options selection{app.Profile, app.Repo, app.Remote};
    return open(ctx, selection, /*repositoryRequired=*/true, /*write=*/true, sessionOptions{});
  };
}

Status workflowResult(App& app, std::string_view command, const model::Context& context,
                      json::Value data, const std::string& text) {
  const std::string mode = app.writer().EffectiveMode(false);
  if (mode == "text" || mode == "table") {
    std::string out = "Repository: " + authoringLabel(context.repository) +
                      "\nLogin: " + authoringLabel(context.profile) +
                      "\nRepository ID: " + authoringLabel(context.repository_uuid) + "\n\n";
    // Sanitises the caller's whole text in one place; the header values above went through
    // authoringLabel separately.
    out += security::SanitizeTerminal(text);
    if (!out.ends_with('\n')) out += '\n';
    out += "Use --output json for all fields.\n";
    return writeAll(*app.Out, out);
  }
  return app.writer().Result(command, context, std::move(data));
}

Error workflowMutationError(const Error& err) {
  const clierr::Error* found = clierr::Find(err);
  if (found == nullptr || found->Outcome != clierr::OutcomeUnknown) return err;
  if (!err.Is(Canceled()) && !err.Is(DeadlineExceeded())) return err;
  auto copy = std::make_shared<clierr::Error>(*found);
  // Without its cause, the copied record no longer carries the cancellation or deadline, and the
  // unknown outcome is what remains to report.
  copy->SetCause(Error());
  return clierr::ToError(copy);
}

std::shared_ptr<clierr::Error> copyRecord(const Error& err) {
  const clierr::Error* found = clierr::Find(err);
  return found != nullptr ? std::make_shared<clierr::Error>(*found) : nullptr;
}

}  // namespace quinda::app
