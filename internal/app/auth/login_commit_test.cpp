/*
 * Drives the login commit against a real configuration document in a temporary folder and an
 * in-memory vault, then checks what the document, the transition journal and the active credential
 * generation hold afterwards. The shared fixture builds the commit's operations over those two
 * stores; a test chooses steps to fail, edits the document in the middle of a commit or replaces
 * single operations, then runs the commit and reads both stores back. Call counters on the fixture
 * tell the swaps of a commit apart and show whether anything was staged. The settings of the two
 * callers are checked separately, and the production operations run against a real keyring only
 * when an environment variable allows it.
 */
#include "internal/app/auth/login_commit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/auth/credential_testing.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/memory_vault.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/auth/transition_steps.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/path.hpp"
#include "internal/config/runtime.hpp"
#include "internal/config/store.hpp"
#include "internal/config/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

constexpr const char* kName = "work";
// Errors that leave the outcome unknown or the work partial must name this command as their way to
// reconcile; outcomes are compared with this list included.
const std::vector<std::string> kDoctor = {"quinda auth doctor"};

// The points where a test can make the commit fail. Swap1, SwapBack and Swap2 are all calls of the
// one swap operation, told apart by their order; Swap1Durability differs from Swap1 in that the
// document is written before the error is given.
enum class Step {
  None,
  Prepare,
  Swap1,
  Rollback,
  Verify,
  SwapBack,
  Activate,
  Swap2,
  Complete,
  Swap1Durability,
};

// The commit over a configuration document in a temporary folder (the real
// store at an explicit path) and the keychain steps on a fault-injecting
// vault. A step chosen to fail runs with every vault operation failing (or,
// for the document, is refused before it writes), so each failure leaves the
// state its real counterpart would.
class CommitTest : public ::testing::Test {
 protected:
  // Only the path is set and no file is written, so a test that seeds nothing starts without a
  // configuration document.
  void SetUp() override { path_ = dir_.Sub("quinda/config.json"); }

  std::vector<Step> failing;              // steps that fail when reached
  std::vector<config::ConfigV2> swapped;  // every document a swap was asked to write
  // Counts over the fixture's life, not per commit: a second commit in the same test starts at 3,
  // so the Swap1 faults and beforeSwap1 apply to the first commit that reaches a swap.
  int swaps = 0;
  // Zero after a refusal shows that the commit stopped before it staged a credential.
  int prepares = 0;
  // Runs inside the first swap, after the commit has read its base and before the document is
  // compared and written, which is where a write by another process would collide.
  std::function<void()> beforeSwap1;

  bool fails(Step s) const { return std::find(failing.begin(), failing.end(), s) != failing.end(); }

  // Runs a keychain step, with the vault failing throughout when it is chosen.
  template <class F>
  Status vaultStep(Step s, F&& f) {
    // The fault covers every vault call of the step, so the step cannot get part of its work done.
    // It is cleared before returning, because later steps and the test's own reads use the same
    // vault.
    if (fails(s)) vault->FailWhen([](const auth::MemoryVault::Call&) { return true; });
    Status out = f();
    vault->ClearFaults();
    return out;
  }

  // The lambdas capture the fixture, so the result must not outlive the test. The settings other
  // than lockRoot stay at their defaults (exact comparison, no fresh-login step, not interactive,
  // default not preserved), and a test overrides the ones it is about.
  v2LoginDependencies Deps() {
    v2LoginDependencies d;
    // Tests that hold or probe the login's lock pass this same folder; with another root they
    // would take a different lock.
    d.lockRoot = dir_.Path();
    d.ensure = [this](const Context& ctx) { return config::ensureV2InitializedAt(ctx, path_); };
    d.load = [this] { return config::loadRuntimeAt(path_); };
    d.prepare = [this](const std::string& name, const std::optional<config::ProfileV2>& previous,
                       const config::ProfileV2& next,
                       const auth::Credential& credential) -> Result<auth::CredentialTransition> {
      // Counted before the fault is set, so a prepare that fails counts as reached.
      ++prepares;
      if (fails(Step::Prepare))
        vault->FailWhen([](const auth::MemoryVault::Call&) { return true; });
      // Not run through vaultStep, since that gives a bare Status and the transition made here is
      // needed by the later steps. The fault is cleared by hand for the same reason as there.
      auto t = auth::PrepareCredentialTransitionWithVault(*vault, name, previous, next, credential);
      vault->ClearFaults();
      return t;
    };
    d.rollback = [this](const std::string& name, const auth::CredentialTransition& t) {
      return vaultStep(Step::Rollback, [&] {
        return auth::RollbackCredentialTransitionWithVault(*vault, name, t);
      });
    };
    d.verify = [this](const std::string& name, const auth::CredentialTransition& t) {
      return vaultStep(Step::Verify, [&] {
        return auth::MarkCredentialTransitionVerifiedWithVault(*vault, name, t);
      });
    };
    d.activate = [this](const std::string& name, const auth::CredentialTransition& t) {
      return vaultStep(Step::Activate, [&] {
        return auth::ActivateCredentialTransitionWithVault(*vault, name, t);
      });
    };
    d.complete = [this](const std::string& name, const auth::CredentialTransition& t) {
      return vaultStep(Step::Complete, [&] {
        return auth::CompleteCredentialTransitionWithVault(*vault, name, t);
      });
    };
    d.swap = [this](const Context& ctx, const config::ConfigV2& expected,
                    const config::ConfigV2& next, config::DefaultChange change) -> Status {
      ++swaps;
      // Recorded before any refusal, so the list also holds documents that never reached the disk.
      swapped.push_back(next);
      if (swaps == 1 && beforeSwap1) beforeSwap1();
      // The second swap is the way back to the base document only when verification was chosen to
      // fail; otherwise it is the switch to the final record. With Verify and SwapBack chosen,
      // swap 1 writes the pending document, verification fails and swap 2 is refused as SwapBack.
      const Step which = swaps == 1                            ? Step::Swap1
                         : (swaps == 2 && fails(Step::Verify)) ? Step::SwapBack
                                                               : Step::Swap2;
      // Refused before the store is touched, so the document stays as the previous swap left it.
      if (fails(which)) return Fail(injected());
      Status s = config::compareAndSwapV2ChangesAt(ctx, path_, expected, next, change);
      // The write has succeeded by now and only its confirmation is turned into an error. The
      // commit must therefore treat the pending document as possibly stored and keep the staged
      // credential.
      if (s && which == Step::Swap1 && fails(Step::Swap1Durability)) {
        return Fail(config::DurabilityUnknown(Error::Msg("folder sync failed")));
      }
      return s;
    };
    return d;
  }

  // One shared instance, so that a test can ask with Is whether the commit handed back this very
  // error.
  static const Error& injected() {
    static const Error e = Error::Msg("injected config failure");
    return e;
  }

  void Save(const config::ConfigV2& doc) {
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on with
    // the failure recorded.
    ASSERT_TRUE(config::saveV2At(Context::Background(), path_, doc));
  }
  config::RuntimeConfig Load() {
    auto rc = config::loadRuntimeAt(path_);
    EXPECT_TRUE(rc) << (rc ? "" : rc.error().Message());
    // After a failed read the test continues on an empty configuration, with the failure already
    // recorded above.
    return rc ? *rc : config::RuntimeConfig{};
  }

  // An existing API-token login at generation 1, in both stores.
  config::ProfileV2 SeedExisting(const std::string& active = kName) {
    // The credential and the record must agree on the generation and on the profile hash, so both
    // are made from this one record.
    config::ProfileV2 p = config::testing::APITokenProfile();
    p.CredentialGeneration = 1;
    Save(config::testing::DocumentWith({{kName, p}}, active));
    auth::Credential c = auth::testing::APIToken("old-secret");
    c.Generation = 1;
    c.Mode = std::string(auth::kModeAPIToken);
    // Hashed after the generation is set, from the record exactly as it was saved.
    c.ProfileHash = config::CredentialProfileV2Hash(p).value_or("");
    EXPECT_TRUE(auth::StoreWithVault(*vault, kName, c));
    return p;
  }

  // The record a login command hands over: generations and state unset.
  static config::ProfileV2 NewRecord() {
    // The repository is the visible difference from the seeded record: it must be absent while the
    // login is pending and present once the commit is final. The generation is left at 0 because
    // preparing the transition assigns it, 1 for a new login and 2 over a seeded one.
    config::ProfileV2 p = config::testing::APITokenProfile();
    p.CredentialGeneration = 0;
    p.DefaultRepository = "acme/widgets";
    p.RepositoryUUID = config::testing::kRepoUUID;
    return p;
  }

  v2LoginCommit Commit(const config::RuntimeConfig& baseline, const v2LoginDependencies& d) {
    return commitV2LoginWithDependencies(Context::Background(), baseline, kName, NewRecord(),
                                         auth::testing::APIToken("new-secret"), d);
  }

  // The phase of the journal under the login, or nullopt when there is none. Existence is asked
  // first, so that a finished or rolled back transition does not show up as a failed read.
  std::optional<std::string> JournalPhase() {
    auto has = auth::HasCredentialTransitionWithVault(*vault, kName);
    EXPECT_TRUE(has);
    if (!has || !*has) return std::nullopt;
    auto j = auth::readCredentialTransition(*vault, kName);
    EXPECT_TRUE(j);
    return j ? std::optional<std::string>(j->manifest.Phase) : std::nullopt;
  }
  int64_t ActiveGeneration() {
    auto a = auth::activeCredentialGeneration(*vault, kName);
    EXPECT_TRUE(a);
    // 0 stands for no active generation; the generations these tests commit start at 1.
    return a && a->found ? a->generation : 0;
  }

  testsupport::TempDir dir_{"quinda-commit"};
  std::string path_;
  std::shared_ptr<auth::MemoryVault> vault = std::make_shared<auth::MemoryVault>();
};

// The parts of an error that tests compare in one step. The cause and the Retryable mark are left
// out, so a test that cares about them looks at the record itself.
struct Outcome {
  std::string code;
  int exit = 0;
  std::string outcome;
  std::string message;
  std::vector<std::string> reconciliation;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
// Lets the test framework print both sides when a comparison of outcomes fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << o.code << ", " << o.exit << ", " << o.outcome << ", \"" << o.message << "\"}";
}
Outcome outcomeOf(const Error& e) {
  const clierr::Error* r = clierr::Find(e);
  // An error without a record still has an exit code; the marker in place of its code lets a test
  // state that no record is expected.
  if (r == nullptr) return {"<plain>", clierr::Exit(e), "", e.Message(), {}};
  return {r->Code, r->ExitCode, r->Outcome, r->Message, r->Reconciliation};
}

TEST_F(CommitTest, NewLoginIsQuarantinedWhilePendingThenActive) {
  // No configuration file at all: the commit creates the document.
  config::RuntimeConfig baseline = config::runtimeFromV2(config::DefaultV2());
  // The baseline has no login of this name and neither does the document that the ensure step
  // creates, so the check for changes passes on both being absent.
  v2LoginCommit c = Commit(baseline, Deps());
  ASSERT_TRUE(c.ok()) << c.error.Message();
  ASSERT_TRUE(c.profile);
  EXPECT_EQ(c.profile->CredentialGeneration, 1);
  EXPECT_EQ(c.profile->PendingCredentialGeneration, 0);
  EXPECT_EQ(c.profile->State, "active");
  EXPECT_EQ(c.profile->DefaultRepository, "acme/widgets");

  // One swap to the pending document and one to the final document; a third would mean a retry or
  // a way back.
  ASSERT_EQ(swapped.size(), 2u);
  const config::ProfileV2& pending = swapped[0].Profiles->at(kName);
  // A first login has no older generation to fall back on, so the pending record names 0 as
  // current and 1 as pending and is quarantined until activation.
  EXPECT_EQ(pending.State, "quarantined");
  EXPECT_EQ(pending.CredentialGeneration, 0);
  EXPECT_EQ(pending.PendingCredentialGeneration, 1);

  config::RuntimeConfig now = Load();
  EXPECT_EQ(now.V2Profile(kName), c.profile);
  // No default before: the login becomes it, terminal or not.
  EXPECT_EQ(now.ActiveProfile, kName);
  // No journal left means that the last step, the cleanup, ran to its end.
  EXPECT_EQ(JournalPhase(), std::nullopt);
  EXPECT_EQ(ActiveGeneration(), 1);
  auto stored = auth::readCredentialGeneration(*vault, kName, 1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AccessToken, "new-secret");
}

// Follows the generations over a seeded login: current 1 with none pending, then 1 with 2 pending,
// then 2 alone. Until the second swap the document still names the old credential, so an
// interrupted commit leaves a generation that exists.
TEST_F(CommitTest, ExistingLoginKeepsItsOldGenerationWhilePending) {
  SeedExisting();
  config::RuntimeConfig baseline = Load();
  v2LoginCommit c = Commit(baseline, Deps());
  ASSERT_TRUE(c.ok()) << c.error.Message();
  EXPECT_EQ(c.profile->CredentialGeneration, 2);

  const config::ProfileV2& pending = swapped[0].Profiles->at(kName);
  EXPECT_EQ(pending.CredentialGeneration, 1);
  EXPECT_EQ(pending.PendingCredentialGeneration, 2);
  EXPECT_EQ(pending.DefaultRepository, "");  // still the stored record

  EXPECT_EQ(Load().V2Profile(kName), c.profile);
  EXPECT_EQ(ActiveGeneration(), 2);
  EXPECT_EQ(JournalPhase(), std::nullopt);
  EXPECT_FALSE(auth::readCredentialGeneration(*vault, kName, 1));  // cleaned up
}

// --- fault table ---------------------------------------------------------------

enum class Doc { Base, Pending, Final };

// One row of the fault table: the steps that fail, the error the caller gets, and what both stores
// hold afterwards.
struct faultCase {
  const char* name;
  std::vector<Step> failing;
  // Empty code: the step's own error comes back unchanged.
  Outcome outcome;
  // Which of the three documents must be on disk: the one from before the commit, the pending one
  // or the final one.
  Doc doc;
  // The phase the journal must be left in; nullopt when the transition was rolled back.
  std::optional<std::string> journal;
  // The generation the vault must call active. It moves from 1 to 2 in the activate step, whatever
  // the document says.
  int64_t active;
  // Set for the failed cleanup alone, where the login itself is committed and the caller gets the
  // record along with the error.
  bool profileReturned = false;
};

class CommitFaults : public CommitTest, public ::testing::WithParamInterface<faultCase> {};

// Each row starts from a login at generation 1 in both stores, so everything a failure leaves
// behind can be told from what was there before.
TEST_P(CommitFaults, EachStepsFailureLeavesItsState) {
  const faultCase& fc = GetParam();
  const config::ProfileV2 old = SeedExisting();
  config::RuntimeConfig baseline = Load();
  failing = fc.failing;
  v2LoginCommit c = Commit(baseline, Deps());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.profile.has_value(), fc.profileReturned);

  if (fc.outcome.code.empty()) {
    // Unchanged: no record of the commit's own wraps the step's error.
    const clierr::Error* r = clierr::Find(c.error);
    // The step's own error may carry a record too, so only the two codes that the commit itself
    // would put around it are ruled out.
    if (r != nullptr) {
      EXPECT_NE(r->Code, "mutation_outcome_unknown");
      EXPECT_NE(r->Code, "partial_mutation");
    }
    // Only this fault is an error the fixture made, so only here can its identity be checked; the
    // other steps fail with errors of the vault code.
    if (fc.failing == std::vector<Step>{Step::Swap1}) {
      EXPECT_TRUE(c.error.Is(injected()));
    }
  } else {
    EXPECT_EQ(outcomeOf(c.error), fc.outcome);
  }

  config::RuntimeConfig now = Load();
  auto stored = now.V2Profile(kName);
  ASSERT_TRUE(stored);
  switch (fc.doc) {
    case Doc::Base:
      EXPECT_EQ(*stored, old);
      break;
    case Doc::Pending:
      EXPECT_EQ(stored->CredentialGeneration, 1);
      EXPECT_EQ(stored->PendingCredentialGeneration, 2);
      break;
    case Doc::Final:
      EXPECT_EQ(stored->CredentialGeneration, 2);
      EXPECT_EQ(stored->PendingCredentialGeneration, 0);
      EXPECT_EQ(stored->DefaultRepository, "acme/widgets");
      // In this state the caller also gets the record, and it must equal the stored one.
      EXPECT_EQ(c.profile, stored);
      break;
  }
  EXPECT_EQ(JournalPhase(), fc.journal);
  EXPECT_EQ(ActiveGeneration(), fc.active);
  // While generation 1 is active its secret must still be readable, or the failure would have cost
  // the user a working login.
  if (fc.active == 1) {
    auto cred = auth::readCredentialGeneration(*vault, kName, 1);
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->AccessToken, "old-secret");
  }
}

// Code, exit code and outcome are the same for every unknown outcome, so the rows differ by
// message alone.
Outcome unknown(std::string message) {
  return {"mutation_outcome_unknown", 10, "outcome_unknown", std::move(message), kDoctor};
}

// The rows follow the order of the commit, and the journal phase tells how far it got: prepared
// after staging, verified after verification, activated after activation. A rollback that succeeds
// leaves no journal. For example, a failed activation leaves the pending document, a verified
// journal and generation 1 active, while a refused second swap leaves the pending document with
// generation 2 already active. The row names become test names, so they must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, CommitFaults,
    ::testing::Values(
        faultCase{"Prepare", {Step::Prepare}, {}, Doc::Base, std::nullopt, 1},
        faultCase{"FirstSwap", {Step::Swap1}, {}, Doc::Base, std::nullopt, 1},
        faultCase{"FirstSwapAndRollback",
                  {Step::Swap1, Step::Rollback},
                  unknown("config update failed and staged credential rollback could not be "
                          "confirmed"),
                  Doc::Base,
                  "prepared",
                  1},
        faultCase{"FirstSwapDurabilityUnknown",
                  {Step::Swap1Durability},
                  unknown("config update could not be confirmed; the staged credential is kept "
                          "for recovery"),
                  Doc::Pending,
                  "prepared",
                  1},
        faultCase{"Verify", {Step::Verify}, {}, Doc::Base, std::nullopt, 1},
        faultCase{"VerifyAndSwapBack",
                  {Step::Verify, Step::SwapBack},
                  unknown("credential verification journal failed after config entered a "
                          "pending state"),
                  Doc::Pending,
                  "prepared",
                  1},
        faultCase{"Activate", {Step::Activate}, {}, Doc::Pending, "verified", 1},
        faultCase{"SecondSwap",
                  {Step::Swap2},
                  unknown("credential activated but config-v2 activation could not be confirmed"),
                  Doc::Pending,
                  "activated",
                  2},
        faultCase{
            "Complete",
            {Step::Complete},
            {"partial_mutation", 11, "partial",
             "credential login completed but local transition cleanup is incomplete", kDoctor},
            Doc::Final,
            "activated",
            2,
            true}),
    [](const auto& info) { return std::string(info.param.name); });

// The order matters because the pending document names the staged generation: with the keychain
// rolled back first, a stop in between would leave the document pointing at a credential that is
// gone.
TEST_F(CommitTest, VerificationFailureRestoresTheDocumentBeforeTheKeychain) {
  SeedExisting();
  config::RuntimeConfig baseline = Load();
  failing = {Step::Verify};
  v2LoginDependencies d = Deps();
  std::vector<std::string> order;
  // A copy of the original operation, taken before d.swap is replaced; the wrapper calls the copy,
  // as calling d.swap would call itself.
  auto swap = d.swap;
  d.swap = [&](const Context& ctx, const config::ConfigV2& e, const config::ConfigV2& n,
               config::DefaultChange change) {
    order.push_back("swap");
    return swap(ctx, e, n, change);
  };
  auto rollback = d.rollback;
  d.rollback = [&](const std::string& name, const auth::CredentialTransition& t) {
    order.push_back("rollback");
    return rollback(name, t);
  };
  ASSERT_FALSE(Commit(baseline, d).ok());
  // The first swap publishes the pending document and the second restores the base; only then is
  // the staged credential removed.
  EXPECT_EQ(order, (std::vector<std::string>{"swap", "swap", "rollback"}));
  ASSERT_EQ(swapped.size(), 2u);
  // The whole document goes back, not just the login's entry.
  EXPECT_EQ(swapped[1], *baseline.SnapshotV2());
}

// --- concurrent changes ----------------------------------------------------------

struct changeCase {
  const char* name;
  // Edits the stored document after the baseline was read.
  std::function<void(config::ConfigV2&)> edit;
  // Whether the commit goes through with securityOnly on; the next field answers the same with it
  // off.
  bool commitsSecurityOnly;
  bool commitsExact;
};

// The flag is the securityOnly setting, so each change is tried under both comparisons: five
// changes give ten runs.
class ConcurrentChange : public CommitTest,
                         public ::testing::WithParamInterface<std::tuple<changeCase, bool>> {};

TEST_P(ConcurrentChange, RefusesAnotherProcesssChange) {
  const auto& [cc, security_only] = GetParam();
  SeedExisting();
  config::RuntimeConfig baseline = Load();
  config::ConfigV2 doc = *baseline.SnapshotV2();
  cc.edit(doc);
  // Saved after the baseline was read and before the commit starts, so it is the check on the
  // freshly read document that has to notice the change, not the swap.
  Save(doc);
  const config::RuntimeConfig before = Load();
  // Taken after the change, so that the comparison below shows what the commit itself did to the
  // vault.
  const auto vault_before = vault->Items();

  v2LoginDependencies d = Deps();
  d.securityOnly = security_only;
  v2LoginCommit c = Commit(baseline, d);
  const bool commits = security_only ? cc.commitsSecurityOnly : cc.commitsExact;
  // Where the change is tolerated, success is all that is checked; the rest is about refusals.
  if (commits) {
    EXPECT_TRUE(c.ok()) << c.error.Message();
    return;
  }
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(outcomeOf(c.error),
            (Outcome{"credential_profile_changed",
                     6,
                     "not_sent",
                     "This saved login changed while the command was running. Run the command "
                     "again to use its current account and permissions.",
                     {}}));
  // A refusal must come before staging and before any write, so there is nothing to roll back and
  // the error can say that nothing was sent.
  EXPECT_EQ(prepares, 0);
  EXPECT_EQ(swaps, 0);
  EXPECT_EQ(vault->Items(), vault_before);
  auto after = Load().SnapshotV2();
  auto expected = before.SnapshotV2();
  ASSERT_TRUE(after && expected);
  EXPECT_EQ(*after, *expected);
}

// RefreshFields is the row that separates the settings: it passes with securityOnly and is refused
// by the exact comparison. A changed policy or a missing login is refused under both.
INSTANTIATE_TEST_SUITE_P(
    Changes, ConcurrentChange,
    ::testing::Combine(
        ::testing::Values(
            changeCase{"Nothing", [](config::ConfigV2&) {}, true, true},
            // What a token refresh changes: expiry, generations, state.
            changeCase{"RefreshFields",
                       [](config::ConfigV2& d) {
                         auto& p = d.Profiles->at(kName);
                         p.ExpiresAt = "2031-01-01T00:00:00Z";
                         p.State = "active";
                       },
                       true, false},
            changeCase{"Policy",
                       [](config::ConfigV2& d) { d.Profiles->at(kName).Policy = "admin"; }, false,
                       false},
            changeCase{"Removed",
                       [](config::ConfigV2& d) {
                         d.Profiles->erase(kName);
                         // The removed login was the default, so the default is cleared with it
                         // and the document does not name a login it lacks.
                         d.ActiveProfile.clear();
                       },
                       false, false},
            // Only this login is compared; the swap still guards the rest.
            changeCase{
                "OtherLoginAdded",
                [](config::ConfigV2&
                       d) { (*d.Profiles)["other"] = config::testing::WorkspaceTokenProfile(); },
                true, true}),
        ::testing::Bool()),
    [](const auto& info) {
      // Gives names such as PolicyExact and PolicySecurityOnly.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "SecurityOnly" : "Exact");
    });

// A login that is in the document but not in the baseline counts as changed under both settings,
// since presence is compared before any field. The two commits can share a fixture because a
// refused one changes nothing.
TEST_F(CommitTest, RefusesALoginThatAppearedAfterTheBaseline) {
  config::RuntimeConfig baseline = config::runtimeFromV2(config::DefaultV2());
  SeedExisting();
  for (bool security_only : {true, false}) {
    v2LoginDependencies d = Deps();
    d.securityOnly = security_only;
    v2LoginCommit c = Commit(baseline, d);
    EXPECT_EQ(outcomeOf(c.error).code, "credential_profile_changed");
  }
  EXPECT_EQ(prepares, 0);
}

// Another process writes the document after the commit read it: a change of
// another login stays and the commit goes on; a change of this login rolls the
// commit back with the retryable record of a concurrent change.
TEST_F(CommitTest, AChangeOfAnotherLoginBetweenReadAndSwapIsKept) {
  SeedExisting();
  config::RuntimeConfig baseline = Load();
  // The baseline check has already passed when this runs, so only the swap can meet the added
  // login.
  beforeSwap1 = [this] {
    config::ConfigV2 doc = *Load().SnapshotV2();
    (*doc.Profiles)["other"] = config::testing::WorkspaceTokenProfile();
    Save(doc);
  };
  v2LoginCommit c = Commit(baseline, Deps());
  ASSERT_TRUE(c.ok()) << c.error.Message();
  // The later swap to the final record must keep the foreign entry as well, though the commit's
  // own copy of the document never held it.
  EXPECT_TRUE(Load().V2Profile("other"));
  // The document and the vault must name the same generation after the merge.
  EXPECT_EQ(Load().V2Profile(kName)->CredentialGeneration, ActiveGeneration());
  EXPECT_EQ(JournalPhase(), std::nullopt);
}

TEST_F(CommitTest, AChangeOfThisLoginBetweenReadAndSwapIsRolledBack) {
  SeedExisting();
  config::RuntimeConfig baseline = Load();
  // Changes the very entry the commit is about to replace. The swap then reports a changed
  // document, which makes the commit roll back the staged credential and return the retryable
  // error instead of the unknown outcome.
  beforeSwap1 = [this] {
    config::ConfigV2 doc = *Load().SnapshotV2();
    (*doc.Profiles)[kName].Policy = "automation";
    Save(doc);
  };
  v2LoginCommit c = Commit(baseline, Deps());
  ASSERT_FALSE(c.ok());
  const clierr::Error* rec = clierr::Find(c.error);
  ASSERT_NE(rec, nullptr) << c.error.Message();
  EXPECT_EQ(rec->Code, "config_changed");
  EXPECT_EQ(rec->ExitCode, 6);
  EXPECT_TRUE(rec->Retryable);
  EXPECT_EQ(rec->Outcome, "not_sent");
  EXPECT_EQ(JournalPhase(), std::nullopt);
  EXPECT_EQ(ActiveGeneration(), 1);
  EXPECT_EQ(Load().V2Profile(kName)->CredentialGeneration, 1);
  // The other process's change survives: the commit did not overwrite it and did not restore its
  // own older copy.
  EXPECT_EQ(Load().V2Profile(kName)->Policy, "automation");
}

// --- fresh-login step ------------------------------------------------------------

TEST_F(CommitTest, FreshLoginStepRunsForAStoredLoginAndIsRechecked) {
  const config::ProfileV2 old = SeedExisting();
  config::RuntimeConfig baseline = Load();
  v2LoginDependencies d = Deps();
  // The fresh-login step runs only under this setting; with the exact comparison it is skipped
  // even when given.
  d.securityOnly = true;
  int calls = 0;
  d.prepareFresh = [&](const Context&, const std::string& name,
                       const std::optional<config::ProfileV2>& stored) {
    ++calls;
    EXPECT_EQ(name, kName);
    EXPECT_EQ(stored, old);
    // Hands back the record it was given, which equals what the commit then reads again from the
    // document, so the commit goes on.
    return auth::FreshLoginPreparation{stored, {}};
  };
  EXPECT_TRUE(Commit(baseline, d).ok());
  EXPECT_EQ(calls, 1);
}

TEST_F(CommitTest, FreshLoginStepResultMustBeWhatIsStored) {
  const config::ProfileV2 old = SeedExisting();
  config::RuntimeConfig baseline = Load();
  v2LoginDependencies d = Deps();
  d.securityOnly = true;
  d.prepareFresh = [&](const Context&, const std::string&,
                       const std::optional<config::ProfileV2>& stored) {
    config::ProfileV2 other = *stored;
    // The recheck after the step uses full equality, so even a field that securityOnly would
    // overlook stops the commit here.
    other.ExpiresAt = "2031-01-01T00:00:00Z";  // not what the document holds
    return auth::FreshLoginPreparation{other, {}};
  };
  EXPECT_EQ(outcomeOf(Commit(baseline, d).error).code, "credential_profile_changed");
  EXPECT_EQ(prepares, 0);

  d.prepareFresh = [&](const Context&, const std::string&,
                       const std::optional<config::ProfileV2>&) {
    // An empty result claims that no login is stored under the name, while the document still
    // holds it, so this mismatch is refused as well.
    return auth::FreshLoginPreparation{std::nullopt, {}};  // the login went away
  };
  EXPECT_EQ(outcomeOf(Commit(baseline, d).error).code, "credential_profile_changed");
  EXPECT_EQ(Load().V2Profile(kName), old);
}

TEST_F(CommitTest, FreshLoginStepErrorEndsTheCommitUnchanged) {
  SeedExisting();
  config::RuntimeConfig baseline = Load();
  v2LoginDependencies d = Deps();
  d.securityOnly = true;
  const Error boom = Error::Msg("settling failed");
  d.prepareFresh = [&](const Context&, const std::string&,
                       const std::optional<config::ProfileV2>& stored) {
    // The profile matches what is stored, so only the error can be what ends the commit.
    return auth::FreshLoginPreparation{stored, boom};
  };
  v2LoginCommit c = Commit(baseline, d);
  EXPECT_TRUE(c.error.Is(boom));
  EXPECT_EQ(prepares, 0);
}

// Two commits in a row: the first is for a name the document does not hold, the second finds the
// login that the first one stored.
TEST_F(CommitTest, FreshLoginStepRunsForANewNameAndIsSkippedForExactComparison) {
  int calls = 0;
  std::vector<std::optional<config::ProfileV2>> seen;
  // The counter and the list are captured by reference, so the copy of this step kept in the
  // dependencies writes to the variables checked below.
  auto step = [&](const Context&, const std::string&,
                  const std::optional<config::ProfileV2>& stored) {
    ++calls;
    seen.push_back(stored);
    return auth::FreshLoginPreparation{stored, {}};
  };
  v2LoginDependencies d = Deps();
  d.securityOnly = true;
  d.prepareFresh = step;
  EXPECT_TRUE(Commit(config::runtimeFromV2(config::DefaultV2()), d).ok());
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0]) << "a name the document does not hold is settled as unpublished";

  d.securityOnly = false;
  // The baseline is read again because the first commit changed the login; with the old one the
  // exact comparison would refuse.
  EXPECT_TRUE(Commit(Load(), d).ok());
  EXPECT_EQ(calls, 1);
}

// --- active profile --------------------------------------------------------------

struct activeCase {
  const char* name;
  // The default login before the commit; empty when there is none.
  std::string before;
  bool interactive;
  bool preserve;
  std::string after;
};

class ActiveProfile : public CommitTest, public ::testing::WithParamInterface<activeCase> {};

TEST_P(ActiveProfile, FollowsTheRule) {
  const activeCase& ac = GetParam();
  config::ConfigV2 doc = config::DefaultV2();
  doc.ActiveProfile = ac.before;
  // A default needs an entry of its own in the document, so one is added under its name.
  if (!ac.before.empty()) (*doc.Profiles)[ac.before] = config::testing::WorkspaceTokenProfile();
  Save(doc);
  v2LoginDependencies d = Deps();
  d.interactive = ac.interactive;
  d.preserveActive = ac.preserve;
  ASSERT_TRUE(Commit(Load(), d).ok());
  EXPECT_EQ(Load().ActiveProfile, ac.after);
  EXPECT_EQ(swapped[0].ActiveProfile, ac.after);  // decided once, for the pending document
}

// Preserving comes before the terminal: with both set, another default stays and a missing one
// stays missing. Without it, the login takes over at a terminal, or wherever no default exists.
INSTANTIATE_TEST_SUITE_P(
    Rules, ActiveProfile,
    ::testing::Values(activeCase{"NoneBecomesThisLogin", "", false, false, kName},
                      activeCase{"OtherStaysWithoutTerminal", "other", false, false, "other"},
                      activeCase{"TerminalTakesOver", "other", true, false, kName},
                      activeCase{"PreservedOther", "other", true, true, "other"},
                      activeCase{"PreservedNone", "", true, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- preconditions ---------------------------------------------------------------

TEST_F(CommitTest, IncompleteDependenciesAreRefusedBeforeTheLock) {
  // The lock stays held for the whole loop and the commits have no deadline, so a commit that
  // tried to take it would wait instead of returning the expected message.
  auto held = auth::AcquireProfileTransactionAt(Context::Background(), dir_.Path(), kName);
  ASSERT_TRUE(held);
  // One round for each of the eight required operations. The fresh-login step is optional and so
  // not among them.
  for (int i = 0; i < 8; ++i) {
    v2LoginDependencies d = Deps();
    switch (i) {
      case 0:
        d.ensure = nullptr;
        break;
      case 1:
        d.load = nullptr;
        break;
      case 2:
        d.prepare = nullptr;
        break;
      case 3:
        d.rollback = nullptr;
        break;
      case 4:
        d.verify = nullptr;
        break;
      case 5:
        d.activate = nullptr;
        break;
      case 6:
        d.complete = nullptr;
        break;
      case 7:
        d.swap = nullptr;
        break;
    }
    v2LoginCommit c = Commit(config::runtimeFromV2(config::DefaultV2()), d);
    EXPECT_EQ(outcomeOf(c.error).message, "v2 login dependencies are incomplete") << i;
  }
}

TEST_F(CommitTest, WaitsForTheLoginsLockUntilTheContextEnds) {
  auto held = auth::AcquireProfileTransactionAt(Context::Background(), dir_.Path(), kName);
  ASSERT_TRUE(held);
  // The deadline is what ends the wait, since the lock is not released during the call.
  v2LoginCommit c = commitV2LoginWithDependencies(
      Context::Background().WithTimeout(std::chrono::milliseconds(150)),
      config::runtimeFromV2(config::DefaultV2()), kName, NewRecord(),
      auth::testing::APIToken("new-secret"), Deps());
  Outcome o = outcomeOf(c.error);
  EXPECT_EQ(o.code, "credential_profile_wait_unavailable");
  EXPECT_EQ(clierr::Exit(c.error), 8);
  EXPECT_EQ(o.outcome, "not_sent");
  // The wait comes before the document is read, so nothing was staged.
  EXPECT_EQ(prepares, 0);
}

TEST_F(CommitTest, HoldsTheLoginsLockThroughout) {
  v2LoginDependencies d = Deps();
  std::vector<bool> busy;
  // Tries to take the same lock with a deadline of a millisecond; failing to get it means that the
  // commit holds it. A lock it did get would be released when the probe returns.
  auto probe = [&] {
    auto other = auth::AcquireProfileTransactionAt(
        Context::Background().WithTimeout(std::chrono::milliseconds(1)), dir_.Path(), kName);
    busy.push_back(!other);
  };
  auto prepare = d.prepare;
  // Probes at the staging of the credential and, below, at the cleanup, which are the first and
  // the last step that work on the transition.
  d.prepare = [&](const std::string& n, const std::optional<config::ProfileV2>& p,
                  const config::ProfileV2& next, const auth::Credential& c) {
    probe();
    return prepare(n, p, next, c);
  };
  auto complete = d.complete;
  d.complete = [&](const std::string& n, const auth::CredentialTransition& t) {
    probe();
    return complete(n, t);
  };
  ASSERT_TRUE(Commit(config::runtimeFromV2(config::DefaultV2()), d).ok());
  EXPECT_EQ(busy, (std::vector<bool>{true, true}));
  // Released afterwards.
  EXPECT_TRUE(auth::AcquireProfileTransactionAt(Context::Background(), dir_.Path(), kName));
}

// The name reaches the lock before anything is read or staged, so a name that would lead out of
// the lock folder ends the commit there.
TEST_F(CommitTest, InvalidNameIsRefusedByTheLock) {
  v2LoginCommit c = commitV2LoginWithDependencies(
      Context::Background(), config::runtimeFromV2(config::DefaultV2()), "../escape", NewRecord(),
      auth::testing::APIToken("new-secret"), Deps());
  EXPECT_EQ(outcomeOf(c.error).code, "invalid_profile_name");
  EXPECT_EQ(prepares, 0);
}

// The old document is on disk from the start, so the ensure step refuses it. The message is that
// step's and not the one of the version check after loading.
TEST_F(CommitTest, VersionOneDocumentNeedsMigration) {
  config::Config v1;
  v1.SchemaVersion = std::string(config::kSchemaV1);
  ASSERT_TRUE(config::saveV1At(Context::Background(), path_, v1));
  v2LoginCommit c = Commit(config::runtimeFromV2(config::DefaultV2()), Deps());
  EXPECT_NE(c.error.Message().find("v1 configuration requires explicit migration"),
            std::string::npos)
      << c.error.Message();
  EXPECT_EQ(prepares, 0);
}

// The ensure step runs for real and passes; only the load gives a version 1 document, as if the
// file had been replaced between the two. This is the case the commit's own version check is for.
TEST_F(CommitTest, DocumentSwitchedToVersionOneAfterEnsure) {
  v2LoginDependencies d = Deps();
  d.load = [] {
    config::Config v1;
    v1.SchemaVersion = std::string(config::kSchemaV1);
    return Result<config::RuntimeConfig>(config::runtimeFromV1(v1));
  };
  v2LoginCommit c = Commit(config::runtimeFromV2(config::DefaultV2()), d);
  EXPECT_EQ(
      outcomeOf(c.error),
      (Outcome{"<plain>", 2, "", "config changed away from v2 before credential transition", {}}));
}

// The stored document is fine here, but the caller's baseline has no version 2 form to compare the
// login with, so the commit cannot tell whether it changed.
TEST_F(CommitTest, BaselineThatIsNoVersionTwoDocumentFails) {
  config::Config v1;
  v1.SchemaVersion = std::string(config::kSchemaV1);
  v2LoginCommit c = Commit(config::runtimeFromV1(v1), Deps());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(prepares, 0);
}

// --- the callers' settings -------------------------------------------------------

// A pseudo-terminal's secondary side, as a login at a terminal reads from.
class Pty {
 public:
  Pty() {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    primary_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The secondary side can be opened only after access is granted and the lock is taken off. If
    // one of these fails, the descriptor stays -1 and the test that uses it stops at its
    // assertion.
    if (primary_ >= 0 && ::grantpt(primary_) == 0 && ::unlockpt(primary_) == 0) {
      secondary_ = ::open(::ptsname(primary_), O_RDWR | O_NOCTTY);
    }
  }
  ~Pty() {
    if (secondary_ >= 0) ::close(secondary_);
    if (primary_ >= 0) ::close(primary_);
  }
  int fd() const { return secondary_; }

 private:
  int primary_ = -1;
  int secondary_ = -1;
};

// Only asks whether the operations are set and calls none of them, so it needs neither a keyring
// nor a configuration folder. The empty lock root stands for the configuration root.
void expectProductionOperations(const v2LoginDependencies& d) {
  EXPECT_TRUE(d.ensure && d.load && d.prepare && d.rollback && d.verify && d.activate &&
              d.complete && d.swap);
  EXPECT_EQ(d.lockRoot, "");
}

TEST(LoginCommitSettings, LoginCommandFollowsTheTerminalAndTheRepositoryMark) {
  App app;
  // Input from a string is not a terminal, so the login must not claim the default.
  app.In = std::make_shared<StringInput>("");
  v2LoginDependencies d = loginCommitDependencies(app);
  expectProductionOperations(d);
  EXPECT_TRUE(d.securityOnly);
  EXPECT_TRUE(static_cast<bool>(d.prepareFresh));
  EXPECT_FALSE(d.interactive);
  EXPECT_FALSE(d.preserveActive);

  Pty pty;
  ASSERT_GE(pty.fd(), 0);
  app.In = std::make_shared<FdInput>(pty.fd());
  d = loginCommitDependencies(app);
  EXPECT_TRUE(d.interactive);
  EXPECT_FALSE(d.preserveActive);

  // The input is still the terminal from above, which shows that the mark overrides it.
  app.preserveLoginDefault = true;
  d = loginCommitDependencies(app);
  EXPECT_FALSE(d.interactive);
  EXPECT_TRUE(d.preserveActive);
}

TEST(LoginCommitSettings, BindingKeepsTheDefaultAndComparesExactly) {
  v2LoginDependencies d = bindCommitDependencies();
  expectProductionOperations(d);
  EXPECT_FALSE(d.securityOnly);
  EXPECT_FALSE(static_cast<bool>(d.prepareFresh));
  EXPECT_FALSE(d.interactive);
  EXPECT_TRUE(d.preserveActive);
  App app;
  // The function is made but not called, as a call would reach the user's keyring.
  EXPECT_TRUE(static_cast<bool>(productionBindCommit(app)));
}

// --- the production wiring in a real Secret Service ---------------------------

// The production operations against the user's keyring and a configuration
// folder of its own (XDG_CONFIG_HOME), as the two commands run them.
class CommitKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this variable the group is skipped, so an ordinary run never writes to the keyring
    // of whoever starts it.
    if (std::getenv("QUINDA_IN_SECRET_SERVICE") == nullptr) {
      GTEST_SKIP() << "needs a private Secret Service session";
    }
    // Kept before it is overwritten; an unset variable leaves saved_ empty, and TearDown then
    // unsets it again instead of setting it to nothing.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.Path().c_str(), 1);
    app_.In = std::make_shared<StringInput>("");
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, and then there is neither a credential to delete
    // nor a variable to restore.
    if (std::getenv("QUINDA_IN_SECRET_SERVICE") == nullptr) return;
    (void)auth::DeleteWithVault(vault_, name_);
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // A login at generation 1 beside the default login "other".
  config::ProfileV2 Seed() {
    config::ProfileV2 p = config::testing::APITokenProfile();
    p.CredentialGeneration = 1;
    config::ConfigV2 doc = config::testing::DocumentWith(
        {{name_, p}, {"other", config::testing::WorkspaceTokenProfile()}}, "other");
    // The path follows XDG_CONFIG_HOME, so this must come after SetUp has pointed it at the
    // temporary folder.
    auto path = config::Path();
    EXPECT_TRUE(path);
    EXPECT_TRUE(config::saveV2At(Context::Background(), *path, doc));
    auth::Credential c = auth::testing::APIToken("old-secret");
    c.Generation = 1;
    c.Mode = std::string(auth::kModeAPIToken);
    c.ProfileHash = config::CredentialProfileV2Hash(p).value_or("");
    EXPECT_TRUE(auth::StoreWithVault(vault_, name_, c));
    return p;
  }
  config::RuntimeConfig Load() {
    auto rc = config::LoadRuntime();
    EXPECT_TRUE(rc);
    return rc ? *rc : config::RuntimeConfig{};
  }
  // What another process's token refresh leaves: a field the bind refuses
  // to overlook and the login command accepts.
  void RefreshElsewhere() {
    config::ConfigV2 doc = *Load().SnapshotV2();
    doc.Profiles->at(name_).State = "active";
    EXPECT_TRUE(config::saveV2At(Context::Background(), *config::Path(), doc));
  }
  // Takes its own copy, so the seeded record stays as it was for later comparisons. The repository
  // fields are what a bind changes.
  static config::ProfileV2 Bound(config::ProfileV2 p) {
    p.DefaultRepository = "acme/widgets";
    p.RepositoryUUID = config::testing::kRepoUUID;
    return p;
  }

  testsupport::TempDir dir_{"quinda-commit-keyring"};
  std::optional<std::string> saved_;
  // The keyring is shared with other processes, so the process id keeps test runs at the same time
  // off each other's entries.
  std::string name_ = "commit-" + std::to_string(::getpid());
  auth::KeyringVault vault_;
  App app_;
};

TEST_F(CommitKeyring, BindCommitsAndKeepsTheDefaultLogin) {
  const config::ProfileV2 old = Seed();
  const config::RuntimeConfig baseline = Load();
  bindCommitFunc commit = productionBindCommit(app_);
  // A bind stores the same secret again with the changed record, which still makes a new
  // generation: 1 becomes 2.
  ASSERT_TRUE(commit(Context::Background(), baseline, name_, Bound(old),
                     auth::testing::APIToken("old-secret")));
  config::RuntimeConfig now = Load();
  EXPECT_EQ(now.ActiveProfile, "other");
  auto p = now.V2Profile(name_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->DefaultRepository, "acme/widgets");
  EXPECT_EQ(p->CredentialGeneration, 2);
  EXPECT_EQ(p->PendingCredentialGeneration, 0);
  auto has = auth::HasCredentialTransitionWithVault(vault_, name_);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  auto active = auth::activeCredentialGeneration(vault_, name_);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->generation, 2);
}

TEST_F(CommitKeyring, RefreshedElsewhereStopsTheBindButNotTheLogin) {
  const config::ProfileV2 old = Seed();
  const config::RuntimeConfig baseline = Load();
  RefreshElsewhere();
  // The baseline was read before the other process's write, and the exact comparison sees the
  // changed state. The refusal leaves generation 1 in place for the login below.
  Status bind = productionBindCommit(app_)(Context::Background(), baseline, name_, Bound(old),
                                           auth::testing::APIToken("old-secret"));
  ASSERT_FALSE(bind);
  EXPECT_EQ(outcomeOf(bind.error()).code, "credential_profile_changed");
  EXPECT_EQ(Load().V2Profile(name_)->CredentialGeneration, 1);

  config::ProfileV2 next = Bound(old);
  next.CredentialGeneration = 0;
  // The same outdated baseline is accepted here, because the login command compares only what
  // matters for security. The commit builds on the freshly read document, not on the baseline.
  v2LoginCommit c = commitV2Login(app_, Context::Background(), baseline, name_, next,
                                  auth::testing::APIToken("new-secret"));
  ASSERT_TRUE(c.ok()) << c.error.Message();
  EXPECT_EQ(c.profile->CredentialGeneration, 2);
  // Not at a terminal and a default exists: it stays.
  EXPECT_EQ(Load().ActiveProfile, "other");
  auto stored = auth::readCredentialGeneration(vault_, name_, 2);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AccessToken, "new-secret");
}

}  // namespace
}  // namespace quinda::app
