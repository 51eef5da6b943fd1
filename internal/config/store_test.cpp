/*
 * Exercises the configuration store against real files in a temporary folder, from encoding and
 * saving to guarded updates, injected faults and lock contention. A typical test puts a document
 * in place directly, calls one store function, then compares the error text and the bytes or
 * decoded document left on disk. Refusals are checked twice over, by their error and by the
 * unchanged document, often also by the lack of staged files. Faults and waits come in through
 * StoreEnv, while the tests of real contention fork child processes that compete for the same lock
 * file.
 */
#include "internal/config/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/clierr/error.hpp"
#include "internal/config/decode.hpp"
#include "internal/config/side_file_testing.hpp"
#include "internal/config/testing.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/lock.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::config {
namespace {

using namespace quinda::config::testing;
namespace fs = std::filesystem;

// Each test gets its own fixture and so its own folder. The helpers read and write the document
// without the store and without its lock, so a test can plant content the store would refuse to
// write and can judge results independently of the code under test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two folder levels below the temporary root are named here but not created, so a test that
    // does not call Write or create_directories first also exercises the store's creation of its
    // folder.
    dir_ = root_ + "/cfg/quinda";
    path_ = dir_ + "/config.json";
  }

  // Gives the raw bytes, and an empty string when the document cannot be opened, so a test that
  // cares about absence checks fs::exists instead.
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& bytes) {
    fs::create_directories(dir_);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any store call can read it.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  void WriteV2(const ConfigV2& cfg) { Write(encodeConfigV2(cfg).value()); }
  // A version 1 document of one API-token login "a", not the active one.
  static Config OneLoginV1() {
    Config cfg = Default();
    cfg.Profiles["a"] = V1APITokenProfile();
    return cfg;
  }
  // Fails the test but still returns an empty ConfigV2 when the document is invalid or of version
  // 1, because the ASSERT macros cannot be used in a function that returns a value. The failure
  // text tells the two cases apart.
  ConfigV2 ReadV2() const {
    auto doc = DecodeVersioned(Read());
    EXPECT_TRUE(doc && doc->v2) << (doc ? "v1" : doc.error().Message());
    return doc && doc->v2 ? *doc->v2 : ConfigV2{};
  }
  // Files in the folder other than the document and its lock.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    // Iterating over a missing folder would throw, and a folder that was never created has no
    // leftovers.
    if (!fs::exists(dir_)) return out;
    // Directory order is unspecified, so a caller that expects more than one name has to sort the
    // result.
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename();
      if (name != "config.json" && name != "config.json.lock") out.push_back(name);
    }
    return out;
  }

  Context bg_ = Context::Background();
  // Members are initialized in declaration order, so tmp_ has to stay above root_, which takes its
  // path from it.
  testsupport::TempDir tmp_{"quinda-store-test"};
  std::string root_ = tmp_.Path(), dir_, path_;
};

// A writer killed between staging and rename leaves its staged file; the
// next write of the folder takes those of its own kind away, and leaves what
// a writer still at work staged since this process started.
TEST_F(StoreTest, WriteTakesAwayWhatAKilledWriterStaged) {
  fs::create_directories(dir_);
  const std::string stale = dir_ + "/.config-v2-4711";
  const std::string fresh = dir_ + "/.config-v2-4712";
  const std::string other = dir_ + "/.repository-accounts-4713";
  // All three files hold the same cut-off JSON, so what separates them is the name prefix and the
  // modification time.
  for (const auto& p : {stale, fresh, other}) std::ofstream(p) << "{\"sche";
  // One hour back lies before the start of this test process, which is the line between an
  // abandoned staged file and one possibly still in use. The file ending in 4712 keeps its current
  // time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(stale, old);
  fs::last_write_time(other, old);
  ASSERT_TRUE(saveV2At(bg_, path_, DefaultV2()));
  std::vector<std::string> left = Leftovers();
  std::sort(left.begin(), left.end());
  // 4711 is old and has the store's prefix, so it goes. 4712 has the prefix but is too recent, and
  // 4713 is old but of another kind, so both stay.
  EXPECT_EQ(left, (std::vector<std::string>{".config-v2-4712", ".repository-accounts-4713"}));
}

TEST_F(StoreTest, EmptyV2DocumentIs61Bytes) {
  ASSERT_TRUE(ensureV2InitializedAt(bg_, path_));
  std::string bytes = Read();
  EXPECT_EQ(bytes, "{\n  \"schema_version\": \"quinda.config.v2\",\n  \"profiles\": {}\n}\n");
  // The count is 2 for the opening line, 40 for schema_version, 17 for the empty profiles and 2
  // for the closing brace, line feeds included.
  EXPECT_EQ(bytes.size(), 61u);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Leftovers().empty());

  // A second run reads the document and writes nothing.
  struct stat before {};
  stat(path_.c_str(), &before);
  ASSERT_TRUE(ensureV2InitializedAt(bg_, path_));
  struct stat after {};
  stat(path_.c_str(), &after);
  // A replacement renames a newly created file over the path, which would give it another inode,
  // so an equal inode shows that no rename took place.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(StoreTest, EnsureRefusesV1AndInvalid) {
  Write(encodeConfigV1(Default()).value());
  EXPECT_EQ(ensureV2InitializedAt(bg_, path_).error().Message(),
            "v1 configuration requires explicit migration");
  Write("{}");
  // The error carries a stable code for callers, while the decoder's own message remains reachable
  // as its cause. Both are pinned here.
  const Error invalid = ensureV2InitializedAt(bg_, path_).error();
  ASSERT_NE(clierr::Find(invalid), nullptr);
  EXPECT_EQ(clierr::Find(invalid)->Code, "config_invalid");
  EXPECT_EQ(clierr::Find(invalid)->Cause().Message(), "config schema_version is required");
  // An invalid document is kept as it was rather than treated as a missing one and initialized.
  EXPECT_EQ(Read(), "{}");
}

TEST_F(StoreTest, EncodingOrderOmissionAndEscaping) {
  ProfileV2 p = BrokerOAuthProfile();
  p.OAuthIssuerID = "issuer<&>_0123456789";
  // The profiles are listed with zeta first on purpose, so the expected text, with alpha first,
  // shows the ordering by name.
  ConfigV2 cfg = DocumentWith({{"zeta", WorkspaceTokenProfile()}, {"alpha", p}}, "alpha");
  // The two profiles fill different optional members, so one comparison covers both presence and
  // omission: zeta shows no OAuth member at all, and alpha no resource or workspace member.
  std::string out = encodeConfigV2(cfg).value();
  EXPECT_EQ(out,
            "{\n"
            "  \"schema_version\": \"quinda.config.v2\",\n"
            "  \"active_profile\": \"alpha\",\n"
            "  \"profiles\": {\n"
            "    \"alpha\": {\n"
            "      \"auth_type\": \"oauth\",\n"
            "      \"policy\": \"admin\",\n"
            "      \"account_uuid\": \"{11111111-2222-3333-4444-555555555555}\",\n"
            "      \"oauth_mode\": \"organization\",\n"
            "      \"oauth_issuer_origin\": \"https://broker.example.com\",\n"
            "      \"oauth_issuer_id\": \"issuer\\u003c\\u0026\\u003e_0123456789\",\n"
            "      \"oauth_protocol_version\": \"quinda.oauth.v1\",\n"
            "      \"oauth_policy\": \"admin\",\n"
            "      \"oauth_grant_version\": 4,\n"
            "      \"oauth_consumer_generation_id\": \"consumer-gen-0123456789\",\n"
            "      \"oauth_expected_scopes\": [\n"
            "        \"account\",\n"
            "        \"pullrequest:write\",\n"
            "        \"repository\"\n"
            "      ],\n"
            "      \"oauth_issuer_root_jwk_thumbprint\": \"" +
                std::string(kThumbprint) +
                "\",\n"
                "      \"oauth_keyset_generation\": 5,\n"
                "      \"oauth_store_epoch\": 6,\n"
                "      \"credential_generation\": 7\n"
                "    },\n"
                "    \"zeta\": {\n"
                "      \"auth_type\": \"access-token\",\n"
                "      \"policy\": \"automation\",\n"
                "      \"resource_kind\": \"workspace\",\n"
                "      \"resource_uuid\": \"{AAAAAAAA-0000-0000-0000-000000000001}\",\n"
                "      \"workspace_uuid\": \"{AAAAAAAA-0000-0000-0000-000000000001}\",\n"
                "      \"credential_generation\": 1\n"
                "    }\n"
                "  }\n"
                "}\n");

  // The same layout rules hold for version 1: no active profile is set, so active_profile is
  // absent, and the profile shows just the two members that were filled.
  Config v1 = Default();
  Profile access;
  access.AuthType = "access-token";
  access.Policy = "admin";
  v1.Profiles["a"] = access;
  EXPECT_EQ(encodeConfigV1(v1).value(),
            "{\n  \"schema_version\": \"quinda.config.v1\",\n  \"profiles\": {\n    \"a\": {\n"
            "      \"auth_type\": \"access-token\",\n      \"policy\": \"admin\"\n    }\n  }\n}\n");
}

TEST_F(StoreTest, SaveV2ReplacesV2AndRefusesOthers) {
  ASSERT_TRUE(saveV2At(bg_, path_, DocumentWith({{"work", APITokenProfile()}}, "work")));
  EXPECT_EQ(ReadV2().ActiveProfile, "work");
  ASSERT_TRUE(saveV2At(bg_, path_, DefaultV2()));
  EXPECT_EQ(ReadV2(), DefaultV2());

  // The active profile has to name an entry of the profiles, and the default document has none, so
  // any name breaks the rule.
  ConfigV2 invalid = DefaultV2();
  invalid.ActiveProfile = "ghost";
  EXPECT_EQ(saveV2At(bg_, path_, invalid).error().Message(),
            "active profile \"ghost\" does not exist");

  Write(encodeConfigV1(Default()).value());
  EXPECT_EQ(saveV2At(bg_, path_, DefaultV2()).error().Message(),
            "config v1 must be migrated with a verified backup before v2 can be saved");

  // The schema version is right but the required profiles member is missing. Such a document is
  // refused rather than overwritten, since replacing it would destroy whatever a person might
  // still recover from it.
  Write("{\"schema_version\":\"quinda.config.v2\"}");
  EXPECT_EQ(saveV2At(bg_, path_, DefaultV2()).error().Message(),
            "refusing to replace invalid config: invalid v2 config envelope");
  EXPECT_EQ(Read(), "{\"schema_version\":\"quinda.config.v2\"}");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(StoreTest, SaveV1ReplacesV1AndRefusesV2) {
  Config cfg = OneLoginV1();
  ASSERT_TRUE(saveV1At(bg_, path_, cfg));
  // The second save differs from the first in the active profile, so the decoded comparison below
  // shows that the later document replaced the earlier one.
  cfg.ActiveProfile = "a";
  ASSERT_TRUE(saveV1At(bg_, path_, cfg));
  auto doc = DecodeVersioned(Read());
  ASSERT_TRUE(doc && doc->v1);
  EXPECT_EQ(*doc->v1, cfg);

  Config bad = cfg;
  bad.Profiles["a"].Username.clear();
  EXPECT_EQ(saveV1At(bg_, path_, bad).error().Message(),
            "profile \"a\": API token username is required");

  WriteV2(DefaultV2());
  EXPECT_EQ(saveV1At(bg_, path_, cfg).error().Message(),
            "refusing to replace quinda.config.v2 with v1");
  Write("not json");
  // rfind with position 0 can match at the start alone, so comparing it with 0 tests for a prefix.
  // The parser's own wording after the prefix is left open.
  EXPECT_EQ(saveV1At(bg_, path_, cfg)
                .error()
                .Message()
                .rfind("refusing to replace invalid config: parse config: ", 0),
            0u);
}

// A version 1 change is read, made and written under the lock; one that
// changes nothing or fails writes nothing, and neither does a missing or a
// version 2 document, each with its own refusal.
TEST_F(StoreTest, UpdateV1WritesOnlyWhatTheChangeMade) {
  const Error missing = Error::Msg("no document");
  // Builds a change that covers the three answers updateV1At has to handle: false when the name is
  // already active, an error for the name "refused", and true after an edit. The equality test
  // comes first, so passing the current name touches nothing.
  auto setActive = [](std::string name) {
    return [name](Config& cfg) -> Result<bool> {
      if (cfg.ActiveProfile == name) return false;
      if (name == "refused") return Fail("refused by the change");
      cfg.ActiveProfile = name;
      return true;
    };
  };
  // The change is not what decides here: without a document the caller's own missing error comes
  // back, and no document is created.
  EXPECT_EQ(updateV1At(bg_, path_, setActive("a"), missing).error().Message(), "no document");
  EXPECT_FALSE(fs::exists(path_));

  Config cfg = OneLoginV1();
  ASSERT_TRUE(saveV1At(bg_, path_, cfg));
  const std::string before = Read();
  // The active profile is still empty in cfg, so asking for that same value makes the change
  // answer false, which counts as success.
  ASSERT_TRUE(updateV1At(bg_, path_, setActive(cfg.ActiveProfile), missing));
  EXPECT_EQ(updateV1At(bg_, path_, setActive("refused"), missing).error().Message(),
            "refused by the change");
  // One comparison covers both calls above, the one that changed nothing and the one that failed.
  EXPECT_EQ(Read(), before);

  ASSERT_TRUE(updateV1At(bg_, path_, setActive("a"), missing));
  cfg.ActiveProfile = "a";
  auto doc = DecodeVersioned(Read());
  ASSERT_TRUE(doc && doc->v1);
  EXPECT_EQ(*doc->v1, cfg);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  WriteV2(DefaultV2());
  // The name "b" differs from the active one, so the change itself would have answered true; the
  // refusal comes from the document's version.
  EXPECT_EQ(updateV1At(bg_, path_, setActive("b"), missing).error().Message(),
            "configuration version changed during the update");
}

TEST_F(StoreTest, CompareAndSwapWholeDocument) {
  ConfigV2 start = DocumentWith({{"work", APITokenProfile()}});
  WriteV2(start);
  ConfigV2 dest =
      DocumentWith({{"work", APITokenProfile()}, {"ci", WorkspaceTokenProfile()}}, "ci");
  ASSERT_TRUE(compareAndSwapV2At(bg_, path_, start, dest));
  EXPECT_EQ(ReadV2(), dest);

  // Repeating it conflicts: the document already is the destination.
  std::string before = Read();
  EXPECT_EQ(compareAndSwapV2At(bg_, path_, start, dest).error().Message(),
            "config-v2 changed before the guarded update");
  EXPECT_EQ(Read(), before);

  ConfigV2 invalid = DefaultV2();
  // An unset profiles member is not the same as an empty map: the empty map is valid, while the
  // unset one fails the envelope check. Each argument is tried with it in turn, so the message
  // names the snapshot at fault.
  invalid.Profiles.reset();
  EXPECT_EQ(compareAndSwapV2At(bg_, path_, invalid, dest).error().Message(),
            "expected config-v2 snapshot is invalid: invalid v2 config envelope");
  EXPECT_EQ(compareAndSwapV2At(bg_, path_, dest, invalid).error().Message(),
            "destination config-v2 snapshot is invalid: invalid v2 config envelope");

  // A scope list that differs only in order is a change.
  ConfigV2 scopes = DocumentWith({{"b", BrokerOAuthProfile()}});
  WriteV2(scopes);
  ConfigV2 reordered = scopes;
  // Binds to the list inside reordered, so the swap below alters the expected snapshot and not the
  // document written from scopes.
  auto& list = *(*reordered.Profiles)["b"].OAuthExpectedScopes;
  std::swap(list[0], list[1]);
  EXPECT_FALSE(compareAndSwapV2At(bg_, path_, reordered, DefaultV2()));

  Write(encodeConfigV1(Default()).value());
  // Expected and destination are equal and valid here, so the version 1 document on disk is the
  // sole cause of the refusal.
  EXPECT_EQ(compareAndSwapV2At(bg_, path_, DefaultV2(), DefaultV2()).error().Message(),
            "config-v2 compare-and-swap refused a legacy document");
}

// The changes of a read document laid over what another process wrote since:
// entries the change does not write stay as the other process left them.
TEST_F(StoreTest, CompareAndSwapOfChangesKeepsOtherWriters) {
  ProfileV2 work = APITokenProfile();
  ProfileV2 ci = WorkspaceTokenProfile();
  ProfileV2 moved = APITokenProfile();
  moved.Policy = "automation";
  // The snapshot the caller is taken to have read, shared by every case. A case's change is the
  // difference between this and its destination, not the destination as a whole.
  const ConfigV2 read = DocumentWith({{"work", work}}, "work");
  struct Case {
    const char* name;
    ConfigV2 now;                    // what another process left
    ConfigV2 destination;            // the change from read
    std::optional<ConfigV2> result;  // none: refused as changed
    DefaultChange change = DefaultChange::kYield;
  };
  // In the case of the default given back, the change runs from work active to none, with work
  // rewritten as moved. The current active profile is other, not the expected work, so a yielding
  // change leaves it, while moved is still written. In the case of the removed default, work is
  // the same in read and destination, so it is not part of the change and is not brought back; the
  // result holds new alone.
  const std::vector<Case> cases = {
      {"nothing moved", read, DocumentWith({{"work", work}, {"new", ci}}, "new"),
       DocumentWith({{"work", work}, {"new", ci}}, "new")},
      {"another login was added", DocumentWith({{"work", work}, {"other", ci}}, "work"),
       DocumentWith({{"work", work}, {"new", ci}}, "work"),
       DocumentWith({{"work", work}, {"other", ci}, {"new", ci}}, "work")},
      {"a claimed default stands over another choice",
       DocumentWith({{"work", work}, {"other", ci}}, "other"),
       DocumentWith({{"work", work}, {"new", ci}}, "new"),
       DocumentWith({{"work", work}, {"other", ci}, {"new", ci}}, "new"), DefaultChange::kClaim},
      {"a default that yields leaves another choice",
       DocumentWith({{"work", work}, {"other", ci}}, "other"),
       DocumentWith({{"work", work}, {"new", ci}}, "new"),
       DocumentWith({{"work", work}, {"other", ci}, {"new", ci}}, "other")},
      {"a claimed default stands over a default removed meanwhile", DocumentWith({}, ""),
       DocumentWith({{"work", work}, {"new", ci}}, "new"), DocumentWith({{"new", ci}}, "new"),
       DefaultChange::kClaim},
      {"a default given back does not undo another choice",
       DocumentWith({{"work", work}, {"other", ci}}, "other"), DocumentWith({{"work", moved}}, ""),
       DocumentWith({{"work", moved}, {"other", ci}}, "other")},
      {"the written login itself changed", DocumentWith({{"work", moved}}, "work"),
       DocumentWith({{"work", ci}}, "work"), std::nullopt},
      {"a login to add appeared meanwhile", DocumentWith({{"work", work}, {"new", work}}, "work"),
       DocumentWith({{"work", work}, {"new", ci}}, "work"), std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message, since the assertions are shared by all cases.
    SCOPED_TRACE(c.name);
    WriteV2(c.now);
    const std::string before = Read();
    Status s = compareAndSwapV2ChangesAt(bg_, path_, read, c.destination, c.change);
    if (c.result) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(ReadV2(), *c.result);
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(ErrConfigV2Changed()));
      // A conflict in one entry refuses the whole change, so even parts that would have fitted are
      // not written.
      EXPECT_EQ(Read(), before);
    }
  }
  // A default that names a login removed meanwhile would break the document.
  const ConfigV2 two = DocumentWith({{"work", work}, {"other", ci}}, "work");
  WriteV2(DocumentWith({{"work", work}}, "work"));
  Status s = compareAndSwapV2ChangesAt(bg_, path_, two,
                                       DocumentWith({{"work", work}, {"other", ci}}, "other"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrConfigV2Changed()));
  EXPECT_EQ(ReadV2(), DocumentWith({{"work", work}}, "work"));
}

TEST_F(StoreTest, CompareAndSwapOnMissingFileCreatesNothing) {
  auto s = compareAndSwapV2At(bg_, path_, DefaultV2(), DefaultV2());
  ASSERT_FALSE(s);
  // The system error stays recognizable along the chain, so a caller can tell a missing document
  // from a conflict. Even adding a profile, expected to be absent, does not create one.
  EXPECT_TRUE(sys::IsNotExist(s.error()));
  auto p = compareAndSwapV2ProfileOptionalAt(bg_, path_, "a", std::nullopt, APITokenProfile());
  ASSERT_FALSE(p);
  EXPECT_TRUE(sys::IsNotExist(p.error()));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(StoreTest, CompareAndSwapProfile) {
  WriteV2(DocumentWith({{"work", APITokenProfile()}}, "work"));
  // Add.
  ASSERT_TRUE(
      compareAndSwapV2ProfileOptionalAt(bg_, path_, "ci", std::nullopt, WorkspaceTokenProfile()));
  // Adding again conflicts; so does expecting a profile that is not there.
  EXPECT_EQ(
      compareAndSwapV2ProfileOptionalAt(bg_, path_, "ci", std::nullopt, WorkspaceTokenProfile())
          .error()
          .Message(),
      "config-v2 profile changed before the guarded update");
  // Removal is guarded like a change: expecting content under a name that is not there is a
  // conflict, not a removal already done.
  EXPECT_EQ(compareAndSwapV2ProfileOptionalAt(bg_, path_, "nobody", APITokenProfile(), std::nullopt)
                .error()
                .Message(),
            "config-v2 profile changed before the guarded update");
  // Change, with a stale expectation first.
  ProfileV2 refreshed = APITokenProfile();
  refreshed.ExpiresAt = "2031-01-01T00:00:00Z";
  ProfileV2 stale = APITokenProfile();
  // A single differing field is enough to make the expectation stale, here the credential
  // generation.
  stale.CredentialGeneration = 5;
  EXPECT_FALSE(compareAndSwapV2ProfileOptionalAt(bg_, path_, "work", stale, refreshed));
  ASSERT_TRUE(compareAndSwapV2ProfileOptionalAt(bg_, path_, "work", APITokenProfile(), refreshed));
  EXPECT_EQ(ReadV2().Profiles->at("work"), refreshed);
  // The entry added earlier in this test survives a change to another entry.
  EXPECT_EQ(ReadV2().Profiles->at("ci"), WorkspaceTokenProfile());

  // A destination that breaks the rules is refused and nothing is written.
  ProfileV2 broken = refreshed;
  // The expectation is current, so the comparison passes and the refusal comes from checking the
  // resulting document.
  broken.Username.clear();
  std::string before = Read();
  EXPECT_EQ(
      compareAndSwapV2ProfileOptionalAt(bg_, path_, "work", refreshed, broken).error().Message(),
      "profile \"work\": API-token profile requires a verified account UUID and username");
  EXPECT_EQ(Read(), before);

  // Removing the active profile drops the active_profile member.
  ASSERT_TRUE(compareAndSwapV2ProfileOptionalAt(bg_, path_, "work", refreshed, std::nullopt));
  ConfigV2 after = ReadV2();
  EXPECT_EQ(after.ActiveProfile, "");
  EXPECT_FALSE(after.Profiles->contains("work"));
  // The decoded value would be empty for an empty member as well as for an absent one, so the raw
  // bytes are searched to show that the member is left out.
  EXPECT_EQ(Read().find("active_profile"), std::string::npos);

  // The space breaks the name rule. With absence on both sides there is nothing to change, and the
  // name is refused all the same.
  EXPECT_EQ(compareAndSwapV2ProfileOptionalAt(bg_, path_, "a b", std::nullopt, std::nullopt)
                .error()
                .Message(),
            "profile name may contain only letters, numbers, dot, dash, and underscore");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(StoreTest, ProfileSwapKeepsOtherWritersChanges) {
  WriteV2(DocumentWith({{"a", APITokenProfile()}, {"b", APITokenProfile()}}));
  ProfileV2 expectedB = APITokenProfile();
  // Another process changes profile a after this caller read the document.
  ProfileV2 changedA = APITokenProfile();
  changedA.ExpiresAt = "2032-01-01T00:00:00Z";
  ASSERT_TRUE(compareAndSwapV2ProfileOptionalAt(bg_, path_, "a", APITokenProfile(), changedA));
  ProfileV2 newB = WorkspaceTokenProfile();
  // Just b is compared with its expectation, so the move of a does not count as a conflict. A
  // comparison of the whole document against the earlier read would have refused this call.
  ASSERT_TRUE(compareAndSwapV2ProfileOptionalAt(bg_, path_, "b", expectedB, newB));
  ConfigV2 now = ReadV2();
  EXPECT_EQ(now.Profiles->at("a"), changedA);
  EXPECT_EQ(now.Profiles->at("b"), newB);
}

// --- Verified replacement under injected faults ---

TEST_F(StoreTest, ReadBackThatDiffersReplacesNothing) {
  WriteV2(DefaultV2());
  std::string before = Read();
  sys::InjectFileOps ops;
  // The read-back yields these bytes instead of what was staged, which stands for storage that
  // returns something other than what was written.
  ops.read_back_override = "{}";
  // Sets the file operations alone and leaves the sleeper at its default. The environment holds a
  // plain pointer, so ops has to outlive each call that uses it.
  StoreEnv env{&ops};
  EXPECT_EQ(saveV2At(bg_, path_, DocumentWith({{"w", APITokenProfile()}}), env).error().Message(),
            "staged config bytes changed during readback");
  EXPECT_EQ(Read(), before);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(StoreTest, StagedDocumentOfTheOtherVersionIsRefused) {
  // Staging is called directly here, without the locking step that creates the folder, so the
  // folder has to exist beforehand.
  fs::create_directories(dir_);
  // The bytes are a valid version 1 document, so the mismatch with the requested schema is what
  // fails, after the read-back and decoding have passed.
  auto staged = stageVerifiedConfig(path_, encodeConfigV1(Default()).value(), kSchemaV2);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().Message(), "staged config schema does not match the requested version");
  auto invalid = stageVerifiedConfig(path_, "{}\n", kSchemaV2);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "config schema_version is required");
  EXPECT_TRUE(Leftovers().empty());

  auto ok = stageVerifiedConfig(path_, encodeConfigV2(DefaultV2()).value(), kSchemaV2);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(fs::path(*ok).filename().string().rfind(".config-v2-", 0), 0u);
  EXPECT_FALSE(fs::exists(path_));  // staging never touches the document
  // On success the staged file belongs to the caller, so the test removes it itself.
  fs::remove(*ok);
}

TEST_F(StoreTest, FailureBeforeRenameLeavesTheDocument) {
  using Op = sys::InjectFileOps::Op;
  // The operations run up to and including the rename, the point at which the new document becomes
  // visible. The folder sync comes after it and has its own test with the opposite outcome.
  for (Op op :
       {Op::kCreate, Op::kChmod, Op::kWrite, Op::kSync, Op::kClose, Op::kReadBack, Op::kRename}) {
    // Restores the same starting document for every operation, so one iteration cannot influence
    // the next.
    WriteV2(DefaultV2());
    std::string before = Read();
    sys::InjectFileOps ops;
    Error injected = Error::Msg("injected failure");
    ops.fail[op] = injected;
    StoreEnv env{&ops};
    auto s = saveV2At(bg_, path_, DocumentWith({{"w", APITokenProfile()}}), env);
    ASSERT_FALSE(s) << static_cast<int>(op);
    // The failure may be wrapped on its way out, so the test looks for the injected error along
    // the chain instead of comparing messages.
    EXPECT_TRUE(s.error().Is(injected)) << static_cast<int>(op);
    EXPECT_FALSE(IsDurabilityUnknown(s.error()));
    EXPECT_EQ(Read(), before) << static_cast<int>(op);
    EXPECT_TRUE(Leftovers().empty()) << static_cast<int>(op);
  }
}

TEST_F(StoreTest, FolderSyncFailureAfterRenameIsMarkedUnknown) {
  WriteV2(DefaultV2());
  sys::InjectFileOps ops;
  Error injected = Error::Msg("fsync: input/output error");
  // By the time the folder is synced the rename has happened, so the error cannot mean that
  // nothing changed.
  ops.fail[sys::InjectFileOps::Op::kSyncDir] = injected;
  StoreEnv env{&ops};
  ConfigV2 dest = DocumentWith({{"w", APITokenProfile()}});
  auto s = saveV2At(bg_, path_, dest, env);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "fsync: input/output error");  // the sync's own text
  EXPECT_TRUE(s.error().Is(injected));
  EXPECT_TRUE(IsDurabilityUnknown(s.error()));
  // The change did happen and readers see it.
  EXPECT_EQ(ReadV2(), dest);
  EXPECT_TRUE(Leftovers().empty());

  // Repeating a compare-and-swap whose outcome was unknown conflicts.
  auto again = compareAndSwapV2At(bg_, path_, DefaultV2(), dest);
  // The document already equals dest and no longer the expected default, so a caller with an
  // unknown outcome has to read the document again before deciding whether to retry.
  EXPECT_EQ(again.error().Message(), "config-v2 changed before the guarded update");
}

TEST_F(StoreTest, OneMiBBoundary) {
  Config cfg = Default();
  cfg.Profiles["a"] = V1APITokenProfile("x");
  std::size_t base = encodeConfigV1(cfg).value().size() - 1;  // without the line feed
  // The one x already counted in base is replaced, hence the + 1. With a base of 200 the name gets
  // kMaxConfigBytes - 199 characters, and the JSON comes to 199 + kMaxConfigBytes - 199, exactly
  // the limit.
  cfg.Profiles["a"].Username = std::string(kMaxConfigBytes - base + 1, 'x');
  std::string exact = encodeConfigV1(cfg).value();
  ASSERT_EQ(exact.size(), kMaxConfigBytes + 1);  // exactly 1 MiB of JSON and the line feed

  Write(encodeConfigV1(Default()).value());
  std::string before = Read();
  // The encoder passes it; the read-back of the staged file does not.
  EXPECT_EQ(saveV1At(bg_, path_, cfg).error().Message(), "config exceeds 1 MiB");
  EXPECT_EQ(Read(), before);
  EXPECT_TRUE(Leftovers().empty());

  // One character more puts the JSON itself over the limit, so now the encoder refuses it, with
  // the same message as the read-back gave.
  cfg.Profiles["a"].Username.push_back('x');
  EXPECT_EQ(encodeConfigV1(cfg).error().Message(), "config exceeds 1 MiB");
  EXPECT_EQ(saveV1At(bg_, path_, cfg).error().Message(), "config exceeds 1 MiB");
}

TEST_F(StoreTest, LeftoverStagedFileDoesNotDisturb) {
  fs::create_directories(dir_);
  // The file carries the store's own prefix but was written just now, so the cleanup must not take
  // it for an abandoned one.
  std::ofstream(dir_ + "/.config-v2-12345") << "garbage";
  ASSERT_TRUE(ensureV2InitializedAt(bg_, path_));
  EXPECT_EQ(ReadV2(), DefaultV2());
  EXPECT_EQ(Leftovers(), std::vector<std::string>{".config-v2-12345"});
}

// --- The mutation lock ---

TEST_F(StoreTest, BusyLockIsRetriedUntilTheDeadline) {
  fs::create_directories(dir_);
  WriteV2(DefaultV2());
  std::string before = Read();
  // Held by this same process, so the test relies on a second attempt conflicting even without
  // another process.
  auto held = sys::TryLock(path_ + ".lock", sys::LockMode::kExclusive);
  ASSERT_TRUE(held);
  // Expects waits of the retry interval and ends the context without real time passing: ten waits
  // of 100 ms stand for a deadline of one second.
  CountingSleeper sleeper(kConfigLockRetry, 10);  // the 10th wait runs into the deadline
  StoreEnv env{&sys::RealFileOps(), &sleeper};
  auto s = saveV2At(bg_, path_, DocumentWith({{"w", APITokenProfile()}}), env);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(DeadlineExceeded()));
  EXPECT_EQ(sleeper.waits, 10);
  EXPECT_EQ(Read(), before);

  // Released, the next try wins.
  ASSERT_TRUE(held->Release());
  // This sleeper would end the first wait with the deadline, so a success with no waits shows that
  // the lock was taken on the first try.
  CountingSleeper none(kConfigLockRetry, 1);
  StoreEnv env2{&sys::RealFileOps(), &none};
  EXPECT_TRUE(saveV2At(bg_, path_, DefaultV2(), env2));
  EXPECT_EQ(none.waits, 0);
}

TEST_F(StoreTest, EndedContextIsNotTried) {
  Context ctx = bg_.WithCancel();
  ctx.Cancel();
  CountingSleeper sleeper(kConfigLockRetry, 100);
  StoreEnv env{&sys::RealFileOps(), &sleeper};
  auto lock = lockConfigMutation(ctx, path_, env);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(Canceled()));
  EXPECT_EQ(sleeper.waits, 0);
  // The lock file is absent too, so the context is looked at before anything is created on disk.
  EXPECT_FALSE(fs::exists(path_ + ".lock"));
  auto s = ensureV2InitializedAt(ctx, path_, env);
  EXPECT_TRUE(s.error().Is(Canceled()));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(StoreTest, LockIsReleasedOnEveryPathOut) {
  Write("{}");  // invalid: every operation fails after taking the lock
  EXPECT_FALSE(saveV2At(bg_, path_, DefaultV2()));
  EXPECT_FALSE(ensureV2InitializedAt(bg_, path_));
  EXPECT_FALSE(compareAndSwapV2At(bg_, path_, DefaultV2(), DefaultV2()));
  // A lock kept by any of the three failed calls would make this probe fail, since the lock is
  // exclusive.
  auto probe = sys::TryLock(path_ + ".lock", sys::LockMode::kExclusive);
  EXPECT_TRUE(probe) << probe.error().Message();
  struct stat st {};
  ASSERT_EQ(stat((path_ + ".lock").c_str(), &st), 0);
  // The lock file did not exist before the first save, so this is the mode the store created it
  // with.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Waits for one byte on fd (or its end).
void WaitByte(int fd) {
  char c;
  // Retries when a signal interrupts the read. Any other result ends the wait, including 0 at the
  // end of the pipe.
  while (read(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

TEST_F(StoreTest, LockHeldByAnotherProcess) {
  WriteV2(DefaultV2());
  // One pipe tells the parent that the child has the lock, the other tells the child to let it go,
  // so the order of steps does not depend on timing.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = sys::TryLock(path_ + ".lock", sys::LockMode::kExclusive);
    char ok = lock ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    // The lock object is still in scope, so the child keeps the lock for as long as it waits here.
    WaitByte(release[0]);
    // Leaves without running destructors or exit handlers, which belong to the parent's copy of
    // the fixture and test runner. The end of the process releases the lock.
    _exit(lock ? 0 : 1);
  }
  char ok = 0;
  // Blocks until the child has tried the lock, so the calls below are sure to meet a held one.
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  // With a real sleeper and a short deadline the wait ends with the deadline.
  Context ctx = bg_.WithTimeout(std::chrono::milliseconds(250));
  auto s = compareAndSwapV2ProfileOptionalAt(ctx, path_, "w", std::nullopt, APITokenProfile());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(DeadlineExceeded()));
  EXPECT_EQ(ReadV2(), DefaultV2());

  // A wait without deadline goes on until the other process lets go.
  char go = 'x';
  ASSERT_EQ(write(release[1], &go, 1), 1);
  // The child may not have exited yet when this starts, in which case the first tries fail and a
  // later one succeeds.
  ASSERT_TRUE(compareAndSwapV2ProfileOptionalAt(bg_, path_, "w", std::nullopt, APITokenProfile()));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(StoreTest, ConcurrentProfileSwapsAllLand) {
  WriteV2(DefaultV2());
  constexpr int kWriters = 4;
  std::vector<pid_t> pids;
  // Each child adds a profile under its own name and expects just that name to be absent, so the
  // writers compete for the lock but do not conflict in content.
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = compareAndSwapV2ProfileOptionalAt(Context::Background(), path_,
                                                 "writer" + std::to_string(i), std::nullopt,
                                                 APITokenProfile());
      // The exit status carries the outcome to the parent, because a failed assertion in a child
      // would not reach the parent's test result.
      _exit(s ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ConfigV2 now = ReadV2();
  // If two writers had read the same document, the later rename would have dropped the earlier
  // one's profile and left fewer than four. Reading under the lock is what prevents this.
  EXPECT_EQ(now.Profiles->size(), static_cast<std::size_t>(kWriters));
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace quinda::config
