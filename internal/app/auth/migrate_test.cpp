/*
 * Tests the move from a version 1 to a version 2 configuration, from the bytes of the migration
 * input to the committed document. The first tests feed byte strings, files and streams to the
 * input reader; the fixture tests run the whole command over a temporary folder, an in-memory
 * vault and scripted HTTP answers; the last one checks the credential comparison alone. A fixture
 * test seeds logins, scripts the answers they need, sets options or faults, then calls run(),
 * which builds the dependencies from the fixture's current state. The outcome is judged by the
 * failure or printed document, the requests sent, the vault writes counted and the document on
 * disk.
 */
#include "internal/app/auth/migrate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/app/command_testing.hpp"
#include "internal/auth/memory_vault.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/auth/store.hpp"
#include "internal/config/decode.hpp"
#include "internal/config/store.hpp"
#include "tests/support/fake_sender.hpp"
#include "tests/support/ids.hpp"
#include "tests/support/sleeper.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;

using testsupport::kAccountUUID;
using testsupport::kProjectUUID;
using testsupport::kRepoUUID;
using testsupport::kWorkspaceUUID;
// A bare member without braces, so a case can also build a document that has a schema but no
// profiles table.
constexpr const char* kSchema = R"("schema_version":"quinda.auth-migration-input.v1")";

// Pastes profiles in as raw JSON, unchecked, so a case can pass null or a repeated member that a
// JSON writer would not produce. The result starts with its opening brace, which lets the
// unknown-member case insert its extra member at index 1.
std::string inputWith(const std::string& profiles) {
  return std::string("{") + kSchema + R"(,"profiles":)" + profiles + "}";
}

// --- the input file ------------------------------------------------------------

TEST(AuthMigrationInput, DecodingTable) {
  // An unclosed run of members without resource_kind and project_uuid, the two members whose rules
  // depend on each other; each case adds its own pair. That resource_uuid names the repository
  // even under kind "project" or "workspace" is no obstacle here, as the decoder compares no UUIDs
  // with one another.
  const std::string boundary = std::string(R"("repository":"acme/widgets","repository_uuid":")") +
                               kRepoUUID + R"(","resource_uuid":")" + kRepoUUID +
                               R"(","workspace_uuid":")" + kWorkspaceUUID + "\"";
  struct Case {
    const char* name;
    std::string bytes;
    Failure want;  // empty code: accepted
  };
  // One failure serves a wrong schema, a missing table and a null table: the wire struct keeps
  // profiles optional, so both absent and null leave it unset, while {} is a table with no entries
  // and is accepted.
  const Failure schema{"invalid_input", "input: expected quinda.auth-migration-input.v1", 2};
  // Whatever the strict decoder refuses is wrapped into this one message, so these cases show that
  // the input is refused but not which rule refused it.
  const Failure invalid{"invalid_migration_input", "migration input is invalid", 2};
  // The repository is normalized before the UUIDs and the kind are looked at. That is why the
  // badRepo cases can leave the UUIDs out and still expect this error, while "acme/widgets" alone
  // gets past it and fails on repository_uuid.
  const Failure badRepo{"invalid_repository", "repository: expected workspace/repository", 2};
  const std::vector<Case> cases = {
      {"empty profiles", inputWith("{}"), {}},
      {"profiles missing", std::string("{") + kSchema + "}", schema},
      {"profiles null", inputWith("null"), schema},
      {"other schema", R"({"schema_version":"quinda.auth-migration-input.v2","profiles":{}})",
       schema},
      {"unknown top member", inputWith("{}").insert(1, R"("extra":1,)"), invalid},
      {"unknown entry member", inputWith(R"({"a":{"note":"x"}})"), invalid},
      {"duplicate member", inputWith(R"({"a":{},"a":{}})"), invalid},
      {"duplicate nested member", inputWith(R"({"a":{"repository":"x/y","repository":"x/y"}})"),
       invalid},
      {"number where text", inputWith(R"({"a":{"repository":7}})"), invalid},
      {"trailing data", inputWith("{}") + "{}", invalid},
      {"invalid UTF-8", inputWith(R"({"a":{"repository":"\xff"}})"), invalid},
      {"bad profile name",
       inputWith(R"({"a b":{}})"),
       {"invalid_input",
        "input: profile name may contain only letters, numbers, dot, dash, and underscore", 2}},
      {"account only",
       inputWith(std::string(R"({"a":{"expected_account_uuid":")") + kAccountUUID + "\"}}"),
       {}},
      {"account in upper case",
       inputWith(R"({"a":{"expected_account_uuid":"{ABCDEFAB-2222-3333-4444-555555555555}"}})"),
       {}},
      {"account without braces",
       inputWith(R"({"a":{"expected_account_uuid":"11111111-2222-3333-4444-555555555555"}})"),
       {"invalid_input", "input: profile a expected_account_uuid is invalid", 2}},
      {"boundary without repository",
       inputWith(R"({"a":{"resource_kind":"workspace"}})"),
       {"invalid_input", "input: profile a resource boundary requires repository", 2}},
      {"repository alone",
       inputWith(R"({"a":{"repository":"acme/widgets"}})"),
       {"invalid_input", "input: profile a repository_uuid is invalid", 2}},
      {"repository kind",
       inputWith(R"({"a":{)" + boundary + R"(,"resource_kind":"repository",)" +
                 R"("project_uuid":")" + kProjectUUID + "\"}}"),
       {}},
      {"repository with .git",
       inputWith(R"({"a":{"repository":"acme/widgets.git","repository_uuid":")" +
                 std::string(kRepoUUID) + R"(","resource_uuid":")" + kRepoUUID +
                 R"(","workspace_uuid":")" + kWorkspaceUUID + R"(","resource_kind":"workspace"}})"),
       {}},
      {"three parts", inputWith(R"({"a":{"repository":"a/b/c","resource_kind":"workspace"}})"),
       badRepo},
      {"one part", inputWith(R"({"a":{"repository":"widgets","resource_kind":"workspace"}})"),
       badRepo},
      {"at sign", inputWith(R"({"a":{"repository":"me@acme/w","resource_kind":"workspace"}})"),
       badRepo},
      {"workspace with project",
       inputWith(R"({"a":{)" + boundary + R"(,"resource_kind":"workspace","project_uuid":")" +
                 kProjectUUID + "\"}}"),
       {"invalid_input", "input: profile a project_uuid must be omitted for workspace scope", 2}},
      {"project without project_uuid",
       inputWith(R"({"a":{)" + boundary + R"(,"resource_kind":"project"}})"),
       {"invalid_input", "input: profile a project_uuid is invalid", 2}},
      {"kind missing",
       inputWith(R"({"a":{)" + boundary + "}}"),
       {"invalid_input", "input: profile a resource_kind is invalid", 2}},
      {"kind unknown",
       inputWith(R"({"a":{)" + boundary + R"(,"resource_kind":"team"}})"),
       {"invalid_input", "input: profile a resource_kind is invalid", 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeAuthMigrationInput(c.bytes);
    // Both outcomes become a Status, so a success compares equal to the default Failure written as
    // {} in the table.
    EXPECT_EQ(FailureOf(got ? Status{} : Status(Fail(got.error()))), c.want);
  }
}

// The cap is inclusive: 65536 bytes are read and decoded, 65537 are refused.
TEST(AuthMigrationInput, SizeCapAtExactlySixtyFourKiB) {
  testsupport::TempDir dir("quinda-migrate-input");
  const std::string body = inputWith("{}");
  // Pads the document with spaces to the exact size. Trailing white space is legal JSON, so the
  // size is the one thing that differs between the two files. The size must be at least
  // body.size(), or the unsigned subtraction wraps.
  auto fileOf = [&](size_t size) {
    std::string path = dir.Sub(std::to_string(size) + ".json");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is handed to the reader.
    std::ofstream(path) << body << std::string(size - body.size(), ' ');
    return path;
  };
  StringInput unused("");
  auto exact = readAuthMigrationInput(Context::Background(), unused, fileOf(65536));
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_TRUE(exact->profiles.empty());
  auto over = readAuthMigrationInput(Context::Background(), unused, fileOf(65537));
  ASSERT_FALSE(over);
  EXPECT_EQ(FailureOf(Fail(over.error())),
            (Failure{"invalid_input", "input: migration input exceeds 64 KiB", 2}));
  // The stream holds more than 70000 bytes, well beyond the cap, so the count consumed shows where
  // reading stopped and not merely where the data ended.
  StringInput big(body + std::string(70000, ' '));
  auto piped = readAuthMigrationInput(Context::Background(), big, "-");
  ASSERT_FALSE(piped);
  EXPECT_EQ(FailureOf(Fail(piped.error())).code, "invalid_input");
  EXPECT_EQ(big.Consumed(), 65537u);  // never more than one byte past the cap
}

// The three forms of --input: "-" reads the given stream, an empty value yields the empty input,
// and other text is a path.
TEST(AuthMigrationInput, SourcesOfTheInput) {
  StringInput in(inputWith(R"({"work":{}})"));
  auto piped = readAuthMigrationInput(Context::Background(), in, "-");
  ASSERT_TRUE(piped) << piped.error().Message();
  EXPECT_TRUE(piped->profiles.contains("work"));

  // Text that would fail to decode: had the empty value caused a read, the call would fail or the
  // read count would not be 0.
  StringInput untouched("garbage");
  auto empty = readAuthMigrationInput(Context::Background(), untouched, "");
  ASSERT_TRUE(empty);
  // Comes from the struct's default member value, since no document was decoded.
  EXPECT_EQ(empty->schema_version, "quinda.auth-migration-input.v1");
  EXPECT_TRUE(empty->profiles.empty());
  EXPECT_EQ(untouched.Reads(), 0);

  auto missing =
      readAuthMigrationInput(Context::Background(), untouched, "/nonexistent/input.json");
  ASSERT_FALSE(missing);
  // Checked first because the next line dereferences the record that Find returns.
  ASSERT_NE(clierr::Find(missing.error()), nullptr);
  EXPECT_EQ(clierr::Find(missing.error())->Code, "invalid_input");
  // The system error's text is kept and put behind the "input" field name, so the user sees both
  // the flag at fault and the reason.
  EXPECT_EQ(missing.error().Message(),
            "input: open /nonexistent/input.json: No such file or directory");
}

// --- the command over a temporary configuration folder ---------------------------

config::Profile apiProfile() {
  config::Profile p;
  p.AuthType = "api-token";
  p.Username = "alice@example.com";
  p.Policy = "review-write";
  return p;
}
// With bound set, the profile already names the repository that repository() answers for, so its
// boundary can be proved without a migration input. Unbound, it has to get its repository from the
// input.
config::Profile tokenProfile(bool bound) {
  config::Profile p;
  p.AuthType = "access-token";
  p.Policy = "automation";
  if (bound) {
    p.DefaultRepo = "acme/widgets";
    p.RepositoryUUID = kRepoUUID;
  }
  return p;
}
config::Profile oauthProfile() {
  config::Profile p;
  p.AuthType = "oauth";
  p.Policy = "read-only";
  p.OAuthClientID = "consumer-key";
  return p;
}
auth::Credential apiCredential() {
  auth::Credential c;
  c.Type = "api-token";
  c.Username = "alice@example.com";
  c.AccessToken = "api-secret";
  return c;
}
auth::Credential tokenCredential() {
  auth::Credential c;
  c.Type = "access-token";
  c.AccessToken = "token-secret";
  return c;
}
// seed() looks at two things in this credential, the type "oauth" and the empty client secret, and
// then stores tokens and an expiry of its own. Changing the token values here does not change what
// a run reads from the vault.
auth::Credential secretlessOAuth() {
  auth::Credential c;
  c.Type = "oauth";
  c.AccessToken = "oauth-access";
  c.RefreshToken = "oauth-refresh";
  c.ExpiresAt = 1893553445;
  return c;
}

// Holds everything a run touches. The lambdas made by deps() capture this object, so they must not
// outlive the fixture.
struct MigrateFixture : ::testing::Test {
  testsupport::TempDir dir{"quinda-migrate"};
  // Must stay declared after dir: members are initialized in declaration order, and this one calls
  // into dir.
  std::string path = dir.Sub("config.json");
  testing::CommandApp t;
  // Shared with the dependencies by pointer. A test may replace it between runs, and the next
  // run() then uses the new vault.
  std::shared_ptr<auth::MemoryVault> vault = std::make_shared<auth::MemoryVault>();
  testsupport::FakeSender fake;
  testsupport::RecordingSleeper sleeper;
  bool failCommit = false;
  // Confirmed in advance, because the test app is not interactive and an unconfirmed run stops
  // with confirmation_required.
  authMigrateOptions options{.input = "", .dryRun = false, .yes = true};

  // The account read of a person's login and the repository read of a
  // token's boundary; a test scripts the ones its logins make.
  void user() {
    // Scripting the same target again replaces its answer; the refusal table relies on that to
    // swap this one for a single case and then restore it.
    fake.OnJSON("GET", "/2.0/user", std::string(R"({"uuid":")") + kAccountUUID + "\"}");
  }
  void repository() {
    // Carries the repository's own UUID plus its workspace and project, the ancestry against which
    // a token's boundary is held.
    fake.OnJSON("GET", "/2.0/repositories/acme/widgets",
                std::string(R"({"uuid":")") + kRepoUUID + R"(","workspace":{"uuid":")" +
                    kWorkspaceUUID + R"("},"project":{"uuid":")" + kProjectUUID + "\"}}");
  }

  void seed(
      std::map<std::string, std::pair<config::Profile, std::optional<auth::Credential>>> logins,
      std::string active = "") {
    // Builds the version 1 document in memory while the credentials go straight to the vault; the
    // document is saved last. A login given without a credential gets a profile but no vault item,
    // which is how a test makes the plan fail.
    config::Config cfg;
    cfg.SchemaVersion = "quinda.config.v1";
    cfg.ActiveProfile = std::move(active);
    for (auto& [name, login] : logins) {
      cfg.Profiles[name] = login.first;
      if (login.second && login.second->Type == "oauth" && login.second->ClientSecret.empty()) {
        // Secretless OAuth exists only in the oldest, single-item layout.
        vault->Put("profile:" + name + ":active", R"({"generation":1})");
        // The active item written above is a pointer to generation 1; this item is that
        // generation's content. Both are needed for the login to be found.
        vault->Put("profile:" + name + ":generation:1",
                   R"({"type":"oauth","access_token":"a","refresh_token":"r","expires_at":99})");
      } else if (login.second) {
        // ASSERT needs a function returning void, and a failure here leaves seed() but not the
        // test that called it; the test goes on, marked as failed.
        ASSERT_TRUE(auth::StoreWithVault(*vault, name, *login.second));
      }
    }
    ASSERT_TRUE(config::saveV1At(Context::Background(), path, cfg));
  }

  authMigrateDeps deps() {
    authMigrateDeps d;
    // The variants ending in At take an explicit path or folder, which keeps the document, its
    // backup and the login locks inside the temporary folder.
    d.load = [this] { return config::loadVersionedAt(path); };
    d.vault = vault;
    // The return type is spelled out because a lambda would otherwise deduce a value, not the
    // reference the caller needs to read from the app's own stream.
    d.in = [this]() -> InputStream& { return *t.app->In; };
    d.confirm = [this](const std::string& action, bool yes) { return t.app->confirm(action, yes); };
    d.client.send = fake.Sender();
    d.client.sleeper = &sleeper;
    d.acquire = [this](const Context& ctx, std::string_view name) {
      return auth::AcquireProfileTransactionAt(ctx, dir.Path(), name);
    };
    d.commit = [this](const Context& ctx, const config::Config& v1,
                      const config::ConfigV2& v2) -> Result<config::V1MigrationReceipt> {
      // Fails before the real commit is reached, so the version 1 document stays as it was while
      // the credentials are already rewritten. The flag is read when the commit happens, not when
      // the dependencies are built.
      if (failCommit) return Fail("disk on fire");
      return config::commitV1MigrationAt(ctx, path, v1, v2);
    };
    return d;
  }

  Status run() {
    // Output would otherwise pile up over several runs and no longer parse as one JSON document.
    // The error stream is not cleared.
    t.out->clear();
    return runAuthMigrate(*t.app, Context::Background(), options, deps());
  }
  // Returns a copy, since Find points into a parsed value that is gone once this statement ends.
  // Call it only after a run that printed a data member; a null result is not checked.
  json::Value data() const { return *t.OutJSON().Find("data"); }
  // Counts over the vault's whole life, including what seed() stored through it. Take the count
  // after seeding and compare it with the count after the run.
  int sets() const {
    int n = 0;
    for (const auto& c : vault->Calls()) n += c.op == auth::MemoryVault::Op::Set;
    return n;
  }
  // Empty when the document cannot be loaded and also when it is still version 1, so a false
  // result means that no version 2 document is in place.
  std::optional<config::ConfigV2> stored() {
    auto v = config::loadVersionedAt(path);
    if (!v || !v->v2) return std::nullopt;
    return v->v2;
  }
};

// One login proved by its account and one by its repository, so both kinds of verification run in
// a single migration.
TEST_F(MigrateFixture, MigratesAndBindsEachCredential) {
  seed({{"alice", {apiProfile(), apiCredential()}},
        {"bot", {tokenProfile(true), tokenCredential()}}},
       "alice");
  user();
  repository();
  ASSERT_TRUE(run()) << t.err->str();
  json::Value out = t.OutJSON();
  EXPECT_EQ(out.Find("command")->Str(), "auth.migrate");
  EXPECT_EQ(out.Find("context")->Find("profile")->Str(), "alice");
  EXPECT_EQ(out.Find("context")->Find("sources")->Find("profile")->Str(), "active_profile");
  json::Value d = data();
  EXPECT_EQ(d.Find("schema_version")->Str(), "quinda.config.v2");
  EXPECT_EQ(d.Find("backup_path")->Str(), path + ".v1.backup.json");
  EXPECT_FALSE(d.Find("resumed")->AsBool());
  EXPECT_EQ(d.Find("profiles")->Find("alice")->Str(), "active");
  EXPECT_EQ(d.Find("profiles")->Find("bot")->Str(), "active");

  auto doc = stored();
  ASSERT_TRUE(doc);
  const config::ProfileV2& alice = doc->Profiles->at("alice");
  const config::ProfileV2& bot = doc->Profiles->at("bot");
  EXPECT_EQ(alice.AccountUUID, kAccountUUID);
  // The seeded credential is bound to no version 2 profile, so it does not match and is written as
  // the next generation: 1 becomes 2.
  EXPECT_EQ(alice.CredentialGeneration, 2);
  // Nothing was given in --input: the existing binding makes the repository itself the boundary,
  // and the workspace and project come from Bitbucket's answer.
  EXPECT_EQ(bot.ResourceKind, "repository");
  EXPECT_EQ(bot.ResourceUUID, kRepoUUID);
  EXPECT_EQ(bot.WorkspaceUUID, kWorkspaceUUID);
  EXPECT_EQ(bot.ProjectUUID, kProjectUUID);
  for (const auto& [name, v1] : {std::pair{"alice", apiProfile()}, {"bot", tokenProfile(true)}}) {
    // Resolved with the version 1 profile on purpose. The rewritten credential must still work for
    // a version 1 document, otherwise a run interrupted before the commit would leave the login
    // unusable.
    auto c = auth::resolveStoredWithVault(*vault, name, v1);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_TRUE(credentialMatchesV2Profile(*c, doc->Profiles->at(name))) << name;
  }
  struct stat st {};
  EXPECT_EQ(::stat((path + ".v1.backup.json").c_str(), &st), 0);

  // Once committed, every later run stops at once, whatever the flags say.
  const size_t requests = fake.Requests().size();
  // No such file exists, so success below shows that the run ends before it opens the input.
  options.input = dir.Sub("missing.json");
  options.dryRun = true;
  ASSERT_TRUE(run());
  EXPECT_TRUE(data().Find("already_migrated")->AsBool());
  EXPECT_EQ(t.OutJSON().Find("context")->Find("profile")->Str(), "alice");
  EXPECT_EQ(fake.Requests().size(), requests);
}

// Covers the three classifications: account check needed, resource check needed, and quarantined
// with neither.
TEST_F(MigrateFixture, DryRunSendsAndWritesNothing) {
  seed({{"alice", {apiProfile(), apiCredential()}},
        {"bot", {tokenProfile(true), tokenCredential()}},
        {"old", {oauthProfile(), secretlessOAuth()}}},
       "bot");
  std::string input = dir.Sub("in.json");
  // Names a login the document lacks. The dry run accepts that, because input names are matched
  // against the plan during verification, which it skips.
  std::ofstream(input) << inputWith(R"({"nobody":{}})");
  options = {.input = input, .dryRun = true, .yes = true};
  const int before = sets();
  ASSERT_TRUE(run()) << t.err->str();
  json::Value d = data();
  EXPECT_TRUE(d.Find("dry_run")->AsBool());
  EXPECT_EQ(d.Find("active_profile")->Str(), "bot");
  EXPECT_EQ(t.OutJSON().Find("context")->Find("profile")->Str(), "bot");
  // Compared as text, so the member order counts as well; profiles are listed by name.
  EXPECT_EQ(json::Write(*d.Find("profiles")),
            R"({"alice":{"auth_type":"api-token","target_oauth_mode":"",)"
            R"("needs_account_verification":true,"needs_resource_verification":false,)"
            R"("quarantine_reason":""},"bot":{"auth_type":"access-token","target_oauth_mode":"",)"
            R"("needs_account_verification":false,"needs_resource_verification":true,)"
            R"("quarantine_reason":""},"old":{"auth_type":"oauth","target_oauth_mode":"",)"
            R"("needs_account_verification":false,"needs_resource_verification":false,)"
            R"("quarantine_reason":"legacy_secretless_oauth"}})");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(sets(), before);
  EXPECT_FALSE(stored());

  // The same input in a real run names a login the document lacks, once
  // every login was verified.
  user();
  repository();
  options.dryRun = false;
  // "old" needs no scripted answer, as a quarantined login is not verified by a request.
  EXPECT_EQ(FailureOf(run()).code, "profile_not_found");
}

TEST_F(MigrateFixture, ConfirmationComesBeforeAnyRequest) {
  seed({{"alice", {apiProfile(), apiCredential()}}});
  // Takes back the fixture's advance confirmation; nobody can be asked in the test app, so the
  // command has to refuse.
  options.yes = false;
  EXPECT_EQ(FailureOf(run()), (Failure{"confirmation_required",
                                       "migrate all Quinda credential profiles to config v2 "
                                       "requires --yes in noninteractive use",
                                       9}));
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_FALSE(stored());
}

// A quarantined login still moves to version 2, marked for a new authorization. Its credential is
// not rewritten, and its account UUID stays empty because nothing proved one.
TEST_F(MigrateFixture, QuarantinedOAuthIsKeptForRepairWithoutARequest) {
  seed({{"old", {oauthProfile(), secretlessOAuth()}}}, "old");
  const int before = sets();
  ASSERT_TRUE(run()) << t.err->str();
  EXPECT_EQ(data().Find("profiles")->Find("old")->Str(), "reauthorization_required");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(sets(), before);
  auto doc = stored();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Profiles->at("old").AccountUUID, "");
}

// Each case must fail before the first credential write and leave version 1 in place. Conflicts
// within the user's own input carry 2, mismatches with Bitbucket or the existing binding 6, and an
// unusable answer 7.
TEST_F(MigrateFixture, RefusalsBeforeAnyWrite) {
  struct Case {
    const char* name;
    config::Profile profile;
    auth::Credential credential;
    std::string entry;                      // the input entry for "p", or empty
    std::optional<std::string> userAnswer;  // replaces the /2.0/user answer
    Failure want;
  };
  const std::string boundary = std::string(R"("repository":"acme/widgets","repository_uuid":")") +
                               kRepoUUID + R"(","resource_uuid":")" + kWorkspaceUUID +
                               R"(","workspace_uuid":")" + kWorkspaceUUID +
                               R"(","resource_kind":"workspace")";
  // In the first case both UUIDs are well formed and differ only in their last digit, "A" against
  // "a": the input check accepts either case, but the comparison with the account is exact. In the
  // last case the repository UUID is right and the workspace is not, so the failure comes from the
  // ancestry and not from the repository check.
  const std::vector<Case> cases = {
      {"account case differs",
       apiProfile(),
       apiCredential(),
       R"({"expected_account_uuid":"{11111111-2222-3333-4444-55555555555A}"})",
       std::string(R"({"uuid":"{11111111-2222-3333-4444-55555555555a}"})"),
       {"account_uuid_mismatch", "profile p does not match its expected account UUID", 6}},
      {"no uuid in answer",
       apiProfile(),
       apiCredential(),
       "",
       std::string(R"({"name":"x"})"),
       {"account_uuid_missing", "Bitbucket did not return a valid account UUID", 7}},
      {"uuid without braces",
       apiProfile(),
       apiCredential(),
       "",
       std::string(R"({"uuid":"11111111-2222-3333-4444-555555555555"})"),
       {"account_uuid_missing", "Bitbucket did not return a valid account UUID", 7}},
      {"human with boundary",
       apiProfile(),
       apiCredential(),
       "{" + boundary + "}",
       std::nullopt,
       {"auth_migration_input_conflict", "human profile p cannot accept resource-boundary input",
        2}},
      {"resource with account",
       tokenProfile(true),
       tokenCredential(),
       std::string(R"({"expected_account_uuid":")") + kAccountUUID + "\"}",
       std::nullopt,
       {"auth_migration_input_conflict", "resource profile p cannot accept expected_account_uuid",
        2}},
      {"other repository than the binding",
       tokenProfile(true),
       tokenCredential(),
       R"({"repository":"acme/other","repository_uuid":")" + std::string(kRepoUUID) +
           R"(","resource_uuid":")" + kWorkspaceUUID + R"(","workspace_uuid":")" + kWorkspaceUUID +
           R"(","resource_kind":"workspace"})",
       std::nullopt,
       {"repository_binding_mismatch",
        "migration input cannot replace an existing repository binding", 6}},
      {"unbound without input",
       tokenProfile(false),
       tokenCredential(),
       "",
       std::nullopt,
       {"resource_boundary_required",
        "unbound access-token profile p requires a repository in --input for ancestry "
        "verification",
        2}},
      {"repository uuid differs",
       tokenProfile(false),
       tokenCredential(),
       R"({"repository":"acme/widgets","repository_uuid":"{aaaaaaaa-bbbb-cccc-dddd-000000000000}",)"
       R"("resource_uuid":")" +
           std::string(kWorkspaceUUID) + R"(","workspace_uuid":")" + kWorkspaceUUID +
           R"(","resource_kind":"workspace"})",
       std::nullopt,
       {"repository_uuid_mismatch", "profile p repository UUID does not match Bitbucket", 6}},
      {"boundary outside the ancestry",
       tokenProfile(false),
       tokenCredential(),
       R"({"repository":"acme/widgets","repository_uuid":")" + std::string(kRepoUUID) +
           R"(","resource_uuid":"{bbbbbbbb-0000-0000-0000-000000000001}",)"
           R"("workspace_uuid":"{bbbbbbbb-0000-0000-0000-000000000001}",)"
           R"("resource_kind":"workspace"})",
       std::nullopt,
       {"outside_credential_boundary",
        "workspace ancestry does not match the explicit resource-token boundary", 6}},
  };
  user();
  repository();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh vault keeps the credential of the previous case, often of another type, from being
    // resolved for "p". seed() then overwrites the document, which is still version 1 because the
    // previous case was refused.
    vault = std::make_shared<auth::MemoryVault>();
    seed({{"p", {c.profile, c.credential}}}, "p");
    if (c.userAnswer) fake.OnJSON("GET", "/2.0/user", *c.userAnswer);
    options = {.input = "", .dryRun = false, .yes = true};
    if (!c.entry.empty()) {
      options.input = dir.Sub("entry.json");
      std::ofstream(options.input) << inputWith(R"({"p":)" + c.entry + "}");
    }
    // Taken after seeding, so the comparison below counts the writes of the run alone.
    const int before = sets();
    EXPECT_EQ(FailureOf(run()), c.want);
    EXPECT_EQ(sets(), before);
    EXPECT_FALSE(stored());
    // Puts the normal account answer back for the next case.
    user();
  }
}

// The input writes "acme/widgets.git" while the answer is scripted for "acme/widgets", so the run
// succeeds only if the suffix is dropped before the request is made.
TEST_F(MigrateFixture, UnboundTokenTakesTheBoundaryFromTheInput) {
  seed({{"bot", {tokenProfile(false), tokenCredential()}}});
  repository();
  options.input = dir.Sub("in.json");
  std::ofstream(options.input) << inputWith(
      R"({"bot":{"repository":"acme/widgets.git","repository_uuid":")" + std::string(kRepoUUID) +
      R"(","resource_kind":"project","resource_uuid":")" + kProjectUUID +
      R"(","workspace_uuid":")" + kWorkspaceUUID + R"(","project_uuid":")" + kProjectUUID + "\"}}");
  ASSERT_TRUE(run()) << FailureOf(run());
  auto doc = stored();
  ASSERT_TRUE(doc);
  const config::ProfileV2& bot = doc->Profiles->at("bot");
  EXPECT_EQ(bot.ResourceKind, "project");
  EXPECT_EQ(bot.ResourceUUID, kProjectUUID);
  // The repository in the input serves to prove the ancestry; it is not saved as the login's
  // default repository.
  EXPECT_EQ(bot.DefaultRepository, "");
}

TEST_F(MigrateFixture, UnknownInputProfileFailsOnlyAfterEveryLoginWasVerified) {
  seed({{"alice", {apiProfile(), apiCredential()}}});
  user();
  options.input = dir.Sub("in.json");
  std::ofstream(options.input) << inputWith(R"({"ghost":{}})");
  EXPECT_EQ(FailureOf(run()),
            (Failure{"profile_not_found", "migration input references unknown profile ghost", 2}));
  // The request for alice was sent although "ghost" could have been refused at once: names are
  // checked after the verification loop.
  ASSERT_EQ(fake.Targets(), std::vector<std::string>{"GET /2.0/user"});
}

// Classification reads the stored credential, so a profile without one cannot be planned and the
// run stops there.
TEST_F(MigrateFixture, PlanFailure) {
  seed({{"alice", {apiProfile(), std::nullopt}}});
  EXPECT_EQ(FailureOf(run()), (Failure{"auth_migration_plan_failed",
                                       "legacy profiles could not be safely classified", 3}));
}

TEST_F(MigrateFixture, InterruptedCredentialWritesResume) {
  seed({{"a", {apiProfile(), apiCredential()}}, {"b", {apiProfile(), apiCredential()}}}, "a");
  user();
  // Fails the writes for "b" alone. Logins are handled in name order, so "a" is already rewritten
  // when the run stops, the half-done state this test is about.
  vault->FailWhen([](const auth::MemoryVault::Call& c) {
    return c.op == auth::MemoryVault::Op::Set && c.account.starts_with("profile:b:");
  });
  EXPECT_EQ(FailureOf(run()),
            (Failure{"auth_migration_credential_unknown",
                     "credential rebinding could not be confirmed; config remains v1", 10}));
  EXPECT_FALSE(stored());
  auto a = auth::resolveStoredWithVault(*vault, "a", apiProfile());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Generation, 2);

  vault->ClearFaults();
  // The second run compares each stored credential with the profile it would write. "a" matches at
  // generation 2 and is left alone; "b" is still at 1 and is written as 2.
  ASSERT_TRUE(run()) << t.err->str();
  auto doc = stored();
  ASSERT_TRUE(doc);
  // "a" already matched its profile: same generation, not written again.
  EXPECT_EQ(doc->Profiles->at("a").CredentialGeneration, 2);
  EXPECT_EQ(doc->Profiles->at("b").CredentialGeneration, 2);
  for (const char* name : {"a", "b"}) {
    auto c = auth::resolveStoredWithVault(*vault, name, apiProfile());
    ASSERT_TRUE(c);
    EXPECT_TRUE(credentialMatchesV2Profile(*c, doc->Profiles->at(name))) << name;
  }
}

TEST_F(MigrateFixture, StoreReportedFailedButLandedCountsAsWritten) {
  seed({{"a", {apiProfile(), apiCredential()}}}, "a");
  user();
  // The pointer write takes effect but reports failure.
  vault->FailWhen(
      [](const auth::MemoryVault::Call& c) {
        // Matches the pointer item alone, so the new generation's content is stored normally
        // before the faulty write.
        return c.op == auth::MemoryVault::Op::Set && c.account == "profile:a:active";
      },
      auth::MemoryVault::Fault::FailAfterWrite);
  Status s = run();
  vault->ClearFaults();
  // Whether the store reports the landed pointer as an error or not, the
  // migration must not stop with the credential actually in place.
  ASSERT_TRUE(s) << FailureOf(s);
  EXPECT_TRUE(stored());
}

// Credentials are written before the document, so a failed commit leaves them ahead of it. The
// next run finds them matching, has an empty write set and only needs to commit.
TEST_F(MigrateFixture, FailedCommitResumesWithoutWritingAgain) {
  seed({{"a", {apiProfile(), apiCredential()}}}, "a");
  user();
  failCommit = true;
  EXPECT_EQ(FailureOf(run()),
            (Failure{"auth_migration_commit_failed",
                     "credential copies remain compatible but config-v2 activation failed", 10}));
  EXPECT_FALSE(stored());
  failCommit = false;
  // Includes the writes of the failed run, so an equal count afterwards means the second run wrote
  // no credential.
  const int before = sets();
  ASSERT_TRUE(run()) << t.err->str();
  EXPECT_EQ(sets(), before);
  EXPECT_TRUE(stored());
}

// Nothing is seeded, so there is no file. A dry run reports an empty plan; a real run has no login
// to verify and fails at the commit, with failCommit still false.
TEST_F(MigrateFixture, NoConfigurationDocument) {
  options.dryRun = true;
  ASSERT_TRUE(run());
  EXPECT_TRUE(data().Find("profiles")->Members().empty());
  options.dryRun = false;
  EXPECT_EQ(FailureOf(run()).code, "auth_migration_commit_failed");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(CredentialMatch, EachFieldMatters) {
  config::ProfileV2 p;
  p.AuthType = "oauth";
  p.Policy = "read-only";
  p.AccountUUID = kAccountUUID;
  p.OAuthMode = "direct";
  p.ExpiresAt = "2030-01-02T03:04:05Z";
  p.CredentialGeneration = 3;
  // Computed once the profile is complete: a later change to a field the hash covers would make
  // the stored value stale.
  auto hash = config::ProfileV2Hash(p);
  ASSERT_TRUE(hash);
  auth::Credential c;
  c.Type = "oauth";
  // The credential's mode carries the prefix "oauth-" in front of the profile's "direct".
  c.Mode = "oauth-direct";
  c.Generation = 3;
  c.ProfileHash = *hash;
  // The same instant as the profile's text: 1893456000 is the start of 2030 in UTC, one day adds
  // 86400, and 03:04:05 adds 11045, giving 1893553445.
  c.ExpiresAt = 1893553445;
  // The untouched pair has to match first, otherwise the refusals below would prove nothing.
  EXPECT_TRUE(credentialMatchesV2Profile(c, p));
  std::vector<std::pair<const char*, std::function<void(auth::Credential&, config::ProfileV2&)>>>
      edits = {
          {"generation", [](auto& c, auto&) { c.Generation = 4; }},
          {"type", [](auto& c, auto&) { c.Type = "api-token"; }},
          {"mode", [](auto& c, auto&) { c.Mode = "oauth-official"; }},
          {"hash", [](auto& c, auto&) { c.ProfileHash = "x"; }},
          {"expiry", [](auto& c, auto&) { c.ExpiresAt = 0; }},
          {"unparsable expiry", [](auto&, auto& p) { p.ExpiresAt = "soon"; }},
      };
  for (auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    // Fresh copies for each edit, so one change does not carry over and hide the effect of the
    // next.
    auth::Credential c2 = c;
    config::ProfileV2 p2 = p;
    edit(c2, p2);
    EXPECT_FALSE(credentialMatchesV2Profile(c2, p2));
  }
}

}  // namespace
}  // namespace quinda::app
