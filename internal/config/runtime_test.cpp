/*
 * Checks the runtime record against files in a temporary folder and against records built in
 * memory: loading each version, the copies it hands out, its edits and its saves. The fixture only
 * sets a path, so a test starts with no document until it writes or saves one. Error texts are
 * compared whole, so rewording a message in the configuration code makes these tests fail.
 */
#include "internal/config/runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/clierr/error.hpp"
#include "internal/config/decode.hpp"
#include "internal/config/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::config {
namespace {

using namespace quinda::config::testing;
namespace fs = std::filesystem;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = root_ + "/quinda/config.json"; }
  // Writes straight to the file, with no lock or validation, so a test can also put an invalid
  // document in place.
  void Write(const std::string& bytes) {
    fs::create_directories(root_ + "/quinda");
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Config V1Doc() const {
    Config c = Default();
    c.Profiles["home"] = V1APITokenProfile();
    c.ActiveProfile = "home";
    return c;
  }

  Context bg_ = Context::Background();
  testsupport::TempDir tmp_{"quinda-runtime-test"};
  // Declared after tmp_ because its initializer calls tmp_.Path(), and members are initialized in
  // declaration order.
  std::string root_ = tmp_.Path(), path_;
};

TEST_F(RuntimeTest, MissingDocumentIsEmptyV2) {
  auto rc = loadRuntimeAt(path_);
  ASSERT_TRUE(rc) << rc.error().Message();
  EXPECT_TRUE(rc->IsV2());
  EXPECT_TRUE(rc->Profiles.empty());
  ASSERT_TRUE(rc->ProfilesV2);
  EXPECT_TRUE(rc->ProfilesV2->empty());
  EXPECT_EQ(rc->ActiveProfile, "");
  // Loading the defaults must not create the file.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(rc->SnapshotV2().value(), DefaultV2());
}

// The two profiles cover different fields of the version 1 view: work has the OAuth client and
// URLs, ci has the repository binding.
TEST_F(RuntimeTest, V2DocumentGivesBothViews) {
  ConfigV2 doc =
      DocumentWith({{"work", DirectOAuthProfile()}, {"ci", RepositoryTokenProfile()}}, "work");
  Write(encodeConfigV2(doc).value());
  auto rc = loadRuntimeAt(path_);
  ASSERT_TRUE(rc) << rc.error().Message();
  EXPECT_EQ(rc->ActiveProfile, "work");
  ASSERT_EQ(rc->Profiles.size(), 2u);
  ASSERT_EQ(rc->ProfilesV2->size(), 2u);
  const Profile& work = rc->Profiles.at("work");
  EXPECT_EQ(work.AuthType, "oauth");
  EXPECT_EQ(work.Policy, "automation");
  EXPECT_EQ(work.OAuthClientID, "consumer-key");
  EXPECT_EQ(work.OAuthAuthorize, kBitbucketOAuthAuthorizeURL);
  EXPECT_EQ(work.OAuthToken, kBitbucketOAuthTokenURL);
  const Profile& ci = rc->Profiles.at("ci");
  EXPECT_EQ(ci.DefaultRepo, "acme/widgets");
  EXPECT_EQ(ci.RepositoryUUID, kRepoUUID);
  // The snapshot equals the whole original document, so loading loses nothing even though the
  // version 1 view is narrower.
  EXPECT_EQ(rc->SnapshotV2().value(), doc);
}

TEST_F(RuntimeTest, V1DocumentHasNoV2Profiles) {
  Write(encodeConfigV1(V1Doc()).value());
  auto rc = loadRuntimeAt(path_);
  ASSERT_TRUE(rc) << rc.error().Message();
  EXPECT_FALSE(rc->IsV2());
  // The map must be absent here, not just empty.
  EXPECT_FALSE(rc->ProfilesV2);
  EXPECT_EQ(rc->Profiles, V1Doc().Profiles);
  EXPECT_FALSE(rc->V2Profile("home"));
  EXPECT_EQ(rc->SnapshotV2().error().Message(), "runtime configuration is not v2");
}

TEST_F(RuntimeTest, InvalidDocumentFails) {
  // A readable file with an unknown schema, which must fail instead of falling back to the
  // defaults as a missing file does.
  Write("{\"schema_version\":\"quinda.config.v9\"}");
  auto rc = loadRuntimeAt(path_);
  ASSERT_FALSE(rc);
  const clierr::Error* rec = clierr::Find(rc.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, "config_invalid");
  EXPECT_EQ(rec->Message, "Could not load configuration: " + path_ +
                              " is not a valid configuration document (unsupported config schema "
                              "version \"quinda.config.v9\"). Move it aside (for example to " +
                              path_ + ".damaged); quinda login then starts afresh.");
  // The first error stays reachable as the cause, besides being quoted inside the longer message.
  EXPECT_EQ(rec->Cause().Message(), "unsupported config schema version \"quinda.config.v9\"");
}

TEST_F(RuntimeTest, ProfilesLeaveAsCopies) {
  RuntimeConfig rc = runtimeFromV2(DocumentWith({{"b", BrokerOAuthProfile()}}));
  auto p = rc.V2Profile("b");
  ASSERT_TRUE(p);
  // The scope list is the nested part of a profile, so changing it shows whether the copy is deep.
  // The record must still give the original list.
  p->OAuthExpectedScopes->push_back("zzz");
  EXPECT_EQ(rc.V2Profile("b")->OAuthExpectedScopes, BrokerOAuthProfile().OAuthExpectedScopes);
  auto snap = rc.SnapshotV2().value();
  (*snap.Profiles)["b"].OAuthExpectedScopes->clear();
  EXPECT_EQ(rc.ProfilesV2->at("b"), BrokerOAuthProfile());
  EXPECT_FALSE(rc.V2Profile("missing"));
}

TEST_F(RuntimeTest, SnapshotIgnoresV1ViewsAndValidates) {
  RuntimeConfig rc = runtimeFromV2(DocumentWith({{"w", APITokenProfile()}}));
  // Changes only the version 1 view, which the snapshot does not read, so the old user name is
  // expected. The later change to ProfilesV2 does reach it and fails validation.
  rc.Profiles["w"].Username = "changed-in-view";
  EXPECT_EQ(rc.SnapshotV2().value().Profiles->at("w").Username, "alice@example.com");
  (*rc.ProfilesV2)["w"].Username.clear();
  EXPECT_EQ(rc.SnapshotV2().error().Message(),
            "profile \"w\": API-token profile requires a verified account UUID and username");
}

TEST_F(RuntimeTest, SetActiveAndDelete) {
  RuntimeConfig rc = runtimeFromV2(DocumentWith({{"a", APITokenProfile()}}, "a"));
  EXPECT_EQ(rc.SetActiveProfile("nobody").error().Message(), "profile does not exist");
  // The refused call must leave the earlier choice in place.
  EXPECT_EQ(rc.ActiveProfile, "a");
  // Deleting an unknown name changes nothing and reports nothing.
  rc.DeleteProfile("nobody");
  EXPECT_EQ(rc.Profiles.size(), 1u);
  rc.DeleteProfile("a");
  EXPECT_EQ(rc.ActiveProfile, "");
  EXPECT_TRUE(rc.Profiles.empty());
  EXPECT_TRUE(rc.ProfilesV2->empty());
  // With its last profile gone and no active one, the record still passes validation.
  EXPECT_TRUE(rc.SnapshotV2());
}

TEST_F(RuntimeTest, RepositoryBindingByVersion) {
  RuntimeConfig v2 = runtimeFromV2(DocumentWith({{"ci", RepositoryTokenProfile()}}));
  // Repeats the binding the profile already has, the one case version 2 lets through. The next
  // call changes only the UUID and is refused.
  EXPECT_TRUE(v2.SetRepositoryBinding("ci", "acme/widgets", kRepoUUID));
  EXPECT_EQ(v2.SetRepositoryBinding("ci", "acme/widgets", "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}")
                .error()
                .Message(),
            "v2 repository binding changes require a recoverable credential transition");
  EXPECT_EQ(v2.SetRepositoryBinding("x", "a/b", kRepoUUID).error().Message(),
            "profile does not exist");
  // Removes the profile from one map only, to reach the check for missing version 2 data. The name
  // is still in Profiles, so the earlier "does not exist" check passes.
  v2.ProfilesV2->erase("ci");
  EXPECT_EQ(v2.SetRepositoryBinding("ci", "acme/widgets", kRepoUUID).error().Message(),
            "v2 profile metadata is missing");

  RuntimeConfig v1 = runtimeFromV1(V1Doc());
  ASSERT_TRUE(v1.SetRepositoryBinding("home", "acme/widgets", ""));
  EXPECT_EQ(v1.Profiles.at("home").DefaultRepo, "acme/widgets");
  // The half binding is caught when the document is saved.
  EXPECT_EQ(saveRuntimeAt(bg_, path_, v1).error().Message(),
            "profile \"home\": repository binding requires both repository and UUID");
  // Validation comes before the lock and the write, so the refused save leaves no document behind.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RuntimeTest, SaveWritesItsOwnVersion) {
  RuntimeConfig v2 =
      runtimeFromV2(DocumentWith({{"a", APITokenProfile()}, {"b", APITokenProfile()}}, "a"));
  // Deletes the active one of two profiles, so the saved document should hold one profile and no
  // active name.
  v2.DeleteProfile("a");
  ASSERT_TRUE(saveRuntimeAt(bg_, path_, v2));
  auto doc = DecodeVersioned(Read());
  ASSERT_TRUE(doc && doc->v2);
  EXPECT_EQ(doc->v2->ActiveProfile, "");
  EXPECT_EQ(doc->v2->Profiles->size(), 1u);

  // A version 1 record cannot replace the version 2 file.
  RuntimeConfig v1 = runtimeFromV1(V1Doc());
  EXPECT_EQ(saveRuntimeAt(bg_, path_, v1).error().Message(),
            "refusing to replace quinda.config.v2 with v1");

  RuntimeConfig other = v2;
  // An unknown schema is refused before the store is called, so the file must keep exactly the
  // same bytes.
  other.SchemaVersion = "quinda.config.v3";
  std::string before = Read();
  EXPECT_EQ(saveRuntimeAt(bg_, path_, other).error().Message(),
            "unsupported runtime config schema");
  EXPECT_EQ(Read(), before);

  // With the version 2 file gone there is nothing to protect, and the same version 1 record can
  // now be saved.
  fs::remove(path_);
  ASSERT_TRUE(saveRuntimeAt(bg_, path_, v1));
  auto back = DecodeVersioned(Read());
  ASSERT_TRUE(back && back->v1);
  EXPECT_EQ(*back->v1, V1Doc());
}

}  // namespace
}  // namespace quinda::config
