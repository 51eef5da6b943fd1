// Crash and resume: every credential command that changes a login is stopped
// after each of its keychain operations in turn (the operation itself either
// lost or landed), and a later command then recovers the login. Whatever the
// point, the login must end settled: one whole credential (the old one, the
// new one, or none for a login that never finished), no journal, no stray
// copy of a secret, and the next sign-in and sign-out must work.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/auth/phases.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/transition_testing.hpp"

namespace quinda::auth {
namespace {

using config::ProfileV2;
using namespace testing;

FixedClock& Clock() {
  static FixedClock clock;
  return clock;
}

void SettledTokenLogin(MemoryVault& vault, FakeConfig& cfg, const std::string& secret) {
  Status s = CommitLogin(vault, cfg, TokenDestination(), TokenCredential(secret), {}, Clock());
  ASSERT_TRUE(s) << Chain(s.error());
}

ProfileV2 OAuthDestination() {
  ProfileV2 p = config::testing::DirectOAuthProfile();
  p.CredentialGeneration = 0;
  return p;
}

Credential OAuthCredential(const std::string& access) {
  Credential c = DirectOAuth();
  c.AccessToken = access;
  c.RefreshToken = access + "-refresh";
  return c;
}

// A settled direct OAuth login whose refresh was sent and whose answer was
// staged as generation 2; with_journal: the candidate's journal was written.
void RefreshCandidate(MemoryVault& vault, FakeConfig& cfg, bool with_journal) {
  ASSERT_TRUE(
      CommitLogin(vault, cfg, OAuthDestination(), OAuthCredential("old-secret"), {}, Clock()));
  const ProfileV2 previous = *cfg.stored;
  ProfileV2 pending = previous;
  pending.PendingCredentialGeneration = 2;
  ASSERT_TRUE(cfg.Swap(previous, pending));
  ASSERT_TRUE(markCredentialMayHaveBeenSent(vault, kLogin, 1));
  ProfileV2 final_profile = previous;
  final_profile.CredentialGeneration = 2;
  auto hash = config::CredentialProfileV2Hash(final_profile);
  ASSERT_TRUE(hash);
  Credential candidate = OAuthCredential("refreshed-secret");
  candidate.Generation = 2;
  candidate.ProfileHash = *hash;
  auto prepared = prepareStoredCredential(kLogin, candidate);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(stageCredentialGenerationRetained(vault, kLogin, *prepared, true, Clock()));
  if (!with_journal) return;
  credentialTransitionPayload payload;
  payload.Refresh = refreshCandidateMetadata{{"account"}, {}};
  payload.PreviousProfile = previous;
  payload.PendingProfile = pending;
  payload.FinalProfile = final_profile;
  ASSERT_TRUE(writeCredentialTransitionPhase(vault, kLogin, 1, 2, *hash, payload,
                                             kTransitionRefreshReceived, Clock()));
}

// A changed login moved as far as its pointer, its final profile unpublished.
void ActivatedUnpublished(MemoryVault& vault, FakeConfig& cfg) {
  SettledTokenLogin(vault, cfg, "old-secret");
  auto t = PrepareCredentialTransitionWithVault(vault, kLogin, cfg.stored, TokenDestination(),
                                                TokenCredential("new-secret"), Clock());
  ASSERT_TRUE(t);
  ASSERT_TRUE(cfg.Swap(cfg.stored, t->PendingProfile));
  ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(vault, kLogin, *t));
  ASSERT_TRUE(ActivateCredentialTransitionWithVault(vault, kLogin, *t));
}

struct Scenario {
  const char* name;
  std::function<void(MemoryVault&, FakeConfig&)> setup;
  // The command that gets interrupted; its result is not looked at.
  std::function<void(MemoryVault&, FakeConfig&)> run;
  // Tokens the session loader's recovery may leave active.
  std::set<std::string> tokens;
  bool loader = true;  // the loader's recovery applies to the interrupted state
  bool oauth = false;  // which kind of credential the next sign-in brings
};

void Logout(MemoryVault& vault, FakeConfig& cfg) {
  if (!cfg.stored) return;
  (void)LogoutProfileWithVault(Context::Background(), vault, kLogin, cfg.Reload(),
                               cfg.CompareAndSwap(), *cfg.stored);
}

std::vector<Scenario> Scenarios() {
  auto none = [](MemoryVault&, FakeConfig&) {};
  auto settled = [](MemoryVault& v, FakeConfig& c) { SettledTokenLogin(v, c, "old-secret"); };
  auto commit = [](MemoryVault& v, FakeConfig& c) {
    (void)CommitLogin(v, c, TokenDestination(), TokenCredential("new-secret"), {}, Clock());
  };
  auto commit_failing = [](MemoryVault& v, FakeConfig& c) {
    (void)CommitLogin(v, c, TokenDestination(), TokenCredential("new-secret"), {true}, Clock());
  };
  auto commit_oauth = [](MemoryVault& v, FakeConfig& c) {
    (void)CommitLogin(v, c, OAuthDestination(), OAuthCredential("new-secret"), {}, Clock());
  };
  return {
      {"new login", none, commit, {"new-secret"}},
      {"changed login", settled, commit, {"old-secret", "new-secret"}},
      {"changed login rolled back", settled, commit_failing, {"old-secret"}},
      {"new login rolled back", none, commit_failing, {}},
      {"logout", settled, Logout, {"old-secret"}},
      {"logout during a move", ActivatedUnpublished, Logout, {"new-secret"}},
      {"sign-in over a prepared new login",
       [](MemoryVault& v, FakeConfig& c) {
         auto t = PrepareCredentialTransitionWithVault(v, kLogin, std::nullopt, TokenDestination(),
                                                       TokenCredential("staged-secret"), Clock());
         ASSERT_TRUE(t);
         ASSERT_TRUE(c.Swap(std::nullopt, t->PendingProfile));
       },
       commit,
       {"new-secret"}},
      {"sign-in over a verified change",
       [](MemoryVault& v, FakeConfig& c) {
         SettledTokenLogin(v, c, "old-secret");
         auto t = PrepareCredentialTransitionWithVault(v, kLogin, c.stored, TokenDestination(),
                                                       TokenCredential("verified-secret"), Clock());
         ASSERT_TRUE(t);
         ASSERT_TRUE(c.Swap(c.stored, t->PendingProfile));
         ASSERT_TRUE(MarkCredentialTransitionVerifiedWithVault(v, kLogin, *t));
       },
       commit,
       {"verified-secret", "new-secret"}},
      {"sign-in over an activated change", ActivatedUnpublished, commit, {"new-secret"}},
      {"sign-in over a received refresh",
       [](MemoryVault& v, FakeConfig& c) { RefreshCandidate(v, c, true); },
       commit_oauth,
       {},
       false,
       true},
      {"sign-in over an unjournaled refresh",
       [](MemoryVault& v, FakeConfig& c) { RefreshCandidate(v, c, false); },
       commit_oauth,
       {},
       false,
       true},
  };
}

// A login's whole state: the keychain items and the configuration entry.
struct Snapshot {
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::optional<ProfileV2> stored;

  static Snapshot Of(const MemoryVault& vault, const FakeConfig& cfg) {
    return {vault.Items(), cfg.stored};
  }
  void Restore(MemoryVault& vault, FakeConfig& cfg) const {
    for (const auto& [key, value] : items) vault.Put(key.second, value, key.first);
    cfg.stored = stored;
  }
};

Snapshot SetUpState(const Scenario& sc) {
  MemoryVault vault;
  FakeConfig cfg;
  sc.setup(vault, cfg);
  return Snapshot::Of(vault, cfg);
}

// The state the command leaves when stopped at operation k (0: never).
Snapshot Interrupted(const Scenario& sc, const Snapshot& start, int k, bool landed) {
  MemoryVault vault;
  FakeConfig cfg;
  start.Restore(vault, cfg);
  if (k > 0) {
    CrashAt(vault, k, landed);
    cfg.down = [&vault, k] { return vault.OperationCount() >= k; };
  }
  sc.run(vault, cfg);
  vault.ClearFaults();
  cfg.down = [] { return false; };
  return Snapshot::Of(vault, cfg);
}

int OperationsOf(const Scenario& sc, const Snapshot& start) {
  MemoryVault vault;
  FakeConfig cfg;
  start.Restore(vault, cfg);
  sc.run(vault, cfg);
  return vault.OperationCount();
}

// The next sign-in succeeds from the interrupted state and leaves only its
// own credential.
void ExpectSignInRecovers(const Scenario& sc, MemoryVault& vault, FakeConfig& cfg,
                          const std::string& where) {
  Status s = sc.oauth ? CommitLogin(vault, cfg, OAuthDestination(),
                                    OAuthCredential("recovery-secret"), {}, Clock())
                      : CommitLogin(vault, cfg, TokenDestination(),
                                    TokenCredential("recovery-secret"), {}, Clock());
  ASSERT_TRUE(s) << where << ": " << Chain(s.error());
  EXPECT_EQ(ExpectSettled(vault, cfg, where), "recovery-secret") << where;
}

void PrintTo(const Scenario& sc, std::ostream* os) {
  *os << sc.name;
}

class CrashAndResume : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashAndResume, EveryInterruptionSettles) {
  const Scenario& sc = GetParam();
  const Snapshot start = SetUpState(sc);
  if (HasFatalFailure()) return;
  const int total = OperationsOf(sc, start);
  ASSERT_GT(total, 0);
  for (int k = 0; k <= total; ++k) {
    for (bool landed : {false, true}) {
      if (k == 0 && landed) continue;
      const std::string where = fmt::format("{}: stopped at operation {} of {} ({})", sc.name, k,
                                            total, landed ? "landed" : "lost");
      const Snapshot crashed = Interrupted(sc, start, k, landed);
      {  // the next sign-in
        MemoryVault vault;
        FakeConfig cfg;
        crashed.Restore(vault, cfg);
        ExpectSignInRecovers(sc, vault, cfg, where + ", then sign-in");
      }
      {  // sign-out
        MemoryVault vault;
        FakeConfig cfg;
        crashed.Restore(vault, cfg);
        if (cfg.stored) {
          LogoutResult r = LogoutProfileWithVault(Context::Background(), vault, kLogin,
                                                  cfg.Reload(), cfg.CompareAndSwap(), *cfg.stored);
          ASSERT_TRUE(r.ok()) << where << ", then sign-out: " << Chain(r.error);
          EXPECT_EQ(r.profile.State, "quarantined") << where;
          EXPECT_EQ(cfg.stored, r.profile) << where;
        } else {
          FreshLoginPreparation r = PrepareFreshLoginWithVault(
              Context::Background(), vault, kLogin, cfg.Reload(), cfg.CompareAndSwap(), cfg.stored);
          ASSERT_TRUE(r.ok()) << where << ", then settling: " << Chain(r.error);
        }
        EXPECT_TRUE(LoginItems(vault).empty()) << where << ", then sign-out left items";
      }
      if (sc.loader) {  // a session loading the login, when there is one to load
        MemoryVault vault;
        FakeConfig cfg;
        crashed.Restore(vault, cfg);
        if (!cfg.stored) continue;
        Status s = LoaderRecovery(vault, cfg);
        if (!s) {
          // The one state a session may refuse to load: a login that never
          // got an active credential (only the next sign-in settles it).
          EXPECT_EQ(cfg.stored->CredentialGeneration, 0) << where << ": " << Chain(s.error());
          EXPECT_NE(Chain(s.error()).find("active credential generation is missing"),
                    std::string::npos)
              << where << ": " << Chain(s.error());
        }
        if (s) {
          // Loading does not look for a generation staged without a journal;
          // the next sign-in or sign-out removes it.
          const std::string token = ExpectSettled(vault, cfg, where + ", then load", true);
          if (!token.empty()) {
            EXPECT_TRUE(sc.tokens.count(token)) << where << ": " << token;
          }
        }
        ExpectSignInRecovers(sc, vault, cfg, where + ", then load and sign-in");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, CrashAndResume, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quinda::auth
