/*
 * Runs the logout command through its real argument parsing against the session fixture's
 * configuration and keychain. A test commits one or more logins, runs the command, then compares
 * three things: the returned status, the written output, and what is left in the configuration and
 * the keychain. The cases cover which login is chosen, signing out with and without removing the
 * profile, names that are not saved, legacy logins, and failures partway through. Several tests
 * also check that a refused run leaves the keychain items in place.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/app/auth/commands.hpp"
#include "internal/app/command_testing.hpp"
#include "internal/app/session/testing.hpp"
#include "internal/auth/resolve.hpp"

namespace quinda::app {
namespace {

using json::Value;
using testing::Code;
using testing::FailureOf;
using testing::kLogin;

// The fixture owns the configuration and the vault; this class adds the command harness, whose
// captured output the tests read back.
class LogoutTest : public testing::SessionFixture {
 protected:
  // Runs `logout` with args on a fresh App over this fixture's folder and
  // keychain; the configuration loader may be replaced.
  Status Logout(std::vector<std::string> args,
                std::function<Result<config::RuntimeConfig>()> load = {}) {
    authLogoutDeps d;
    // The sign-out wiring is the fixture's own, so the command works on the same vault the tests
    // inspect. runAuthLogout then replaces its loader with d.load, so a loader passed by a test
    // serves the engine too.
    d.auth = [this] { return deps; };
    if (!load) load = [] { return config::LoadRuntime(); };
    d.load = std::move(load);
    t.Add(authLogoutCommand(*t.app, std::move(d)));
    args.insert(args.begin(), "logout");
    return t.Exec(args);
  }
  // Runs the commit to its end, so the login is saved and its credential is in the keychain before
  // the test begins.
  void CommitToken(const std::string& name = kLogin) {
    Commit(TokenProfile(), auth::testing::APIToken(), Stop::Complete, name);
  }
  Value Data() { return t.OutJSON().Find("data") ? *t.OutJSON().Find("data") : Value::Null(); }

  testing::CommandApp t;
};

TEST_F(LogoutTest, NoProfileAndNoDefaultIsProfileRequired) {
  CommitToken();
  config::RuntimeConfig rc = Load();
  // Only the default is cleared. The login stays saved, so the command must refuse rather than
  // pick the one login there is.
  rc.ActiveProfile.clear();
  ASSERT_TRUE(config::SaveRuntime(Context::Background(), rc));
  // Recorded before the run so that the checks below can show that the refusal changed nothing.
  const int items = ItemsOf();
  const std::string state = Saved()->State;

  auto st = Logout({"--output", "json"});
  EXPECT_EQ(FailureOf(st), (testing::Failure{"profile_required", "no active profile", 3}));
  EXPECT_EQ(t.out->str(), "");
  EXPECT_EQ(ItemsOf(), items);
  EXPECT_EQ(Saved()->State, state);
}

TEST_F(LogoutTest, VersionTwoLoginIsSignedOutAndQuarantined) {
  CommitToken();
  ASSERT_TRUE(Logout({"--profile", kLogin, "--output", "json"}));
  // Kept in a named value because the pointers found below lead into it.
  const Value out = t.OutJSON();
  EXPECT_EQ(out.Find("command")->Str(), "auth.logout");
  const Value* data = out.Find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*data, Value::MakeObject({{"credential_removed", Value::Bool(true)},
                                      {"profile_removed", Value::Bool(false)}}));
  const Value* context = out.Find("context");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->Find("profile")->Str(), kLogin);
  EXPECT_EQ(*context->Find("sources"), Value::MakeObject({{"profile", Value::String("selected")}}));
  // The command sets only the profile and its source in the context, so no repository may appear.
  EXPECT_EQ(context->Find("repository"), nullptr);

  // Without --remove-profile the keychain items go but the saved login stays, marked quarantined
  // so that it asks for a new sign-in.
  EXPECT_EQ(ItemsOf(), 0);
  auto saved = Saved();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->State, "quarantined");

  // What `auth status` then says of it, with the credential store's resolver.
  authStatusDeps status;
  status.load = [] { return config::LoadRuntime(); };
  status.resolve = [this](const std::string& name, const config::Profile& v1,
                          const config::ProfileV2* v2) {
    // The lookup callback finds nothing, so the answer can come only from the vault and the saved
    // profile.
    auto r = auth::resolveProfileWithVault(
        *vault, name, v2, false, v1, [](std::string_view) { return std::optional<std::string>(); });
    return r ? credentialLookup{r->source, Error()} : credentialLookup{"", r.error()};
  };
  status.labels = [] { return Result<config::AccountLabels>(config::AccountLabels{}); };
  auto report = buildAuthStatus(kLogin, status);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->data.Find("state")->Str(), "quarantined");
  EXPECT_FALSE(report->data.Find("credential_available")->AsBool());
  ASSERT_EQ(report->data.Find("actions")->Items().size(), 1u);
  EXPECT_EQ(report->data.Find("actions")->Items()[0].Find("code")->Str(), "reauthorize");
}

TEST_F(LogoutTest, RemoveProfileForTheDefaultLeavesNoDefault) {
  CommitToken();
  CommitToken("other");
  // The first login committed is the default, so the run below needs no --profile.
  ASSERT_EQ(Load().ActiveProfile, kLogin);
  ASSERT_TRUE(Logout({"--remove-profile", "--output", "json"}));
  EXPECT_EQ(Data(), Value::MakeObject({{"credential_removed", Value::Bool(true)},
                                       {"profile_removed", Value::Bool(true)}}));
  config::RuntimeConfig after = Load();
  EXPECT_EQ(after.Profiles.count(kLogin), 0u);
  // The remaining login is not promoted to default; the next command has to name it or choose one.
  EXPECT_EQ(after.ActiveProfile, "");
  EXPECT_EQ(after.Profiles.count("other"), 1u);
  std::vector<std::string> listed;
  for (const savedLogin& l : savedLoginsWithLabels(after, {})) {
    listed.push_back(l.name);
    EXPECT_FALSE(l.active);
  }
  EXPECT_EQ(listed, std::vector<std::string>{"other"});
  EXPECT_GT(ItemsOf("other"), 0);
}

TEST_F(LogoutTest, QuindaProfileDoesNotChooseTheLogin) {
  CommitToken();
  CommitToken("other");
  const std::string other_state = Saved("other")->State;
  ::setenv("QUINDA_PROFILE", "other", 1);
  // The result is kept and the variable unset before the first ASSERT, which could leave the test
  // early and let the value leak into later tests.
  auto st = Logout({"--output", "json"});
  ::unsetenv("QUINDA_PROFILE");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(t.OutJSON().Find("context")->Find("profile")->Str(), kLogin);
  EXPECT_EQ(Saved()->State, "quarantined");
  EXPECT_EQ(Saved("other")->State, other_state);
  EXPECT_GT(ItemsOf("other"), 0);
}

// A name that is no saved login may still have keychain items left behind
// (an interrupted login, a configuration folder removed or restored from a
// backup): they are removed like a saved login's, and the saved logins stay
// as they were. The result says that a credential was removed, and no
// profile.
TEST_F(LogoutTest, NameThatIsNoSavedLoginLosesItsLeftoverItems) {
  CommitToken();
  const int items = ItemsOf();
  // Both rounds expect the same result: profile_removed needs a saved login as well as the flag,
  // and "nobody" is never saved.
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove);
    // Stored anew in each round, because the round before removed it.
    ASSERT_TRUE(auth::StoreWithVault(*vault, "nobody", auth::testing::APIToken()));
    ASSERT_GT(ItemsOf("nobody"), 0);
    t.out->clear();
    std::vector<std::string> args = {"--profile", "nobody", "--output", "json"};
    if (remove) args.push_back("--remove-profile");
    ASSERT_TRUE(Logout(args));
    EXPECT_EQ(Data(), Value::MakeObject({{"credential_removed", Value::Bool(true)},
                                         {"profile_removed", Value::Bool(false)}}));
    EXPECT_EQ(ItemsOf("nobody"), 0);
    // Once nothing is left, nothing is removed.
    t.out->clear();
    // Logout takes its arguments by value, so the command name it inserts does not end up in this
    // list and the list can be used again.
    ASSERT_TRUE(Logout(args));
    EXPECT_EQ(Data(), Value::MakeObject({{"credential_removed", Value::Bool(false)},
                                         {"profile_removed", Value::Bool(false)}}));
  }
  EXPECT_EQ(ItemsOf(), items);
  EXPECT_EQ(Load().Profiles.count(kLogin), 1u);
}

// A version 1 login keeps its entry in the configuration and loses only its keychain items.
TEST_F(LogoutTest, LegacyLoginIsSignedOut) {
  SaveV1({{kLogin, LegacyToken()}});
  ASSERT_TRUE(auth::StoreWithVault(*vault, kLogin, auth::testing::APIToken()));
  ASSERT_TRUE(Logout({"--output", "json"}));
  EXPECT_EQ(Data().Find("credential_removed")->AsBool(), true);
  EXPECT_EQ(ItemsOf(), 0);
  EXPECT_EQ(Load().Profiles.count(kLogin), 1u);
}

TEST_F(LogoutTest, EngineErrorsAreReturnedUnchangedAndNothingIsWritten) {
  CommitToken();

  // The login changed between the command's read and the engine's.
  int loads = 0;
  auto stale = [&loads]() -> Result<config::RuntimeConfig> {
    auto rc = config::LoadRuntime();
    // Only the first successful load is altered, and only in memory. The command therefore sees
    // the policy "admin" while the engine's later read gives the saved one, and the difference
    // makes the engine refuse.
    if (rc && loads++ == 0) (*rc->ProfilesV2)[kLogin].Policy = "admin";
    return rc;
  };
  auto changed = Logout({"--output", "json"}, stale);
  ASSERT_FALSE(changed);
  EXPECT_EQ(Code(changed.error()), "credential_profile_changed");
  EXPECT_EQ(clierr::Exit(changed.error()), 6);
  EXPECT_EQ(clierr::Find(changed.error())->Outcome, "not_sent");
  EXPECT_EQ(t.out->str(), "");
  // The refusal comes before any deletion, which is what the outcome "not_sent" tells the caller.
  EXPECT_GT(ItemsOf(), 0);

  // The keychain fails midway: the journaled work is left for a retry.
  int deletes = 0;
  // Only deletions are counted: the first gives 1 and goes through, the second gives 2 and fails,
  // as do those after it. The sign-out thus stops with part of its work done.
  vault->FailWhen([&deletes](const auth::MemoryVault::Call& c) {
    return c.op == auth::MemoryVault::Op::Delete && ++deletes > 1;
  });
  auto incomplete = Logout({"--output", "json"});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(Code(incomplete.error()), "credential_cleanup_incomplete");
  EXPECT_EQ(clierr::Exit(incomplete.error()), 3);
  // Some items are already gone, so the outcome is no longer "not_sent" as in the case above.
  EXPECT_EQ(clierr::Find(incomplete.error())->Outcome, "outcome_unknown");
  EXPECT_EQ(t.out->str(), "");

  // The fault has to be lifted first, since the counter is past 1 and would fail every further
  // deletion.
  vault->ClearFaults();
  ASSERT_TRUE(Logout({"--output", "json"})) << "the retry resumes";
  EXPECT_EQ(ItemsOf(), 0);
}

TEST_F(LogoutTest, UnreadableConfigurationIsConfigInvalid) {
  auto st = Logout({"--profile", kLogin},
                   []() -> Result<config::RuntimeConfig> { return Fail("config is unreadable"); });
  ASSERT_FALSE(st);
  const clierr::Error* rec = clierr::Find(st.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, "config_invalid");
  // The loader's own error is kept as the cause, so the reason is not lost behind the general
  // code.
  EXPECT_EQ(rec->Cause().Message(), "config is unreadable");
}

TEST_F(LogoutTest, TextModeUsesTheHumanRendering) {
  CommitToken();
  ASSERT_TRUE(Logout({"--output", "text"}));
  // The writer's rendering for people, not the envelope.
  EXPECT_EQ(t.out->str().rfind("Login: work\n", 0), 0u) << t.out->str();
  EXPECT_EQ(t.out->str().find("schema_version"), std::string::npos);
}

// The command takes no positional arguments, so a login name without --profile is an error and not
// a choice of login.
TEST_F(LogoutTest, ArgumentsAreRefused) {
  CommitToken();
  EXPECT_FALSE(Logout({kLogin}));
  EXPECT_GT(ItemsOf(), 0);
}

}  // namespace
}  // namespace quinda::app
