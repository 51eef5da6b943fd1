// Test support for the credential store: a fixed clock, credentials of every
// mode, and a view of a memory vault's items.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "internal/auth/credential.hpp"
#include "internal/auth/memory_vault.hpp"
#include "internal/base/context.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "tests/support/clock.hpp"

namespace quinda::auth::testing {

using testsupport::FixedClock;

inline Credential APIToken(std::string token = "api-token-secret") {
  Credential c;
  c.Type = "api-token";
  c.Username = "alice@example.com";
  c.AccessToken = std::move(token);
  return c;
}

inline Credential AccessToken(std::string token = "repo-access-secret") {
  Credential c;
  c.Type = "access-token";
  c.AccessToken = std::move(token);
  return c;
}

inline Credential DirectOAuth() {
  Credential c;
  c.Type = "oauth";
  c.AccessToken = "oauth-access-secret";
  c.RefreshToken = "oauth-refresh-secret";
  c.ClientSecret = "consumer-secret";
  c.ExpiresAt = 1893553445;  // 2030-01-02T03:04:05Z
  return c;
}

inline Credential BrokerOAuth(std::string mode = "oauth-official") {
  Credential c;
  c.Type = "oauth";
  c.Mode = std::move(mode);
  c.AccessToken = "broker-access-secret";
  c.RefreshToken = "broker-refresh-secret";
  c.ExpiresAt = 1893553445;
  return c;
}

// "code exit message" of the first error record, for exact comparisons.
inline std::string Describe(const Error& e) {
  const clierr::Error* r = clierr::Find(e);
  if (r == nullptr) return "plain: " + e.Message();
  return r->Code + " " + std::to_string(r->ExitCode) + " " + r->Message;
}

// Every item of the vault's "quinda" service, by account.
inline std::map<std::string, std::string> Accounts(const MemoryVault& v) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.Items()) {
    if (key.first == kVaultService) out[key.second] = value;
  }
  return out;
}

// Rewrites one member of a JSON item in place.
inline void EditItem(MemoryVault& v, const std::string& account, const std::string& key,
                     json::Value value) {
  auto text = v.Peek(account);
  auto doc = json::Parse(text.value_or("{}"));
  doc->Set(key, std::move(value));
  v.Put(account, json::Write(*doc));
}

}  // namespace quinda::auth::testing
