/*
 * Runs the context use command against a fake Bitbucket and then checks the verification helpers
 * on their own. The Use fixture replaces the command's dependencies with lambdas over its own
 * members: settings come from rc and doc, saves and verifications are logged in saved and
 * verified, and verification still goes through verifiedRepositoryAccount. A test therefore
 * prepares fake and doc first, calls Run, and then reads t.out and the two logs.
 */
#include <gtest/gtest.h>

#include "internal/app/context/accounts.hpp"
#include "internal/app/context/verify.hpp"
#include "internal/app/session/context_testing.hpp"
#include "internal/cli/execute.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using config::ProfileV2;
using testing::FailureOf;
using testsupport::V2Config;
namespace ct = config::testing;

struct Use : ::testing::Test {
  testing::TestApp t;
  testing::FakeBitbucket fake;
  config::RuntimeConfig rc = V2Config({{"work", ct::DirectOAuthProfile()}});
  config::RepositoryAccounts doc = config::EmptyRepositoryAccounts();
  std::vector<std::pair<std::string, config::RepositoryAccount>> saved;
  std::vector<std::string> verified;
  // Being the last member, it is destroyed first, before the members that the lambdas from Deps
  // refer to.
  std::unique_ptr<cli::Command> root;

  repositoryAccountDependencies Deps() {
    repositoryAccountDependencies d;
    d.load = [this]() -> Result<config::RuntimeConfig> { return rc; };
    d.accounts = [this]() -> Result<config::RepositoryAccounts> { return doc; };
    // The document handed over must equal the one that was loaded. Saving only logs the entry and
    // leaves doc as it was, so a later Run in the same test still sees the earlier choices.
    d.save = [this](const Context&, const config::RepositoryAccounts& read,
                    const std::string& repository, const config::RepositoryAccount& account) {
      EXPECT_EQ(read, doc);
      saved.emplace_back(repository, account);
      return config::RepositoryAccountChange{true, {}};
    };
    // The entry is logged before the check runs, so verified also holds failed attempts, and an
    // empty log proves that the command stopped before this step. The fixed time 1735787045 is
    // 2025-01-02T03:04:05Z, which the VerifiedAt expectation relies on.
    d.verify = [this](const Context& ctx, const std::string& name, const std::string& repository,
                      const std::string& expected) -> Result<config::RepositoryAccount> {
      verified.push_back(name + " " + repository + " " + expected);
      auto session = testing::SessionFor(fake, rc, name);
      return verifiedRepositoryAccount(
          ctx, session, name, repository, expected,
          std::chrono::system_clock::time_point(std::chrono::seconds(1735787045)));
    };
    d.login = [](const Context&, const std::string&) -> Status {
      ADD_FAILURE() << "no sign-in without a terminal";
      return {};
    };
    return d;
  }
  // Builds a new command tree for each call, so flags set on the tree by one Run cannot leak into
  // the next. The caller passes only what follows "context use".
  Status Run(std::vector<std::string> args) {
    t.out->clear();
    root = t.app->Root();
    auto group = std::make_unique<cli::Command>("context");
    group->AddCommand(contextUseCommand(*t.app, Deps()));
    root->AddCommand(std::move(group));
    args.insert(args.begin(), {"context", "use"});
    return cli::Execute(*root, args, Context::Background());
  }
  void Remember(const std::string& repo, const std::string& uuid, const std::string& profile) {
    config::RepositoryAccount a;
    a.Repository = repo;
    a.RepositoryUUID = uuid;
    a.Profile = profile;
    a.Identity = config::ProfileIdentity(ct::DirectOAuthProfile());
    a.VerifiedAt = "2024-01-01T00:00:00Z";
    doc.Repositories->push_back(a);
  }
};

TEST_F(Use, ScriptedChoiceIsVerifiedAndRemembered) {
  fake.User(ct::kAccountUUID);
  fake.Repository("ws/repo", testing::kRepoUUID);
  ASSERT_TRUE(Run({"work", "--repo", "ws/repo"}));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].first, "ws/repo");
  EXPECT_EQ(saved[0].second.VerifiedAt, "2025-01-02T03:04:05Z");
  EXPECT_EQ(saved[0].second.Identity, config::ProfileIdentity(ct::DirectOAuthProfile()));
  auto data = testing::EnvelopeData(t.out->str());
  EXPECT_EQ(json::Write(*data.Find("changed")), "true");
  EXPECT_EQ(json::Write(*data.Find("previous")), "null");
  EXPECT_EQ(json::Write(*data.Find("remembered")->Find("repository_uuid")),
            "\"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\"");
  EXPECT_EQ(json::Write(testing::EnvelopeMember(t.out->str(), "context")),
            "{\"profile\":\"work\",\"repository\":\"ws/repo\",\"repository_uuid\":"
            "\"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\",\"sources\":{\"profile\":\"selection\","
            "\"repository\":\"explicit_choice\",\"repository_uuid\":\"bitbucket_verified\"}}");
  // The order counts: the account is checked first, then the repository is read once, since a
  // login without a resource boundary needs no ancestry request.
  EXPECT_EQ(fake.Seen(),
            (std::vector<std::string>{"GET /2.0/user", "GET /2.0/repositories/ws/repo"}));
}

// Each of these runs must be refused before verification, so the fake gets no answers and both
// logs have to be empty at the end.
TEST_F(Use, ArgumentChecksWithoutATerminal) {
  const testing::Failure no_repo{
      "invalid_context",
      "context: supply a login name and --repo outside a terminal; see context use --help", 2};
  // A repository from the environment does not replace --repo: with QUINDA_REPO set to ws/repo,
  // the run with only a login name still fails.
  t.app->environment = [](const std::string& k) -> std::optional<std::string> {
    if (k == "QUINDA_REPO") return "ws/repo";
    return std::nullopt;
  };
  EXPECT_EQ(FailureOf(Run({"work"})), no_repo);
  EXPECT_EQ(FailureOf(Run({"--repo", "ws/repo"})), no_repo);
  EXPECT_EQ(
      FailureOf(Run({"work", "--profile", "other", "--repo", "ws/repo"})),
      (testing::Failure{"invalid_profile",
                        "profile: choose one login, not conflicting argument and --profile", 2}));
  EXPECT_EQ(FailureOf(Run({"work", "--repo", "ws/repo", "--expected-repo-uuid", "x"})),
            (testing::Failure{"invalid_expected-repo-uuid",
                              "expected-repo-uuid: use the repository UUID", 2}));
  EXPECT_EQ(FailureOf(Run({"bad/name", "--repo", "ws/repo"})).code, "invalid_profile");
  EXPECT_FALSE(Run({"a", "b", "--repo", "ws/repo"}));
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(verified.empty());
}

TEST_F(Use, RepositoryNameMustBeCanonical) {
  for (const char* bad :
       {"https://bitbucket.org/ws/repo", testing::kRepoUUID, "repo", "ws/repo/extra", "ws/.repo"}) {
    EXPECT_EQ(FailureOf(Run({"work", "--repo", bad})),
              (testing::Failure{
                  "invalid_repo",
                  "repo: use its canonical workspace/repository name, not a UUID or URL", 2}))
        << bad;
  }
  // A .git ending is kept as part of the name, not stripped. The count of one save also shows that
  // the refused names above stored nothing.
  fake.User(ct::kAccountUUID);
  fake.Repository("ws/repo.git", testing::kRepoUUID);
  ASSERT_TRUE(Run({"--profile", "work", "--repo", "ws/repo.git"}));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].second.Repository, "ws/repo.git");
}

// Work/Repo must not find the entry for work/repo. If letter case were ignored, the remembered
// kOtherRepoUUID would differ from the reported kRepoUUID, and the run would fail instead of
// showing no previous choice.
TEST_F(Use, NameIsMatchedExactly) {
  Remember("work/repo", testing::kOtherRepoUUID, "old");
  fake.User(ct::kAccountUUID);
  fake.Repository("Work/Repo", testing::kRepoUUID);
  ASSERT_TRUE(Run({"work", "--repo", "Work/Repo"}));
  EXPECT_EQ(json::Write(*testing::EnvelopeData(t.out->str()).Find("previous")), "null");
}

// A remembered name that now resolves to another UUID stands for a different repository. The three
// runs supply no UUID, the remembered one and the new one, and only the last is accepted.
TEST_F(Use, ChangedRepositoryIdentityNeedsTheExpectedUUID) {
  Remember("ws/repo", testing::kOtherRepoUUID, "old");
  fake.User(ct::kAccountUUID);
  fake.Repository("ws/repo", testing::kRepoUUID);
  EXPECT_EQ(FailureOf(Run({"work", "--repo", "ws/repo"})),
            (testing::Failure{"invalid_expected-repo-uuid",
                              "expected-repo-uuid: this name now identifies a different "
                              "repository; verify its new UUID and supply it explicitly",
                              2}));
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(
      FailureOf(Run({"work", "--repo", "ws/repo", "--expected-repo-uuid", testing::kOtherRepoUUID}))
          .code,
      "repository_uuid_mismatch");
  EXPECT_TRUE(saved.empty());
  ASSERT_TRUE(Run({"work", "--repo", "ws/repo", "--expected-repo-uuid", testing::kRepoUUID,
                   "--output", "text"}));
  EXPECT_EQ(t.out->str(),
            "This repository will use work (Everyday development).\nSaved for ws/repo on this "
            "computer.\nYour default login and existing agent connections are unchanged.\n"
            "Previous choice: old.\n");
}

// The fake reports this UUID in lower case, so the stored upper-case form must count as the same
// repository and no --expected-repo-uuid is needed.
TEST_F(Use, SameUUIDInOtherCaseIsNotAChange) {
  std::string upper = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
  Remember("ws/repo", upper, "old");
  fake.User(ct::kAccountUUID);
  fake.Repository("ws/repo", testing::kRepoUUID);
  ASSERT_TRUE(Run({"work", "--repo", "ws/repo"}));
  EXPECT_EQ(saved.size(), 1u);
}

TEST(VerifiedRepositoryAccount, VersionOneLoginNeedsMigrationBeforeAnyRequest) {
  testing::FakeBitbucket fake;
  config::Config v1;
  v1.SchemaVersion = std::string(config::kSchemaV1);
  v1.Profiles["old"] = {"oauth", "", "automation", "", "", "", "", ""};
  auto session = testing::SessionFor(fake, config::runtimeFromV1(v1), "old");
  auto got = verifiedRepositoryAccount(Context::Background(), session, "old", "ws/repo", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(FailureOf(Status(Fail(got.error()))),
            (testing::Failure{"profile_migration_required",
                              "Use auth doctor to update this saved login first.", 3}));
  EXPECT_TRUE(fake.Seen().empty());
}

TEST(VerifiedRepositoryAccount, AccessTokenSkipsThePersonCheck) {
  testing::FakeBitbucket fake;
  auto token = ct::WorkspaceTokenProfile();
  // A workspace token passes validateResourceBoundary only if its resource and workspace UUIDs
  // agree with each other and with the repository's workspace, hence one value for both.
  token.WorkspaceUUID = token.ResourceUUID = testing::kWorkspace;
  auto rc = V2Config({{"tok", token}});
  fake.Repository("ws/repo", testing::kRepoUUID);
  auto got = verifiedRepositoryAccount(Context::Background(), testing::SessionFor(fake, rc, "tok"),
                                       "tok", "ws/repo", "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Identity.ResourceKind, "workspace");
  // The first read settles the UUID and the second fetches the ancestry for the boundary check.
  // GET /2.0/user is absent because the token stands for a workspace, not a person.
  EXPECT_EQ(fake.Seen(), (std::vector<std::string>{"GET /2.0/repositories/ws/repo",
                                                   "GET /2.0/repositories/ws/repo"}));
}

TEST(VerifiedRepositoryAccount, PersonMustBeTheRecordedAccount) {
  testing::FakeBitbucket fake;
  auto rc = V2Config({{"work", ct::DirectOAuthProfile()}});
  fake.User("{99999999-2222-3333-4444-555555555555}");
  // The person check fails first: the repository is never read.
  fake.Never("GET", "/2.0/repositories/ws/repo");
  auto got = verifiedRepositoryAccount(Context::Background(), testing::SessionFor(fake, rc, "work"),
                                       "work", "ws/repo", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(FailureOf(Status(Fail(got.error()))).code, "account_uuid_mismatch");
  // Without a uuid member the validity check fails before the comparison is reached, which gives a
  // different code from the mismatch above.
  fake.OnJSON("GET", "/2.0/user", "{\"display_name\":\"x\"}");
  got = verifiedRepositoryAccount(Context::Background(), testing::SessionFor(fake, rc, "work"),
                                  "work", "ws/repo", "");
  EXPECT_EQ(FailureOf(Status(Fail(got.error()))).code, "account_uuid_missing");
}

// Whole seconds carry no fraction at all, 120 ms shrinks from .120000000 to .12, and 1 ns needs
// the full nine digits.
TEST(FormatVerifiedAt, DropsTrailingZerosOfTheFraction) {
  using namespace std::chrono;
  system_clock::time_point base{seconds(1735787045)};
  EXPECT_EQ(formatVerifiedAt(base), "2025-01-02T03:04:05Z");
  EXPECT_EQ(formatVerifiedAt(base + milliseconds(120)), "2025-01-02T03:04:05.12Z");
  EXPECT_EQ(formatVerifiedAt(base + nanoseconds(1)), "2025-01-02T03:04:05.000000001Z");
}

TEST(ValidateResourceBoundary, ProjectAndWorkspaceForms) {
  repositoryAncestry a{testing::kRepoUUID, testing::kWorkspace, testing::kProject};
  EXPECT_TRUE(validateResourceBoundary("project", testing::kProject, testing::kWorkspace,
                                       testing::kProject, a));
  EXPECT_EQ(FailureOf(validateResourceBoundary("project", testing::kOtherRepoUUID,
                                               testing::kWorkspace, testing::kProject, a))
                .message,
            "project ancestry does not match the explicit resource-token boundary");
  // The UUIDs all match here, yet naming a project for a workspace token is a field error,
  // reported before the ancestry is compared.
  EXPECT_EQ(FailureOf(validateResourceBoundary("workspace", testing::kWorkspace,
                                               testing::kWorkspace, testing::kProject, a)),
            (testing::Failure{"invalid_project-uuid",
                              "project-uuid: must be omitted for a workspace token", 2}));
  // Resource and workspace agree with each other, but neither is the workspace that holds the
  // repository, so the first ancestry comparison fails.
  EXPECT_EQ(FailureOf(validateResourceBoundary("workspace", testing::kOtherRepoUUID,
                                               testing::kOtherRepoUUID, "", a))
                .code,
            "outside_credential_boundary");
}

}  // namespace
}  // namespace quinda::app
