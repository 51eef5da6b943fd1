/*
 * Runs the show and edit commands against connection files on disk, with logins, sessions and load
 * failures supplied by the fixture. A typical test sets the policy, saves a file, runs a command
 * line and then compares the output or failure code, the file's bytes and the list of opened
 * sessions. A hook that fires just before the replacement plays the part of another process
 * changing the file or the login. Some checks call the choice and comparison functions directly.
 */
#include "internal/app/mcp/connections/edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/app/mcp/connections/presets.hpp"
#include "internal/app/mcp/connections/testing.hpp"
#include "internal/app/mcp/connections/view.hpp"
#include "internal/json/parse.hpp"
#include "internal/sys/file_ops.hpp"
#include "tests/support/error_record.hpp"

namespace quinda::app {
namespace {

using testing::connectionCommandTest;
using testsupport::Failure;
using testsupport::FailureOf;

// The argument is evaluated once into ran_, so the command does not run twice when its failure is
// printed. ASSERT_TRUE returns from the enclosing function, so the macro fits only functions that
// return void.
#define ASSERT_RUNS(run)                  \
  do {                                    \
    Status ran_ = (run);                  \
    ASSERT_TRUE(ran_) << FailureOf(ran_); \
  } while (0)

// Writes connection files directly and not through setup, so a test can start from action lists
// that match no preset or exceed the policy. Logins live in the base's logins member, where a test
// can swap them between two runs.
class SavedConnectionCommands : public connectionCommandTest {
 protected:
  // A named version 2 connection of the login "work" with these tools.
  std::string Save(const std::string& name, const std::vector<std::string>& tools) {
    mcpConfigV2 cfg;
    cfg.schema_version = std::string(kMCPConfigV2Schema);
    cfg.profile = "work";
    cfg.access_mode = "accessible";
    // The identity is taken from the login as it is now, so the connection starts out as current.
    // A test that changes the account afterwards makes it stale.
    cfg.identity = profileMCPIdentity(*logins.V2Profile("work"));
    cfg.enabled_tools = tools;
    std::filesystem::create_directories(ConfigFolder() + "/mcp");
    const std::string path = Named(name);
    std::FILE* f = std::fopen(path.c_str(), "w");
    const std::string bytes = connectionFileBytes(cfg);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return bytes;
  }
  void SetPolicy(const std::string& policy) {
    // The login is copied before logins is replaced as a whole, so "work" must exist at this
    // point. The new set holds this one login.
    config::ProfileV2 p = *logins.V2Profile("work");
    p.Policy = policy;
    logins = testsupport::V2Config({{"work", p}}, "work");
  }
  json::Value JSONOut() {
    auto v = json::Parse(Out());
    EXPECT_TRUE(v) << Out();
    return v ? *v : json::Value();
  }
};

TEST_F(SavedConnectionCommands, ShowDescribesOfflineInEveryStatus) {
  Save("work-agent", {"pr_task_edit"});
  outputMode = "json";
  ASSERT_RUNS(Run({"mcp", "show", "work-agent"}));
  json::Value v = JSONOut();
  EXPECT_EQ(v.Find("data")->Find("profile_status")->Str(), "current");
  EXPECT_EQ(v.Find("data")->Find("config_file")->Str(), Named("work-agent"));
  EXPECT_EQ(v.Find("context")->Find("profile")->Str(), "work");
  EXPECT_EQ(v.Find("warnings")->Items().size(), 0u);

  // The login now names another account.
  config::ProfileV2 other = *logins.V2Profile("work");
  // Only the account changes; the file still carries the identity of the old one, and that
  // mismatch gives identity_changed.
  other.AccountUUID = "{00000000-0000-0000-0000-00000000abcd}";
  logins = testsupport::V2Config({{"work", other}}, "work");
  t.out->clear();
  ASSERT_RUNS(Run({"mcp", "show", "work-agent"}));
  v = JSONOut();
  EXPECT_EQ(v.Find("data")->Find("profile_status")->Str(), "identity_changed");
  EXPECT_TRUE(v.Find("data")->Find("effective_actions")->IsNull());
  EXPECT_EQ(v.Find("warnings")->Items().size(), 1u);

  // A broken configuration still shows the connection.
  loadFailure = Error::Msg("config.json: unexpected end of JSON input");
  t.out->clear();
  // Choosing by path gives the connection no name, hence the null below, although the path lies in
  // the folder of named connections.
  ASSERT_RUNS(Run({"mcp", "show", "--config-file", Named("work-agent")}));
  v = JSONOut();
  EXPECT_EQ(v.Find("data")->Find("profile_status")->Str(), "unavailable");
  EXPECT_TRUE(v.Find("data")->Find("name")->IsNull());
  EXPECT_TRUE(bitbucket.Requests().empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(SavedConnectionCommands, ShowTextAndRefusals) {
  Save("work-agent", {});
  outputMode = "text";
  ASSERT_RUNS(Run({"mcp", "show", "work-agent"}));
  EXPECT_EQ(Out().find("Connection file: " + Named("work-agent") + "\nSaved login: work\n"), 0u);
  EXPECT_NE(Out().find("Configured actions: Read only (no write actions)\n"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string code;
  };
  // In the first row the name does not exist either, so the code shows that the override is
  // refused before the file is looked up. The two invalid_name rows cover a file name given as a
  // name and a path that leaves the folder.
  const Case cases[] = {
      {{"mcp", "show", "--profile", "work", "missing"}, "connection_override_rejected"},
      {{"mcp", "show"}, "invalid_connection"},
      {{"mcp", "show", "work-agent", "--config-file", "x.json"}, "invalid_config-file"},
      {{"mcp", "show", "work-agent.json"}, "invalid_name"},
      {{"mcp", "show", "../x"}, "invalid_name"},
      {{"mcp", "show", "nothing-here"}, "connection_file_not_found"},
  };
  for (const Case& c : cases) {
    // The --profile of the first case stays in the shared app, and without the reset the later
    // cases would fail with the override code.
    t.app->Profile.clear();
    EXPECT_EQ(FailureOf(Run(c.args)).code, c.code) << c.args.back();
  }
  EXPECT_FALSE(Run({"mcp", "show", "a", "b"}));
}

TEST_F(SavedConnectionCommands, NamedChoicesAreSortedAndDescribed) {
  Save("b-agent", {"pr_task_edit"});
  Save("A-agent", {});
  connectionCommandDependencies deps = CommandDeps();
  std::FILE* f = std::fopen((ConfigFolder() + "/mcp/broken.json").c_str(), "w");
  std::fputs("{", f);
  std::fclose(f);
  // A folder and a symbolic link with the right ending are not offered, while the broken file is:
  // three entries remain, A-agent, b-agent and broken.
  std::filesystem::create_directory(ConfigFolder() + "/mcp/dir.json");
  std::filesystem::create_symlink(Named("b-agent"), ConfigFolder() + "/mcp/link.json");
  auto choices = namedConnectionChoices(deps);
  ASSERT_TRUE(choices);
  ASSERT_EQ(choices->size(), 3u);
  EXPECT_EQ((*choices)[0].Value, "A-agent");
  EXPECT_EQ((*choices)[0].Description, "Login: work; Read only (no write actions)");
  EXPECT_EQ((*choices)[1].Value, "b-agent");
  EXPECT_EQ((*choices)[1].Description, "Login: work; edit tasks");
  EXPECT_EQ((*choices)[2].Description, "Unavailable; inspect or repair this file before editing");

  answer = "b-agent";
  auto chosen = connectionSelection({}, "", true, deps);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, std::optional<std::string>("b-agent"));
}

TEST_F(SavedConnectionCommands, EditPreviewUnchangedAndSaved) {
  SetPolicy("admin");
  const std::string before = Save("work-agent", {"pr_task_edit"});
  outputMode = "json";

  // A preview of a change writes nothing and opens no session.
  ASSERT_RUNS(Run({"mcp", "edit", "work-agent", "--permissions", "review", "--dry-run"}));
  json::Value v = JSONOut();
  EXPECT_EQ(v.Find("data")->Find("outcome")->Str(), "preview");
  // The new digest is computed from the candidate's bytes in memory, so it differs although the
  // file has not changed.
  EXPECT_NE(v.Find("data")->Find("after_digest")->Str(),
            v.Find("data")->Find("before_digest")->Str());
  EXPECT_EQ(ReadOrEmpty(Named("work-agent")), before);
  EXPECT_TRUE(opened.empty());

  // Without --yes outside a terminal nothing is saved.
  EXPECT_EQ(FailureOf(Run({"mcp", "edit", "work-agent", "--permissions", "review"})).code,
            "confirmation_required");

  // Saved: only the actions change; the file's login and identity stay.
  t.out->clear();
  ASSERT_RUNS(Run({"mcp", "edit", "work-agent", "--permissions", "review", "--yes"}));
  v = JSONOut();
  EXPECT_EQ(v.Find("data")->Find("outcome")->Str(), "saved");
  EXPECT_TRUE(v.Find("data")->Find("restart_required")->AsBool());
  auto saved = decodeSavedConnection("x", std::nullopt, ReadOrEmpty(Named("work-agent")));
  ASSERT_TRUE(saved && saved->v2);
  EXPECT_EQ(saved->v2->enabled_tools, mcpPermissionTools("review")->tools);
  EXPECT_EQ(saved->v2->identity, profileMCPIdentity(*logins.V2Profile("work")));
  // One session for all the runs so far: the preview and the refused save opened none.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].Profile, "work");

  // The same preset again: unchanged, nothing authenticated or written.
  const std::string now = ReadOrEmpty(Named("work-agent"));
  t.out->clear();
  ASSERT_RUNS(Run({"mcp", "edit", "work-agent", "--permissions", "review", "--yes"}));
  v = JSONOut();
  EXPECT_EQ(v.Find("data")->Find("outcome")->Str(), "unchanged");
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(ReadOrEmpty(Named("work-agent")), now);
}

TEST_F(SavedConnectionCommands, EditRefusesWhatThePolicyOrLoginForbid) {
  // This policy does not reach development, and the refusal comes in a dry run too, because the
  // candidate is checked before the preview is reported.
  SetPolicy("review-write");
  const std::string before = Save("work-agent", {});
  Failure denied =
      FailureOf(Run({"mcp", "edit", "work-agent", "--permissions", "development", "--dry-run"}));
  EXPECT_EQ(denied.code, "mcp_tool_policy_denied");
  EXPECT_EQ(denied.exit, 4);
  EXPECT_EQ(denied.message.find("The saved login does not permit these actions. Choose a "
                                "narrower preset. A person must inspect login \"work\" "
                                "(api-token) with quinda auth doctor --profile 'work'."),
            0u)
      << denied.message;
  EXPECT_EQ(
      FailureOf(Run({"mcp", "edit", "work-agent", "--permissions", "keep", "--dry-run"})).code,
      "invalid_permissions");
  EXPECT_EQ(FailureOf(Run({"mcp", "edit", "work-agent", "--yes"})).code, "invalid_permissions");

  // With no logins at all the status is missing, and the failure comes before the preset is
  // compared with a policy.
  logins = testsupport::V2Config({});
  EXPECT_EQ(FailureOf(Run({"mcp", "edit", "work-agent", "--permissions", "review", "--yes"})),
            (Failure{"connection_profile_missing",
                     "This connection's saved login is missing. Run quinda auth doctor --profile "
                     "work. To change accounts or repository access, create a separately named "
                     "connection with mcp setup.",
                     3}));
  EXPECT_EQ(ReadOrEmpty(Named("work-agent")), before);
}

TEST_F(SavedConnectionCommands, EditRefusesEnvironmentCredentials) {
  SetPolicy("admin");
  const std::string before = Save("work-agent", {});
  credentialSource = "environment";
  EXPECT_EQ(FailureOf(Run({"mcp", "edit", "work-agent", "--permissions", "review", "--yes"})).code,
            "connection_environment_credentials");
  EXPECT_EQ(ReadOrEmpty(Named("work-agent")), before);
}

TEST_F(SavedConnectionCommands, AFileChangedByAnotherProcessIsNotOverwritten) {
  SetPolicy("admin");
  Save("work-agent", {});
  const std::string other = "{\"changed\": true}\n";
  // Runs after the edit has taken its digest and passed its login checks, so the file no longer
  // has that digest when the replacement looks at it.
  beforeReplace = [&] {
    std::FILE* f = std::fopen(Named("work-agent").c_str(), "w");
    std::fputs(other.c_str(), f);
    std::fclose(f);
  };
  Failure f = FailureOf(Run({"mcp", "edit", "work-agent", "--permissions", "review", "--yes"}));
  EXPECT_EQ(f.code, "connection_file_changed");
  EXPECT_EQ(f.exit, 6);
  EXPECT_EQ(ReadOrEmpty(Named("work-agent")), other);
}

TEST_F(SavedConnectionCommands, APolicyChangedUnderTheLockSavesNothing) {
  SetPolicy("admin");
  const std::string before = Save("work-agent", {});
  config::ProfileV2 p = *logins.V2Profile("work");
  p.Policy = "read-only";
  // The first loads see the old policy; the ones after authentication the new.
  int seen = 0;
  afterFirstLoad.reset();
  beforeReplace = [&] {
    // The load count is noted at the moment of the switch; a higher count at the end proves that
    // the configuration was read again during the replacement.
    seen = loads;
    afterFirstLoad = testsupport::V2Config({{"work", p}}, "work");
  };
  Failure f = FailureOf(Run({"mcp", "edit", "work-agent", "--permissions", "review", "--yes"}));
  // The tightened policy would also fail the action check, but the comparison of the login comes
  // first and decides the code.
  EXPECT_EQ(f.code, "connection_profile_changed");
  EXPECT_EQ(f.message,
            "The saved login changed during editing. Nothing was saved. Inspect it with mcp show "
            "and try again.");
  EXPECT_GT(loads, seen);
  EXPECT_EQ(ReadOrEmpty(Named("work-agent")), before);
}

TEST_F(SavedConnectionCommands, EditChoicesOfferWhatThePolicyPermits) {
  SetPolicy("review-write");
  Save("dev", mcpPermissionTools("development")->tools);
  Save("odd", {"pr_task_edit"});
  auto connection = [&](const std::string& name) {
    return *decodeSavedConnection(Named(name), name, ReadOrEmpty(Named(name)));
  };
  auto dev = connectionEditChoices(connection("dev"), logins);
  // The development row is filtered out and two remain. It equals the current actions, so the
  // default would name a row that is gone and moves to the first one, review.
  ASSERT_EQ(dev.rows.size(), 2u);
  EXPECT_EQ(dev.rows[0].Value, "review");
  EXPECT_EQ(dev.def, "review");
  EXPECT_EQ(dev.rows[0].Description, "Read, write comments and tasks, and submit reviews");
  auto odd = connectionEditChoices(connection("odd"), logins);
  // Two permitted presets plus the "keep" row in front, since pr_task_edit alone matches no
  // preset.
  ASSERT_EQ(odd.rows.size(), 3u);
  EXPECT_EQ(odd.rows[0].Value, "keep");
  EXPECT_EQ(odd.rows[0].Description, "edit tasks");
  EXPECT_EQ(odd.def, "keep");

  EXPECT_TRUE(sameActionSet({"a", "b"}, {"b", "a"}));
  // Equal sizes do not suffice: after sorting, a, a and a, b differ in the second place.
  EXPECT_FALSE(sameActionSet({"a", "a"}, {"a", "b"}));
}

TEST_F(SavedConnectionCommands, UnchangedTextNamesTheFileAndDigest) {
  SetPolicy("admin");
  const std::string body = Save("work-agent", mcpPermissionTools("review")->tools);
  outputMode = "text";
  ASSERT_RUNS(Run({"mcp", "edit", "work-agent", "--permissions", "review", "--yes"}));
  // The whole text is compared, so a changed label or order of lines fails here. The digest is
  // computed from the bytes Save wrote, which ties it to the untouched file.
  EXPECT_EQ(Out(), "Connection file: " + Named("work-agent") +
                       "\nBefore: write comments; submit reviews; reply to comments; edit "
                       "comments; create tasks; edit tasks\nAfter: write comments; submit "
                       "reviews; reply to comments; edit comments; create tasks; edit tasks\n"
                       "These actions are already saved. No file was rewritten. This does not "
                       "establish what an already-running connection has loaded.\nDigest: " +
                       config::ConnectionFileDigest(body) + "\n");
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace quinda::app
