/*
 * Runs the list and switch commands under one "auth" group against an in-memory store, so no
 * configuration file is involved. The fixture's store callbacks read its fields on each call: a
 * test sets rc, labels or load_fails first, executes a command line, then inspects the output or
 * the names passed to save. Output gathers in one sink for the whole test, so a test that runs
 * several commands clears it before checking the next result.
 */
#include <gtest/gtest.h>

#include "internal/app/auth/commands.hpp"
#include "internal/app/command_testing.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/testing.hpp"
#include "tests/support/ids.hpp"
#include "tests/support/runtime.hpp"

namespace quinda::app {
namespace {

using json::Value;
using testing::FailureOf;

// The closing text that authListText appends to every list, empty or not. It is spelled out again
// here, so a change of wording there must be made here too.
const std::string kClosing =
    "Credentials have not been checked. Use quinda auth doctor --profile NAME to check a login.\n"
    "Use quinda auth switch to choose a default; --profile and QUINDA_PROFILE override it.\n"
    "Use --output json for all fields.\n";

// The store's closures capture this fixture, so values assigned in a test body are seen by the
// next command although the store was built in the constructor.
struct ListFixture : ::testing::Test {
  testing::CommandApp t;
  config::RuntimeConfig rc = testsupport::V2Config({});
  config::AccountLabels labels;
  bool load_fails = false;
  std::vector<std::string> saved;

  ListFixture() {
    savedLoginStore store;
    store.load = [this]() -> Result<config::RuntimeConfig> {
      if (load_fails) return Fail(Error::Msg("disk on fire"));
      return rc;
    };
    // Saving only records the name and leaves rc alone, so the default in the document stays what
    // the test set, even after a successful switch.
    store.save = [this](const Context&, const std::string& name) {
      saved.push_back(name);
      return Status{};
    };
    store.labels = [this] { return Result<config::AccountLabels>(labels); };
    auto group = std::make_unique<cli::Command>("auth");
    // Both commands are given the same store, so one load failure or one set of logins serves the
    // list and switch tests alike.
    group->AddCommand(authListCommand(*t.app, store));
    group->AddCommand(authSwitchCommand(*t.app, store));
    t.Add(std::move(group));
  }
};

// With no logins the text keeps its heading and closing advice, and the JSON data is an empty
// array. The sources are empty as well, since the list selects no profile.
TEST_F(ListFixture, EmptyInTextAndJSON) {
  ASSERT_TRUE(t.Exec({"auth", "list", "-o", "text"}));
  EXPECT_EQ(t.out->str(), "Saved logins\n\nNo saved logins. Run quinda login.\n" + kClosing);
  t.out->clear();
  ASSERT_TRUE(t.Exec({"auth", "list", "-o", "json"}));
  Value v = t.OutJSON();
  EXPECT_TRUE(v.Find("data")->IsArray());
  EXPECT_TRUE(v.Find("data")->Items().empty());
  EXPECT_TRUE(v.Find("context")->Find("sources")->Members().empty());
}

TEST_F(ListFixture, TextOfEachKindOfLogin) {
  config::ProfileV2 token = config::testing::WorkspaceTokenProfile();
  token.State = "quarantined";
  // The third name carries a newline and a terminal clear-screen sequence, to show that a stored
  // name can neither start a line of its own nor reach the terminal raw.
  rc = testsupport::V2Config({{"b", config::testing::APITokenProfile()},
                              {"A", token},
                              {"a\n\x1b[2J", config::testing::APITokenProfile()}},
                             "b");
  // Passing --profile A while the document's default is "b" shows that the flag neither filters
  // the list nor moves the marker.
  ASSERT_TRUE(t.Exec({"auth", "list", "--profile", "A", "-o", "text"}));
  const std::string& out = t.out->str();
  // Byte order: "A" before "a..." before "b"; the default marker follows
  // the document, not --profile.
  size_t A = out.find("\nA\n"), a = out.find("\na "), b = out.find("\nb (default)\n");
  // The positions are asserted before they are compared, because npos is the largest size_t and
  // would make an ordering check pass or fail for the wrong reason.
  ASSERT_NE(A, std::string::npos) << out;
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  EXPECT_LT(A, a);
  EXPECT_LT(a, b);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  // The match spans several lines on purpose: it fixes the order of the rows as well as their
  // text.
  EXPECT_NE(out.find("A\n  Permissions: Everyday development\n  Method: access-token\n"
                     "  Recorded account: Resource token (no person account).\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Saved state: quarantined\n\n"), std::string::npos);
  EXPECT_NE(out.find("  Recorded username: alice@example.com\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with(kClosing));
}

// The same login is listed twice. Without a label the account row falls back to the recorded UUID;
// once the store holds a label under that UUID, the row shows the name with the UUID in brackets.
TEST_F(ListFixture, RecordedAccountNamesComeFromTheStore) {
  rc = testsupport::V2Config({{"work", config::testing::APITokenProfile()}}, "work");
  ASSERT_TRUE(t.Exec({"auth", "list", "-o", "text"}));
  EXPECT_NE(t.out->str().find("  Recorded account: " + std::string(testsupport::kAccountUUID) +
                              "; no recorded name.\n"),
            std::string::npos)
      << t.out->str();
  t.out->clear();
  labels = {{testsupport::kAccountUUID, {"Alice", "2025-01-02T03:04:05Z"}}};
  ASSERT_TRUE(t.Exec({"auth", "list", "-o", "text"}));
  EXPECT_NE(t.out->str().find("  Recorded account: Alice (" +
                              std::string(testsupport::kAccountUUID) + ")\n"),
            std::string::npos)
      << t.out->str();
}

// The expected text runs unbroken from the account row to the saved state, so it also proves that
// the empty optional fields print no rows between them.
TEST_F(ListFixture, VersionOneLogin) {
  config::Profile v1;
  v1.AuthType = "api-token";
  v1.Policy = "read-only";
  rc = testsupport::V1Config({{"old", v1}}, "old");
  ASSERT_TRUE(t.Exec({"auth", "list", "-o", "text"}));
  EXPECT_NE(t.out->str().find("old (default)\n  Permissions: Read only\n  Method: api-token\n"
                              "  Recorded account: Unavailable (no saved account UUID).\n"
                              "  Saved state: legacy_config\n\n"),
            std::string::npos)
      << t.out->str();
}

// Both commands must report a failed load in the same way, with the cause's own text kept out of
// the message.
TEST_F(ListFixture, LoadFailureIsConfigInvalid) {
  load_fails = true;
  EXPECT_EQ(FailureOf(t.Exec({"auth", "list"})),
            (testing::Failure{"config_invalid", "could not load configuration", 2}));
  EXPECT_EQ(FailureOf(t.Exec({"auth", "switch", "work"})),
            (testing::Failure{"config_invalid", "could not load configuration", 2}));
}

TEST_F(ListFixture, SwitchByName) {
  rc = testsupport::V2Config({{"work", config::testing::APITokenProfile()},
                              {"ci", config::testing::WorkspaceTokenProfile()}},
                             "work");
  ASSERT_TRUE(t.Exec({"auth", "switch", "ci", "-o", "json"}));
  EXPECT_EQ(saved, (std::vector<std::string>{"ci"}));
  Value v = t.OutJSON();
  EXPECT_EQ(v.Find("command")->Str(), "auth.switch");
  EXPECT_EQ(v.Find("context")->Find("sources")->Find("profile")->Str(), "argument");
  // Re-selecting the default writes nothing.
  t.out->clear();
  // The default is still "work", as the fixture's save does not change rc. The count therefore
  // stays at the one save made for "ci".
  ASSERT_TRUE(t.Exec({"auth", "switch", "work", "-o", "json"}));
  EXPECT_EQ(saved.size(), 1u);
}

TEST_F(ListFixture, SwitchRefusals) {
  EXPECT_EQ(FailureOf(t.Exec({"auth", "switch"})),
            (testing::Failure{"invalid_arguments",
                              "A saved login name is required outside an interactive terminal. "
                              "Run quinda auth list, then quinda auth switch NAME.",
                              2}));
  // No login named "x" exists here, yet the error is about the format: an unsupported output
  // format is refused before the name is looked up.
  EXPECT_EQ(FailureOf(t.Exec({"auth", "switch", "x", "-o", "raw"})).code, "invalid_output");
  EXPECT_FALSE(t.Exec({"auth", "switch", "a", "b"}));
  // Checked after all three refusals, so none of them may have reached save.
  EXPECT_TRUE(saved.empty());
}

}  // namespace
}  // namespace quinda::app
