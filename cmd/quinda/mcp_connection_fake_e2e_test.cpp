// Saved agent connections end to end: `mcp config` creates a named version 2
// connection, guided on a pseudo-terminal or from flags, that `mcp serve`
// serves to the official MCP TypeScript SDK client, `mcp show` describes and
// `mcp edit` changes. The logins live in a real Secret Service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/config/testing.hpp"

namespace quinda::testbed::e2e {
namespace {

using ::testing::HasSubstr;

// Runs the quinda binary through setting up, showing and editing an agent connection, then opens a
// client session on the file it wrote. Each test seeds its logins first, because the commands look
// them up by name in the saved configuration and need their stored credentials. Scripted runs go
// through Quinda and are judged by their JSON output. Guided runs go through InTerminal, whose
// steps pair a text to wait for with the keys to send. Both kinds are then checked against the
// files left on disk.
config::ProfileV2 ActiveLogin(const std::string& policy) {
  config::ProfileV2 p = config::testing::APITokenProfile();
  p.State = "active";
  p.Policy = policy;
  return p;
}

class MCPConnectionFakeE2E : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the set-up would carry on with a half-built test bed.
    if (HasFatalFailure()) return;
    SeedFromThisProcess({"QUINDA_PROFILE", "QUINDA_REPO"});
  }
  // Saves the logins with their credentials, as a sign-in leaves them.
  void Seed(std::initializer_list<std::pair<const std::string, config::ProfileV2>> logins) {
    // The first login's name is also passed on its own, so the order of the list matters and the
    // list must not be empty, as begin() is dereferenced.
    WriteV2(ConfigPath(), config::testing::DocumentWith(logins, logins.begin()->first));
    for (const auto& [name, p] : logins) StoreV2Credential(name, p, APIToken());
  }
  // Must match the place where the program keeps named connections: work-agent becomes
  // mcp/work-agent.json under the configuration folder.
  std::string Named(const std::string& name) const {
    return ConfigDir() + "/mcp/" + name + ".json";
  }
  // Any failure of stat counts as absent, not only a missing file.
  bool Exists(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  // The SDK client's summary of a session on the connection file.
  json::Value SDK(const std::string& config, int tools) {
    // The tool count is passed as text, and the empty JSON array asks for no further tool calls in
    // the session.
    return SDKScript("client.mjs", {config, std::to_string(tools), "[]"});
  }

  TerminalRun InTerminal(std::vector<std::string> args, const std::vector<TerminalStep>& steps) {
    TerminalSpec spec;
    spec.args = std::move(args);
    spec.env = QuindaEnvironment();
    // emplace keeps a TERM that the environment already holds.
    spec.env.emplace("TERM", "xterm");
    spec.cwd = bed_->Home();
    spec.rows = 40;
    // One line the tests match is 82 characters long, more than 80 columns would hold.
    spec.columns = 120;
    spec.steps = steps;
    TerminalRun r = RunInTerminal(spec);
    // Callers match on out, so it is replaced by what Text() gives; its earlier content is lost to
    // them.
    r.out = r.Text();
    return r;
  }
};

TEST_F(MCPConnectionFakeE2E, KeyringScriptedSetupIsServedShownAndEdited) {
  REQUIRE_SECRET_SERVICE();
  Seed({{"work", ActiveLogin("automation")}});
  RunResult setup = Quinda({"mcp", "config", "--profile", "work", "--permissions", "review",
                            "--access-mode", "accessible", "--name", "work-agent", "-o", "json"});
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  json::Value result = ParseOrNull(setup.out);
  // At gives JSON text, so an expected string carries its own quotes, while true, false and []
  // stand bare.
  EXPECT_EQ(At(result, "data.output_file"), "\"" + Named("work-agent") + "\"");
  EXPECT_EQ(At(result, "data.access_mode"), R"("accessible")");
  EXPECT_EQ(At(result, "data.profile_source"), R"("explicit_selection")");
  // Read before any edit, as the dry run below is compared with these bytes.
  const std::string file = ReadFile(Named("work-agent"));
  EXPECT_THAT(file, HasSubstr("\"schema_version\": \"quinda.mcp-config.v2\""));
  EXPECT_TRUE(bed_->Fake().Requests().empty());

  // The agent's client: the read tools, the discovery tools and the six review tools.
  json::Value s = SDK(Named("work-agent"), 24);
  EXPECT_EQ(At(s, "ok"), "true");

  RunResult show = Quinda({"mcp", "show", "work-agent", "-o", "json"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  json::Value view = ParseOrNull(show.out);
  EXPECT_EQ(At(view, "data.profile_status"), R"("current")");
  // The current status above therefore does not prove that the stored credential works.
  EXPECT_EQ(At(view, "data.credential_checked"), "false");

  RunResult preview = Quinda(
      {"mcp", "edit", "work-agent", "--permissions", "read-only", "--dry-run", "-o", "json"});
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(At(ParseOrNull(preview.out), "data.outcome"), R"("preview")");
  EXPECT_EQ(ReadFile(Named("work-agent")), file);

  RunResult edit =
      Quinda({"mcp", "edit", "work-agent", "--permissions", "read-only", "--yes", "-o", "json"});
  ASSERT_EQ(edit.exit_code, 0) << edit.out << edit.err;
  EXPECT_EQ(At(ParseOrNull(edit.out), "data.outcome"), R"("saved")");
  EXPECT_EQ(At(ParseOrNull(edit.out), "data.after_actions"), "[]");
  // A separate process reads the connection again, which shows that the edit reached the file and
  // not just the answer of edit.
  EXPECT_EQ(At(ParseOrNull(Quinda({"mcp", "show", "work-agent", "-o", "json"}).out),
               "data.configured_actions"),
            "[]");
  // Read-only drops the six review tools: 24 - 6 = 18.
  EXPECT_EQ(At(SDK(Named("work-agent"), 18), "ok"), "true");

  // A second setup under the same name keeps the first file.
  const std::string kept = ReadFile(Named("work-agent"));
  // This asks for review while the file now holds read-only, so overwriting it would change the
  // bytes compared below.
  RunResult again = Quinda({"mcp", "config", "--profile", "work", "--permissions", "review",
                            "--access-mode", "accessible", "--name", "work-agent", "-o", "json"});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_THAT(again.out + again.err, HasSubstr("invalid_output-file"));
  EXPECT_EQ(ReadFile(Named("work-agent")), kept);
}

TEST_F(MCPConnectionFakeE2E, KeyringGuidedSetupOnATerminal) {
  REQUIRE_SECRET_SERVICE();
  Seed({{"work", ActiveLogin("review-write")}, {"ci", ActiveLogin("automation")}});
  // A step with no keys only waits. After typing 2, Enter is held back until the marker stands on
  // the wanted row. Waiting for each question first tells apart the "then Enter." hints, which
  // read the same.
  TerminalRun r = InTerminal({"mcp", "setup"}, {{"Where may this connection work?", ""},
                                                {"then Enter.", "2"},
                                                {"> Repositories this login can access", "\r"},
                                                {"Choose a saved login", ""},
                                                {"then Enter.", "2"},
                                                {"> work", "\r"},
                                                {"What may your agent do?", ""},
                                                {"then Enter.", "\r"},
                                                {"(y/N)", "y\r"},
                                                {"Connection name [quinda-work]", "\r"}});
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The login's policy limits the presets offered.
  const std::string presets =
      r.out.substr(std::min(r.out.find("What may your agent do?"), r.out.size()));
  // If the question never appeared, find gives npos, which the clamp turns into an empty text
  // instead of an exception from substr. This check then fails, whereas the Not check alone would
  // pass on an empty text.
  EXPECT_THAT(presets, HasSubstr("1. Review and comment\n"));
  EXPECT_THAT(presets, ::testing::Not(HasSubstr("Everyday development")));
  EXPECT_THAT(r.out, HasSubstr("Login: work\nActions: review\nRepository access: Repositories "
                               "this login can access\n"));
  EXPECT_THAT(r.out, HasSubstr("Saved connection quinda-work\n"));
  EXPECT_THAT(ReadFile(Named("quinda-work")), HasSubstr("\"pr_review_submit\""));

  // Ctrl-C at a question saves nothing; so does declining the confirmation.
  TerminalRun canceled =
      InTerminal({"mcp", "setup", "--name", "other"},
                 {{"Where may this connection work?", ""}, {"then Enter.", "\x03"}});
  // 130 is the usual 128 plus the number of SIGINT, 2; the byte sent above, 0x03, is Ctrl-C.
  EXPECT_EQ(canceled.exit_code, 130) << canceled.out;
  EXPECT_THAT(canceled.out, HasSubstr("setup canceled; nothing was saved"));
  // The flags already settle the login and where it may work, leaving only the preset and the
  // confirmation to answer.
  TerminalRun declined = InTerminal(
      {"mcp", "setup", "--profile", "ci", "--access-mode", "accessible", "--name", "other"},
      {{"What may your agent do?", ""}, {"then Enter.", "\r"}, {"(y/N)", "n\r"}});
  EXPECT_EQ(declined.exit_code, 9) << declined.out;
  // The canceled and the declined run both used this name, so one check covers both.
  EXPECT_FALSE(Exists(Named("other")));
}

// A legacy grant on a terminal asks the version 1 questions instead.
TEST_F(MCPConnectionFakeE2E, KeyringLegacyQuestionsWriteAVersion1File) {
  REQUIRE_SECRET_SERVICE();
  Seed({{"work", ActiveLogin("automation")}});
  const std::string uuid = config::testing::kRepoUUID;
  // Only acme/widgets is typed at the terminal, so the UUID expected in the file has to come from
  // this reply.
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/acme/widgets", 200,
                                  R"({"uuid":")" + uuid + R"(","full_name":"acme/widgets"})"));
  TerminalRun r = InTerminal({"mcp", "config", "--secret-grant", "TOKEN:environment:CI_TOKEN"},
                             {{"Bitbucket repository (workspace/repository)", "acme/widgets\r"},
                              {"What may your agent do in acme/widgets?", ""},
                              {"then Enter.", "\r"},
                              {"Save agent configuration to [quinda.mcp.json]", "\r"}});
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("The configuration contains no credentials. Existing files will "
                               "not be overwritten.\n"));
  // Enter accepted the relative default name, which lands in the home folder because InTerminal
  // starts the program there.
  EXPECT_THAT(r.out, HasSubstr("Saved agent configuration: " + bed_->Home() +
                               "/quinda.mcp.json\nRepository: acme/widgets\nPermissions: "
                               "Everyday development\n"));
  const std::string file = ReadFile(bed_->Home() + "/quinda.mcp.json");
  EXPECT_THAT(file, HasSubstr("\"repository_uuid\": \"" + uuid + "\""));
  EXPECT_THAT(file, HasSubstr("\"write_scope\": \"repository\""));
  EXPECT_EQ(At(SDK(bed_->Home() + "/quinda.mcp.json", 26), "ok"), "true");
}

}  // namespace
}  // namespace quinda::testbed::e2e
