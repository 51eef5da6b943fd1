/*
 * Checks the versioned configuration decoder and the loaders built on it through exact messages
 * and decoded values. The decoder tests pass documents in memory to DecodeVersioned, many of them
 * spliced from one valid empty version 2 document and one valid API-token profile. The loader
 * tests go through the file system: a fixture points XDG_CONFIG_HOME at a temporary directory, and
 * a test puts something at the configuration path, or nothing, before it loads. Success is
 * asserted before a decoded document is read, since a refused one holds no value to look at.
 */
#include "internal/config/decode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/clierr/error.hpp"
#include "internal/config/store.hpp"
#include "internal/config/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::config {
namespace {

// An empty profiles object is enough for version 2, while a missing or null one is refused as an
// invalid envelope.
constexpr const char* kV2Empty = R"({"schema_version":"quinda.config.v2","profiles":{}})";

// The profile text goes in unescaped, so a case can carry duplicate keys, escapes or wrong types
// that an encoder would not write.
std::string V2With(const std::string& profileJSON) {
  return R"({"schema_version":"quinda.config.v2","profiles":{"work":)" + profileJSON + "}}";
}

// The account UUID and username are needed here: the last refusal case leaves them out and is
// refused for it.
constexpr const char* kAPIProfile =
    R"({"auth_type":"api-token","policy":"read-only","account_uuid":"{11111111-2222-3333-4444-555555555555}","username":"alice","credential_generation":1})";

// Messages are compared whole, so a change in wording or in the order of prefixes fails here. The
// prefixes also show the stage that refused: duplicate keys, even inside a profile, fail with the
// plain parse prefix, while unknown members fail later, under the prefix of their version.
TEST(DecodeVersioned, RefusalsCarryExactMessages) {
  struct Case {
    const char* name;
    std::string input;
    // An empty want relaxes the check to the version 2 prefixes; the two type mismatches use it.
    std::string want;
  } cases[] = {
      {"empty", "", "parse config: EOF"},
      {"blank", " \n\t", "parse config: EOF"},
      {"null", "null", "config schema_version is required"},
      {"top-level array", "[]",
       "parse config: json: cannot unmarshal array into value of type "
       "map[string]json.RawMessage"},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "parse config: invalid character 'ï' looking for beginning of value"},
      {"invalid UTF-8", "{\"schema_version\":\"\xff\"}", "config contains malformed UTF-8"},
      {"duplicate top-level key",
       R"({"schema_version":"quinda.config.v2","schema_version":"quinda.config.v2"})",
       "parse config: duplicate object key \"schema_version\""},
      {"duplicate key inside a profile",
       V2With(R"({"auth_type":"api-token","auth_type":"api-token"})"),
       "parse config: duplicate object key \"auth_type\""},
      {"duplicate key through an escape", V2With(R"({"policy":"admin","\u0070olicy":"admin"})"),
       "parse config: duplicate object key \"policy\""},
      {"unterminated object", R"({"schema_version":"quinda.config.v2")",
       "parse config: unterminated object"},
      {"unterminated array", R"({"a":[1,2)", "parse config: unterminated array"},
      {"two documents", std::string(kV2Empty) + kV2Empty, "parse config: trailing JSON content"},
      {"no schema", R"({"profiles":{}})", "config schema_version is required"},
      {"schema as number", R"({"schema_version":2})",
       "config schema_version must be a nonempty string"},
      {"schema null", R"({"schema_version":null})",
       "config schema_version must be a nonempty string"},
      {"schema empty", R"({"schema_version":""})",
       "config schema_version must be a nonempty string"},
      {"schema unknown", R"({"schema_version":"quinda.config.v3"})",
       "unsupported config schema version \"quinda.config.v3\""},
      {"schema other case", R"({"schema_version":"Quinda.config.v2"})",
       "unsupported config schema version \"Quinda.config.v2\""},
      {"schema member other case", R"({"Schema_Version":"quinda.config.v2","profiles":{}})",
       "config schema_version is required"},
      {"unknown top-level member", R"({"schema_version":"quinda.config.v2","profiles":{},"x":1})",
       "parse v2 config: parse config: json: unknown field \"x\""},
      {"unknown profile member", V2With(R"({"auth_type":"api-token","colour":"red"})"),
       "parse v2 config: parse config: json: unknown field \"colour\""},
      {"v2 field in a v1 profile",
       R"({"schema_version":"quinda.config.v1","profiles":{"a":{"auth_type":"access-token","policy":"admin","account_uuid":"x"}}})",
       "parse v1 config: parse config: json: unknown field \"account_uuid\""},
      {"fraction in an integer field",
       V2With(R"({"auth_type":"api-token","policy":"admin","credential_generation":1.5})"), ""},
      {"number for a text field", V2With(R"({"auth_type":7})"), ""},
      {"profiles missing", R"({"schema_version":"quinda.config.v2"})",
       "invalid v2 config envelope"},
      {"profiles null", R"({"schema_version":"quinda.config.v2","profiles":null})",
       "invalid v2 config envelope"},
      {"v1 rules apply",
       R"({"schema_version":"quinda.config.v1","active_profile":"a","profiles":{}})",
       "active profile \"a\" does not exist"},
      {"v2 rules apply",
       V2With(R"({"auth_type":"api-token","policy":"admin","credential_generation":1})"),
       "profile \"work\": API-token profile requires a verified account UUID and username"},
  };
  // A wrongly accepted input ends the whole test, as there would be no error to read. A wrong
  // message only marks its case, and the loop goes on.
  for (const auto& c : cases) {
    auto doc = DecodeVersioned(c.input);
    ASSERT_FALSE(doc) << c.name;
    if (c.want.empty()) {
      // The reader's own description follows the decoder's prefixes.
      EXPECT_EQ(doc.error().Message().rfind("parse v2 config: parse config: ", 0), 0u)
          << c.name << ": " << doc.error().Message();
    } else {
      EXPECT_EQ(doc.error().Message(), c.want) << c.name;
    }
  }
}

// Decoding fills the member for the document's version and leaves the other empty, which is how
// callers tell the versions apart.
TEST(DecodeVersioned, AcceptsBothVersions) {
  // White space around the document is not trailing content, unlike the second document in the
  // refusal table.
  auto v2 = DecodeVersioned(std::string("\n  ") + V2With(kAPIProfile) + "\n\n");
  ASSERT_TRUE(v2) << v2.error().Message();
  ASSERT_TRUE(v2->v2);
  EXPECT_FALSE(v2->v1);
  EXPECT_EQ(v2->v2->Profiles->at("work").Username, "alice");

  // Version 1 may leave out profiles and gets an empty map; the same omission in version 2 is
  // refused.
  auto v1 = DecodeVersioned(R"({"schema_version":"quinda.config.v1"})");
  ASSERT_TRUE(v1) << v1.error().Message();
  ASSERT_TRUE(v1->v1);
  EXPECT_TRUE(v1->v1->Profiles.empty());
  EXPECT_FALSE(v1->v2);
}

// Profiles, AUTH_TYPE and Policy are read despite their letter case. schema_version is stricter:
// the refusal table has Schema_Version count as missing.
TEST(DecodeVersioned, KeysMatchIgnoringCaseWhenNotExact) {
  auto doc = DecodeVersioned(
      R"({"schema_version":"quinda.config.v1","Profiles":{"a":{"AUTH_TYPE":"access-token","Policy":"admin"}}})");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->v1->Profiles.at("a").AuthType, "access-token");
}

// For these optional members null means absent: the text stays empty and the scope list unset. For
// schema_version and version 2 profiles null is refused instead.
TEST(DecodeVersioned, NullLeavesFieldsEmpty) {
  auto doc = DecodeVersioned(
      R"({"schema_version":"quinda.config.v2","active_profile":null,"profiles":{"w":{"auth_type":"api-token","policy":"read-only","account_uuid":"{11111111-2222-3333-4444-555555555555}","username":"alice","credential_generation":1,"expires_at":null,"oauth_expected_scopes":null}}})");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->v2->ActiveProfile, "");
  EXPECT_FALSE(doc->v2->Profiles->at("w").OAuthExpectedScopes);
}

// An empty scope list is read as present, and written the way an absent one
// is: left out.
TEST(DecodeVersioned, EmptyScopeListIsKeptApartFromAnAbsentOne) {
  auto doc = DecodeVersioned(
      R"({"schema_version":"quinda.config.v2","profiles":{"w":{"auth_type":"api-token","policy":"read-only","account_uuid":"{11111111-2222-3333-4444-555555555555}","username":"alice","credential_generation":1,"oauth_expected_scopes":[]}}})");
  ASSERT_TRUE(doc) << doc.error().Message();
  const ProfileV2& w = doc->v2->Profiles->at("w");
  // Set but empty, where the null of the previous test left the optional unset.
  ASSERT_TRUE(w.OAuthExpectedScopes);
  EXPECT_TRUE(w.OAuthExpectedScopes->empty());
  EXPECT_EQ(json::EncodeText(w).find("oauth_expected_scopes"), std::string::npos);
}

// The limit is inclusive: a document of kMaxConfigBytes bytes is accepted, and one more blank
// makes it too long.
TEST(DecodeVersioned, SizeCapIsExact) {
  // Padding with blanks keeps the document valid while it grows.
  std::string doc = kV2Empty;
  std::string exact = doc + std::string(kMaxConfigBytes - doc.size(), ' ');
  ASSERT_EQ(exact.size(), kMaxConfigBytes);
  EXPECT_TRUE(DecodeVersioned(exact));
  auto over = DecodeVersioned(exact + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "config exceeds 1 MiB");
  // The cap comes before any parsing.
  EXPECT_EQ(DecodeVersioned(std::string(kMaxConfigBytes + 1, '[')).error().Message(),
            "config exceeds 1 MiB");
}

// A reader that recursed once per bracket without a bound could run out of stack on 200000 open
// arrays. The text is about 400 KB, below the 1 MiB cap, so the refusal has to come from parsing,
// which the prefix confirms.
TEST(DecodeVersioned, DeepNestingIsAParseError) {
  std::string deep = R"({"schema_version":"quinda.config.v2","profiles":{},"x":)";
  deep += std::string(200000, '[') + std::string(200000, ']') + "}";
  auto doc = DecodeVersioned(deep);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message().rfind("parse config: ", 0), 0u) << doc.error().Message();
}

// Every cut from 0 bytes up to just before the closing brace must fail, so a partly written file
// cannot pass for a smaller valid configuration.
TEST(DecodeVersioned, EveryTruncationIsRefused) {
  using namespace quinda::config::testing;
  // Three kinds of profile make the cuts fall inside many different members.
  ConfigV2 doc = DocumentWith({{"api", APITokenProfile()},
                               {"broker", BrokerOAuthProfile()},
                               {"ci", RepositoryTokenProfile()}},
                              "api");
  std::string bytes = encodeConfigV2(doc).value();
  std::size_t json_end = bytes.size() - 1;  // the document without its line feed is whole
  for (std::size_t k = 0; k < json_end; ++k) {
    ASSERT_FALSE(DecodeVersioned(std::string_view(bytes).substr(0, k))) << "prefix of " << k;
  }
  // One byte more than the last refused prefix brings in the closing brace, and the result equals
  // what was encoded.
  auto whole = DecodeVersioned(std::string_view(bytes).substr(0, json_end));
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(*whole->v2, doc);
}

// Gives each test its own configuration directory and puts the environment back afterwards. The
// variable belongs to the whole process, so these tests must not run side by side in threads.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because setenv may invalidate the pointer. The flag keeps a variable set
    // to empty text apart from one that was not set.
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) oldXDG_ = x, hadXDG_ = true;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    path_ = dir_ + "/quinda/config.json";
  }
  void TearDown() override {
    if (hadXDG_) {
      setenv("XDG_CONFIG_HOME", oldXDG_.c_str(), 1);
    } else {
      // Setting empty text instead would leave a variable present that the test did not find.
      unsetenv("XDG_CONFIG_HOME");
    }
  }
  void Write(const std::string& bytes) {
    std::filesystem::create_directories(dir_ + "/quinda");
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // a loader reads it.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // Must stay above dir_: members are initialised in declaration order, and dir_ takes its value
  // from tmp_.
  testsupport::TempDir tmp_{"quinda-config-test"};
  std::string dir_ = tmp_.Path(), path_, oldXDG_;
  bool hadXDG_ = false;
};

using LoadTest = TempHome;

// A missing file is no error: both loaders give the default version 1 document, and loading must
// not create the file.
TEST_F(LoadTest, MissingFileIsEmptyV1) {
  auto doc = LoadVersioned();
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE(doc->v1);
  EXPECT_EQ(*doc->v1, Default());
  EXPECT_FALSE(std::filesystem::exists(path_));
  auto legacy = Load();
  EXPECT_FALSE(legacy.error);
  EXPECT_EQ(legacy.config, Default());
}

// Load returns a configuration beside its error, and on refusal that configuration must be the
// defaults, not a partial conversion.
TEST_F(LoadTest, LegacyLoaderRefusesV2) {
  Write(kV2Empty);
  auto legacy = Load();
  ASSERT_TRUE(legacy.error);
  EXPECT_EQ(legacy.error.Message(),
            "config is quinda.config.v2; this legacy loader refuses to downgrade it");
  EXPECT_EQ(legacy.config, Default());
}

TEST_F(LoadTest, LegacyLoaderPassesFailuresOn) {
  Write("{");
  auto legacy = Load();
  ASSERT_TRUE(legacy.error);
  // The record of a configuration that does not load, with the decoder's
  // failure as its cause.
  const clierr::Error* rec = clierr::Find(legacy.error);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, "config_invalid");
  EXPECT_EQ(rec->Cause().Message(), "parse config: unterminated object");
  EXPECT_EQ(legacy.config, Default());
}

// A failure other than a missing file must reach the caller and name the path, not turn into the
// defaults.
TEST_F(LoadTest, UnreadableFileIsReturned) {
  std::filesystem::create_directories(path_);  // a folder where the file should be
  auto doc = LoadVersioned();
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().Message().find(path_), std::string::npos) << doc.error().Message();
}

}  // namespace
}  // namespace quinda::config
