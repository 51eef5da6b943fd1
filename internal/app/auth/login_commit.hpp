// The transactional commit of a new or changed version 2 login. A login lives
// in two stores that cannot change together (its record in config.json and
// its secrets as keychain generations with a transition journal), so the
// commit stages the new credential first, switches the document to a pending
// state, marks the staged credential verified and activates it, switches the
// document to the final record and then cleans the keychain up. A failure
// before the pending state undoes what was staged; a later one is reported
// with an outcome that tells whether anything changed, naming
// "quinda auth doctor".
//
// The commit runs under the login's lock and refuses to overwrite a saved
// login that another process changed while the calling command ran.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/app/app.hpp"
#include "internal/app/auth/login_wiring.hpp"
#include "internal/auth/credential.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/runtime.hpp"
#include "internal/config/store.hpp"

namespace quinda::app {

// Commits a changed version 2 login record with its re-staged credential,
// keeping the default login as it is; gives an error only.
using bindCommitFunc = std::function<Status(const Context& ctx, const config::RuntimeConfig& rc,
                                            const std::string& name, const config::ProfileV2& next,
                                            const auth::Credential& credential)>;

// The operations and settings the commit is given. The eight operations from
// ensure to swap are required; prepareFresh is optional.
struct v2LoginDependencies {
  // Folder under which the login's lock lives; empty: the configuration root.
  std::string lockRoot;
  // A saved login counts as unchanged when it differs from the caller's copy
  // only in what a refresh or transition changes (SameProfileSecurity);
  // when false any difference counts.
  bool securityOnly = false;
  // Settles the login (also the leftovers under a name not yet stored) before
  // a new credential is staged; gives the profile as then stored.
  freshLoginStep prepareFresh;
  // A person works at the terminal: the committed login becomes the active one.
  bool interactive = false;
  // The active profile is never changed.
  bool preserveActive = false;

  std::function<Status(const Context& ctx)> ensure;
  std::function<Result<config::RuntimeConfig>()> load;
  std::function<Result<auth::CredentialTransition>(
      const std::string& name, const std::optional<config::ProfileV2>& previous,
      const config::ProfileV2& next, const auth::Credential& credential)>
      prepare;
  using transitionStep =
      std::function<Status(const std::string& name, const auth::CredentialTransition& transition)>;
  transitionStep rollback;
  transitionStep verify;
  transitionStep activate;
  transitionStep complete;
  // Writes the change from expected to next; how a new default meets one
  // chosen meanwhile is default_change's.
  std::function<Status(const Context& ctx, const config::ConfigV2& expected,
                       const config::ConfigV2& next, config::DefaultChange default_change)>
      swap;

  // Waits between tries of a busy lock; nullptr: the real sleeper.
  Sleeper* sleeper = nullptr;
};

// What a commit gives: the record now stored under the name, and the error.
// A commit whose cleanup after activation failed ("partial_mutation") gives
// both; every other failure gives no profile.
struct v2LoginCommit {
  std::optional<config::ProfileV2> profile;
  Error error;
  bool ok() const { return !error; }
};

// The production operations (EnsureV2Initialized, LoadRuntime, the credential
// transition steps on the keychain, CompareAndSwapV2) with every setting at
// its default: no lock root, securityOnly off, no fresh-login step, not
// interactive, active profile not preserved.
v2LoginDependencies productionV2LoginDependencies();

// The settings of the two callers over the production operations: the login
// command's (securityOnly on, the fresh-login step, the application's
// active-profile rule) and `context bind`'s (any change counts, no
// fresh-login step, the active profile preserved).
v2LoginDependencies loginCommitDependencies(const App& app);
v2LoginDependencies bindCommitDependencies();

// The commit with the given dependencies. baseline is the configuration the
// caller read before it began its work. The caller must not hold the login's
// lock: the commit takes it.
v2LoginCommit commitV2LoginWithDependencies(const Context& ctx,
                                            const config::RuntimeConfig& baseline,
                                            const std::string& name,
                                            const config::ProfileV2& profile,
                                            const auth::Credential& credential,
                                            const v2LoginDependencies& deps);

// The commit of the login command: production operations, securityOnly on,
// the fresh-login step, and the active-profile rule of the application (a
// login on behalf of a repository keeps the default; else the login becomes
// the default when standard input is a terminal or there is none yet).
v2LoginCommit commitV2Login(App& app, const Context& ctx, const config::RuntimeConfig& baseline,
                            const std::string& name, const config::ProfileV2& profile,
                            const auth::Credential& credential);

// The commit of `context bind`: production operations, any change of the
// saved login counts, no fresh-login step, the default login kept as it is.
bindCommitFunc productionBindCommit(App& app);

}  // namespace quinda::app
