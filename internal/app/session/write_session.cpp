/*
 * Defers opening a session until the command runs.
 */
#include "internal/app/session/write_session.hpp"

#include "internal/app/app.hpp"
#include "internal/app/shell/dependencies.hpp"

namespace quinda::app {

sessionProvider authoringSession(App& app, sessionOpener open) {
  // The App is captured by reference, so it must outlive the provider, and its selection is read
  // at each call.
  return [&app, open = std::move(open)](const Context& ctx) -> Result<Session> {
    if (!open) return Fail(missingDependency("the session opener"));
    contextx::Options selection{app.Profile, app.Repo, app.Remote};
    return open(ctx, selection, /*repositoryRequired=*/true, /*write=*/true, sessionOptions{});
  };
}

}  // namespace quinda::app
