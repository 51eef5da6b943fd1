/*
 * Exercises the binding command at three levels: the input and configuration comparisons alone,
 * the binding step against a fake Bitbucket, and the full command through argument parsing. The
 * Bind fixture replaces each dependency the binding step calls with a function that records its
 * call or answers from fields the test sets. By scripting the later configuration reads and acting
 * while the question is open, its tests place a change at an exact point of the sequence.
 * BindCommand runs the real flags and watches when the configuration is read and what the App
 * holds when the session opens.
 */
#include "internal/app/context/bind.hpp"

#include <gtest/gtest.h>

#include "internal/app/session/context_testing.hpp"
#include "internal/cli/execute.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/store.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using config::ProfileV2;
using testing::FailureOf;
using testsupport::V2Config;
namespace ct = config::testing;

TEST(ValidateBindingInputs, ScriptsMustGiveEverything) {
  // Written out again instead of shared with the code under test, so a change of the message shows
  // up here.
  const char* detail = "is required outside guided terminal setup; use context bind --help";
  struct Case {
    bindingInputs in;
    bool guided;
    testing::Failure want;
  };
  // Each of the first four rows lacks one thing, and the fifth has a malformed UUID. The sixth
  // shows that guided mode still checks the format: its last group has 11 digits instead of 12.
  // The final two succeed, which an empty Failure stands for. Error codes are "invalid_" plus the
  // flag name, hyphens kept.
  std::vector<Case> cases = {
      {{"", "w/r", testing::kRepoUUID, "flag", true},
       false,
       {"invalid_profile", std::string("profile: ") + detail, 2}},
      {{"p", "", testing::kRepoUUID, "flag", true},
       false,
       {"invalid_repo", std::string("repo: ") + detail, 2}},
      {{"p", "w/r", "", "flag", true},
       false,
       {"invalid_expected-repo-uuid", std::string("expected-repo-uuid: ") + detail, 2}},
      {{"p", "w/r", testing::kRepoUUID, "flag", false},
       false,
       {"confirmation_required", "Repository binding requires --yes outside guided terminal setup.",
        9}},
      {{"p", "w/r", "not-a-uuid", "flag", true},
       false,
       {"invalid_expected-repo-uuid", "expected-repo-uuid: expected an immutable repository UUID",
        2}},
      {{"", "", "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEE}", "flag", false},
       true,
       {"invalid_expected-repo-uuid", "expected-repo-uuid: expected an immutable repository UUID",
        2}},
      {{"p", "w/r", testing::kRepoUUID, "flag", true}, false, {}},
      {{"", "", "", "flag", false}, true, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The row index is printed on failure, since the rows have no names.
    EXPECT_EQ(FailureOf(validateBindingInputs(cases[i].in, cases[i].guided)), cases[i].want) << i;
  }
}

// In a version 2 document, changes of other logins and of the default are
// tolerated too: the commit writes this login's entry alone.
TEST(SameBindingConfig, OnlyATokenRefreshOfTheLoginOrOtherLoginsChangesAreTolerated) {
  // The baseline for the comparisons below: two logins, with work as both the active login and the
  // one being bound.
  auto a = V2Config({{"work", ct::DirectOAuthProfile()}, {"other", ct::APITokenProfile()}}, "work");
  auto refreshed = ct::DirectOAuthProfile();
  // The three fields a token refresh may change, set together; any of them left out of the
  // tolerated set would make the next expectation fail.
  refreshed.CredentialGeneration = 9;
  refreshed.PendingCredentialGeneration = 10;
  refreshed.ExpiresAt = "2031-01-01T00:00:00Z";
  EXPECT_TRUE(sameBindingConfig(
      a, "work", V2Config({{"work", refreshed}, {"other", ct::APITokenProfile()}}, "work")));

  auto other_changed = ct::APITokenProfile();
  // The same field as above but on the other login, whose entry is not compared at all.
  other_changed.CredentialGeneration = 7;
  EXPECT_TRUE(sameBindingConfig(
      a, "work", V2Config({{"work", ct::DirectOAuthProfile()}, {"other", other_changed}}, "work")));
  // Removes the other login and clears the default in one step; neither belongs to the entry of
  // work.
  EXPECT_TRUE(sameBindingConfig(a, "work", V2Config({{"work", ct::DirectOAuthProfile()}}, "")));
  auto policy = ct::DirectOAuthProfile();
  // A policy change alters what the login may do, so it is not taken for a refresh.
  policy.Policy = policy.OAuthPolicy = "read-only";
  EXPECT_FALSE(sameBindingConfig(
      a, "work", V2Config({{"work", policy}, {"other", ct::APITokenProfile()}}, "work")));
  // The default login moves from work to other while both entries stay the same.
  EXPECT_TRUE(sameBindingConfig(
      a, "work",
      V2Config({{"work", ct::DirectOAuthProfile()}, {"other", ct::APITokenProfile()}}, "other")));
  // Identical documents still do not match when the login to bind is missing from them.
  EXPECT_FALSE(sameBindingConfig(a, "gone", a));

  config::Config v1;
  v1.SchemaVersion = std::string(config::kSchemaV1);
  // The positional fields start with the login type, the e-mail address and the policy; the
  // repository comes fourth.
  v1.Profiles["work"] = {"api-token", "a@example.com", "read-only", "", "", "", "", ""};
  auto r1 = config::runtimeFromV1(v1);
  EXPECT_TRUE(sameBindingConfig(r1, "work", r1));
  // The same kind of change that version 2 tolerates is refused here, because a version 1 save
  // would write the old default back.
  v1.ActiveProfile = "work";
  EXPECT_FALSE(sameBindingConfig(r1, "work", config::runtimeFromV1(v1)));
  // One side is version 1 and the other version 2.
  EXPECT_FALSE(sameBindingConfig(r1, "work", a));
}

// bindRepository over the fake with scripted configuration reads.
struct Bind : ::testing::Test {
  testing::TestApp t;
  testing::FakeBitbucket fake;
  std::vector<config::RuntimeConfig> reads;  // second and third reads, in order
  // Carries over between runs within one test, so a test that scripts new reads for a further run
  // has to reset it.
  size_t next_read = 0;
  std::vector<std::string> confirmations;
  // Asked just when the inputs lack --yes; the default is to agree.
  std::function<Status()> confirm_answer = [] { return Status{}; };
  // Runs while the question is open, between the two checks with Bitbucket, and stands for what
  // other people or processes do meanwhile.
  std::function<void()> during_confirm;
  // Empty until the version 2 commit is called, so it shows both whether the write happened and
  // what it held.
  std::optional<ProfileV2> committed;
  std::optional<config::RuntimeConfig> saved_v1;
  // Set to "environment" to act as a session whose token overrides the stored one.
  std::string credential_source = "keychain";
  std::unique_ptr<cli::Command> root;
  // The read the command began with. Tests set it before running, because the session and the
  // default reads are built from it.
  config::RuntimeConfig first;

  void Mode(const std::string& mode) {
    root = t.app->Root();
    testing::UseMode(*t.app, *root, mode);
  }

  bindingDependencies Deps() {
    bindingDependencies d;
    d.load = [this]() -> Result<config::RuntimeConfig> {
      // Once the script is used up the last read repeats, and with no script each read returns
      // first, meaning that nothing changed. With {first, X} the second read equals the first and
      // X arrives as the third.
      if (next_read >= reads.size()) return reads.empty() ? first : reads.back();
      return reads[next_read++];
    };
    d.session = [this](const Context&) -> Result<Session> {
      auto s = testing::SessionFor(fake, first, "work");
      // Overwritten after the session is built, so the source can differ from what the login
      // itself would give.
      s.CredentialSource = credential_source;
      return s;
    };
    d.confirm = [this](const std::string& action, bool yes) -> Status {
      // Recorded before any answer, so an empty list proves that no question was put, with or
      // without --yes.
      confirmations.push_back(action);
      if (during_confirm) during_confirm();
      if (yes) return {};
      return confirm_answer();
    };
    // The credential's content does not matter here, as the commit below ignores it.
    d.resolveStored = [](const std::string&, const ProfileV2&,
                         const config::Profile&) -> Result<auth::Credential> {
      auth::Credential c;
      c.Type = "oauth";
      return c;
    };
    d.saveRuntime = [this](const Context&, const config::RuntimeConfig& rc) -> Status {
      saved_v1 = rc;
      return {};
    };
    d.commitV2 = [this](const Context&, const config::RuntimeConfig& rc, const std::string& name,
                        const ProfileV2& next, const auth::Credential&) -> Status {
      // Checked inside the fake, so each test that commits also proves that the right login is
      // named and that the document passed along contains it.
      EXPECT_EQ(name, "work");
      EXPECT_TRUE(rc.V2Profile("work"));
      committed = next;
      return {};
    };
    return d;
  }

  // By default the inputs of a complete script call. In(false) lets confirm_answer decide, and an
  // empty second argument stands for an absent --expected-repo-uuid.
  bindingInputs In(bool yes = true, std::string expected = testing::kRepoUUID) {
    return {"work", "acme/widgets", std::move(expected), "flag", yes};
  }
  Status RunBind(bindingInputs in) {
    return bindRepository(*t.app, Context::Background(), first, in, Deps());
  }
};

TEST_F(Bind, VersionTwoCommitsTheChangedRecordAndReports) {
  Mode("json");
  first = V2Config({{"work", ct::DirectOAuthProfile()}}, "work");
  fake.Repository("acme/widgets", testing::kRepoUUID);
  ASSERT_TRUE(RunBind(In()));
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->DefaultRepository, "acme/widgets");
  EXPECT_EQ(committed->RepositoryUUID, testing::kRepoUUID);
  // The full text is compared, which also shows that no "replaces" clause appears for a login
  // without an earlier repository.
  EXPECT_EQ(confirmations, std::vector<std::string>{"bind login work to repository acme/widgets "
                                                    "({aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee})"});
  EXPECT_EQ(json::Write(testing::EnvelopeData(t.out->str())), "{\"bound\":true}");
  EXPECT_EQ(json::Write(testing::EnvelopeMember(t.out->str(), "context")),
            "{\"profile\":\"work\",\"repository\":\"acme/widgets\",\"repository_uuid\":"
            "\"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\",\"sources\":{\"profile\":\"flag\","
            "\"repository\":\"verified_binding\",\"repository_uuid\":\"bitbucket_verified\"}}");
  // Two checks with Bitbucket, one before and one after the confirmation.
  EXPECT_EQ(fake.Seen().size(), 2u);
}

TEST_F(Bind, ATokenRefreshDuringTheQuestionDoesNotStopTheCommand) {
  Mode("json");
  first = V2Config({{"work", ct::DirectOAuthProfile()}, {"x", ct::APITokenProfile()}}, "x");
  auto refreshed = ct::DirectOAuthProfile();
  refreshed.CredentialGeneration = 8;
  refreshed.ExpiresAt = "2031-05-05T00:00:00Z";
  // The second read matches the first and the refresh arrives with the third, after the question
  // has been answered.
  reads = {first, V2Config({{"work", refreshed}, {"x", ct::APITokenProfile()}}, "x")};
  fake.Repository("acme/widgets", testing::kRepoUUID);
  ASSERT_TRUE(RunBind(In()));
  ASSERT_TRUE(committed);
  // The commit starts from the third read: the refreshed generation stays.
  EXPECT_EQ(committed->CredentialGeneration, 8);
  EXPECT_EQ(committed->ExpiresAt, "2031-05-05T00:00:00Z");
}

TEST_F(Bind, AnyOtherChangeOfTheLoginStopsTheCommandAndWritesNothing) {
  Mode("json");
  first = V2Config({{"work", ct::DirectOAuthProfile()}, {"x", ct::APITokenProfile()}}, "x");
  auto changed = ct::DirectOAuthProfile();
  // Both fields are set, as in the comparison test, to make a change that no token refresh
  // explains.
  changed.Policy = changed.OAuthPolicy = "read-only";
  const testing::Failure want{
      "config_changed",
      "Saved login settings changed during repository setup. Run context bind again.", 6};
  // 0 puts the change into the second read, before the question; 1 puts it into the third, after
  // it. Both must give the same error.
  for (int at : {0, 1}) {
    committed.reset();
    // Without the reset the second round would start past the end of the script and get the
    // changed document already at its first read, so the late case would go untested.
    next_read = 0;
    reads = {first, V2Config({{"work", changed}, {"x", ct::APITokenProfile()}}, "x")};
    // With a single entry, the changed document answers the first scripted read and any that
    // follow.
    if (at == 0) reads = {reads[1]};
    fake.Repository("acme/widgets", testing::kRepoUUID);
    EXPECT_EQ(FailureOf(RunBind(In())), want) << at;
    EXPECT_FALSE(committed);
  }
}

TEST_F(Bind, UnchangedBindingAsksAndWritesNothingEvenWithAnEnvironmentCredential) {
  Mode("text");
  auto bound = ct::DirectOAuthProfile();
  bound.DefaultRepository = "acme/widgets";
  bound.RepositoryUUID = testing::kRepoUUID;
  first = V2Config({{"work", bound}});
  fake.Repository("acme/widgets", testing::kRepoUUID);
  // The two sources leave bindRepository by different exits: the environment one inside the
  // version 2 credential check, the keychain one just after it.
  for (const char* source : {"keychain", "environment"}) {
    t.out->clear();
    credential_source = source;
    // Run without --yes, so a question would have to reach the prompt and show up in
    // confirmations.
    ASSERT_TRUE(RunBind(In(false)));
    EXPECT_TRUE(confirmations.empty());
    EXPECT_FALSE(committed);
    // Text mode ends with one newline more than the message itself; the table test below shows the
    // message without it.
    EXPECT_EQ(t.out->str(),
              "Login work is bound to acme/widgets.\nRepository ID: "
              "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\nYour default login and permissions are "
              "unchanged.\n\n");
  }
}

TEST_F(Bind, EnvironmentCredentialCannotChangeAVersionTwoBinding) {
  Mode("json");
  first = V2Config({{"work", ct::DirectOAuthProfile()}});
  fake.Repository("acme/widgets", testing::kRepoUUID);
  // The login has no repository yet, so this binding counts as a change and the environment token
  // is refused even with --yes.
  credential_source = "environment";
  EXPECT_EQ(FailureOf(RunBind(In())).code, "saved_credential_required");
  EXPECT_EQ(FailureOf(RunBind(In())).exit, 3);
  EXPECT_FALSE(committed);
}

TEST_F(Bind, RepositoryRecreatedWhileTheQuestionIsOpenFailsTheSecondCheck) {
  Mode("json");
  first = V2Config({{"work", ct::DirectOAuthProfile()}});
  fake.Repository("acme/widgets", testing::kRepoUUID);
  // Replacing the route keeps the name and changes the UUID, as a deleted and re-created
  // repository would.
  during_confirm = [this] { fake.Repository("acme/widgets", testing::kOtherRepoUUID); };
  // Even without an expected UUID from the command line.
  EXPECT_EQ(FailureOf(RunBind(In(true, ""))),
            (testing::Failure{"repository_uuid_mismatch",
                              "repository UUID does not match the trusted binding", 6}));
  EXPECT_FALSE(committed);
}

TEST_F(Bind, UpperCaseExpectedUUIDDoesNotMatchLowerCaseAnswer) {
  Mode("json");
  first = V2Config({{"work", ct::DirectOAuthProfile()}});
  fake.Repository("acme/widgets", testing::kRepoUUID);
  // The value is well formed, with 12 digits in the last group, so the failure comes from an exact
  // comparison and not from the format check.
  EXPECT_EQ(FailureOf(RunBind(In(true, "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"))).code,
            "repository_uuid_mismatch");
  // The mismatch is found in the first check, before the person is asked anything.
  EXPECT_TRUE(confirmations.empty());
}

TEST_F(Bind, TokenOutsideItsBoundaryFailsBeforeAnyQuestion) {
  Mode("json");
  auto token = ct::RepositoryTokenProfile();
  // The token is tied to one repository while the fake answers for acme/widgets with another UUID,
  // so the target lies outside what the token covers.
  token.ResourceUUID = token.RepositoryUUID = testing::kOtherRepoUUID;
  token.WorkspaceUUID = testing::kWorkspace;
  first = V2Config({{"work", token}});
  fake.Repository("acme/widgets", testing::kRepoUUID);
  EXPECT_EQ(FailureOf(RunBind(In())),
            (testing::Failure{"outside_credential_boundary",
                              "repository ancestry does not match the explicit resource-token "
                              "boundary",
                              6}));
  EXPECT_TRUE(confirmations.empty());
}

// A version 1 login may hold a repository without its UUID.
TEST_F(Bind, CancelledQuestionNamesTheOldBinding) {
  Mode("json");
  config::Config v1;
  v1.SchemaVersion = std::string(config::kSchemaV1);
  // acme/old sits in the repository position and the UUID position is left empty, which leads to
  // the empty brackets in the text below.
  v1.Profiles["work"] = {"oauth", "", "automation", "acme/old", "", "", "", ""};
  first = config::runtimeFromV1(v1);
  fake.Repository("acme/widgets", testing::kRepoUUID);
  // The fake returns the prompt's own cancel error; the expected message shows that bindRepository
  // rewords it for repository setup.
  confirm_answer = [] { return Status(Fail(promptCanceled())); };
  EXPECT_EQ(FailureOf(RunBind(In(false))),
            (testing::Failure{"prompt_canceled",
                              "Repository setup canceled; the binding was not changed.", 130}));
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_EQ(confirmations[0],
            "bind login work to repository acme/widgets "
            "({aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}); replaces acme/old ()");
  // Declining differs from cancelling: its error has to come through with its code unchanged.
  confirm_answer = [] {
    return Status(clierr::Fail(clierr::New("confirmation_declined", "confirmation declined", 9)));
  };
  EXPECT_EQ(FailureOf(RunBind(In(false))).code, "confirmation_declined");
  // Covers both runs above, as neither the cancelled nor the declined one may reach the version 1
  // writer.
  EXPECT_FALSE(saved_v1);
}

TEST_F(Bind, VersionOneSavesTheWholeDocument) {
  Mode("table");
  config::Config v1;
  v1.SchemaVersion = std::string(config::kSchemaV1);
  v1.Profiles["work"] = {"oauth", "", "automation", "", "", "", "", ""};
  first = config::runtimeFromV1(v1);
  fake.Repository("acme/widgets", testing::kRepoUUID);
  ASSERT_TRUE(RunBind(In()));
  ASSERT_TRUE(saved_v1);
  // The saved document is read through its login map, which shows that the name and the UUID were
  // written together.
  EXPECT_EQ(saved_v1->Profiles.at("work").DefaultRepo, "acme/widgets");
  EXPECT_EQ(saved_v1->Profiles.at("work").RepositoryUUID, testing::kRepoUUID);
  // Table: the text as it is, with no extra line.
  EXPECT_EQ(t.out->str(),
            "Login work is bound to acme/widgets.\nRepository ID: "
            "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\nYour default login and permissions are "
            "unchanged.\n");
}

TEST_F(Bind, VersionOneSaveFailure) {
  Mode("json");
  config::Config v1;
  v1.SchemaVersion = std::string(config::kSchemaV1);
  v1.Profiles["work"] = {"oauth", "", "automation", "", "", "", "", ""};
  first = config::runtimeFromV1(v1);
  fake.Repository("acme/widgets", testing::kRepoUUID);
  auto deps = Deps();
  // A plain error without a code: it is wrapped as config_write_failed with exit code 2, and the
  // test expects the message to leave out the cause.
  deps.saveRuntime = [](const Context&, const config::RuntimeConfig&) -> Status {
    return Fail("disk full");
  };
  EXPECT_EQ(FailureOf(bindRepository(*t.app, Context::Background(), first, In(), deps)),
            (testing::Failure{"config_write_failed", "could not save repository binding", 2}));

  // Renamed into place but not confirmed on disk: the binding may stand.
  deps.saveRuntime = [](const Context&, const config::RuntimeConfig&) -> Status {
    return Fail(config::DurabilityUnknown(Error::Msg("fsync: I/O error")));
  };
  // The same inputs now end in another error class: exit code 10 says the write may have happened,
  // so a script should look before it tries again.
  Status s = bindRepository(*t.app, Context::Background(), first, In(), deps);
  EXPECT_EQ(FailureOf(s).code, "mutation_outcome_unknown");
  EXPECT_EQ(FailureOf(s).exit, 10);
  // The error names the command that shows the login's state, with the profile filled in.
  EXPECT_EQ(clierr::Find(s.error())->Reconciliation,
            std::vector<std::string>{"quinda auth status --profile work"});
}

TEST_F(Bind, UnknownLoginFailsBeforeASession) {
  Mode("json");
  first = V2Config({{"other", ct::DirectOAuthProfile()}});
  EXPECT_EQ(FailureOf(RunBind(In())).code, "profile_not_found");
  // No request reached the fake, so the login lookup stopped the run before the first check with
  // Bitbucket.
  EXPECT_TRUE(fake.Seen().empty());
}

// The command itself: argument checks before any read, and the repository
// normalised before the session is chosen.
struct BindCommand : ::testing::Test {
  testing::TestApp t;
  // Counts calls of the loader, to prove that a failure came before any read.
  int loads = 0;
  std::optional<bindingInputs> ran;
  // The repository the App held at the moment the session was opened, not after the run.
  std::string app_repo;

  Status Run(std::vector<std::string> args) {
    // Set before the command is built, because the dependencies below take a copy of the loader.
    t.app->runtimeLoader = [this]() -> Result<config::RuntimeConfig> {
      ++loads;
      return V2Config({{"work", ct::DirectOAuthProfile()}});
    };
    auto root = t.app->Root();
    auto group = std::make_unique<cli::Command>("context");
    testing::FakeBitbucket* fake = &fake_;
    // The lambda is called on the spot; it just groups the setup of the dependencies into one
    // argument.
    group->AddCommand(contextBindCommand(*t.app, [this, fake]() {
      bindingDependencies d;
      d.load = t.app->runtimeLoader;
      d.session = [this, fake](const Context&) -> Result<Session> {
        app_repo = t.app->Repo;
        return testing::SessionFor(*fake, V2Config({{"work", ct::DirectOAuthProfile()}}), "work");
      };
      d.confirm = [](const std::string&, bool) -> Status { return {}; };
      d.commitV2 = [](const Context&, const config::RuntimeConfig&, const std::string&,
                      const ProfileV2&, const auth::Credential&) -> Status { return {}; };
      d.resolveStored = [](const std::string&, const ProfileV2&,
                           const config::Profile&) -> Result<auth::Credential> {
        return auth::Credential{};
      };
      return d;
    }()));
    root->AddCommand(std::move(group));
    // Tests pass flags alone; the command path is put in front here.
    args.insert(args.begin(), {"context", "bind"});
    return cli::Execute(*root, args, Context::Background());
  }
  testing::FakeBitbucket fake_;
};

TEST_F(BindCommand, MissingProfileFailsBeforeTheConfigurationIsRead) {
  EXPECT_EQ(FailureOf(Run({"--repo", "acme/widgets"})).code, "invalid_profile");
  // The missing profile was found from the flags alone.
  EXPECT_EQ(loads, 0);
  // Everything but --yes is given. The test App does not count as a guided terminal, so the
  // confirmation has to come from the flag.
  EXPECT_EQ(
      FailureOf(Run({"--profile", "work", "--repo", "acme/widgets", "--expected-repo-uuid",
                     testing::kRepoUUID})),
      (testing::Failure{"confirmation_required",
                        "Repository binding requires --yes outside guided terminal setup.", 9}));
}

TEST_F(BindCommand, GitSuffixIsDroppedAndCaseKept) {
  // The fake knows just the mixed-case name without the suffix, so a lower-cased or unstripped
  // name would not find the repository.
  fake_.Repository("Acme/Widgets", testing::kRepoUUID);
  ASSERT_TRUE(Run({"--profile", "work", "--repo", "Acme/Widgets.git", "--expected-repo-uuid",
                   testing::kRepoUUID, "--yes", "--output", "json"}));
  // Shows that the App already held the normalised name when the session was opened.
  EXPECT_EQ(app_repo, "Acme/Widgets");
  EXPECT_NE(t.out->str().find("\"repository\": \"Acme/Widgets\""), std::string::npos);
}

TEST_F(BindCommand, LoadFailureIsConfigInvalid) {
  t.app->runtimeLoader = [] { return Result<config::RuntimeConfig>(Fail("broken")); };
  auto root = t.app->Root();
  auto group = std::make_unique<cli::Command>("context");
  bindingDependencies d;
  // The other dependencies stay empty on purpose: the failed load must end the run before any of
  // them is needed.
  d.load = t.app->runtimeLoader;
  group->AddCommand(contextBindCommand(*t.app, std::move(d)));
  root->AddCommand(std::move(group));
  // The flags form a complete script call, so validation passes and the load is the first step
  // that can fail. The cause, "broken", is not part of the expected message.
  EXPECT_EQ(FailureOf(cli::Execute(*root,
                                   {"context", "bind", "--profile", "w", "--repo", "a/b",
                                    "--expected-repo-uuid", testing::kRepoUUID, "--yes"},
                                   Context::Background())),
            (testing::Failure{"config_invalid", "could not load configuration", 2}));
}

}  // namespace
}  // namespace quinda::app
