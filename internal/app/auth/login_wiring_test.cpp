#include "internal/app/auth/login_wiring.hpp"

#include <gtest/gtest.h>

#include "internal/app/session/context_testing.hpp"
#include "internal/app/session/testing.hpp"

namespace quinda::app {
namespace {

using testing::FailureOf;
using testsupport::V2Config;
namespace ct = config::testing;

// The dependencies capture this fixture, so a test steers them through its fields: loaded is what
// the next load gives, swap_result what the next swap answers. No vault is set.
struct Wiring : ::testing::Test {
  sessionAuthDependencies deps;
  Result<config::RuntimeConfig> loaded = V2Config({{"work", ct::DirectOAuthProfile()}});
  int swaps = 0;
  std::optional<config::ProfileV2> swap_expected, swap_next;
  Status swap_result;
  void SetUp() override {
    deps.load = [this] { return loaded; };
    deps.swap = [this](const Context&, std::string_view name,
                       const std::optional<config::ProfileV2>& expected,
                       const std::optional<config::ProfileV2>& next) -> Status {
      // Each swap must carry the name the store was made for, since save itself takes only
      // profiles.
      EXPECT_EQ(name, "work");
      ++swaps;
      swap_expected = expected;
      swap_next = next;
      return swap_result;
    };
  }
};

TEST_F(Wiring, LoadGivesTheStoredProfile) {
  auto store = makeLoginCleanupStore(deps, Context::Background(), "work");
  auto p = store.load();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, ct::DirectOAuthProfile());
}

// The configuration still loads but holds only "other", so the missing name is reported as a
// changed profile and not as a read failure.
TEST_F(Wiring, LoginRemovedIsProfileChanged) {
  loaded = V2Config({{"other", ct::APITokenProfile()}});
  auto p = makeLoginCleanupStore(deps, Context::Background(), "work").load();
  ASSERT_FALSE(p);
  const clierr::Error* r = clierr::Find(p.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, "credential_profile_changed");
  EXPECT_EQ(r->ExitCode, 6);
  EXPECT_EQ(r->Outcome, "not_sent");
}

TEST_F(Wiring, UnreadableConfigurationIsPassedOn) {
  loaded = Fail(clierr::ToError(clierr::New("config_invalid", "bad", 2)));
  auto p = makeLoginCleanupStore(deps, Context::Background(), "work").load();
  ASSERT_FALSE(p);
  EXPECT_EQ(FailureOf(Status(Fail(p.error()))).code, "config_invalid");
}

TEST_F(Wiring, SaveAlwaysNamesBothProfilesAndPassesTheSwapError) {
  auto store = makeLoginCleanupStore(deps, Context::Background(), "work");
  auto p = ct::DirectOAuthProfile();
  // Even an unchanged profile goes through the swap, with both sides filled.
  ASSERT_TRUE(store.save(p, p));
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(swap_expected, p);
  EXPECT_EQ(swap_next, p);
  swap_result = Fail("config-v2 profile changed before the guarded update");
  Status s = store.save(p, ct::APITokenProfile());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "config-v2 profile changed before the guarded update");
}

// With no vault the step returns its error before it builds a cleanup store, so the count of swaps
// stays at zero.
TEST_F(Wiring, FreshLoginStepWithoutAVaultFails) {
  auto step = freshLoginPreparationStep([this] { return deps; });
  auto prep = step(Context::Background(), "work", ct::DirectOAuthProfile());
  EXPECT_FALSE(prep.ok());
  EXPECT_EQ(swaps, 0);
}

// With the configuration store and keychain the program uses: a brand-new
// login interrupted after its pending record was published is rolled back,
// and its record removed, so the next sign-in of that name starts clean.
class FreshLoginWiring : public testing::SessionFixture {};

TEST_F(FreshLoginWiring, InterruptedFirstLoginIsRolledBackAndItsRecordRemoved) {
  // Stopping at Prepared leaves a saved profile with a nonzero pending generation, the state an
  // interrupted first login leaves behind.
  Commit(TokenProfile(), auth::testing::APIToken(), Stop::Prepared);
  ASSERT_TRUE(Saved());
  ASSERT_NE(Saved()->PendingCredentialGeneration, 0);
  auto step = freshLoginPreparationStep([this] { return deps; });
  auto prep = step(Context::Background(), testing::kLogin, *Saved());
  ASSERT_TRUE(prep.ok()) << prep.error.Message();
  // No profile remains in the result, in the configuration or as keychain items, so the name is as
  // good as unused.
  EXPECT_FALSE(prep.profile);
  EXPECT_FALSE(Saved());
  EXPECT_EQ(ItemsOf(), 0);
}

}  // namespace
}  // namespace quinda::app
