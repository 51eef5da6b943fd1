// Credentials handed to the process in environment variables, so that a
// process given a token needs no stored secret. Exactly one type at a time;
// OAuth refresh tokens and consumer secrets are never taken this way.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/credential.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"

namespace quinda::auth {

// Looks one variable up; nullopt when unset. Read afresh on every call.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The running process's environment.
const EnvironmentLookup& ProcessEnvironment();

// What the environment supplies: a credential, or none without error.
struct EnvironmentCredential {
  Credential credential;
  bool present = false;
};

// Reads and checks the credential variables (an empty value counts as unset).
Result<EnvironmentCredential> fromEnvironment(const EnvironmentLookup& env = ProcessEnvironment());

// Whether fromEnvironment finds a credential, and its error.
Result<bool> HasEnvironmentCredential(const EnvironmentLookup& env = ProcessEnvironment());

// The boundary of an environment access token. Empty texts are unset.
Status validateEnvironmentResourceBoundary(std::string_view kind, std::string_view resource_uuid,
                                           std::string_view workspace_uuid,
                                           std::string_view project_uuid);

// An environment credential must agree with the version 2 login it serves.
Status validateEnvironmentCredentialContext(const Credential& credential, const config::Profile& v1,
                                            const config::ProfileV2& v2);

}  // namespace quinda::auth
