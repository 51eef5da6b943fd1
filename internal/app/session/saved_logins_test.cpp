/*
 * Tests the listing, choosing and switching of saved logins, and the label and output checks they
 * share with guided setup. The listing tests build configurations in memory and compare exact
 * text, so a change of wording or member order shows up here. The switch tests mostly replace the
 * saver with one that records names, which separates the order of check, save and report from the
 * file handling. The saver tests work on real configuration files in a folder of their own and
 * read them back afterwards.
 */
#include "internal/app/session/saved_logins.hpp"

#include <gtest/gtest.h>

#include "internal/app/session/context_testing.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/config/decode.hpp"
#include "internal/config/side_file_testing.hpp"
#include "internal/config/store.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using config::ProfileV2;
using testing::FailureOf;
using testsupport::V2Config;
namespace ct = config::testing;

// A login whose stored state is not "active", for the tests of the attention line and the
// saved-state text.
ProfileV2 Quarantined() {
  ProfileV2 p = ct::APITokenProfile();
  p.State = "quarantined";
  return p;
}

// The names show that the order goes by bytes: "A" (0x41) comes before "a" (0x61) and "b" (0x62),
// though they were given in another order.
TEST(SavedLogins, ListsByteOrderWithLabelsAndStates) {
  ProfileV2 token = ct::RepositoryTokenProfile();
  ProfileV2 oauth = ct::DirectOAuthProfile();
  // Without an account UUID there is nothing to look up, so this login gets a label object marked
  // "unavailable".
  oauth.AccountUUID.clear();
  auto rc = V2Config({{"b", ct::APITokenProfile()}, {"A", token}, {"a", oauth}}, "b");
  config::AccountLabels labels;
  // The tab in the name checks the cleaning: the label is expected back as "Alice Smith".
  labels["{11111111-2222-3333-4444-555555555555}"] = {"Alice\tSmith", "2025-01-02T03:04:05Z"};

  auto list = savedLoginsWithLabels(rc, labels);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "A");
  EXPECT_EQ(list[1].name, "a");
  EXPECT_EQ(list[2].name, "b");

  // An access token has a null account_label. Username and account_uuid are empty for this login
  // and therefore missing from the text. The workspace UUID keeps its capital letters.
  EXPECT_EQ(json::Write(list[0].ToJSON()),
            "{\"schema_version\":\"quinda.auth-list-record.v2\",\"account_label\":null,"
            "\"name\":\"A\",\"active\":false,\"policy\":\"review-write\",\"auth_type\":"
            "\"access-token\",\"state\":\"active\",\"repository\":\"acme/widgets\","
            "\"repository_uuid\":\"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\",\"resource_kind\":"
            "\"repository\",\"resource_uuid\":\"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\","
            "\"workspace_uuid\":\"{AAAAAAAA-0000-0000-0000-000000000001}\",\"project_uuid\":"
            "\"{aaaaaaaa-0000-0000-0000-000000000002}\"}");
  // Find points into the temporary that ToJSON returns. That temporary lives until the end of the
  // whole expression, so the value can still be read here.
  EXPECT_EQ(
      json::Write(list[1].ToJSON().Find("account_label") ? *list[1].ToJSON().Find("account_label")
                                                         : json::Value()),
      "{\"label\":null,\"account_uuid\":null,\"source\":\"unavailable\",\"verified_at\":null}");
  ASSERT_TRUE(list[2].account_label);
  EXPECT_EQ(list[2].account_label->label, "Alice Smith");
  EXPECT_EQ(list[2].account_label->source, "recorded");
  EXPECT_TRUE(list[2].active);
}

// A version 1 configuration has no version 2 records, so the step that fills the state is skipped.
TEST(SavedLogins, VersionOneLoginsHaveEmptyState) {
  config::Config v1;
  v1.SchemaVersion = std::string(config::kSchemaV1);
  v1.Profiles["old"] = {"api-token", "bob@example.com", "automation", "", "", "", "", ""};
  auto list = savedLoginsWithLabels(config::runtimeFromV1(v1), {});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, "");
  // No version 2 record: unavailable label, and the description ends with
  // the saved-state text whose trailing blank the label folding removes.
  EXPECT_EQ(loginChoice(list[0]).Description, "Everyday development; saved state:");
}

// Each login leads loginChoice down a different path: a token without an account, a default login
// with a name, a named one that is not the default, an account without a name, and one with an
// unusual state.
TEST(SavedLogins, ChooserDescriptions) {
  ProfileV2 readonly_token = ct::RepositoryTokenProfile();
  readonly_token.Policy = "read-only";
  ProfileV2 unnamed = ct::APITokenProfile();
  unnamed.Policy = "automation";
  ProfileV2 verified = ct::DirectOAuthProfile();
  verified.AccountUUID = "{22222222-2222-3333-4444-555555555555}";
  auto rc = V2Config({{"tok", readonly_token},
                      {"named", ct::DirectOAuthProfile()},
                      {"unnamed", unnamed},
                      {"verified", verified},
                      {"sick", Quarantined()}},
                     "named");
  config::AccountLabels labels;
  labels["{11111111-2222-3333-4444-555555555555}"] = {"Alice", "2025-01-02T03:04:05Z"};
  // Verified but without a name. This is what separates "account name unavailable." from "no
  // recorded name.".
  labels["{22222222-2222-3333-4444-555555555555}"] = {std::nullopt, "2025-01-02T03:04:05Z"};
  std::map<std::string, promptChoice> by;
  for (const auto& l : savedLoginsWithLabels(rc, labels)) by[l.name] = loginChoice(l);

  EXPECT_EQ(by["tok"].Label, "tok");
  EXPECT_EQ(by["tok"].Description, "Repository token; Read only; acme/widgets");
  EXPECT_EQ(by["named"].Label, "named (default)");
  EXPECT_EQ(by["named"].Description,
            "Alice ({11111111-2222-3333-4444-555555555555}); Everyday development");
  EXPECT_EQ(by["unnamed"].Description,
            "Alice ({11111111-2222-3333-4444-555555555555}); Everyday development");
  // The full stop belongs to the account text and the semicolon to the joining, so both appear
  // side by side.
  EXPECT_EQ(by["verified"].Description,
            "{22222222-2222-3333-4444-555555555555}; account name unavailable.; Everyday "
            "development");
  EXPECT_EQ(by["sick"].Description,
            "Alice ({11111111-2222-3333-4444-555555555555}); Read only; saved state: quarantined");

  // The chooser's entries are these, with the labels it is given.
  std::vector<promptChoice> entries = loginChoicesFor(rc, labels);
  // With equal sizes, and by keyed on the login's name, the loop below leaves no entry unchecked
  // unless a name came twice.
  ASSERT_EQ(entries.size(), by.size());
  for (const promptChoice& e : entries) {
    EXPECT_EQ(e.Label, by[e.Value].Label) << e.Value;
    EXPECT_EQ(e.Description, by[e.Value].Description) << e.Value;
  }

  // With no labels at all, the account falls back to its UUID and the "no recorded name." text.
  auto no_labels = savedLoginsWithLabels(rc, {});
  for (const auto& l : no_labels) {
    if (l.name == "named") {
      EXPECT_EQ(loginChoice(l).Description,
                "{11111111-2222-3333-4444-555555555555}; no recorded name.; Everyday development");
    }
  }
}

TEST(PickSavedLogin, NoLoginsFailsWithoutTouchingTheTerminal) {
  testing::TestApp t;
  auto root = t.app->Root();
  auto got = pickSavedLogin(*t.app, V2Config({}), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(FailureOf(Status(Fail(got.error()))),
            (testing::Failure{"profile_required", "No saved logins. Run quinda login.", 3}));
  // Nothing on the error stream: the failure comes before the chooser writes anything there.
  EXPECT_EQ(t.err->str(), "");
}

// One saved login is enough to pass the check for an empty list, so the refusal comes from the
// prompt itself.
TEST(PickSavedLogin, InputNotATerminalIsRefused) {
  testing::TestApp t;
  auto root = t.app->Root();
  auto got = pickSavedLogin(*t.app, V2Config({{"a", ct::APITokenProfile()}}), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(FailureOf(Status(Fail(got.error()))).code, "interactive_required");
}

struct SwitchFixture : ::testing::Test {
  testing::TestApp t;
  std::map<std::string, std::string> env;
  std::vector<std::string> saved;
  // Stands in for the real saver: it notes the name and reports success, so a test can tell
  // whether a save was asked for and with which name.
  activeLoginSaver save = [this](const Context&, const std::string& name) -> Status {
    saved.push_back(name);
    return {};
  };
  void Mode(const std::string& mode) {
    // Looks into env at each call instead of copying it, so a test may set variables after calling
    // Mode. It is installed before Root() builds the commands.
    t.app->environment = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    root = t.app->Root();
    testing::UseMode(*t.app, *root, mode);
  }
  // Declared after t, so it is destroyed first and the command tree does not outlive the app it
  // was built from.
  std::unique_ptr<cli::Command> root;
};

TEST_F(SwitchFixture, UnknownNameFailsBeforeAnyWrite) {
  Mode("text");
  auto rc = V2Config({{"a", ct::APITokenProfile()}}, "a");
  Status s = switchSavedLogin(*t.app, Context::Background(), rc, "zz", "argument", save);
  EXPECT_EQ(FailureOf(s),
            (testing::Failure{"profile_not_found",
                              "Saved login does not exist. Run quinda auth list.", 3}));
  // The name is checked before the saver is called, so the saver must not have seen "zz".
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(t.out->str(), "");
}

TEST_F(SwitchFixture, TextReportWithAttentionAndOverrideLines) {
  Mode("text");
  // The value carries a terminal escape sequence, to check that text from the environment is
  // neutralised before it is printed.
  env["QUINDA_PROFILE"] = "a\x1b[31m";
  auto rc = V2Config({{"a", ct::APITokenProfile()}, {"sick", Quarantined()}}, "a");
  ASSERT_TRUE(switchSavedLogin(*t.app, Context::Background(), rc, "sick", "argument", save));
  EXPECT_EQ(saved, std::vector<std::string>{"sick"});
  const std::string& out = t.out->str();
  // rfind with position 0 is a test for "starts with". The expected text stops at the "a", so the
  // form that replaces the escape is left open; the checks below only demand that the escape is
  // gone and the sentence goes on.
  EXPECT_EQ(out.rfind("Default login is now sick. Permissions: Read only.\n"
                      "Remembered repository logins take precedence. Use context show to see the "
                      "effective login.\n"
                      "This login needs attention. Run quinda auth doctor --profile sick.\n"
                      "QUINDA_PROFILE is set to a",
                      0),
            0u)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_NE(out.find(" and still overrides this default.\n"), std::string::npos);
}

// The whole output is compared, so an extra line about attention or the override would fail the
// test. The report still appears although nothing had to be saved.
TEST_F(SwitchFixture, AlreadyActiveWritesNothingAndEmptyOverrideIsSilent) {
  Mode("table");
  env["QUINDA_PROFILE"] = "";
  auto rc = V2Config({{"a", ct::APITokenProfile()}}, "a");
  ASSERT_TRUE(switchSavedLogin(*t.app, Context::Background(), rc, "a", "argument", save));
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(t.out->str(),
            "Default login is now a. Permissions: Read only.\nRemembered repository logins take "
            "precedence. Use context show to see the effective login.\n");
}

TEST_F(SwitchFixture, JSONEnvelopeCarriesActiveAndSource) {
  Mode("json");
  auto rc = V2Config({{"a", ct::APITokenProfile()}, {"b", ct::APITokenProfile()}}, "a");
  ASSERT_TRUE(switchSavedLogin(*t.app, Context::Background(), rc, "b", "selection", save));
  EXPECT_EQ(json::Write(testing::EnvelopeData(t.out->str())), "{\"active\":true}");
  // The new login appears here and not in the data, together with the source that the caller
  // passed in.
  EXPECT_EQ(json::Write(testing::EnvelopeMember(t.out->str(), "context")),
            "{\"profile\":\"b\",\"sources\":{\"profile\":\"selection\"}}");
  EXPECT_EQ(t.out->str().find("Default login"), std::string::npos);
}

// A plain error is not one that LocalSaveFailed turns into a record of its own, so the general
// code with exit 2 is expected. Output stays empty because the report comes after the save.
TEST_F(SwitchFixture, SaveFailureIsConfigWriteFailed) {
  Mode("json");
  auto rc = V2Config({{"a", ct::APITokenProfile()}, {"b", ct::APITokenProfile()}}, "a");
  Status s = switchSavedLogin(
      *t.app, Context::Background(), rc, "b", "argument",
      [](const Context&, const std::string&) -> Status { return Fail("disk full"); });
  EXPECT_EQ(FailureOf(s),
            (testing::Failure{"config_write_failed", "could not save the default login", 2}));
  EXPECT_EQ(t.out->str(), "");
}

// The default login must change without undoing what another process wrote
// after the caller loaded its copy: here a token refresh of login a.
TEST(SaveActiveLogin, KeepsAConcurrentRefreshOfAnotherLogin) {
  ct::ConfigFolder dir;
  auto ctx = Context::Background();
  config::ConfigV2 doc = config::DefaultV2();
  doc.ActiveProfile = "a";
  doc.Profiles = std::map<std::string, ProfileV2>{{"a", ct::DirectOAuthProfile()},
                                                  {"b", ct::APITokenProfile()}};
  ASSERT_TRUE(config::saveV2At(ctx, dir.ConfigPath(), doc));
  // The copy that the switch will work from, loaded before the other write so that it still holds
  // the old generation of login a.
  auto stale = config::loadRuntimeAt(dir.ConfigPath());
  ASSERT_TRUE(stale);

  config::ConfigV2 refreshed = doc;
  (*refreshed.Profiles)["a"].CredentialGeneration = 4;
  (*refreshed.Profiles)["a"].ExpiresAt = "2031-01-01T00:00:00Z";
  // Plays the other process: the file now holds newer values for login a than the copy loaded
  // above.
  ASSERT_TRUE(config::saveV2At(ctx, dir.ConfigPath(), refreshed));

  testing::TestApp t;
  auto root = t.app->Root();
  testing::UseMode(*t.app, *root, "json");
  ASSERT_TRUE(switchSavedLogin(*t.app, ctx, *stale, "b", "argument",
                               [&dir](const Context& c, const std::string& name) {
                                 // The real saving code, pointed at this test's folder and not at
                                 // the path from config::Path().
                                 return saveActiveLoginAt(c, dir.ConfigPath(), name);
                               }));
  auto now = config::loadRuntimeAt(dir.ConfigPath());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->ActiveProfile, "b");
  // Writing the stale copy back would have restored the old generation and expiry. Finding both
  // new values shows that the saver started from a fresh read.
  EXPECT_EQ(now->V2Profile("a")->CredentialGeneration, 4);
  EXPECT_EQ(now->V2Profile("a")->ExpiresAt, "2031-01-01T00:00:00Z");
}

TEST(SaveActiveLogin, LoginRemovedMeanwhileIsNotRecreated) {
  ct::ConfigFolder dir;
  auto ctx = Context::Background();
  config::ConfigV2 doc = config::DefaultV2();
  // Only "a" is stored, so the saver meets a name that the document does not have.
  doc.Profiles = std::map<std::string, ProfileV2>{{"a", ct::APITokenProfile()}};
  ASSERT_TRUE(config::saveV2At(ctx, dir.ConfigPath(), doc));
  Status s = saveActiveLoginAt(ctx, dir.ConfigPath(), "gone");
  EXPECT_EQ(FailureOf(s).code, "profile_not_found");
  // The failed save must leave the file alone, so "gone" is not its active login either.
  EXPECT_EQ(config::loadRuntimeAt(dir.ConfigPath())->ActiveProfile, "");
}

TEST(SaveActiveLogin, VersionOneDocumentChangesOnlyTheActiveLogin) {
  ct::ConfigFolder dir;
  auto ctx = Context::Background();
  config::Config v1;
  v1.SchemaVersion = std::string(config::kSchemaV1);
  v1.ActiveProfile = "a";
  v1.Profiles["a"] = {"api-token", "a@example.com", "read-only", "", "", "", "", ""};
  v1.Profiles["b"] = {"api-token", "b@example.com", "automation", "", "", "", "", ""};
  Status wrote = config::saveV1At(ctx, dir.ConfigPath(), v1);
  ASSERT_TRUE(wrote) << wrote.error().Message();
  ASSERT_TRUE(saveActiveLoginAt(ctx, dir.ConfigPath(), "b"));
  auto now = config::loadRuntimeAt(dir.ConfigPath());
  ASSERT_TRUE(now);
  // A version 1 document stays version 1: changing the default must not convert the file.
  EXPECT_EQ(now->SchemaVersion, config::kSchemaV1);
  EXPECT_EQ(now->ActiveProfile, "b");
  // Compares the whole record of the other login and not single fields, so any side effect on it
  // would show.
  EXPECT_EQ(now->Profiles.at("a"), v1.Profiles.at("a"));
}

TEST(GuidedSetup, StreamsThatAreNotTerminalsNeverGuide) {
  // "auto" is in the list too: with these streams, no output mode by itself is enough to start the
  // guided setup, yet each is accepted as a setup output.
  for (const char* mode : {"auto", "text", "table", "json", "jsonl"}) {
    testing::TestApp t;
    auto root = t.app->Root();
    testing::UseMode(*t.app, *root, mode);
    EXPECT_FALSE(guidedSetup(*t.app)) << mode;
    EXPECT_TRUE(setupOutputCheck(*t.app)) << mode;
  }
  testing::TestApp t;
  auto root = t.app->Root();
  // "raw" is the mode that setup refuses, with an error that names the ones it accepts.
  testing::UseMode(*t.app, *root, "raw");
  EXPECT_EQ(FailureOf(setupOutputCheck(*t.app)),
            (testing::Failure{"invalid_output",
                              "output: expected auto, text, table, json, or jsonl for setup", 2}));
}

TEST(SetupLabel, FoldsWhiteSpaceAndNeutralisesEscapes) {
  EXPECT_EQ(setupLabel("  one\ttwo\nthree  "), "one two three");
  EXPECT_EQ(setupLabel(""), "");
  // Input of nothing but white space leaves no blank behind.
  EXPECT_EQ(setupLabel(" \t\n "), "");
  // A no-break space and an ideographic space, both in UTF-8, fold into one ordinary blank. The
  // literal is split because a "b" right after \x80 would be read as another hex digit.
  EXPECT_EQ(setupLabel("a\xc2\xa0\xe3\x80\x80"
                       "b"),
            "a b");
  // Only the absence of the escape character and the survival of the ordinary text are checked,
  // not what stands in its place.
  std::string escaped = setupLabel("x\x1b[2Jy");
  EXPECT_EQ(escaped.find('\x1b'), std::string::npos);
  EXPECT_NE(escaped.find('x'), std::string::npos);
}

}  // namespace
}  // namespace quinda::app
