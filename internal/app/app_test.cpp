/*
 * Checks the command tree, the binding of its flags, the version data and the reporting of
 * failures, using an App whose streams are in memory. Running and reporting are tested apart: Run
 * returns the error with nothing printed, and reportFailure turns an error into text on the error
 * stream and an exit code. The mode that flag parsing left in the App links the two steps.
 */
#include "internal/app/app.hpp"

#include <gtest/gtest.h>

#include "internal/app/app_testing.hpp"
#include "internal/app/shell/version.hpp"

namespace quinda::app {
namespace {

using testing::TestApp;

TEST(Root, PersistentFlagsAndTheirDefaults) {
  TestApp t;
  // A value other than the default is set first, so the check below proves that Root overwrote it
  // and did not merely leave it alone.
  t.app->OutputMode = "json";  // defining the flags writes their defaults
  auto root = t.app->Root();
  EXPECT_EQ(t.app->OutputMode, "auto");
  struct Want {
    const char* name;
    char shorthand;
    const char* usage;
  };
  const Want flags[] = {
      {"profile", '\0', "credential profile"},
      {"repo", '\0', "Bitbucket repository as workspace/repository"},
      {"remote", '\0',
       "Git remote used to select a repository; writes need a remembered choice or binding"},
      {"output", 'o', "result format: auto, json, jsonl, text, table; content: auto, text, raw"},
      {"unsafe-tty", '\0', "allow exact untrusted bytes on a terminal"},
  };
  for (const Want& w : flags) {
    cli::Flag* f = root->PersistentFlags().Lookup(w.name);
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->Shorthand(), w.shorthand) << w.name;
    EXPECT_EQ(f->Usage(), w.usage) << w.name;
  }
  std::vector<std::string> names;
  // The expected list is in alphabetical order and includes help, so a new visible command must be
  // added at its sorted place.
  for (cli::Command* c : root->VisibleChildren()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"api", "auth", "capabilities", "completion", "context",
                                             "help", "login", "mcp", "pipeline", "pr", "uninstall",
                                             "update", "version"}));
}

TEST(Root, FlagsBindToTheApp) {
  TestApp t;
  // The flags stand before the command name, and -otext joins the short flag to its value. The
  // writer is checked as well as the App, since it must carry the parsed mode and not the default
  // "auto".
  ASSERT_TRUE(t.Run({"--profile", "work", "--repo", "ws/r", "--remote", "up", "-otext",
                     "--unsafe-tty", "version"}));
  EXPECT_EQ(t.app->Profile, "work");
  EXPECT_EQ(t.app->Repo, "ws/r");
  EXPECT_EQ(t.app->Remote, "up");
  EXPECT_EQ(t.app->OutputMode, "text");
  EXPECT_TRUE(t.app->UnsafeTTY);
  EXPECT_EQ(t.app->writer().Mode, "text");
  EXPECT_TRUE(t.app->writer().UnsafeTTY);
}

TEST(Version, UnstampedBuildValuesInJSON) {
  TestApp t;
  ASSERT_TRUE(t.Run({"version", "-o", "json"}));
  // The whole text is compared, so indentation, key order and the empty sources and warnings are
  // part of what is held fixed. The values hold only while the build globals are unstamped.
  EXPECT_EQ(t.out->str(),
            "{\n  \"schema_version\": \"quinda.v1\",\n  \"command\": \"version\",\n  \"context\": "
            "{\n    \"sources\": {}\n  },\n  \"data\": {\n    \"build_date\": \"unknown\",\n    "
            "\"commit\": \"unknown\",\n    \"version\": \"dev\"\n  },\n  \"warnings\": []\n}\n");
}

TEST(Version, StampedValuesAreShown) {
  // The build values are globals shared with the other tests, so they are put back before the
  // checks. The checks then also show that the data keeps its own copies of the stamped values.
  std::string saved[3] = {buildVersion, buildCommit, buildDate};
  buildVersion = "0.1.295";
  buildCommit = std::string(40, 'a');
  buildDate = "2025-01-02T03:04:05+01:00";
  json::Value data = versionData();
  buildVersion = saved[0];
  buildCommit = saved[1];
  buildDate = saved[2];
  EXPECT_EQ(data.Find("version")->Str(), "0.1.295");
  EXPECT_EQ(data.Find("commit")->Str(), std::string(40, 'a'));
  EXPECT_EQ(data.Find("build_date")->Str(), "2025-01-02T03:04:05+01:00");
}

// The text comes from the record, but a cancellation underneath decides the exit code:
// upstream_failed is made with exit 7, yet wrapping Canceled makes it 130. An error without a
// record, such as "boom", is shown as a general internal error with exit 2, and its own words are
// not printed.
TEST(ReportFailure, RenderingAndExitCodeAreDecidedApart) {
  struct Case {
    Error err;
    std::string mode;
    std::string rendered;
    int exit;
  };
  const Case cases[] = {
      // A bare cancellation or deadline says what ended the command.
      {Canceled(), "json",
       R"({"schema_version":"quinda.error.v1","code":"request_interrupted",)"
       R"("message":"the command was interrupted","retryable":false})"
       "\n",
       130},
      {Error::Wrap("waiting for the browser", DeadlineExceeded()), "text",
       "quinda: the command ran out of time\n  code: request_timeout\n  retryable: true\n", 8},
      // A record that wraps the cancellation is shown as itself and still exits 130.
      {clierr::ToError(
           clierr::Wrap("prompt_canceled", "setup canceled; nothing was saved", 130, Canceled())),
       "text", "quinda: setup canceled; nothing was saved\n  code: prompt_canceled\n", 130},
      {clierr::ToError(clierr::Wrap("upstream_failed", "Bitbucket failed", 7, Canceled())), "text",
       "quinda: Bitbucket failed\n  code: upstream_failed\n", 130},
      {Error::Msg("boom"), "text", "quinda: unexpected internal error\n  code: internal_error\n",
       2},
      // A misspelt mode renders human lines.
      {clierr::ToError(clierr::New("invalid_output", "output: bad", 2)), "xml",
       "quinda: output: bad\n  code: invalid_output\n", 2},
  };
  for (const Case& c : cases) {
    // A new App for each case, because the in-memory streams keep what earlier cases wrote.
    TestApp t;
    t.app->OutputMode = c.mode;
    EXPECT_EQ(reportFailure(*t.app, c.err), c.exit) << c.err.Message();
    EXPECT_EQ(t.err->str(), c.rendered) << c.err.Message();
    EXPECT_EQ(t.out->str(), "");
  }
}

TEST(Execute, FailuresLeaveTheFlagsParsedSoFar) {
  TestApp t;
  // The mode is parsed before --bogus fails, so it must survive the failure for the error to be
  // rendered as jsonl.
  Status s = t.Run({"-o", "jsonl", "version", "--bogus"});
  ASSERT_FALSE(s);
  EXPECT_EQ(t.app->OutputMode, "jsonl");
  EXPECT_EQ(t.out->str(), "");
  EXPECT_EQ(t.err->str(), "");  // nothing is printed before the entry renders
}

}  // namespace
}  // namespace quinda::app
