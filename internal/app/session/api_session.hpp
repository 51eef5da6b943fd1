// What the api commands need of a session: the chosen login and repository
// with their sources, the login's permission record, a ready Bitbucket client
// and the warnings of the selection. The session layer provides the opener;
// tests put a fake in its place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

struct apiSessionRecord {
  model::Context Context;   // profile, repository, repository UUID and their sources
  config::Profile Profile;  // the login as the version 1 view shows it (its Policy is checked)
  std::shared_ptr<bitbucket::Client> Client;
  std::vector<std::string> selectionWarnings;
};

// One selection: the login and repository options to resolve, whether a
// repository is required (then it is verified with Bitbucket while the
// session is built) and whether the command writes.
struct apiSessionRequest {
  contextx::Options Options;
  bool repositoryRequired = false;
  bool write = false;
};

// Opens a session for a selection as sessionForSelection does, with the
// session options refreshOAuth and recoverTransitions on and all others off.
// It prints nothing; the caller writes the selection warnings.
using apiSessionOpener =
    std::function<Result<apiSessionRecord>(const Context& ctx, const apiSessionRequest& request)>;

// What the api command group is built with.
struct apiDependencies {
  // Empty: the api calls fail, as no session layer is wired in.
  apiSessionOpener openSession;
};

}  // namespace quinda::app
