/*
 * Checks how a JSON document that maps repositories to login profiles is read, validated,
 * searched, digested and changed on disk. The fixture keeps a configuration and the document side
 * by side in a temporary folder, because a change is judged against both. A change takes the
 * document its caller loaded earlier and goes through only if the affected entries in the file are
 * still as that caller saw them. The later tests derive from a second fixture with one profile,
 * and inject busy locks, failing file operations and cancellation to pin down what is on disk
 * after each.
 */
#include "internal/config/repository_accounts.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/sha256.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/encoding.hpp"
#include "internal/config/side_file.hpp"
#include "internal/config/side_file_testing.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/write.hpp"
#include "internal/sys/file_ops.hpp"
#include "internal/sys/lock.hpp"

namespace quinda::config {
namespace {

using namespace quinda::config::testing;

// The identity is derived from the given profile, so an entry matches the configuration as long as
// both are built from the same profile. The time is constant, which lets a test spell out the
// exact bytes of a file.
RepositoryAccount Entry(std::string repo, std::string uuid, std::string profile,
                        const ProfileV2& p) {
  return RepositoryAccount{std::move(repo), std::move(uuid), std::move(profile), ProfileIdentity(p),
                           "2024-05-06T07:08:09.5Z"};
}

// Size calculations in RefusesADocumentTheReaderCouldNotRead count on this being the same text
// that WriteAccounts puts on disk.
std::string Encode(const RepositoryAccounts& doc) {
  json::WriteOptions opts;
  opts.escape_html = true;
  return json::Write(json::Encode(doc), opts);
}

class RepositoryAccountsTest : public ::testing::Test {
 protected:
  // The entries in the tests name the profiles "work" and "bot", so both have to exist here before
  // a change can accept them.
  void SetUp() override {
    ConfigV2 cfg = DocumentWith({{"work", APITokenProfile()},
                                 {"bot", WorkspaceTokenProfile()},
                                 {"oauth", DirectOAuthProfile()}},
                                "work");
    // A profile must be in state "active" to be remembered; with an empty state the change ends in
    // config_changed, as the "no state" case below shows.
    for (auto& [name, p] : *cfg.Profiles) p.State = "active";
    WriteConfig(cfg);
  }
  void WriteConfig(const ConfigV2& cfg) {
    // A fatal assertion leaves only this helper. A test body that calls it goes on after a failed
    // write, with the failure recorded.
    ASSERT_TRUE(folder_.Write("config.json", encodeConfigV2(cfg).value()));
  }
  std::string AccountsPath() const { return folder_ / "repository-accounts.json"; }
  void WriteAccounts(const RepositoryAccounts& doc) {
    ASSERT_TRUE(folder_.Write("repository-accounts.json", Encode(doc)));
  }
  RepositoryAccountsLoad Load() const { return loadRepositoryAccountsAt(AccountsPath()); }
  // The same env goes to the change itself and to replaceFile, so injected file operations cover
  // the final rename as well as the staging before it.
  RepositoryAccountChange Change(const RepositoryAccounts& expected, const std::string& repo,
                                 const std::optional<RepositoryAccount>& entry,
                                 const StoreEnv& env = {}) {
    return changeRepositoryAccountAt(
        Context::Background(), folder_.ConfigPath(), expected, repo, entry,
        [&](const std::string& a, const std::string& b) { return replaceFile(a, b, env); }, env);
  }
  RepositoryAccounts With(std::vector<RepositoryAccount> entries) const {
    // Entries are taken as given, neither sorted nor checked, so tests can build documents that
    // are out of order or invalid.
    RepositoryAccounts doc = EmptyRepositoryAccounts();
    *doc.Repositories = std::move(entries);
    return doc;
  }

  ConfigFolder folder_;
};

// An absent file is a normal start and not an error. The list is written as [] and not as null,
// which the reader would refuse (see "null list" below).
TEST_F(RepositoryAccountsTest, MissingFileIsEmptyDocument) {
  auto got = Load();
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.document, EmptyRepositoryAccounts());
  EXPECT_EQ(Encode(got.document),
            R"({"schema_version":"quinda.repository-accounts.v1","repositories":[]})");
}

// A zero-byte file is refused although a missing one is fine, while {} and null count as an empty
// document. Once a schema version is written it must be the known one, and a list that is present
// must be an array.
TEST_F(RepositoryAccountsTest, FileReadingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  std::string entry = Encode(With({Entry("ws/repo", kRepoUUID, "work", APITokenProfile())}));
  const std::vector<Case> cases = {
      {"empty file", "", false},
      {"empty object", "{}", true},
      {"null", "null", true},
      {"schema only", R"({"schema_version":"quinda.repository-accounts.v1"})", true},
      {"null list", R"({"schema_version":"quinda.repository-accounts.v1","repositories":null})",
       false},
      {"other schema", R"({"schema_version":"quinda.repository-accounts.v2","repositories":[]})",
       false},
      {"unknown key",
       R"({"schema_version":"quinda.repository-accounts.v1","repositories":[],"x":1})", false},
      {"duplicate key",
       R"({"schema_version":"quinda.repository-accounts.v1","schema_version":"quinda.repository-accounts.v1"})",
       false},
      {"trailing data", "{} {}", false},
      {"invalid utf-8", "{\"schema_version\":\"\xff\"}", false},
      {"one entry", entry, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(folder_.Write("repository-accounts.json", c.bytes));
    auto got = Load();
    if (c.ok) {
      EXPECT_FALSE(got.error) << got.error.Message();
    } else {
      // A refused file gives back the empty document along with the error, so no partly read
      // entries reach a caller.
      EXPECT_EQ(CodeOf(got.error), "repository_accounts_invalid");
      EXPECT_EQ(clierr::Exit(got.error), 2);
      EXPECT_EQ(clierr::Find(got.error)->Outcome, "not_sent");
      EXPECT_EQ(got.document, EmptyRepositoryAccounts());
    }
  }
}

// The starting entry is the one FileReadingTable reads back without error, so each refusal below
// comes from the single field that was edited.
TEST_F(RepositoryAccountsTest, EntryValidationTable) {
  auto base = [] { return Entry("ws/repo", kRepoUUID, "work", APITokenProfile()); };
  struct Case {
    const char* name;
    std::function<void(RepositoryAccount&)> edit;
  };
  const std::vector<Case> bad = {
      {"repository with three parts", [](auto& e) { e.Repository = "a/b/c"; }},
      {"repository starting with a dot", [](auto& e) { e.Repository = ".ws/repo"; }},
      {"repository part too long", [](auto& e) { e.Repository = "ws/" + std::string(129, 'r'); }},
      {"unbraced uuid", [](auto& e) { e.RepositoryUUID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"; }},
      {"bad profile name", [](auto& e) { e.Profile = ".."; }},
      {"bad time", [](auto& e) { e.VerifiedAt = "2024-05-06 07:08:09Z"; }},
      {"unknown auth type", [](auto& e) { e.Identity.AuthType = "password"; }},
      {"api token without account", [](auto& e) { e.Identity.AccountUUID.clear(); }},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that edits do not pile up.
    RepositoryAccount e = base();
    c.edit(e);
    EXPECT_EQ(CodeOf(validateRepositoryAccounts(With({e})).error()), "repository_accounts_invalid");
  }
  // Every kind of login's identity passes the candidate check.
  for (const ProfileV2& p : {APITokenProfile(), RepositoryTokenProfile(), WorkspaceTokenProfile(),
                             DirectOAuthProfile(), BrokerOAuthProfile(), SimpleOAuthProfile()}) {
    // The profile name "p" is in no configuration. Validation gets nothing but the document;
    // whether a profile exists and still matches is decided when an entry is saved.
    auto s = validateRepositoryAccounts(With({Entry("ws/repo", kRepoUUID, "p", p)}));
    EXPECT_TRUE(s) << p.AuthType << " " << p.OAuthMode << " "
                   << (s ? "" : clierr::Find(s.error())->Cause().Message());
  }
  // Upper-case letters, underscores, dots and hyphens are allowed inside a name; a leading dot was
  // refused above.
  EXPECT_TRUE(validateRepositoryAccounts(
      With({Entry("WS/Repo_1.x-y", kRepoUUID, "p", APITokenProfile())})));
}

// A repository name and a UUID may each occur once in a document, but they are compared
// differently: names by exact letters, UUIDs without regard to case.
TEST_F(RepositoryAccountsTest, DuplicatesAndEntryLimit) {
  auto p = APITokenProfile();
  // The same names in other letter cases are other repositories.
  EXPECT_TRUE(validateRepositoryAccounts(With({Entry("Team/Repo", UUIDNumber(1), "work", p),
                                               Entry("team/repo", UUIDNumber(2), "work", p)})));
  // These two UUIDs differ in letter case alone and therefore count as the same one, although the
  // repository names differ.
  EXPECT_FALSE(validateRepositoryAccounts(
      With({Entry("ws/a", "{aaaaaaaa-0000-4000-8000-000000000000}", "work", p),
            Entry("ws/b", "{AAAAAAAA-0000-4000-8000-000000000000}", "work", p)})));
  // The reverse case: different UUIDs do not make a repeated name acceptable.
  EXPECT_FALSE(validateRepositoryAccounts(
      With({Entry("ws/a", UUIDNumber(1), "work", p), Entry("ws/a", UUIDNumber(2), "work", p)})));

  std::vector<RepositoryAccount> many;
  // Each entry gets its own name and UUID, so nothing but the count can cause a refusal: 1000
  // entries pass and the 1001st does not.
  for (int i = 0; i < 1000; ++i)
    many.push_back(Entry(fmt::format("ws/r{}", i), UUIDNumber(i), "work", p));
  EXPECT_TRUE(validateRepositoryAccounts(With(many)));
  many.push_back(Entry("ws/r1000", UUIDNumber(1000), "work", p));
  EXPECT_FALSE(validateRepositoryAccounts(With(many)));
}

TEST_F(RepositoryAccountsTest, ReaderCapsAndSortsAndRefusesLinks) {
  auto p = APITokenProfile();
  // Written with ws/b first; the reader has to return ws/a first, whatever order the file has.
  WriteAccounts(
      With({Entry("ws/b", UUIDNumber(2), "work", p), Entry("ws/a", UUIDNumber(1), "work", p)}));
  auto got = Load();
  ASSERT_FALSE(got.error) << got.error.Message();
  ASSERT_EQ(got.document.Repositories->size(), 2u);
  EXPECT_EQ((*got.document.Repositories)[0].Repository, "ws/a");

  // A symbolic link to a valid document is refused.
  std::string target = folder_ / "elsewhere.json";
  // The valid file is moved and then linked to, so the bytes behind the link are the ones just
  // read successfully and the link itself is the reason for the refusal.
  ASSERT_EQ(::rename(AccountsPath().c_str(), target.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), AccountsPath().c_str()), 0);
  EXPECT_EQ(CodeOf(Load().error), "repository_accounts_invalid");
  ::unlink(AccountsPath().c_str());

  // Valid JSON past the strict decoder's 64 KiB is refused.
  std::string doc = R"({"schema_version":"quinda.repository-accounts.v1","repositories":[]})";
  // Trailing spaces are legal JSON, so padding changes the size and nothing else. One byte over
  // the limit, 65537, is refused.
  ASSERT_TRUE(
      folder_.Write("repository-accounts.json", doc + std::string(65537 - doc.size(), ' ')));
  EXPECT_EQ(CodeOf(Load().error), "repository_accounts_invalid");
  // Exactly 65536 bytes still decode, which fixes the limit as inclusive.
  ASSERT_TRUE(
      folder_.Write("repository-accounts.json", doc + std::string(65536 - doc.size(), ' ')));
  EXPECT_FALSE(Load().error);
}

// Find hands out a copy, so editing the result leaves the document alone, and it matches names
// with exact letter case.
TEST_F(RepositoryAccountsTest, FindCopiesAndDigestFollowsEncoding) {
  RepositoryAccounts doc = With({Entry("ws/a", UUIDNumber(1), "work", APITokenProfile())});
  auto found = doc.Find("ws/a");
  ASSERT_TRUE(found);
  found->Profile = "other";
  EXPECT_EQ(doc.Find("ws/a")->Profile, "work");
  EXPECT_FALSE(doc.Find("WS/a"));
  std::string digest = doc.Digest();
  EXPECT_THAT(digest, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(digest.size(), 64u);
  (*doc.Repositories)[0].VerifiedAt = "2024-05-06T07:08:10Z";
  // The digest covers each entry's time too: a later verification of the same login already gives
  // another value.
  EXPECT_NE(doc.Digest(), digest);
  // The digest of the empty document is that of its exact compact bytes.
  EXPECT_EQ(EmptyRepositoryAccounts().Digest(),
            "6cfe6b97f4965b467eb3a056562cbd335a1275b1543f8bb2b68741cc2e99b3ee");
}

TEST_F(RepositoryAccountsTest, RememberWritesCompactSortedPrivateFile) {
  auto p = APITokenProfile();
  p.Username = "a<b>&c@example.com";
  RepositoryAccount e = Entry("ws/z", kRepoUUID, "work", APITokenProfile());
  e.Identity.AccountUUID = kAccountUUID;
  WriteAccounts(With({Entry("ws/m", UUIDNumber(7), "bot", WorkspaceTokenProfile())}));
  // The change is compared with what was really loaded, as a caller would do it, and not with the
  // document built in memory.
  RepositoryAccounts expected = Load().document;
  auto got = Change(expected, "ws/z", e);
  ASSERT_FALSE(got.error) << got.error.Message();
  EXPECT_TRUE(got.changed);
  std::string bytes = folder_.Read("repository-accounts.json");
  // The bytes have no spaces and no final newline, ws/m comes before ws/z, and an identity lists
  // just the keys that its kind of login uses: account_uuid for the API token, resource and
  // workspace keys for the workspace token.
  EXPECT_EQ(
      bytes,
      R"({"schema_version":"quinda.repository-accounts.v1","repositories":[)"
      R"({"repository":"ws/m","repository_uuid":"{00000007-0000-4000-8000-000000000000}","profile":"bot",)"
      R"("identity":{"auth_type":"access-token","resource_kind":"workspace",)"
      R"("resource_uuid":"{AAAAAAAA-0000-0000-0000-000000000001}",)"
      R"("workspace_uuid":"{AAAAAAAA-0000-0000-0000-000000000001}"},"verified_at":"2024-05-06T07:08:09.5Z"},)"
      R"({"repository":"ws/z","repository_uuid":"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}","profile":"work",)"
      R"("identity":{"auth_type":"api-token","account_uuid":"{11111111-2222-3333-4444-555555555555}"},)"
      R"("verified_at":"2024-05-06T07:08:09.5Z"}]})");
  // The document and its lock file are readable and writable by their owner alone.
  EXPECT_EQ(sys::testing::ModeOf(AccountsPath()), 0600);
  EXPECT_EQ(sys::testing::ModeOf(AccountsPath() + ".lock"), 0600);
  // Both lock files stay behind after a change, and no staging file does.
  EXPECT_THAT(folder_.List(),
              ::testing::ElementsAre("config.json", "config.json.lock", "repository-accounts.json",
                                     "repository-accounts.json.lock"));
  // Reading the file and encoding it again must reproduce its bytes, or the digest of a loaded
  // document would differ from the hash of the file.
  EXPECT_EQ(Load().document.Digest(), sha256::HexDigest(bytes));
}

// Each case puts one list on disk and hands the change another as the caller's view. The two must
// agree on the entry being touched, found by repository name and also by UUID; otherwise the
// result is config_changed and the file keeps its bytes.
TEST_F(RepositoryAccountsTest, CompareAndSwapTable) {
  auto work = [] { return Entry("ws/repo", kRepoUUID, "work", APITokenProfile()); };
  auto bot = [] { return Entry("ws/repo", kRepoUUID, "bot", WorkspaceTokenProfile()); };
  RepositoryAccount renamed_old = Entry("team/old-name", UUIDNumber(9), "work", APITokenProfile());
  struct Case {
    const char* name;
    std::vector<RepositoryAccount> on_disk;  // nullopt list: no file
    // When false, the file is absent and on_disk plays no part.
    bool file = true;
    std::vector<RepositoryAccount> expected;  // what the caller loaded
    std::string repo;
    std::optional<RepositoryAccount> entry;
    std::string code;  // empty: success
    bool changed;
    std::vector<std::string> after;  // repositories in the file afterwards
  };
  // Shares its UUID with renamed_old under a new name, as after a repository was renamed. Saving
  // it has to remove the old entry too, since a document may not hold one UUID twice.
  RepositoryAccount moved = Entry("team/new-name", UUIDNumber(9), "bot", WorkspaceTokenProfile());
  // Forgetting an entry that neither side has is a success with changed false. If the caller still
  // saw an entry that is gone from the file, that is a conflict. In "rename over changed old
  // entry" nothing is stored under the new name; the conflict is found through the UUID of
  // team/old-name, which the caller did not know about.
  const std::vector<Case> cases = {
      {"add to missing file", {}, false, {}, "ws/repo", work(), "", true, {"ws/repo"}},
      {"replace unchanged entry",
       {work()},
       true,
       {work()},
       "ws/repo",
       bot(),
       "",
       true,
       {"ws/repo"}},
      {"replace changed entry",
       {bot()},
       true,
       {work()},
       "ws/repo",
       work(),
       "config_changed",
       false,
       {"ws/repo"}},
      {"add where another appeared",
       {work()},
       true,
       {},
       "ws/repo",
       work(),
       "config_changed",
       false,
       {"ws/repo"}},
      {"forget present entry", {work()}, true, {work()}, "ws/repo", std::nullopt, "", true, {}},
      {"forget absent entry", {}, false, {}, "ws/repo", std::nullopt, "", false, {}},
      {"forget entry already gone",
       {},
       true,
       {work()},
       "ws/repo",
       std::nullopt,
       "config_changed",
       false,
       {}},
      {"rename keeps uuid",
       {renamed_old},
       true,
       {renamed_old},
       "team/new-name",
       moved,
       "",
       true,
       {"team/new-name"}},
      {"rename over changed old entry",
       {renamed_old},
       true,
       {},
       "team/new-name",
       moved,
       "config_changed",
       false,
       {"team/old-name"}},
      {"bad repository name",
       {},
       false,
       {},
       "ws/repo/x",
       std::nullopt,
       "repository_accounts_invalid",
       false,
       {}},
      {"entry for another repository",
       {},
       false,
       {},
       "ws/other",
       work(),
       "repository_accounts_invalid",
       false,
       {}},
      {"unknown profile",
       {},
       false,
       {},
       "ws/repo",
       Entry("ws/repo", kRepoUUID, "ghost", APITokenProfile()),
       "config_changed",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(AccountsPath().c_str());
    if (c.file) WriteAccounts(With(c.on_disk));
    // For an absent file Read gives "<unreadable>", so the comparison below also proves that a
    // refused change created no file.
    std::string before = folder_.Read("repository-accounts.json");
    auto got = Change(With(c.expected), c.repo, c.entry);
    if (c.code.empty()) {
      EXPECT_FALSE(got.error) << got.error.Message();
    } else {
      EXPECT_EQ(CodeOf(got.error), c.code);
    }
    EXPECT_EQ(got.changed, c.changed);
    // Covers refusals as well as the successful call that had nothing to do.
    if (!c.changed) {
      EXPECT_EQ(folder_.Read("repository-accounts.json"), before);
    }
    std::vector<std::string> after;
    // A missing file loads as an empty document, so an empty after list fits both a file without
    // entries and no file.
    RepositoryAccountsLoad now = Load();
    for (const auto& e : *now.document.Repositories) after.push_back(e.Repository);
    EXPECT_EQ(after, c.after);
    // No name with the staging prefix may remain, whether the change was saved or refused.
    for (const auto& name : folder_.List())
      EXPECT_FALSE(name.starts_with(".repository-accounts-")) << name;
  }
}

// Remembering an entry requires that the profile in the configuration is still the login that was
// verified: same identity, active, and with no credential change pending. Each edit breaks one of
// these, and the result is a conflict with exit code 6, not an invalid document.
TEST_F(RepositoryAccountsTest, ProfileMustStillBeTheRememberedLogin) {
  RepositoryAccount e = Entry("ws/repo", kRepoUUID, "work", APITokenProfile());
  struct Case {
    const char* name;
    std::function<void(ConfigV2&)> edit;
  };
  const std::vector<Case> cases = {
      {"another account",
       [](ConfigV2& c) {
         (*c.Profiles)["work"].AccountUUID = "{99999999-2222-3333-4444-555555555555}";
       }},
      {"quarantined",
       [](ConfigV2& c) {
         // The whole login is replaced by a bare OAuth profile that waits for reauthorization, so
         // neither its type nor its state fits the entry any more.
         ProfileV2 q;
         q.AuthType = "oauth";
         q.Policy = "read-only";
         q.State = "reauthorization_required";
         (*c.Profiles)["work"] = q;
       }},
      {"pending generation",
       [](ConfigV2& c) { (*c.Profiles)["work"].PendingCredentialGeneration = 5; }},
      {"no state", [](ConfigV2& c) { (*c.Profiles)["work"].State = ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is rebuilt for each case, so an earlier edit cannot be what causes a later
    // refusal.
    ConfigV2 cfg = DocumentWith({{"work", APITokenProfile()}});
    (*cfg.Profiles)["work"].State = "active";
    c.edit(cfg);
    WriteConfig(cfg);
    auto got = Change(EmptyRepositoryAccounts(), "ws/repo", e);
    EXPECT_EQ(CodeOf(got.error), "config_changed");
    EXPECT_EQ(clierr::Exit(got.error), 6);
    EXPECT_FALSE(got.changed);
    // The refusal comes before anything is saved: the file does not exist even now.
    EXPECT_EQ(folder_.Read("repository-accounts.json"), "<unreadable>");
  }
  // A version 1 configuration has no version 2 logins at all.
  ASSERT_TRUE(folder_.Write("config.json", encodeConfigV1(Default()).value()));
  EXPECT_EQ(CodeOf(Change(EmptyRepositoryAccounts(), "ws/repo", e).error), "config_changed");
}

// Replaces the setup of the base fixture with a configuration of one active profile. A change with
// entry_ would succeed in it, so a failure in these tests comes from the lock, file operation or
// context that the test disturbs.
class RepositoryAccountsLockedTest : public RepositoryAccountsTest {
 protected:
  void SetUp() override {
    ConfigV2 cfg = DocumentWith({{"work", APITokenProfile()}});
    (*cfg.Profiles)["work"].State = "active";
    WriteConfig(cfg);
  }
  RepositoryAccount entry_ = Entry("ws/repo", kRepoUUID, "work", APITokenProfile());
};

// A change needs both locks, so it has to wait for whichever one is taken and give up with the
// deadline error, exit code 8, without writing.
TEST_F(RepositoryAccountsLockedTest, EitherBusyLockEndsAtTheDeadline) {
  for (const char* lock_name : {"config.json.lock", "repository-accounts.json.lock"}) {
    SCOPED_TRACE(lock_name);
    // Declared inside the loop, so each round blocks one lock and the two waits are tested
    // separately.
    auto held = sys::TryLock(folder_ / lock_name, sys::LockMode::kExclusive);
    ASSERT_TRUE(held) << held.error().Message();
    // Three waits are set up, and exactly three must be counted: the change tries again after a
    // wait and stops when the sleeper reports the end.
    CountingSleeper sleeper(kConfigLockRetry, 3);
    StoreEnv env;
    env.sleeper = &sleeper;
    auto got = Change(EmptyRepositoryAccounts(), "ws/repo", entry_, env);
    EXPECT_TRUE(got.error.Is(DeadlineExceeded()));
    EXPECT_EQ(clierr::Exit(got.error), 8);
    EXPECT_FALSE(got.changed);
    EXPECT_EQ(sleeper.waits, 3);
    EXPECT_EQ(folder_.Read("repository-accounts.json"), "<unreadable>");
  }
}

TEST_F(RepositoryAccountsLockedTest, BothLocksAreHeldDuringTheChange) {
  // While the file is being renamed into place, neither lock can be taken.
  sys::InjectFileOps ops;
  // Shows that the hook really ran. Without it the test would pass even if the rename bypassed the
  // injected operations.
  bool checked = false;
  ops.before = [&](sys::InjectFileOps::Op op, const std::string&) {
    // The rename is the moment when the new content becomes visible, so it is where both locks
    // matter most.
    if (op != sys::InjectFileOps::Op::kRename) return;
    checked = true;
    for (const char* lock_name : {"config.json.lock", "repository-accounts.json.lock"}) {
      // This attempt comes from the same process that holds the lock and must fail all the same,
      // so the lock has to exclude a second opener within one process as well.
      auto other = sys::TryLock(folder_ / lock_name, sys::LockMode::kExclusive);
      EXPECT_FALSE(other) << lock_name;
      if (!other) {
        // The failure must be the busy kind; a missing or unreadable lock file would also fail to
        // lock and prove nothing.
        EXPECT_TRUE(sys::IsLockBusy(other.error()));
      }
    }
  };
  StoreEnv env;
  env.ops = &ops;
  auto got = Change(EmptyRepositoryAccounts(), "ws/repo", entry_, env);
  EXPECT_FALSE(got.error) << got.error.Message();
  EXPECT_TRUE(checked);
  // Released afterwards.
  EXPECT_TRUE(sys::TryLock(folder_ / "config.json.lock", sys::LockMode::kExclusive));
  EXPECT_TRUE(sys::TryLock(folder_ / "repository-accounts.json.lock", sys::LockMode::kExclusive));
}

TEST_F(RepositoryAccountsLockedTest, LockFileThatIsNotRegularIsRefused) {
  for (const char* lock_name : {"config.json.lock", "repository-accounts.json.lock"}) {
    SCOPED_TRACE(lock_name);
    std::string lock = folder_ / lock_name;
    ::unlink(lock.c_str());
    // The link points to an existing regular file, so the refusal is due to the link and not to a
    // missing target. Both lock files give the code of the accounts document, even the one that
    // belongs to the configuration.
    ASSERT_EQ(::symlink((folder_ / "config.json").c_str(), lock.c_str()), 0);
    auto got = Change(EmptyRepositoryAccounts(), "ws/repo", entry_);
    EXPECT_EQ(CodeOf(got.error), "repository_accounts_invalid");
    EXPECT_FALSE(got.changed);
    ::unlink(lock.c_str());
  }
}

// What a caller is told depends on which side of the rename the failure falls: before it nothing
// has changed, after it the new file is in place even though an error is returned.
TEST_F(RepositoryAccountsLockedTest, FailuresAroundTheRename) {
  {
    SCOPED_TRACE("folder sync fails after the rename");
    sys::InjectFileOps ops;
    ops.fail[sys::InjectFileOps::Op::kSyncDir] = Error::Msg("sync failed");
    StoreEnv env;
    env.ops = &ops;
    auto got = Change(EmptyRepositoryAccounts(), "ws/repo", entry_, env);
    // Here changed is true together with an error, so a caller has to look at both. The entry can
    // be read back; what is unknown is whether it would survive a crash.
    EXPECT_TRUE(got.changed);
    EXPECT_EQ(CodeOf(got.error), "repository_account_save_uncertain");
    EXPECT_EQ(clierr::Exit(got.error), 6);
    EXPECT_TRUE(IsDurabilityUnknown(got.error));
    EXPECT_TRUE(Load().document.Find("ws/repo"));
  }
  {
    // The block above left ws/repo in the file. It has to be removed first, or the empty expected
    // document would end in config_changed before the rename is reached.
    SCOPED_TRACE("rename fails");
    ::unlink(AccountsPath().c_str());
    // Called directly because Change always passes replaceFile, and this case needs a replacement
    // step that fails.
    auto got = changeRepositoryAccountAt(
        Context::Background(), folder_.ConfigPath(), EmptyRepositoryAccounts(), "ws/repo", entry_,
        [](const std::string&, const std::string&) -> Status { return Fail("rename refused"); });
    EXPECT_FALSE(got.changed);
    // The error of the replacement step comes through unaltered.
    EXPECT_EQ(got.error.Message(), "rename refused");
    EXPECT_EQ(folder_.Read("repository-accounts.json"), "<unreadable>");
    for (const auto& name : folder_.List()) EXPECT_FALSE(name.starts_with(".repository-accounts-"));
  }
  {
    SCOPED_TRACE("context ends while staging");
    Context parent = Context::Background().WithCancel();
    sys::InjectFileOps ops;
    ops.before = [&](sys::InjectFileOps::Op op, const std::string&) {
      // Cancelling at the sync of the staged file falls after the locks were taken and before the
      // rename, so the context has to be checked once more before the file is replaced.
      if (op == sys::InjectFileOps::Op::kSync) parent.Cancel();
    };
    StoreEnv env;
    env.ops = &ops;
    // Change uses the background context, so the cancellable one has to be passed in directly.
    auto got = changeRepositoryAccountAt(
        parent, folder_.ConfigPath(), EmptyRepositoryAccounts(), "ws/repo", entry_,
        [&](const std::string& a, const std::string& b) { return replaceFile(a, b, env); }, env);
    EXPECT_TRUE(got.error.Is(Canceled()));
    EXPECT_FALSE(got.changed);
    EXPECT_EQ(folder_.Read("repository-accounts.json"), "<unreadable>");
  }
  {
    SCOPED_TRACE("file broken while staging");
    sys::InjectFileOps ops;
    ops.before = [&](sys::InjectFileOps::Op op, const std::string&) {
      // The file appears with unusable content after the first read of it. The change must read
      // again before the rename and stop there, leaving the foreign "[]" in place instead of
      // overwriting it.
      if (op == sys::InjectFileOps::Op::kSync) folder_.Write("repository-accounts.json", "[]");
    };
    StoreEnv env;
    env.ops = &ops;
    auto got = Change(EmptyRepositoryAccounts(), "ws/repo", entry_, env);
    EXPECT_EQ(CodeOf(got.error), "repository_accounts_invalid");
    EXPECT_EQ(folder_.Read("repository-accounts.json"), "[]");
  }
}

// A change must not save a document that the next load would refuse for its size. Entries here
// take more than 200 bytes each, so the byte limit is reached long before the limit of 1000
// entries.
TEST_F(RepositoryAccountsLockedTest, RefusesADocumentTheReaderCouldNotRead) {
  // Fill the file to just under what the reader decodes; one more entry
  // would pass it.
  // Every entry encodes to the same length, so the count follows from two sizes.
  RepositoryAccounts doc = EmptyRepositoryAccounts();
  auto add = [&](int i) {
    // The number is padded to four digits to keep the length of all names equal.
    doc.Repositories->push_back(
        Entry(fmt::format("ws/r{:04d}", i), UUIDNumber(i + 100), "work", APITokenProfile()));
  };
  add(0);
  std::size_t one = Encode(doc).size();
  add(1);
  // The difference between two entries and one includes the comma between them, so it is the true
  // cost of each further entry.
  std::size_t per_entry = Encode(doc).size() - one;
  // The division rounds down. With a limit of 1000, a first size of 300 and 200 per entry, it
  // gives 1 + 700 / 200 = 4 entries and 900 bytes; a fifth would make 1100.
  std::size_t count = 1 + (kMaxRepositoryAccountsDecodeBytes - one) / per_entry;
  // Entries 0 and 1 were added for the measurement, so filling goes on at 2.
  for (std::size_t i = 2; i < count; ++i) add(static_cast<int>(i));
  ASSERT_LE(Encode(doc).size(), kMaxRepositoryAccountsDecodeBytes);
  ASSERT_GT(Encode(doc).size() + per_entry, kMaxRepositoryAccountsDecodeBytes);
  WriteAccounts(doc);
  std::string before = folder_.Read("repository-accounts.json");
  auto loaded = Load();
  ASSERT_FALSE(loaded.error) << loaded.error.Message();
  auto got =
      Change(loaded.document, "ws/zzzz", Entry("ws/zzzz", kRepoUUID, "work", APITokenProfile()));
  EXPECT_EQ(CodeOf(got.error), "repository_accounts_invalid");
  EXPECT_EQ(clierr::Find(got.error)->Message,
            "Repository choices exceed their limit or contain invalid data; nothing was saved.");
  EXPECT_FALSE(got.changed);
  EXPECT_EQ(folder_.Read("repository-accounts.json"), before);
  EXPECT_FALSE(Load().error);
  // Forgetting one still works.
  auto forget = Change(loaded.document, "ws/r0000", std::nullopt);
  // The refused change left the file as it was, so the document loaded before is still a valid
  // expectation, and a shorter result passes the size check.
  EXPECT_FALSE(forget.error) << forget.error.Message();
  EXPECT_TRUE(forget.changed);
}

}  // namespace
}  // namespace quinda::config
