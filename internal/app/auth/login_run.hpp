// The steps of one login run that live in their own files: the sign-in by
// credential type and the save into the configuration document of either
// version. They share what the run has settled so far.
#pragma once

#include <string>

#include "internal/app/auth/login_command.hpp"
#include "internal/app/auth/permissions.hpp"
#include "internal/auth/credential.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/runtime.hpp"

namespace quinda::app {

// What a run holds; none of it outlives the command.
struct loginState {
  bool interactive = false;
  std::string name;
  std::string policy;
  config::RuntimeConfig start;  // the configuration as loaded at the start
  bool policyChangeConfirmed = false;
  auth::Credential credential;
  verifiedIdentity identity;  // empty for access tokens
  std::string repository;     // the repository to bind, normalised; may be empty
  std::string repositoryUUID;

  loginState() = default;
  loginState(const loginState&) = delete;
  loginState& operator=(const loginState&) = delete;
  ~loginState() { auth::WipeSecrets(credential); }
};

// The saved version 2 login of the run's name in the starting configuration.
const config::ProfileV2* savedV2(const loginState& st);

// OAuth through a broker (flags.oauthMode "official" or "organization"); the
// canonical origin is written back into flags.oauthBroker.
Status brokerSignIn(App& app, const Context& ctx, loginFlags& flags, loginState& st,
                    const loginDependencies& deps);
// OAuth with a private consumer (flags.oauthMode "direct").
Status directSignIn(App& app, const Context& ctx, loginFlags& flags, loginState& st,
                    const loginDependencies& deps);
// API token (with the person's e-mail) or resource access token.
Status tokenSignIn(App& app, const Context& ctx, loginFlags& flags, loginState& st,
                   const loginDependencies& deps);

// The version 2 record the run commits.
Result<config::ProfileV2> newLoginRecord(const loginFlags& flags, const loginState& st);

// The last step for a version 2 and a version 1 starting configuration.
Status saveLoginV2(App& app, const Context& ctx, const loginFlags& flags, loginState& st,
                   const loginDependencies& deps);
Status saveLoginV1(App& app, const Context& ctx, const loginFlags& flags, loginState& st,
                   const loginDependencies& deps);

// "credential_profile_changed" (exit 6, outcome "not_sent").
Error loginProfileChanged();

}  // namespace quinda::app
