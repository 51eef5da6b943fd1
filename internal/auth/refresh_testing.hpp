// Test support for the refresh tests: a stored direct OAuth login, scripted
// token exchanges and identity probes that record what they were given, and
// a sleeper that records its pauses and returns at once.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "internal/auth/credential_testing.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/memory_vault.hpp"
#include "internal/auth/oauth_identity.hpp"
#include "internal/auth/refresh_exchange.hpp"
#include "internal/auth/refresh_failure.hpp"
#include "internal/auth/refresh_v2.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/testing.hpp"
#include "internal/oauthprotocol/strict.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::auth::testing {

inline constexpr const char* kRefreshLogin = "work";
inline constexpr const char* kOAuthScopes = "account pipeline:write pullrequest:write";

// A direct login's version 2 profile in the refreshable state.
inline config::ProfileV2 RefreshableDirectProfile() {
  config::ProfileV2 p = config::testing::DirectOAuthProfile();
  p.State = "active";
  return p;
}

// The stored credential of the profile (same generation, mode, binding and expiry).
inline Credential StoreLoginFor(MemoryVault& vault, const config::ProfileV2& p,
                                Credential c = DirectOAuth(),
                                const std::string& name = kRefreshLogin) {
  c.Generation = p.CredentialGeneration;
  c.Mode = "oauth-" + p.OAuthMode;
  auto hash = config::CredentialProfileV2Hash(p);
  EXPECT_TRUE(hash);
  c.ProfileHash = hash.value_or("");
  if (Status s = StoreWithVault(vault, name, c); !s) {
    ADD_FAILURE() << "store: " << s.error().Message();
  }
  return c;
}

inline std::string RecordPhase(MemoryVault& vault, int64_t generation,
                               const std::string& name = kRefreshLogin) {
  auto v = vault.Peek(credentialGenerationAccount(name, generation));
  if (!v) return "<missing>";
  credentialRecord r;
  if (!oauthprotocol::StrictDecode(*v, r)) return "<invalid>";
  return r.Phase;
}

// What the refresh diagnostic tells of the login's last failure: its
// category, or the record's status when it keeps none.
inline std::string LastFailureCategory(Vault& vault, const std::string& name = kRefreshLogin) {
  auto r = oauthRefreshDiagnosticWithVault(&vault, name);
  return r.LastFailure ? r.LastFailure->Category : r.RecordStatus;
}

inline tokenResponse Token(std::string access = "at-new", std::string refresh = "rt-new",
                           std::string scope = kOAuthScopes) {
  tokenResponse t;
  t.access_token = std::move(access);
  t.refresh_token = std::move(refresh);
  t.token_type = "bearer";
  t.expires_in = 3600;
  t.scope = std::move(scope);
  return t;
}

inline Error Record(std::string code, std::string outcome, int exit = 3, bool retryable = false,
                    int http_status = 0) {
  auto r = clierr::New(std::move(code), "", exit);
  r->Outcome = std::move(outcome);
  r->Retryable = retryable;
  r->HTTPStatus = http_status;
  return clierr::ToError(r);
}

// A token exchange that answers from a script and records every refresh
// token it was handed.
struct ScriptedExchange {
  std::deque<Result<tokenResponse>> answers;
  std::vector<std::string> refresh_tokens;
  std::vector<std::string> urls;

  OAuthTokenExchange Fn() {
    return [this](const Context&, std::string_view url, std::string_view, std::string_view,
                  const OAuthForm& form, bool) -> Result<tokenResponse> {
      urls.emplace_back(url);
      auto it = form.find("refresh_token");
      refresh_tokens.push_back(it == form.end() || it->second.empty() ? "" : it->second.front());
      if (answers.empty()) return Fail("unexpected token exchange");
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

// An identity probe that answers from a script (default: the profile's
// account with the automation scopes) and records each token it probed.
struct ScriptedProbe {
  std::deque<IdentityOutcome> answers;
  std::vector<std::string> tokens;
  std::string account = config::testing::kAccountUUID;

  static IdentityOutcome Failure(Error e) { return IdentityOutcome{{}, std::move(e)}; }

  OAuthIdentityProbe Fn() {
    return [this](const Context&, std::string_view token, std::string_view) {
      tokens.emplace_back(token);
      if (!answers.empty()) {
        auto a = answers.front();
        answers.pop_front();
        return a;
      }
      IdentityOutcome ok;
      ok.identity.AccountUUID = account;
      ok.identity.Scopes = {"account", "pipeline:write", "pullrequest:write"};
      return ok;
    };
  }
};

// A per-login transaction under a temporary root.
struct HeldTransaction {
  testsupport::TempDir root{"quinda-refresh"};
  std::unique_ptr<ProfileTransaction> tx;

  explicit HeldTransaction(const std::string& name = kRefreshLogin) {
    auto t = AcquireProfileTransactionAt(Context::Background(), root.Path(), name);
    EXPECT_TRUE(t) << (t ? "" : t.error().Message());
    if (t) tx = std::move(*t);
  }
};

}  // namespace quinda::auth::testing
