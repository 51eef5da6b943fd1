// Crash and restart on the OAuth refresh road of a version 2 login: the
// session load that refreshes a due token (or resumes a received candidate,
// or finishes an activated one) is stopped at each of its durable steps in
// turn, a keychain operation or a configuration write, the step itself either
// lost or landed. The next start then loads the login as any command would.
// Whatever the point, it must end with a usable credential; or quarantined,
// to be signed in again, when the old refresh token may have been spent and
// the new tokens were not saved whole; or still refusing a candidate that was
// never saved whole. Tokens once saved whole are never dropped, the keychain
// keeps one live generation and nothing beside it but the remains of a
// candidate that was never saved whole, and no refresh token is sent twice.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/app/session/session.hpp"
#include "internal/app/session/testing.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/refresh_resume.hpp"
#include "internal/auth/refresh_testing.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/clierr/error.hpp"
#include "tests/support/sleeper.hpp"

namespace quinda::app {
namespace {

using testing::Code;
using testing::kLogin;

// The process's life, counted in durable steps (keychain operations and
// configuration writes). From step `at` on the process is gone: nothing
// takes effect, except that with `landed` the write of step `at` itself does
// before its caller learns of it.
struct Crash {
  int at = 0;  // 0: the process runs to its end
  bool landed = false;
  int steps = 0;
  std::vector<bool> writes;  // per step so far: was it a write

  enum class Fate { Runs, LandsUnreported, Lost };
  Fate Next(bool write) {
    ++steps;
    writes.push_back(write);
    if (at == 0 || steps < at) return Fate::Runs;
    if (steps == at && landed && write) return Fate::LandsUnreported;
    return Fate::Lost;
  }
  bool Down() const { return at > 0 && steps >= at; }
};

Error Stopped() {
  return Error::Msg("process stopped");
}

// The keychain as one process sees it: every call is one step of its life.
class StoppingVault final : public auth::Vault {
 public:
  StoppingVault(std::shared_ptr<auth::MemoryVault> inner, Crash& crash)
      : inner_(std::move(inner)), crash_(crash) {}

  Status Delete(std::string_view service, std::string_view account) override {
    switch (crash_.Next(true)) {
      case Crash::Fate::Runs:
        return inner_->Delete(service, account);
      case Crash::Fate::LandsUnreported:
        (void)inner_->Delete(service, account);
        return Fail(Stopped());
      case Crash::Fate::Lost:
        break;
    }
    return Fail(Stopped());
  }
  Result<std::string> Get(std::string_view service, std::string_view account) override {
    if (crash_.Next(false) != Crash::Fate::Runs) return Fail(Stopped());
    return inner_->Get(service, account);
  }
  bool IsNotFound(const Error& err) const override { return inner_->IsNotFound(err); }
  Status Set(std::string_view service, std::string_view account, std::string_view value) override {
    switch (crash_.Next(true)) {
      case Crash::Fate::Runs:
        return inner_->Set(service, account, value);
      case Crash::Fate::LandsUnreported:
        (void)inner_->Set(service, account, value);
        return Fail(Stopped());
      case Crash::Fate::Lost:
        break;
    }
    return Fail(Stopped());
  }

 private:
  std::shared_ptr<auth::MemoryVault> inner_;
  Crash& crash_;
};

// Bitbucket's token endpoint as far as refresh tokens go: each is good for
// one exchange, which spends it and issues the next pair; a spent or unknown
// one is refused for good.
struct TokenService {
  std::set<std::string> valid{"oauth-refresh-secret"};
  std::vector<std::string> received;  // every refresh token that reached it
  int issued = 0;

  auth::OAuthTokenExchange Fn(Crash& crash) {
    return [this, &crash](const Context&, std::string_view, std::string_view, std::string_view,
                          const auth::OAuthForm& form, bool) -> Result<auth::tokenResponse> {
      // A stopped process sends nothing.
      if (crash.Down()) return Fail(Stopped());
      auto it = form.find("refresh_token");
      const std::string token =
          it == form.end() || it->second.empty() ? std::string() : it->second.front();
      received.push_back(token);
      if (valid.erase(token) == 0) {
        return Fail(
            auth::testing::Record("oauth_refresh_rejected", "confirmed_rejected", 3, false, 400));
      }
      ++issued;
      auth::tokenResponse t =
          auth::testing::Token(fmt::format("at-{}", issued), fmt::format("rt-{}", issued));
      valid.insert(t.refresh_token);
      return t;
    };
  }
};

// The configuration document, kept in memory: a save replaces the login's
// record only while it still holds the expected one, as the file store's
// compare-and-swap does.
struct Document {
  config::ConfigV2 doc;

  config::RuntimeConfig Load() const { return config::runtimeFromV2(doc); }
  std::optional<config::ProfileV2> Saved() const {
    auto it = doc.Profiles->find(kLogin);
    if (it == doc.Profiles->end()) return std::nullopt;
    return it->second;
  }
  Status Swap(std::string_view name, const std::optional<config::ProfileV2>& expected,
              const std::optional<config::ProfileV2>& next) {
    auto& profiles = *doc.Profiles;
    auto it = profiles.find(std::string(name));
    const std::optional<config::ProfileV2> now =
        it == profiles.end() ? std::nullopt : std::optional(it->second);
    if (now != expected) return Fail("config-v2 profile changed before the guarded update");
    if (next) {
      profiles[std::string(name)] = *next;
    } else {
      profiles.erase(std::string(name));
    }
    return {};
  }
};

// Where a crash left the login, as the next start finds it.
struct Stored {
  Document config;
  std::map<std::pair<std::string, std::string>, std::string> items;
};

// What the keychain holds of a complete refresh candidate.
bool CompleteCandidate(auth::MemoryVault& vault) {
  auto journal = auth::readCredentialTransition(vault, kLogin);
  if (!journal) return false;
  auto candidate = auth::readCredentialGeneration(vault, kLogin, journal->manifest.NewGeneration);
  return candidate && candidate->ProfileHash == journal->manifest.DestinationProfileHash;
}

class RefreshCrash;

// One road to interrupt: the state its start begins from.
struct Scenario {
  const char* name;
  void (RefreshCrash::*setup)();
};

class RefreshCrash : public testing::SessionFixture,
                     public ::testing::WithParamInterface<Scenario> {
 public:
  // The login as signed in, its token due: the interrupted start refreshes.
  void DueToken() {}

  // The first refresh received and saved its candidate but could not verify
  // it; the interrupted start is the one that resumes it.
  void ReceivedCandidate() {
    for (int i = 0; i < auth::kIdentityProbeAttempts; ++i) {
      probe_.answers.push_back(auth::testing::ScriptedProbe::Failure(
          auth::testing::Record("oauth_identity_probe_failed", "", 7, true, 503)));
    }
    Crash none;
    auto first = Start(none);
    ASSERT_FALSE(first);
    ASSERT_EQ(Code(first.error()), "oauth_refresh_verification_pending");
  }

  // The first refresh activated its candidate but could not record it in the
  // configuration; the interrupted start is the one that finishes it.
  void ActivatedCandidate() {
    int swaps = 0;
    Crash none;
    auto first = Start(none, [&swaps](sessionAuthDependencies& d) {
      d.swap = [&swaps, inner = d.swap](const Context& ctx, std::string_view name,
                                        const std::optional<config::ProfileV2>& expected,
                                        const std::optional<config::ProfileV2>& next) -> Status {
        if (++swaps == 2) return Fail("config-v2 profile changed before the guarded update");
        return inner(ctx, name, expected, next);
      };
    });
    ASSERT_FALSE(first);
    ASSERT_EQ(Code(first.error()), "oauth_refresh_config_activation_unknown");
  }

 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    const config::ProfileV2 profile = auth::testing::RefreshableDirectProfile();
    config_.doc = config::testing::DocumentWith({{kLogin, profile}}, kLogin);
    stored_ = auth::testing::StoreLoginFor(*vault, profile);
    // The stored token is due: every load refreshes it.
    now = stored_.ExpiresAt;
    clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(now)));
  }

  Stored Snapshot() { return {config_, vault->Items()}; }
  void Restore(const Stored& s) {
    vault = std::make_shared<auth::MemoryVault>();
    for (const auto& [key, value] : s.items) vault->Put(key.second, value, key.first);
    config_ = s.config;
  }

  // The production wiring of one process over the fixture's folder and
  // keychain, stopping as crash says; token exchanges reach service and
  // identity probes answer from probe_.
  sessionAuthDependencies ProcessDeps(Crash& crash) {
    sessionAuthDependencies d = Deps();
    auto keychain = std::make_shared<StoppingVault>(vault, crash);
    d.vault = keychain;
    d.load = [this, &crash]() -> Result<config::RuntimeConfig> {
      if (crash.Down()) return Fail(Stopped());
      return config_.Load();
    };
    d.swap = [this, &crash](const Context&, std::string_view name,
                            const std::optional<config::ProfileV2>& expected,
                            const std::optional<config::ProfileV2>& next) -> Status {
      switch (crash.Next(true)) {
        case Crash::Fate::Runs:
          return config_.Swap(name, expected, next);
        case Crash::Fate::LandsUnreported:
          (void)config_.Swap(name, expected, next);
          return Fail(Stopped());
        case Crash::Fate::Lost:
          break;
      }
      return Fail(Stopped());
    };
    auto probe = probe_.Fn();
    const auth::RefreshTiming timing{&sleeper_, &clock_};
    d.resume = [probe, timing, &crash](const Context& ctx, auth::Vault& v, std::string_view name,
                                       const config::ProfileV2& current, bool recover) {
      return auth::resumeCredentialTransitionWithProbe(ctx, v, name, current, recover,
                                                       Probing(probe, crash), timing);
    };
    d.refreshV2 = [this, keychain, probe, timing, &crash](
                      const Context& ctx, const auth::ProfileTransaction* tx, std::string_view name,
                      const config::Profile& v1, const config::ProfileV2& v2,
                      const auth::Credential& held, const auth::ProfileSave& save) {
      auth::oauthRefreshDependencies r;
      r.vault = keychain.get();
      r.exchange = service_.Fn(crash);
      r.probe = Probing(probe, crash);
      r.transaction = tx;
      r.save = save;
      r.timing = timing;
      r.environment = &no_env_;
      return auth::refreshOAuthV2(ctx, name, v1, v2, held, r);
    };
    return d;
  }

  // A stopped process probes nothing.
  static auth::OAuthIdentityProbe Probing(auth::OAuthIdentityProbe probe, Crash& crash) {
    return [probe, &crash](const Context& ctx, std::string_view token, std::string_view policy) {
      if (crash.Down()) return auth::testing::ScriptedProbe::Failure(Stopped());
      return probe(ctx, token, policy);
    };
  }

  // One command's session load of the login; adjust may change its wiring.
  Result<sessionAuth> Start(Crash& crash,
                            const std::function<void(sessionAuthDependencies&)>& adjust = {}) {
    contextx::Options selection;
    selection.Profile = kLogin;
    selection.Repository = testing::kRepo;  // no look at a git remote
    sessionAuthDependencies d = ProcessDeps(crash);
    if (adjust) adjust(d);
    return loadSessionAuth(Context::Background(), selection, false, false, sessionOptions{}, d);
  }

  // The login's items that belong to no settled state: anything but the
  // pointer, the generation it names (with its chunks) and the failure record.
  // unjournaled: what a candidate left before its journal was whole (items of
  // the next generation and journal chunks without their manifest) is no
  // live state either; loading does not look for it, the next sign-in sweeps
  // it.
  std::vector<std::string> StrayItems(int64_t live_generation, bool unjournaled = false) {
    const std::string pointer = auth::credentialPointerAccount(kLogin);
    const std::string live = auth::credentialGenerationAccount(kLogin, live_generation);
    const std::string next = auth::credentialGenerationAccount(kLogin, live_generation + 1);
    const std::string chunks = fmt::format(
        "{}:{}:payload:", auth::credentialTransitionAccount(kLogin), live_generation + 1);
    const std::string failure = auth::oauthRefreshFailureAccount(kLogin);
    auto under = [](const std::string& account, const std::string& item) {
      return account == item || account.rfind(item + ":", 0) == 0;
    };
    std::vector<std::string> stray;
    for (const auto& [account, value] : auth::testing::Accounts(*vault)) {
      if (account.rfind(std::string("profile:") + kLogin + ":", 0) != 0) continue;
      if (account == pointer || account == failure || under(account, live)) continue;
      if (unjournaled && (under(account, next) || account.rfind(chunks, 0) == 0)) continue;
      stray.push_back(account);
    }
    return stray;
  }

  // The keychain's live generation, 0 without a pointer.
  int64_t Live() {
    auto active = auth::activeCredentialGeneration(*vault, kLogin);
    EXPECT_TRUE(active);
    return active && active->found ? active->generation : 0;
  }

  // The next start after a crash; candidate_was_complete: the crash left
  // received tokens saved whole. See the file comment for what may end it.
  void ExpectRestartSettles(const std::string& where, bool candidate_was_complete) {
    SCOPED_TRACE(where);
    Crash none;
    auto next = Start(none);
    auto saved = config_.Saved();
    ASSERT_TRUE(saved);
    if (next) {
      EXPECT_EQ(saved->State, "active");
      EXPECT_EQ(saved->PendingCredentialGeneration, 0);
      EXPECT_EQ(saved->CredentialGeneration, Live());
      EXPECT_EQ(next->credential.Generation, saved->CredentialGeneration);
      EXPECT_EQ(next->profileV2, saved);
      auto live = auth::readCredentialGeneration(*vault, kLogin, Live());
      ASSERT_TRUE(live) << live.error().Message();
      EXPECT_EQ(next->credential.AccessToken, live->AccessToken);
      // Usable: its refresh token is the one the service would still take.
      EXPECT_TRUE(service_.valid.count(next->credential.RefreshToken))
          << next->credential.RefreshToken;
      EXPECT_EQ(StrayItems(saved->CredentialGeneration), std::vector<std::string>{});
    } else if (Code(next.error()) == "credential_reauthorization_required") {
      // Quarantined: right only while no received tokens were saved whole.
      EXPECT_FALSE(candidate_was_complete) << "received tokens were dropped";
      EXPECT_EQ(saved->State, "quarantined");
      EXPECT_EQ(saved->CredentialGeneration, 0);
      EXPECT_EQ(saved->PendingCredentialGeneration, 0);
      EXPECT_EQ(StrayItems(Live(), true), std::vector<std::string>{});
    } else if (Code(next.error()) == "oauth_refresh_persistence_unknown") {
      // A candidate that never was saved whole: the old generation stays the
      // live one and every later start says the same, changing nothing.
      EXPECT_FALSE(candidate_was_complete) << next.error().Message();
      EXPECT_EQ(clierr::Exit(next.error()), 10);
      EXPECT_NE(saved->PendingCredentialGeneration, 0);
      EXPECT_EQ(Live(), saved->CredentialGeneration);
      std::vector<std::string> stray = StrayItems(Live(), true);
      std::erase(stray, auth::credentialTransitionAccount(kLogin));
      EXPECT_EQ(stray, std::vector<std::string>{});
      const Stored before = Snapshot();
      Crash again;
      auto third = Start(again);
      ASSERT_FALSE(third);
      EXPECT_EQ(Code(third.error()), "oauth_refresh_persistence_unknown");
      EXPECT_EQ(config_.Saved(), before.config.Saved());
    } else {
      ADD_FAILURE() << "unexpected restart failure: " << next.error().Message();
    }
    // Whatever happened, no refresh token went out twice.
    std::set<std::string> seen;
    for (const auto& token : service_.received) {
      EXPECT_TRUE(seen.insert(token).second) << "refresh token sent twice: " << token;
    }
  }

  // Runs the interrupted start at every step, both ways, from the state
  // `setup` leaves.
  void EveryStep(void (RefreshCrash::*setup)()) {
    (this->*setup)();
    if (HasFatalFailure()) return;
    const Stored start = Snapshot();
    const TokenService service = service_;
    Crash dry;
    auto whole = Start(dry);
    ASSERT_TRUE(whole) << whole.error().Message();
    const std::vector<bool> writes = dry.writes;
    ASSERT_GT(writes.size(), 0u);
    for (int k = 1; k <= static_cast<int>(writes.size()); ++k) {
      for (bool landed : {false, true}) {
        if (landed && !writes[k - 1]) continue;
        Restore(start);
        service_ = service;
        Crash crash{k, landed};
        (void)Start(crash);
        const bool complete = CompleteCandidate(*vault);
        ExpectRestartSettles(fmt::format("stopped at step {} of {} ({})", k, writes.size(),
                                         landed ? "landed" : "lost"),
                             complete);
      }
    }
  }

  Document config_;
  auth::Credential stored_;
  TokenService service_;
  auth::testing::ScriptedProbe probe_;
  testsupport::RecordingSleeper sleeper_;
  auth::testing::FixedClock clock_;
  auth::EnvironmentLookup no_env_ = [](std::string_view) { return std::optional<std::string>(); };
};

void PrintTo(const Scenario& sc, std::ostream* os) {
  *os << sc.name;
}

TEST_P(RefreshCrash, EveryInterruptionSettles) {
  EveryStep(GetParam().setup);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RefreshCrash,
    ::testing::Values(Scenario{"RefreshOfADueToken", &RefreshCrash::DueToken},
                      Scenario{"ResumeOfAReceivedCandidate", &RefreshCrash::ReceivedCandidate},
                      Scenario{"FinishOfAnActivatedCandidate", &RefreshCrash::ActivatedCandidate}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quinda::app
