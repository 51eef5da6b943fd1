// The data of a successful login's "auth.login" result: which login was
// saved, with which policy, account, binding and scopes. It never holds a
// token, secret or client id.
#pragma once

#include <chrono>
#include <string>

#include "internal/app/auth/permissions.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

inline constexpr const char* kAuthLoginResultSchema = "quinda.auth-login-result.v3";

struct authLoginResultInput {
  std::string name;
  std::string authType;  // "oauth", "api-token" or "access-token"
  std::string policy;
  std::string configSchema;                      // "quinda.config.v2" or "quinda.config.v1"
  const config::ProfileV2* committed = nullptr;  // null on the version 1 path
  std::string repository;
  std::string repositoryUUID;
  verifiedIdentity identity;  // empty for access tokens
};

// The record; its account label is verified at now.
json::Value authLoginResultData(
    const authLoginResultInput& in,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quinda::app
