/*
 * Runs whole logins against in-memory stores and checks what ends up in the vault, the saved
 * document and the printed JSON. A test prepares the fixture's configuration and failure switches,
 * calls login, then reads the same fixture fields back to see what the run changed. Version 1 runs
 * reload the document under a lock, store the credential and then save, so those tests watch how
 * vault and document stay in step when a save fails. Version 2 runs end in a commit callback that
 * only records the profile it was given. The flag table covers refusals that must come before a
 * secret is read.
 */
#include <gtest/gtest.h>

#include "internal/app/app_testing.hpp"
#include "internal/app/auth/login_command.hpp"
#include "internal/app/session/session.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/memory_vault.hpp"
#include "internal/auth/store.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/store.hpp"
#include "internal/json/parse.hpp"
#include "tests/support/ids.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;

using testsupport::kAccountUUID;

// A login run over in-memory stores: a fake Bitbucket that knows one user,
// a memory vault, and a version 1 or 2 document held in memory.
struct LoginFixture {
  testing::TestApp t;
  // Each run gets this same vault, so a second login in a test finds the credential that the first
  // one stored.
  std::shared_ptr<auth::MemoryVault> vault = std::make_shared<auth::MemoryVault>();
  // What load returns, both at the start of a run and again under the lock. A test that edits v1
  // by hand must rebuild this from it, or the two describe different documents.
  config::RuntimeConfig runtime;
  config::Config v1;
  // Makes saveV1 fail before it touches the document, so v1 and runtime keep their earlier
  // contents.
  bool failSave = false;
  bool unconfirmedSave = false;  // the document is replaced, its folder sync fails
  // Counts attempts, failed ones included; zero means the run stopped before it reached saveV1.
  int saves = 0;
  std::vector<std::string> requests;
  // Stays empty until commitV2 is called, which is how the version 2 tests tell that a refusal
  // came before the commit.
  std::optional<config::ProfileV2> committed;
  std::unique_ptr<cli::Command> root;

  LoginFixture() {
    t.app->OutputMode = "json";
    root = t.app->Root();
    v1 = config::Default();
    runtime = config::runtimeFromV1(v1);
  }

  // The lambdas capture this fixture, so the result must not outlive it. Each call builds a new
  // set over the same state, which lets a test replace one entry and keep the rest.
  loginDependencies deps() {
    loginDependencies d;
    d.load = [this] { return Result<config::RuntimeConfig>(runtime); };
    d.vault = [this] { return std::shared_ptr<auth::Vault>(vault); };
    d.client = [this](const auth::Credential& c) {
      bitbucket::ClientOptions o;
      // Stands in for the HTTP transport: whatever the URL, the answer is status 200 with the same
      // user, so a verified identity has the account kAccountUUID.
      o.send = [this](const Context&, const httpx::Request& r) -> Result<httpx::Response> {
        requests.push_back(r.method + " " + r.url);
        httpx::Response resp;
        resp.status = 200;
        resp.body = std::string(R"({"uuid":")") + kAccountUUID + R"(","display_name":"Ada"})";
        return resp;
      };
      return bitbucket::Client::New("test", makeSessionCredential(c), o);
    };
    // Hands the record back as the committed profile with an empty error, because saveLoginV2
    // fails on a commit error and also on a missing profile.
    d.commitV2 = [this](const Context&, const config::RuntimeConfig&, const std::string&,
                        const config::ProfileV2& p, const auth::Credential&) {
      committed = p;
      return v2LoginCommit{p, {}};
    };
    // A successful result that holds a null transaction. saveLoginV1 checks only the result before
    // it goes on, so this is enough to pass the lock step.
    d.lock = [](const Context&, const std::string&) {
      return Result<std::unique_ptr<auth::ProfileTransaction>>(
          std::unique_ptr<auth::ProfileTransaction>());
    };
    d.loadV1 = [this] { return config::LegacyLoad{v1, {}}; };
    d.saveV1 = [this](const Context&, const config::Config& cfg) -> Status {
      ++saves;
      if (failSave) return Fail("disk full");
      v1 = cfg;
      // Keeps load in line with the saved document, so that a following login starts from what
      // this one wrote.
      runtime = config::runtimeFromV1(v1);
      // Comes after the replacement on purpose: the error reports doubt about durability while
      // readers already see the new document.
      if (unconfirmedSave) return Fail(config::DurabilityUnknown(Error::Msg("fsync: I/O error")));
      return {};
    };
    d.saveLabel = [](const Context&, std::string_view, const std::optional<std::string>&,
                     std::chrono::system_clock::time_point) { return Status{}; };
    // A fixed time keeps the result data independent of the real clock.
    d.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)); };
    return d;
  }

  // Flags are taken by value, so a caller can change one field and run again without picking up
  // anything the first run wrote into them.
  Status login(std::string input, loginFlags flags) {
    t.app->In = std::make_shared<StringInput>(std::move(input));
    return runLogin(*t.app, Context::Background(), flags, deps());
  }

  // Follows the pointer to the active generation and reads the token from that one. A vault error
  // gives nullopt just as an absent login does.
  std::optional<std::string> storedToken(const std::string& name) {
    auto active = auth::activeCredentialGeneration(*vault, name);
    if (!active || !active->found) return std::nullopt;
    auto c = auth::readCredentialGeneration(*vault, name, active->generation);
    if (!c) return std::nullopt;
    return c->AccessToken;
  }
};

loginFlags apiToken(std::string name) {
  loginFlags f;
  f.name = std::move(name);
  f.nameGiven = true;
  f.type = "api-token";
  f.username = "ada@example.com";
  return f;
}

TEST(LoginV1, SavesCredentialDocumentAndResult) {
  LoginFixture f;
  ASSERT_TRUE(f.login("tok-1\n", apiToken("work")));
  EXPECT_EQ(f.storedToken("work"), "tok-1");
  ASSERT_EQ(f.v1.Profiles.count("work"), 1u);
  const config::Profile& p = f.v1.Profiles.at("work");
  EXPECT_EQ(p.AuthType, "api-token");
  EXPECT_EQ(p.Username, "ada@example.com");
  EXPECT_EQ(p.Policy, "read-only");
  // No active profile before: the login becomes it even without a terminal.
  EXPECT_EQ(f.v1.ActiveProfile, "work");
  // With no repository to bind, looking up the user is the only request the run makes.
  EXPECT_EQ(f.requests, (std::vector<std::string>{"GET https://api.bitbucket.org/2.0/user"}));

  auto env = json::Parse(f.t.out->str());
  ASSERT_TRUE(env) << f.t.out->str();
  const json::Value* data = env->Find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Find("config_schema")->Str(), "quinda.config.v1");
  EXPECT_EQ(data->Find("account_uuid")->Str(), kAccountUUID);
  EXPECT_EQ(data->Find("expires_at"), nullptr);
  EXPECT_EQ(env->Find("command")->Str(), "auth.login");
  // The secret must not leak into the printed result.
  EXPECT_EQ(f.t.out->str().find("tok-1"), std::string::npos);
  EXPECT_EQ(f.t.err->str(), "");
}

TEST(LoginV1, KeepsAnActiveProfileWithoutATerminal) {
  LoginFixture f;
  f.v1.Profiles["main"] =
      config::Profile{"api-token", "x@example.com", "read-only", "", "", "", "", ""};
  f.v1.ActiveProfile = "main";
  f.runtime = config::runtimeFromV1(f.v1);
  ASSERT_TRUE(f.login("tok\n", apiToken("work")));
  EXPECT_EQ(f.v1.ActiveProfile, "main");
}

// A failed save must leave the login that the document still names working
// with the credential it had, not without any.
TEST(LoginV1, FailedSaveRestoresThePreviousCredential) {
  LoginFixture f;
  ASSERT_TRUE(f.login("old-token\n", apiToken("work")));
  ASSERT_EQ(f.storedToken("work"), "old-token");
  const auto before = f.v1;

  f.failSave = true;
  Status s = f.login("new-token\n", apiToken("work"));
  ASSERT_FALSE(s);
  // Once the old credential is back, the writer's own error is passed on unchanged.
  EXPECT_EQ(s.error().Message(), "disk full");
  EXPECT_EQ(f.v1, before);
  EXPECT_EQ(f.storedToken("work"), "old-token");
  // The new generation is gone again: only the old one's items remain.
  auto active = auth::activeCredentialGeneration(*f.vault, "work");
  ASSERT_TRUE(active && active->found);
  for (const auto& [key, value] : f.vault->Items()) {
    // The pointer item is stored under the login's name, not under a generation, so the check
    // below does not apply to it.
    if (key.second == auth::credentialPointerAccount("work")) continue;
    EXPECT_NE(key.second.find(auth::credentialGenerationAccount("work", active->generation)),
              std::string::npos)
        << key.second;
  }
}

TEST(LoginV1, FailedSaveOfANewLoginLeavesNoCredential) {
  LoginFixture f;
  f.failSave = true;
  // There is no earlier generation to go back to, so undoing the activation has to remove the
  // pointer as well as the new items.
  ASSERT_FALSE(f.login("tok\n", apiToken("work")));
  EXPECT_TRUE(f.vault->Items().empty());
}

TEST(LoginV1, RestoreThatFailsIsReportedAsUnknown) {
  LoginFixture f;
  ASSERT_TRUE(f.login("old-token\n", apiToken("work")));
  f.failSave = true;
  // Every write to the pointer fails once the new generation is active.
  int pointerWrites = 0;
  // Installed after the first login, so its writes are not counted. In the second login, write 1
  // activates the new generation and passes; write 2 is the attempt to restore the old one and
  // fails.
  f.vault->FailWhen([&](const auth::MemoryVault::Call& c) {
    return c.op == auth::MemoryVault::Op::Set &&
           c.account == auth::credentialPointerAccount("work") && ++pointerWrites > 1;
  });
  Status s = f.login("new-token\n", apiToken("work"));
  EXPECT_EQ(FailureOf(s).code, "credential_vault_activation_unknown");
  EXPECT_EQ(FailureOf(s).exit, 10);
}

// The new document is in place though not confirmed on disk: the credential
// it names stays, for a first login and for a changed one alike.
TEST(LoginV1, UnconfirmedSaveKeepsTheNewCredential) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first);
    LoginFixture f;
    if (!first) {
      ASSERT_TRUE(f.login("old-token\n", apiToken("work")));
    }
    // Set only now, so that the earlier login of the second round is saved normally.
    f.unconfirmedSave = true;
    Status s = f.login("new-token\n", apiToken("work"));
    auto failure = FailureOf(s);
    EXPECT_EQ(failure.code, "mutation_outcome_unknown");
    EXPECT_EQ(failure.exit, 10);
    const clierr::Error* rec = clierr::Find(s.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Outcome, "outcome_unknown");
    EXPECT_EQ(rec->Reconciliation, std::vector<std::string>{"quinda auth status --profile work"});
    EXPECT_EQ(f.v1.Profiles.count("work"), 1u);
    EXPECT_EQ(f.storedToken("work"), "new-token");
  }
}

TEST(LoginV1, ChangedLoginIsRefusedBeforeAnythingIsStored) {
  LoginFixture f;
  auto deps = f.deps();
  // The document read under the lock differs from the one the run began with.
  int loads = 0;
  // Load 1 has no \"work\" and load 2 has one, so legacyLoginUnchanged finds the login absent
  // before and present now, and the run stops ahead of the vault step.
  deps.load = [&]() -> Result<config::RuntimeConfig> {
    config::Config c = f.v1;
    if (++loads > 1)
      c.Profiles["work"] = config::Profile{"api-token", "x@y", "admin", "", "", "", "", ""};
    return config::runtimeFromV1(c);
  };
  f.t.app->In = std::make_shared<StringInput>("tok\n");
  loginFlags flags = apiToken("work");
  Status s = runLogin(*f.t.app, Context::Background(), flags, deps);
  EXPECT_EQ(FailureOf(s).code, "credential_profile_changed");
  EXPECT_TRUE(f.vault->Items().empty());
  EXPECT_EQ(f.saves, 0);
}

TEST(LoginRun, FlagChecksComeBeforeAnyInput) {
  struct Case {
    std::string name;
    loginFlags flags;
    // An empty message here means that the message is not compared.
    Failure want;
  };
  loginFlags noUser = apiToken("work");
  noUser.username.clear();
  loginFlags badName = apiToken("bad name");
  loginFlags tokenNoRepo;
  tokenNoRepo.type = "access-token";
  loginFlags workspaceProject;
  workspaceProject.type = "access-token";
  workspaceProject.bindRepo = "ws/repo";
  workspaceProject.resourceKind = "workspace";
  workspaceProject.resourceUUID = kAccountUUID;
  workspaceProject.workspaceUUID = kAccountUUID;
  workspaceProject.projectUUID = kAccountUUID;
  loginFlags boundaryOnApi = apiToken("work");
  boundaryOnApi.resourceKind = "repository";
  loginFlags badAccount = apiToken("work");
  badAccount.expectedAccountUUID = "1111";
  // Dropping the project makes these flags consistent, so the run gets as far as the check of the
  // configuration version.
  loginFlags tokenOnV1 = workspaceProject;
  tokenOnV1.projectUUID.clear();
  // Default flags alone select a broker login.
  loginFlags brokerOnV1;
  const std::vector<Case> cases = {
      {"api token without e-mail",
       noUser,
       {"invalid_username", "username: email is required for API tokens", 2}},
      {"bad name", badName, {"invalid_name", "", 2}},
      {"access token without repository",
       tokenNoRepo,
       {"invalid_bind-repo", "bind-repo: is required to verify immutable resource-token ancestry",
        2}},
      {"workspace token with project",
       workspaceProject,
       {"invalid_project-uuid", "project-uuid: must be omitted for a workspace token", 2}},
      {"boundary flags on an api token",
       boundaryOnApi,
       {"auth_mode_conflict", "resource-boundary flags require --type access-token", 2}},
      {"malformed account uuid",
       badAccount,
       {"invalid_expected-account-uuid",
        "expected-account-uuid: expected a Bitbucket UUID in braces", 2}},
      {"access token on version 1",
       tokenOnV1,
       {"config_migration_required",
        "resource access-token login requires config v2; migrate the existing profiles first", 6}},
      {"broker login on version 1",
       brokerOnV1,
       {"config_migration_required", "broker login requires config v2; use auth migrate first", 6}},
  };
  for (const auto& c : cases) {
    LoginFixture f;
    auto in = std::make_shared<StringInput>("secret\n");
    f.t.app->In = in;
    loginFlags flags = c.flags;
    Failure got = FailureOf(runLogin(*f.t.app, Context::Background(), flags, f.deps()));
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.exit, c.want.exit) << c.name;
    if (!c.want.message.empty()) {
      EXPECT_EQ(got.message, c.want.message) << c.name;
    }
    // Nothing read, requested or prompted shows that the refusal came before the person was asked
    // for a secret.
    EXPECT_EQ(in->Consumed(), 0u) << c.name;
    EXPECT_TRUE(f.requests.empty()) << c.name;
    EXPECT_TRUE(f.t.err->str().empty()) << c.name << ": " << f.t.err->str();
  }
}

TEST(LoginV2, CommitsTheRecordAndReportsTheBinding) {
  LoginFixture f;
  f.runtime = config::runtimeFromV2(config::DefaultV2());
  loginFlags flags = apiToken("work");
  flags.policy = "automation";
  flags.policyGiven = true;
  ASSERT_TRUE(f.login("tok\n", flags));
  ASSERT_TRUE(f.committed);
  EXPECT_EQ(f.committed->AuthType, "api-token");
  EXPECT_EQ(f.committed->AccountUUID, kAccountUUID);
  EXPECT_EQ(f.committed->Username, "ada@example.com");
  EXPECT_EQ(f.committed->Policy, "automation");
  auto env = json::Parse(f.t.out->str());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Find("data")->Find("config_schema")->Str(), "quinda.config.v2");
  // loginContext sets this source even though no repository is bound here; only
  // preserveLoginDefault leaves it out.
  EXPECT_EQ(env->Find("context")->Find("sources")->Find("repository")->Str(), "verified_binding");
}

TEST(LoginV2, TypeChangeIsRejectedAndNothingIsCommitted) {
  LoginFixture f;
  config::ConfigV2 doc = config::DefaultV2();
  config::ProfileV2 saved;
  saved.AuthType = "access-token";
  saved.Policy = "read-only";
  doc.Profiles->emplace("work", saved);
  f.runtime = config::runtimeFromV2(doc);
  // The saved type is access-token and the new one api-token. confirmSecurityChange refuses that
  // outright, before it compares accounts or asks for confirmation.
  Status s = f.login("tok\n", apiToken("work"));
  EXPECT_EQ(FailureOf(s), (Failure{"auth_type_change_rejected",
                                   "use a new profile name when changing credential type", 6}));
  EXPECT_FALSE(f.committed);
}

TEST(LoginV2, AnotherAccountWithoutATerminalNeedsTheExpectation) {
  LoginFixture f;
  config::ConfigV2 doc = config::DefaultV2();
  config::ProfileV2 saved;
  saved.AuthType = "api-token";
  saved.Policy = "read-only";
  saved.Username = "ada@example.com";
  saved.AccountUUID = "{99999999-2222-3333-4444-555555555555}";
  doc.Profiles->emplace("work", saved);
  f.runtime = config::runtimeFromV2(doc);
  loginFlags flags = apiToken("work");
  // Consent alone does not cover a change of account: without a terminal the run must also name
  // the account it expects.
  flags.yes = true;
  EXPECT_EQ(FailureOf(f.login("tok\n", flags)).code, "invalid_expected-account-uuid");
  EXPECT_FALSE(f.committed);
  // With the expectation given, the same change goes on to the confirmation, which yes answers.
  flags.expectedAccountUUID = kAccountUUID;
  EXPECT_TRUE(f.login("tok\n", flags));
  EXPECT_TRUE(f.committed);
}

}  // namespace
}  // namespace quinda::app
