// The session providers commands are handed: a function from the command's
// cancellation context to an opened session, so a builder can take the
// production wiring or a test's.
#pragma once

#include <functional>

#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quinda::app {

class App;

using sessionProvider = std::function<Result<Session>(const Context&)>;

// The session of a command that writes to one repository: the App's
// selection (--profile, --repo, --remote) through open, a repository required
// (and so verified with Bitbucket), marked as a write so that without a
// terminal the repository must be explicit or bound, with the default
// options (OAuth refresh and credential-transition recovery on).
sessionProvider authoringSession(App& app, sessionOpener open);

}  // namespace quinda::app
