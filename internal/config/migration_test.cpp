/*
 * Runs the migration's planning, finalizing and committing steps against a scripted credential
 * inspector and a config folder. Small builders make version 1 profiles and credential metadata,
 * the planner turns them into a plan, and that plan feeds the finalizer, so later tests work on
 * plans of the shape the planner really produces. The commit fixture encodes one source and one
 * destination document, and its tests compare bytes on disk with those encodings. Most behaviour
 * is laid out in tables where a row fixes the starting state and the message or result expected
 * from it.
 */
#include "internal/config/migration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/config/decode.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/config/side_file_testing.hpp"
#include "internal/sys/file_ops.hpp"
#include "internal/sys/lock.hpp"
#include "tests/support/ids.hpp"

namespace quinda::config {
namespace {

using namespace quinda::config::testing;

// Shared valid UUIDs under short names. The mismatch rows need the repository, project and
// workspace values to differ from one another, since they put one where another belongs.
constexpr const char* kAccount = testsupport::kAccountUUID;
constexpr const char* kRepo = testsupport::kRepoUUID;
constexpr const char* kWorkspace = testsupport::kWorkspaceUUID;
constexpr const char* kProject = testsupport::kProjectUUID;

// Stands in for the keychain-backed inspector. A profile without an entry in answers gets an
// error, which is how a test makes inspection fail: it simply adds nothing.
class FakeInspector : public LegacyCredentialInspector {
 public:
  Result<LegacyCredentialInfo> InspectLegacyCredential(const std::string& profile) override {
    auto it = answers.find(profile);
    // This text reaches the caller behind the planner's own prefix, so the first row of the
    // planner's refusal table repeats it word for word.
    if (it == answers.end()) return Fail("active credential generation is missing");
    return it->second;
  }
  std::map<std::string, LegacyCredentialInfo> answers;
};

// The username has to equal the one in the credential metadata, or planning refuses the login;
// tests that expect success set the same address on the credential.
Profile APIToken() {
  Profile p;
  p.AuthType = "api-token";
  p.Username = "alice@example.com";
  p.Policy = "review-write";
  return p;
}
// With bound set, the profile carries both the repository name and its UUID, which ties the
// migrated token to that repository. Without it the token has no binding, and the verified input
// must name the boundary.
Profile AccessToken(bool bound) {
  Profile p;
  p.AuthType = "access-token";
  p.Policy = "automation";
  if (bound) {
    p.DefaultRepo = "acme/widgets";
    p.RepositoryUUID = kRepo;
  }
  return p;
}
// Sets a client ID but no endpoint URLs. Whether such a login becomes direct or quarantined
// depends on the credential metadata, not on this profile.
Profile OAuth() {
  Profile p;
  p.AuthType = "oauth";
  p.Policy = "read-only";
  p.OAuthClientID = "consumer-key";
  return p;
}
// The smallest credential the planner accepts as complete: a generation above 0 and an access
// token. Callers add the username, refresh token or client secret that their case needs.
LegacyCredentialInfo Cred(std::string type, int64_t generation = 1) {
  LegacyCredentialInfo c;
  c.AuthType = std::move(type);
  c.Generation = generation;
  c.HasAccessToken = true;
  return c;
}

// Starting from Default() keeps the remaining document fields at their defaults, so a test
// controls just the profiles and the active name. The planner refuses an invalid document before
// it can classify anything.
Config V1(std::map<std::string, Profile> profiles, std::string active = "") {
  Config c = Default();
  c.Profiles = std::move(profiles);
  c.ActiveProfile = std::move(active);
  return c;
}

// Plans four logins at once. The two OAuth logins have identical version 1 profiles and differ
// only in the client secret of their credential, so the different results must come from the
// inspected metadata.
TEST(PlanV1MigrationTest, ClassifiesEachLogin) {
  FakeInspector inspector;
  LegacyCredentialInfo api = Cred("api-token");
  api.Username = "alice@example.com";
  LegacyCredentialInfo direct = Cred("oauth");
  direct.HasRefreshToken = direct.HasClientSecret = true;
  LegacyCredentialInfo secretless = Cred("oauth");
  // A refresh token without a client secret is what sends this login to quarantine instead of
  // direct mode.
  secretless.HasRefreshToken = true;
  inspector.answers = {{"api", api},
                       {"token", Cred("access-token")},
                       {"direct", direct},
                       {"secretless", secretless}};
  auto plan = PlanV1Migration(V1({{"api", APIToken()},
                                  {"token", AccessToken(true)},
                                  {"direct", OAuth()},
                                  {"secretless", OAuth()}},
                                 "api"),
                              &inspector);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->ActiveProfile, "api");
  const auto& p = plan->Profiles;
  // Human credentials need a verified account and resource tokens a verified boundary. The
  // quarantined login asks for no account, because it has to be authorized again anyway.
  EXPECT_TRUE(p.at("api").NeedsAccountVerification);
  EXPECT_FALSE(p.at("api").NeedsResourceVerification);
  EXPECT_TRUE(p.at("token").NeedsResourceVerification);
  EXPECT_EQ(p.at("direct").TargetOAuthMode, "direct");
  EXPECT_TRUE(p.at("direct").NeedsAccountVerification);
  EXPECT_EQ(p.at("secretless").QuarantineReason, "legacy_secretless_oauth");
  EXPECT_EQ(p.at("secretless").TargetOAuthMode, "");
  EXPECT_FALSE(p.at("secretless").NeedsAccountVerification);
  // The plan keeps the whole version 1 profile, as finalizing later reads the binding and the
  // OAuth settings from it.
  EXPECT_EQ(p.at("token").Legacy, AccessToken(true));
  EXPECT_EQ(p.at("token").Name, "token");
}

// Pairs a profile with metadata that contradicts it or is incomplete. Comparing the full message,
// not just the failure, shows which check refused the row and that the profile is named in it.
TEST(PlanV1MigrationTest, RefusalTable) {
  struct Case {
    const char* name;
    Profile profile;
    std::optional<LegacyCredentialInfo> cred;  // nullopt: the inspector fails
    std::string message;
  };
  // Takes the credential by value, so each edit works on a copy and the shared api credential
  // stays valid for the rows after it.
  auto with = [](LegacyCredentialInfo c, auto edit) {
    edit(c);
    return c;
  };
  LegacyCredentialInfo api = Cred("api-token");
  api.Username = "alice@example.com";
  const std::vector<Case> cases = {
      {"inspector fails", APIToken(), std::nullopt,
       "profile \"p\" vault inspection: active credential generation is missing"},
      {"generation 0", APIToken(), with(api, [](auto& c) { c.Generation = 0; }),
       "profile \"p\" has no complete legacy credential generation"},
      {"no access token", APIToken(), with(api, [](auto& c) { c.HasAccessToken = false; }),
       "profile \"p\" has no complete legacy credential generation"},
      {"other type", APIToken(), Cred("oauth"),
       "profile \"p\" credential type does not match its config"},
      {"other username", APIToken(), with(api, [](auto& c) { c.Username = "bob@example.com"; }),
       "profile \"p\" API-token username does not match its vault credential"},
      {"api token with refresh token", APIToken(),
       with(api, [](auto& c) { c.HasRefreshToken = true; }),
       "profile \"p\" API-token credential contains OAuth-only fields"},
      {"oauth with username", OAuth(), with(Cred("oauth"), [](auto& c) { c.Username = "x"; }),
       "profile \"p\" OAuth credential contains an API-token username"},
      {"resource token with secret", AccessToken(false),
       with(Cred("access-token"), [](auto& c) { c.HasClientSecret = true; }),
       "profile \"p\" resource-token credential contains human or OAuth-only fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInspector inspector;
    // For nullopt the map stays empty, and the fake then reports its missing-generation error.
    if (c.cred) inspector.answers["p"] = *c.cred;
    auto plan = PlanV1Migration(V1({{"p", c.profile}}), &inspector);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Message(), c.message);
  }
  FakeInspector inspector;
  // Even with no profile to inspect, a null inspector is refused, so the check can't depend on
  // reaching a first login.
  EXPECT_EQ(PlanV1Migration(V1({}), nullptr).error().Message(),
            "legacy credential inspector is required");
  // An API-token profile without a username makes the source document itself invalid. The
  // inspector has no answers here, so planning would fail later too; just the refusal is checked,
  // not its text.
  Config invalid = V1({{"p", APIToken()}});
  invalid.Profiles["p"].Username.clear();
  EXPECT_FALSE(PlanV1Migration(invalid, &inspector));
}

// A plan for one profile as PlanV1Migration would make it.
V1MigrationPlan PlanOf(const std::string& name, const Profile& legacy, LegacyCredentialInfo cred) {
  FakeInspector inspector;
  inspector.answers[name] = std::move(cred);
  auto plan = PlanV1Migration(V1({{name, legacy}}, name), &inspector);
  // EXPECT is used because ASSERT can't be used in a function that returns a value. On failure the
  // empty plan below is returned, so the caller's own checks fail instead of reading a result that
  // holds an error.
  EXPECT_TRUE(plan) << plan.error().Message();
  return plan ? *plan : V1MigrationPlan{};
}

// Covers an API token, direct OAuth, quarantined OAuth and a repository-bound access token. Where
// a whole ProfileV2 is compared, a field that is filled in unexpectedly fails the test as well as
// one that is missing.
TEST(FinalizeV1MigrationTest, BuildsVersion2Profiles) {
  LegacyCredentialInfo api = Cred("api-token", 4);
  api.Username = "alice@example.com";
  // One second after the epoch is the smallest positive expiry. It must come out as
  // 1970-01-01T00:00:01Z, which shows that the number is read as seconds and written in UTC.
  api.ExpiresAt = 1;
  auto out = FinalizeV1Migration(PlanOf("api", APIToken(), api), {{"api", {kAccount}}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->ActiveProfile, "api");
  ProfileV2 want;
  want.AuthType = "api-token";
  want.Policy = "review-write";
  want.Username = "alice@example.com";
  want.AccountUUID = kAccount;
  want.State = "active";
  want.CredentialGeneration = 4;
  want.ExpiresAt = "1970-01-01T00:00:01Z";
  EXPECT_EQ(out->Profiles->at("api"), want);

  LegacyCredentialInfo direct = Cred("oauth", 2);
  direct.HasRefreshToken = direct.HasClientSecret = true;
  Profile legacy = OAuth();
  // Only the authorize URL is set on the old profile, yet the token URL is expected below, so the
  // result must hold the Bitbucket endpoint even where this test did not supply it.
  legacy.OAuthAuthorize = std::string(kBitbucketOAuthAuthorizeURL);
  out = FinalizeV1Migration(PlanOf("o", legacy, direct), {{"o", {kAccount}}});
  ASSERT_TRUE(out) << out.error().Message();
  const ProfileV2& o = out->Profiles->at("o");
  EXPECT_EQ(o.OAuthMode, "direct");
  EXPECT_EQ(o.OAuthProtocolVersion, "quinda.oauth.v1");
  EXPECT_EQ(o.OAuthPolicy, "read-only");
  EXPECT_EQ(o.OAuthClientID, "consumer-key");
  EXPECT_EQ(o.OAuthTokenURL, kBitbucketOAuthTokenURL);
  // An expiry of 0 means none and becomes an empty string, not the date of the epoch.
  EXPECT_EQ(o.ExpiresAt, "");
  EXPECT_EQ(o.CredentialGeneration, 2);

  // Generation 3, the expiry and the client ID are all given here so that their absence from the
  // expected profile proves something: quarantine keeps the type and policy, and drops what
  // belonged to the unusable credential. No verified input is needed for it.
  LegacyCredentialInfo secretless = Cred("oauth", 3);
  secretless.HasRefreshToken = true;
  secretless.ExpiresAt = 2000000000;
  out = FinalizeV1Migration(PlanOf("q", OAuth(), secretless), {});
  ASSERT_TRUE(out) << out.error().Message();
  ProfileV2 quarantined;
  quarantined.AuthType = "oauth";
  quarantined.Policy = "read-only";
  quarantined.State = "reauthorization_required";
  EXPECT_EQ(out->Profiles->at("q"), quarantined);

  // The input gives only the workspace and project. Kind and resource UUID are empty and get
  // filled in from the old binding, giving "repository" and kRepo.
  out = FinalizeV1Migration(PlanOf("t", AccessToken(true), Cred("access-token")),
                            {{"t", {"", "", "", kWorkspace, kProject}}});
  ASSERT_TRUE(out) << out.error().Message();
  const ProfileV2& t = out->Profiles->at("t");
  EXPECT_EQ(t.ResourceKind, "repository");
  EXPECT_EQ(t.ResourceUUID, kRepo);
  EXPECT_EQ(t.DefaultRepository, "acme/widgets");
}

// Inputs are positional: account, resource kind, resource UUID, workspace UUID, project UUID. The
// rows check that human logins take an account and no boundary, and that resource tokens take the
// reverse.
TEST(FinalizeV1MigrationTest, RefusalTable) {
  LegacyCredentialInfo api = Cred("api-token");
  api.Username = "alice@example.com";
  LegacyCredentialInfo direct = Cred("oauth");
  direct.HasRefreshToken = direct.HasClientSecret = true;
  struct Case {
    const char* name;
    V1MigrationPlan plan;
    VerifiedMigrationInput input;
    std::string message;
  };
  // The two bad-account OAuth rows differ in wording on purpose. Direct mode requires an account,
  // while a quarantined login may go without one but still refuses a malformed value. The last row
  // shows that a boundary error gains the profile name as a prefix.
  const std::vector<Case> cases = {
      {"api token without account",
       PlanOf("p", APIToken(), api),
       {},
       "profile \"p\" requires a verified account UUID"},
      {"api token with boundary",
       PlanOf("p", APIToken(), api),
       {kAccount, "workspace"},
       "profile \"p\" received resource-boundary input for a human credential"},
      {"direct oauth with bad account",
       PlanOf("p", OAuth(), direct),
       {"{not-a-uuid}"},
       "profile \"p\" requires a verified account UUID"},
      {"quarantined oauth with bad account",
       PlanOf("p", OAuth(), Cred("oauth")),
       {"{not-a-uuid}"},
       "profile \"p\" received an invalid verified account UUID"},
      {"token with account",
       PlanOf("p", AccessToken(false), Cred("access-token")),
       {kAccount},
       "profile \"p\" received a human account UUID for a resource credential"},
      {"workspace token with project",
       PlanOf("p", AccessToken(false), Cred("access-token")),
       {"", "workspace", kWorkspace, kWorkspace, kProject},
       "profile \"p\": workspace boundary requires matching resource/workspace UUIDs and no "
       "project UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = FinalizeV1Migration(c.plan, {{"p", c.input}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.message);
  }
  // The map key and the name inside the entry must agree. No verified input is passed, so the
  // mismatch has to be reported ahead of the missing account.
  V1MigrationPlan wrong_key = PlanOf("p", APIToken(), api);
  wrong_key.Profiles["p"].Name = "other";
  EXPECT_EQ(FinalizeV1Migration(wrong_key, {}).error().Message(),
            "migration plan key \"p\" does not match profile name \"other\"");
  // Clearing the secret after planning leaves TargetOAuthMode at "direct" with metadata that no
  // longer supports it. Finalizing checks the metadata again and refuses, even though the plan's
  // mode and the account are in order.
  V1MigrationPlan not_direct = PlanOf("p", OAuth(), direct);
  not_direct.Profiles["p"].Credential.HasClientSecret = false;
  EXPECT_EQ(FinalizeV1Migration(not_direct, {{"p", {kAccount}}}).error().Message(),
            "profile \"p\" cannot be classified as direct OAuth");
}

// Calls the boundary step directly, so the messages come without the profile prefix that
// finalizing adds.
TEST(ApplyVerifiedBoundaryTest, Table) {
  struct Case {
    const char* name;
    bool bound;
    VerifiedMigrationInput in;
    std::string error;  // empty: accepted
    std::string kind;
  };
  // A bound token may only keep its own repository: it can't widen to a workspace or move to
  // another UUID. An unbound token must state its kind. For a project the resource UUID must equal
  // the project UUID, and for a workspace it must equal the workspace UUID with the project left
  // empty.
  const std::vector<Case> cases = {
      {"bound, kind filled in", true, {"", "", "", kWorkspace, kProject}, "", "repository"},
      {"bound, broadened",
       true,
       {"", "workspace", kWorkspace, kWorkspace},
       "a repository-bound legacy token cannot be broadened during migration"},
      {"bound, other repository",
       true,
       {"", "repository", "{bbbbbbbb-bbbb-cccc-dddd-eeeeeeeeeeee}", kWorkspace, kProject},
       "verified repository UUID does not match the legacy binding"},
      {"bound, no project",
       true,
       {"", "", "", kWorkspace},
       "repository boundary requires its verified project UUID"},
      {"unbound, no kind",
       false,
       {"", "", kRepo, kWorkspace, kProject},
       "unbound legacy access token requires an explicit verified resource boundary"},
      {"unbound, no workspace",
       false,
       {"", "repository", kRepo, "", kProject},
       "resource and workspace UUIDs must be verified"},
      {"project", false, {"", "project", kProject, kWorkspace, kProject}, "", "project"},
      {"project, other uuid",
       false,
       {"", "project", kRepo, kWorkspace, kProject},
       "project boundary requires matching resource and project UUIDs"},
      {"workspace", false, {"", "workspace", kWorkspace, kWorkspace}, "", "workspace"},
      {"workspace, other resource",
       false,
       {"", "workspace", kRepo, kWorkspace},
       "workspace boundary requires matching resource/workspace UUIDs and no project UUID"},
      {"other kind",
       false,
       {"", "team", kRepo, kWorkspace},
       "resource kind must be repository, project, or workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old profile is the only part of the plan filled in, which is enough for this step: it
    // decides between bound and unbound.
    ProfileMigrationPlan plan;
    plan.Legacy = AccessToken(c.bound);
    ProfileV2 p;
    auto s = applyVerifiedBoundary(p, plan, c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(p.ResourceKind, c.kind);
      EXPECT_EQ(p.WorkspaceUUID, c.in.WorkspaceUUID);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      // After a refusal the kind must still be empty, so a rejected boundary doesn't leave a
      // profile that looks bound.
      EXPECT_EQ(p.ResourceKind, "");
    }
  }
}

// Holds one planned migration: the version 1 source, the version 2 destination built from it, and
// the encoded bytes of both. Tests write one of the encodings to disk, commit, and compare what is
// there afterwards.
class CommitV1MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LegacyCredentialInfo api = Cred("api-token", 2);
    api.Username = "alice@example.com";
    source_ = V1({{"work", APIToken()}}, "work");
    auto dest = FinalizeV1Migration(PlanOf("work", APIToken(), api), {{"work", {kAccount}}});
    ASSERT_TRUE(dest) << dest.error().Message();
    destination_ = *dest;
    // The commit is checked byte for byte against these encodings, so they come from the same
    // encoders that the config code offers rather than from text written by hand.
    v1_bytes_ = encodeConfigV1(source_).value();
    v2_bytes_ = encodeConfigV2(destination_).value();
  }
  std::string Backup() const { return folder_ / "config.json.v1.backup.json"; }
  // The expected source can be replaced by a test, while the destination is always the fixture's.
  // The default env injects no faults.
  Result<V1MigrationReceipt> Commit(const Config& expected, const StoreEnv& env = {}) {
    return commitV1MigrationAt(Context::Background(), folder_.ConfigPath(), expected, destination_,
                               env);
  }
  Result<V1MigrationReceipt> Commit() { return Commit(source_); }
  // Staged version 2 documents carry this name prefix until they are renamed into place. None may
  // remain, whether the commit succeeded or failed.
  void ExpectNoStaged() const {
    for (const auto& n : folder_.List()) EXPECT_FALSE(n.starts_with(".config-v2-")) << n;
  }

  ConfigFolder folder_;
  Config source_;
  ConfigV2 destination_;
  std::string v1_bytes_, v2_bytes_;
};

// Crosses what is on disk with the state of the backup. Version 1 as planned is migrated, version
// 2 equal to the destination is confirmed if the backup proves its origin, and other combinations
// are refused with the document left as it was.
TEST_F(CommitV1MigrationTest, StateTable) {
  Config changed = source_;
  // A valid document that differs in one policy. It serves both as a source edited after planning
  // and as a backup belonging to some other document.
  changed.Profiles["work"].Policy = "admin";
  std::string changed_bytes = encodeConfigV1(changed).value();
  // Still a valid version 2 document, but without the active profile, so it must not be taken for
  // this migration's finished result.
  ConfigV2 other_v2 = destination_;
  other_v2.ActiveProfile.clear();
  std::string other_v2_bytes = encodeConfigV2(other_v2).value();

  struct Case {
    const char* name;
    std::optional<std::string> document;  // nullopt: no file
    std::optional<std::string> backup;
    mode_t backup_mode;
    std::string error;  // empty: success
    bool resumed;
    std::string document_after;  // expected bytes afterwards
  };
  const std::vector<Case> cases = {
      {"v1 as planned, no backup", v1_bytes_, std::nullopt, 0600, "", false, v2_bytes_},
      {"v1 as planned, same backup", v1_bytes_, v1_bytes_, 0600, "", true, v2_bytes_},
      {"v1 as planned, read-only backup", v1_bytes_, v1_bytes_, 0400, "", true, v2_bytes_},
      {"v1 as planned, other backup", v1_bytes_, changed_bytes, 0600,
       "existing v1 migration backup does not match the current source config", false, v1_bytes_},
      {"v1 as planned, broad backup", v1_bytes_, v1_bytes_, 0640,
       "v1 migration backup permissions are broader than 0600", false, v1_bytes_},
      {"v1 changed since planning", changed_bytes, std::nullopt, 0600,
       "config changed after migration planning; no files were replaced", false, changed_bytes},
      {"v2 as destination, valid backup", v2_bytes_, v1_bytes_, 0600, "", true, v2_bytes_},
      {"v2 as destination, no backup", v2_bytes_, std::nullopt, 0600, "read v1 migration backup",
       false, v2_bytes_},
      {"v2 as destination, backup of another document", v2_bytes_, changed_bytes, 0600,
       "invalid v1 migration backup: backup does not match the expected v1 document", false,
       v2_bytes_},
      {"v2 as destination, garbage backup", v2_bytes_, std::string("{"), 0600,
       "invalid v1 migration backup", false, v2_bytes_},
      {"v2 of other content", other_v2_bytes, v1_bytes_, 0600,
       "config is already v2 and does not match this migration destination", false, other_v2_bytes},
      {"missing document", std::nullopt, std::nullopt, 0600, "read current config", false,
       "<unreadable>"},
      {"invalid document", std::string("{}"), std::nullopt, 0600, "current config is invalid",
       false, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(folder_.ConfigPath().c_str());
    ::unlink(Backup().c_str());
    // Both files were removed just above, so nullopt really means that no file exists and nothing
    // carries over from the previous row.
    if (c.document) {
      ASSERT_TRUE(folder_.Write("config.json", *c.document));
    }
    if (c.backup) {
      ASSERT_TRUE(folder_.Write("config.json.v1.backup.json", *c.backup));
      // Owner-only modes pass, including read-only 0400, while 0640 is refused because the group
      // could read the backup.
      ASSERT_EQ(::chmod(Backup().c_str(), c.backup_mode), 0);
    }
    // A file that doesn't exist reads as "<unreadable>", so comparing with this value later also
    // shows that a refused commit created no backup.
    std::string backup_before = folder_.Read("config.json.v1.backup.json");
    // The inode tells a rewritten file from an untouched one even when the bytes are equal, since
    // a rename into place brings a new inode.
    struct stat before {};
    ::stat(folder_.ConfigPath().c_str(), &before);

    auto got = Commit();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Resumed, c.resumed);
      EXPECT_EQ(got->SchemaVersion, "quinda.config-migration-receipt.v1");
      EXPECT_EQ(got->ConfigPath, folder_.ConfigPath());
      EXPECT_EQ(got->BackupPath, Backup());
      // The backup holds exactly the migrated version 1 bytes and passes its own check.
      EXPECT_EQ(folder_.Read("config.json.v1.backup.json"), v1_bytes_);
      EXPECT_TRUE(verifiedExistingBackup(Backup(), source_));
    } else {
      ASSERT_FALSE(got);
      // Only the start is compared, because some of these errors go on with details from the
      // system or the decoder.
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
      EXPECT_EQ(folder_.Read("config.json.v1.backup.json"), backup_before);
    }
    EXPECT_EQ(folder_.Read("config.json"), c.document_after);
    // Applies to the refused rows too: once the destination is in place, neither a confirmation
    // nor a bad backup may cause the document to be replaced.
    if (c.document && *c.document == v2_bytes_) {
      struct stat after {};
      ::stat(folder_.ConfigPath().c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino) << "a confirmation writes nothing";
    }
    ExpectNoStaged();
  }
}

// The first commit creates the backup with mode 0600 and reports Resumed as false. The second
// finds version 2 on disk, verifies that backup and reports true, without changing the decoded
// document.
TEST_F(CommitV1MigrationTest, CommittingTwiceConfirms) {
  ASSERT_TRUE(folder_.Write("config.json", v1_bytes_));
  auto first = Commit();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->Resumed);
  EXPECT_EQ(sys::testing::ModeOf(Backup()), 0600);
  auto second = Commit();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->Resumed);
  auto doc = DecodeVersioned(folder_.Read("config.json"));
  ASSERT_TRUE(doc && doc->v2);
  EXPECT_EQ(*doc->v2, destination_);
}

// Breaks the commit at three points in its order of work: backup, rename, folder sync. The further
// it got, the more remains on disk, and a plain repeat must finish from each of these states.
TEST_F(CommitV1MigrationTest, FailureAtEachStageThenResume) {
  using Op = sys::InjectFileOps::Op;
  struct Case {
    const char* name;
    Op op;
    bool after_rename;  // the fault is the folder sync after the rename
    std::string error;
    std::string document_after;
    bool backup_kept;
  };
  // Before the rename the old document stays active, so a failure leaves version 1. After the
  // rename version 2 is already visible, and only its durability is in doubt.
  const std::vector<Case> cases = {
      {"backup write fails", Op::kWrite, false, "write v1 backup: disk full", "v1", false},
      {"rename fails", Op::kRename, false, "activate v2 config: rename refused", "v1", true},
      {"folder sync after activation fails", Op::kSyncDir, true,
       "sync config directory after activation: sync refused", "v2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Backup().c_str());
    ASSERT_TRUE(folder_.Write("config.json", v1_bytes_));
    sys::InjectFileOps ops;
    // Lives outside the hook, which captures it by reference, so that the count lasts across calls
    // within one row.
    int sync_dirs = 0;
    Error refused = Error::Msg(c.op == Op::kRename ? "rename refused" : "sync refused");
    if (c.op == Op::kWrite) {
      // The staged document is written first, then the backup.
      ops.before = [&](Op op, const std::string& path) {
        // The fault is armed by path just before the backup write. Arming it from the start would
        // hit the staged document's write first and test a different stage.
        if (op == Op::kWrite && path == Backup()) ops.fail[Op::kWrite] = Error::Msg("disk full");
      };
    } else if (c.after_rename) {
      // The backup's folder sync comes first, the activation's second.
      ops.before = [&](Op op, const std::string&) {
        // Counting to 2 lets the backup's sync through and fails the one after activation.
        if (op == Op::kSyncDir && ++sync_dirs == 2) ops.fail[Op::kSyncDir] = refused;
      };
    } else {
      // Reached by the rename row alone, which needs no hook because its first rename is the one
      // to fail.
      ops.fail[c.op] = refused;
    }
    StoreEnv env;
    env.ops = &ops;
    auto got = Commit(source_, env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    // Callers can tell "nothing activated" from "activated but perhaps not durable" by this check,
    // which must hold for the late sync failure and not for the earlier ones.
    EXPECT_EQ(IsDurabilityUnknown(got.error()), c.after_rename);
    EXPECT_EQ(folder_.Read("config.json"), c.document_after == "v1" ? v1_bytes_ : v2_bytes_);
    EXPECT_EQ(folder_.Read("config.json.v1.backup.json") == v1_bytes_, c.backup_kept);
    ExpectNoStaged();

    // The same call completes or confirms the migration.
    auto again = Commit();
    ASSERT_TRUE(again) << again.error().Message();
    // Resumed follows the backup, not the earlier attempt: after the failed backup write there is
    // none to find, so the repeat creates it and reports false.
    EXPECT_EQ(again->Resumed, c.backup_kept);
    EXPECT_EQ(folder_.Read("config.json"), v2_bytes_);
  }
}

// Both documents are validated with their own message prefix. The second half holds the lock and
// checks that a commit that can't get it writes nothing.
TEST_F(CommitV1MigrationTest, RefusesInvalidArgumentsAndWaitsForTheLock) {
  ASSERT_TRUE(folder_.Write("config.json", v1_bytes_));
  Config bad = source_;
  bad.SchemaVersion = "quinda.config.v9";
  EXPECT_THAT(Commit(bad).error().Message(),
              ::testing::StartsWith("expected v1 config is invalid: "));
  ConfigV2 bad_dest = destination_;
  // An active profile that isn't among the profiles makes the destination invalid.
  bad_dest.ActiveProfile = "nobody";
  EXPECT_THAT(commitV1MigrationAt(Context::Background(), folder_.ConfigPath(), source_, bad_dest)
                  .error()
                  .Message(),
              ::testing::StartsWith("destination v2 config is invalid: "));

  // The lock is a separate file beside the config, so replacing the config by rename doesn't
  // disturb it. Holding it here keeps the commit waiting.
  auto held = sys::TryLock(folder_.ConfigPath() + ".lock", sys::LockMode::kExclusive);
  ASSERT_TRUE(held);
  CountingSleeper sleeper(kConfigLockRetry, 2);
  StoreEnv env;
  env.sleeper = &sleeper;
  auto got = Commit(source_, env);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(DeadlineExceeded()));
  EXPECT_EQ(folder_.Read("config.json"), v1_bytes_);
  // No backup exists either, so even that first lasting file is written only once the lock is
  // held.
  EXPECT_EQ(folder_.Read("config.json.v1.backup.json"), "<unreadable>");
}

}  // namespace
}  // namespace quinda::config
