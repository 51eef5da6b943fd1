// Test support for credential transitions: an in-memory stand-in for one
// login's entry in the configuration document, the commit sequence a login
// command runs, crash injection on the memory vault and checks of the state a
// login is left in.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "internal/auth/cleanup_journal.hpp"
#include "internal/auth/credential_testing.hpp"
#include "internal/auth/fresh_login.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/legacy_inspection.hpp"
#include "internal/auth/memory_vault.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/auth/transition_steps.hpp"
#include "internal/config/testing.hpp"

namespace quinda::auth::testing {

inline constexpr const char* kLogin = "work";

// One login's entry in the configuration document. Once `down` says the
// process has stopped, every read and write fails like the vault does.
struct FakeConfig {
  std::optional<config::ProfileV2> stored;
  std::function<bool()> down = [] { return false; };
  int swaps = 0;

  Status Swap(const std::optional<config::ProfileV2>& expected,
              const std::optional<config::ProfileV2>& replacement) {
    if (down()) return Fail("process stopped");
    if (stored != expected) return Fail("config-v2 profile changed before the guarded update");
    stored = replacement;
    ++swaps;
    return {};
  }
  ProfileReload Reload() {
    return [this]() -> Result<config::ProfileV2> {
      if (down()) return Fail("process stopped");
      if (!stored) return Fail("profile is missing");
      return *stored;
    };
  }
  ProfileCompareAndSwap CompareAndSwap() {
    return [this](const config::ProfileV2& expected,
                  const std::optional<config::ProfileV2>& replacement) {
      return Swap(expected, replacement);
    };
  }
};

// Every later vault operation from the k-th on fails, as if the process had
// stopped there. landed: the k-th write takes effect before it fails.
inline void CrashAt(MemoryVault& vault, int k, bool landed) {
  auto seen = std::make_shared<int>(0);
  vault.FailNth(k, landed ? MemoryVault::Fault::FailAfterWrite : MemoryVault::Fault::Fail);
  vault.FailWhen([seen, k](const MemoryVault::Call&) { return ++*seen >= k; });
}

inline Credential TokenCredential(const std::string& secret) {
  Credential c = APIToken(secret);
  return c;
}

// The destination a login command builds for an API-token login.
inline config::ProfileV2 TokenDestination() {
  config::ProfileV2 p = config::testing::APITokenProfile();
  p.CredentialGeneration = 0;
  return p;
}

struct CommitOptions {
  bool verification_fails = false;  // the identity check after Prepare fails
};

// What a login command does with the steps: settle the login, Prepare,
// publish the pending profile, Mark verified, Activate, publish the final
// profile, Complete; Rollback when publication or verification fails.
inline Status CommitLogin(MemoryVault& vault, FakeConfig& cfg, const config::ProfileV2& destination,
                          const Credential& credential, const CommitOptions& options = {},
                          const WallClock& clock = SystemWallClock()) {
  FreshLoginPreparation prep = PrepareFreshLoginWithVault(
      Context::Background(), vault, kLogin, cfg.Reload(), cfg.CompareAndSwap(), cfg.stored);
  if (prep.error) return Fail(prep.error);
  const std::optional<config::ProfileV2> previous = prep.profile;
  auto t =
      PrepareCredentialTransitionWithVault(vault, kLogin, previous, destination, credential, clock);
  if (!t) return Fail(t.error());
  if (Status s = cfg.Swap(previous, t->PendingProfile); !s) {
    (void)RollbackCredentialTransitionWithVault(vault, kLogin, *t);
    return s;
  }
  if (options.verification_fails) {
    if (cfg.Swap(t->PendingProfile, previous)) {
      if (Status s = RollbackCredentialTransitionWithVault(vault, kLogin, *t); !s) return s;
    }
    return Fail("identity verification failed");
  }
  if (Status s = MarkCredentialTransitionVerifiedWithVault(vault, kLogin, *t); !s) {
    if (cfg.Swap(t->PendingProfile, previous)) {
      (void)RollbackCredentialTransitionWithVault(vault, kLogin, *t);
    }
    return s;
  }
  if (Status s = ActivateCredentialTransitionWithVault(vault, kLogin, *t); !s) return s;
  if (Status s = cfg.Swap(t->PendingProfile, t->FinalProfile); !s) return s;
  return CompleteCredentialTransitionWithVault(vault, kLogin, *t);
}

// The session loader's recovery of a stored login, as far as these steps go:
// resume the cleanup, then finish a published transition, settle a pending
// one through Recover, or one without a journal through the profile recovery.
inline Status LoaderRecovery(MemoryVault& vault, FakeConfig& cfg) {
  if (!cfg.stored) return {};
  CleanupResume r = ResumeCredentialCleanupWithVault(
      Context::Background(), vault, kLogin, cfg.Reload(), cfg.CompareAndSwap(), *cfg.stored);
  if (r.error) return Fail(r.error);
  config::ProfileV2 p = r.profile;
  if (p.PendingCredentialGeneration == 0)
    return FinishPublishedTransitionWithVault(vault, kLogin, p);
  auto has = HasCredentialTransitionWithVault(vault, kLogin);
  if (!has) return Fail(has.error());
  if (*has) {
    auto decision = RecoverCredentialTransitionWithVault(vault, kLogin, true, p);
    if (!decision) return Fail(decision.error());
    if (Status s = cfg.Swap(p, decision->Destination); !s) return s;
    if (decision->Action == kTransitionRollbackUnverified) return {};
    return CompleteCredentialTransitionWithVault(vault, kLogin, decision->Transition);
  }
  auto metadata = InspectActiveCredentialMetadataWithVault(vault, kLogin);
  if (!metadata) return Fail(metadata.error());
  auto decision = RecoverProfileTransition(p, *metadata);
  if (!decision) return Fail(decision.error());
  if (Status s = cfg.Swap(p, decision->Profile); !s) return s;
  return FinishPublishedTransitionWithVault(vault, kLogin, decision->Profile);
}

// Every text along the error chain, outermost first.
inline std::string Chain(const Error& e) {
  std::string out;
  for (const ErrorNode* n = e.Node(); n != nullptr; n = n->CauseNode()) {
    if (!out.empty()) out += " <- ";
    const auto* r = dynamic_cast<const clierr::Error*>(n);
    out += r ? r->Code + ": " + r->Message : n->Text();
  }
  return out;
}

// The vault operations after the first `before` ones.
inline std::vector<MemoryVault::Call> CallsSince(const MemoryVault& vault, int before) {
  auto calls = vault.Calls();
  calls.erase(calls.begin(), calls.begin() + before);
  return calls;
}

// The items of the login, by account.
inline std::map<std::string, std::string> LoginItems(const MemoryVault& vault,
                                                     const std::string& name = kLogin) {
  std::map<std::string, std::string> out;
  const std::string prefix = "profile:" + name + ":";
  for (const auto& [account, value] : Accounts(vault)) {
    if (account.rfind(prefix, 0) == 0) out[account] = value;
  }
  return out;
}

// A settled login: no journal of either kind, no pending generation, and the
// keychain holds exactly the pointer and the active generation the profile
// names (a quarantined profile may keep the generation its refresh
// predecessor left). Gives the active access token ("" without one).
// unjournaled: items of the generation after the active one (or of the
// first), staged or journaled without a manifest, are tolerated.
inline std::string ExpectSettled(const MemoryVault& vault_in, const FakeConfig& cfg,
                                 const std::string& where, bool unjournaled = false) {
  MemoryVault& vault = const_cast<MemoryVault&>(vault_in);
  SCOPED_TRACE(where);
  auto items = LoginItems(vault);
  EXPECT_FALSE(items.count(credentialCleanupAccount(kLogin))) << "cleanup journal left";
  EXPECT_FALSE(items.count(credentialTransitionAccount(kLogin))) << "transition journal left";
  auto active = activeCredentialGeneration(vault, kLogin);
  EXPECT_TRUE(active.has_value());
  if (!active) return "";
  std::string token;
  std::set<std::string> owned;
  if (active->found) {
    owned.insert(credentialPointerAccount(kLogin));
    const std::string account = credentialGenerationAccount(kLogin, active->generation);
    for (const auto& [a, v] : items) {
      if (a == account || a.rfind(account + ":", 0) == 0) owned.insert(a);
    }
  }
  if (unjournaled) {
    const int64_t next = (active->found ? active->generation : 0) + 1;
    const std::string staged = credentialGenerationAccount(kLogin, next);
    const std::string chunks =
        fmt::format("{}:{}:payload:", credentialTransitionAccount(kLogin), next);
    std::erase_if(items, [&](const auto& item) {
      return item.first == staged || item.first.rfind(staged + ":", 0) == 0 ||
             item.first.rfind(chunks, 0) == 0;
    });
  }
  for (const auto& [a, v] : items) EXPECT_TRUE(owned.count(a)) << "stray item " << a;
  if (!cfg.stored) {
    EXPECT_TRUE(items.empty()) << "items left for a login the configuration does not hold";
    return "";
  }
  const config::ProfileV2& p = *cfg.stored;
  EXPECT_EQ(p.PendingCredentialGeneration, 0);
  if (p.CredentialGeneration == 0) {
    EXPECT_EQ(p.State, "quarantined");
    return "";
  }
  EXPECT_TRUE(active->found);
  EXPECT_EQ(active->generation, p.CredentialGeneration);
  auto credential = readCredentialGeneration(vault, kLogin, p.CredentialGeneration);
  EXPECT_TRUE(credential.has_value()) << (credential ? "" : credential.error().Message());
  if (!credential) return "";
  auto hash = config::CredentialProfileV2Hash(p);
  EXPECT_TRUE(hash && *hash == credential->ProfileHash) << "credential bound to another profile";
  return credential->AccessToken;
}

}  // namespace quinda::auth::testing
