// What the context commands need of a selected session, and how they ask for
// one. Session selection itself lives with the command shell; the commands
// here take it as a function so that they run against any selector (the
// production one, or a test's).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/repository_accounts.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

// The parts of a selected session these commands read.
struct contextSession {
  model::Context Context;                      // profile, repository and their sources
  config::Profile Profile;                     // version 1 view of the login
  std::optional<config::ProfileV2> ProfileV2;  // absent for a version 1 configuration
  std::shared_ptr<const bitbucket::Client> Client;
  std::string CredentialSource;  // "environment" for an environment credential
  std::optional<config::RepositoryAccount> repositoryPreference;
  std::vector<std::string> selectionWarnings;
};

struct contextSessionOptions {
  bool refreshOAuth = true;
  bool forceOAuthRefresh = false;
  bool recoverTransitions = true;
  bool profileOnly = false;
  bool requireStored = false;
};

// Selects a session for the options (profile, repository, remote). With a
// repository required the session has verified it with Bitbucket. Selection
// warnings have already been written to the error stream.
using contextSessionFunc = std::function<Result<contextSession>(
    const Context& ctx, const contextx::Options& selection, bool require_repository, bool write,
    const contextSessionOptions& options)>;

}  // namespace quinda::app
