// Test support for sessions and sign-out: a private configuration folder, a
// memory keychain, an environment of our own, the fake Bitbucket sender and
// the real login commit steps to put saved logins in place.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/app/session/session.hpp"
#include "internal/auth/credential_testing.hpp"
#include "internal/auth/memory_vault.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/transition_steps.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/rfc3339.hpp"
#include "internal/config/runtime.hpp"
#include "internal/config/store.hpp"
#include "internal/config/testing.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/fake_sender.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app::testing {

inline constexpr const char* kLogin = "work";
inline constexpr const char* kRepo = "acme/widgets";
using testsupport::kNow;  // 2026-01-01T00:00:00Z

inline std::string Code(const Error& e) {
  const clierr::Error* r = clierr::Find(e);
  return r ? r->Code : "plain: " + e.Message();
}

// Every test gets its own configuration folder and working folder, and
// none of the program's variables from the outside.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.Path());
    for (const char* v : {"XDG_CONFIG_HOME", "QUINDA_PROFILE", "QUINDA_REPO"}) {
      if (const char* old = std::getenv(v)) saved_env_[v] = old;
      ::unsetenv(v);
    }
    ::setenv("XDG_CONFIG_HOME", dir_.Path().c_str(), 1);
    lookup_ = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    RepositoryAnswer(config::testing::kRepoUUID);
    deps = Deps();
    SaveV2({});
  }
  void TearDown() override {
    std::filesystem::current_path(saved_cwd_);
    ::unsetenv("XDG_CONFIG_HOME");
    for (const auto& [k, v] : saved_env_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // The answer of this fixture's Bitbucket to the read of repository: the
  // repository with uuid. The fixture's world has the read of kRepo; a test
  // may use it or not, and may change its answer.
  void RepositoryAnswer(const std::string& uuid, const std::string& repository = kRepo) {
    bitbucket.AllowJSON("GET", "/2.0/repositories/" + repository,
                        R"({"uuid":")" + uuid + R"(","full_name":")" + repository + R"("})");
  }
  // The requests this fixture's Bitbucket received.
  int Sent() const { return static_cast<int>(bitbucket.Requests().size()); }
  httpx::Request LastSent() const {
    auto all = bitbucket.Requests();
    return all.empty() ? httpx::Request{} : all.back();
  }

  // The production wiring over this fixture's folder, keychain, environment,
  // clock and Bitbucket; the refresh operations are fakes that renew like
  // the real ones (new generation in the keychain, new profile saved).
  sessionAuthDependencies Deps() {
    sessionAuthDependencies d = storedSessionAuthDependencies();
    d.vault = vault;
    d.environment = &lookup_;
    d.now = [this] { return now; };
    d.client.send = bitbucket.Sender();
    d.refreshV2 = [this](const Context&, const auth::ProfileTransaction* tx, std::string_view name,
                         const config::Profile&, const config::ProfileV2& v2,
                         const auth::Credential& held,
                         const auth::ProfileSave& save) -> auth::RefreshedProfile {
      ++refreshes;
      EXPECT_TRUE(tx != nullptr);
      auth::RefreshedProfile out;
      auth::Credential next = held;
      next.Generation = held.Generation + 1;
      next.AccessToken = "renewed-" + std::to_string(next.Generation);
      next.ExpiresAt = now + 3600;
      config::ProfileV2 profile = config::cloneProfileV2(v2);
      profile.CredentialGeneration = next.Generation;
      profile.ExpiresAt = config::formatRFC3339Seconds(next.ExpiresAt);
      next.ProfileHash = config::CredentialProfileV2Hash(profile).value_or("");
      if (Status s = auth::StoreWithVault(*vault, name, next); !s) {
        out.error = s.error();
        return out;
      }
      if (Status s = save(profile); !s) {
        out.error = s.error();
        return out;
      }
      out.credential = next;
      out.profile = profile;
      return out;
    };
    d.refreshLegacy = [this](const Context&, const auth::ProfileTransaction*, std::string_view name,
                             const config::Profile&,
                             const auth::Credential& held) -> Result<auth::Credential> {
      ++refreshes;
      auth::Credential next = held;
      next.Generation = held.Generation + 1;
      next.AccessToken = "renewed-legacy";
      if (Status s = auth::StoreWithVault(*vault, name, next); !s) return Fail(s.error());
      return next;
    };
    return d;
  }

  void SaveV2(const std::map<std::string, config::ProfileV2>& profiles,
              const std::string& active = kLogin) {
    config::ConfigV2 cfg;
    cfg.SchemaVersion = "quinda.config.v2";
    cfg.ActiveProfile = profiles.count(active) ? active : "";
    cfg.Profiles = profiles;
    auto saved = config::SaveRuntime(Context::Background(), config::runtimeFromV2(cfg));
    ASSERT_TRUE(saved) << saved.error().Message();
  }
  // A version 1 API-token login, read-only.
  static config::Profile LegacyToken() {
    config::Profile v1;
    v1.AuthType = "api-token";
    v1.Username = "alice@example.com";
    v1.Policy = "read-only";
    return v1;
  }
  void SaveV1(const std::map<std::string, config::Profile>& profiles,
              const std::string& active = kLogin) {
    config::Config cfg;
    cfg.SchemaVersion = "quinda.config.v1";
    std::filesystem::remove(dir_.Path() + "/quinda/config.json");
    cfg.ActiveProfile = active;
    cfg.Profiles = profiles;
    auto saved = config::SaveRuntime(Context::Background(), config::runtimeFromV1(cfg));
    ASSERT_TRUE(saved) << saved.error().Message();
  }
  config::RuntimeConfig Load() {
    auto rc = config::LoadRuntime();
    EXPECT_TRUE(rc) << rc.error().Message();
    return rc ? *rc : config::RuntimeConfig{};
  }
  std::optional<config::ProfileV2> Saved(const std::string& name = kLogin) {
    return Load().V2Profile(name);
  }

  // How far the real commit of a new login gets.
  enum class Stop { Prepared, Verified, Activated, Published, Complete };

  // Commits a new version 2 login with the credential store's steps and the
  // configuration's compare-and-swap, stopping where asked; gives the
  // transition.
  auth::CredentialTransition Commit(const config::ProfileV2& destination,
                                    const auth::Credential& credential, Stop stop = Stop::Complete,
                                    const std::string& name = kLogin) {
    const Context ctx = Context::Background();
    auto t = auth::PrepareCredentialTransitionWithVault(*vault, name, std::nullopt, destination,
                                                        credential);
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) return {};
    auto pending =
        config::CompareAndSwapV2ProfileOptional(ctx, name, std::nullopt, t->PendingProfile);
    EXPECT_TRUE(pending) << pending.error().Message();
    MakeDefault(name);
    if (stop == Stop::Prepared) return *t;
    EXPECT_TRUE(auth::MarkCredentialTransitionVerifiedWithVault(*vault, name, *t));
    if (stop == Stop::Verified) return *t;
    EXPECT_TRUE(auth::ActivateCredentialTransitionWithVault(*vault, name, *t));
    if (stop == Stop::Activated) return *t;
    EXPECT_TRUE(
        config::CompareAndSwapV2ProfileOptional(ctx, name, t->PendingProfile, t->FinalProfile));
    if (stop == Stop::Published) return *t;
    EXPECT_TRUE(auth::CompleteCredentialTransitionWithVault(*vault, name, *t));
    return *t;
  }

  // The first login committed becomes the default, as a sign-in makes it.
  void MakeDefault(const std::string& name) {
    config::RuntimeConfig rc = Load();
    if (!rc.ActiveProfile.empty()) return;
    EXPECT_TRUE(rc.SetActiveProfile(name));
    EXPECT_TRUE(config::SaveRuntime(Context::Background(), rc));
  }

  // Keychain items of a login (every account naming it).
  int ItemsOf(const std::string& name = kLogin) {
    int n = 0;
    for (const auto& [account, value] : auth::testing::Accounts(*vault)) {
      if (account.find(name) != std::string::npos) ++n;
    }
    return n;
  }

  static config::ProfileV2 TokenProfile() {
    config::ProfileV2 p = config::testing::APITokenProfile();
    p.CredentialGeneration = 0;
    return p;
  }
  static config::ProfileV2 OAuthProfile() {
    config::ProfileV2 p = config::testing::DirectOAuthProfile();
    p.CredentialGeneration = 0;
    p.ExpiresAt.clear();
    return p;
  }
  auth::Credential OAuthCredential(int64_t expires_at) {
    auth::Credential c = auth::testing::DirectOAuth();
    c.ExpiresAt = expires_at;
    return c;
  }

  testsupport::TempDir dir_{"quinda-session"};
  std::shared_ptr<auth::MemoryVault> vault = std::make_shared<auth::MemoryVault>();
  std::map<std::string, std::string> env;
  int64_t now = kNow;
  testsupport::FakeSender bitbucket;
  std::atomic<int> refreshes{0};
  sessionAuthDependencies deps;

 private:
  auth::EnvironmentLookup lookup_;
  std::filesystem::path saved_cwd_;
  std::map<std::string, std::string> saved_env_;
};

}  // namespace quinda::app::testing
