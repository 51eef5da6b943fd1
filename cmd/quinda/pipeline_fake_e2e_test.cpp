// The pipeline commands run as the built program against the fake Bitbucket:
// run references by build number and UUID, starting runs with variables,
// secret references and a YAML file, waiting for and stopping runs, step logs
// and test reports, signed in with environment credentials over a saved
// version 1 login, and (in tests whose names hold "Keyring") with a secret in
// the Secret Service of the surrounding session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/auth/vault.hpp"
#include "internal/json/value.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// kRunPath and kLogPath spell these UUIDs with their braces escaped as %7B and %7D, because that
// is how the program requests them. Change a UUID and its path together, or the routes no longer
// match.
constexpr const char* kPipelineRepoUUID = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kRunUUID = "{aaaaaaaa-1111-2222-3333-444444444444}";
constexpr const char* kStepUUID = "{bbbbbbbb-1111-2222-3333-444444444444}";
constexpr const char* kRunList = "/2.0/repositories/ws/repo/pipelines";
constexpr const char* kRunPath =
    "/2.0/repositories/ws/repo/pipelines/%7Baaaaaaaa-1111-2222-3333-444444444444%7D";
const std::string kLogPath =
    std::string(kRunPath) + "/steps/%7Bbbbbbbbb-1111-2222-3333-444444444444%7D/log";

// The result is nested inside the state, as in {"name":"COMPLETED","result":{"name":"FAILED"}}; an
// empty result leaves the key out, which is how a run still in progress looks. The values are
// pasted in without escaping, so they must not contain quotes or backslashes.
std::string RunBody(const std::string& state, const std::string& result = "",
                    const std::string& uuid = kRunUUID, int build = 7) {
  std::string s = R"({"type":"pipeline","uuid":")" + uuid + R"(","build_number":)" +
                  std::to_string(build) + R"(,"state":{"name":")" + state + "\"";
  if (!result.empty()) s += R"(,"result":{"name":")" + result + "\"}";
  return s + R"(},"target":{"ref_type":"branch","ref_name":"main"}})";
}

// Answers with the bodies in turn, the last one from then on.
Route Sequence(const std::string& method, const std::string& path,
               std::vector<std::string> bodies) {
  Route r;
  r.method = method;
  r.path = path;
  // The counter is shared so that copies of the route go on with one count, and atomic so that
  // requests served on different threads each get a number of their own.
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  r.respond = [calls, bodies = std::move(bodies)](const RecordedRequest&) {
    // With two bodies the calls 0, 1, 2 pick the bodies 0, 1, 1. There must be at least one body:
    // for none, size() - 1 wraps around and the index is out of range.
    std::size_t i = std::min(calls->fetch_add(1), bodies.size() - 1);
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = bodies[i];
    return reply;
  };
  return r;
}

// Fixture for the pipeline commands: it keeps a saved login and a repository record ready, and its
// helpers run the program with credentials from the environment. Tests add the run, step and log
// routes they need.
class PipelineFakeE2E : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the test bed is used.
    if (HasFatalFailure()) return;
    SeedAPITokenLogin("automation");
    // ClearRoutes() removes this route too, so a test that clears the routes has to add it again
    // before the next command.
    Fake().AddRoute(
        JsonRoute("GET", "/2.0/repositories/ws/repo", 200,
                  R"({"uuid":")" + std::string(kPipelineRepoUUID) + R"(","full_name":"ws/repo"})"));
  }

  FakeBitbucket& Fake() { return bed_->Fake(); }
  EnvOverrides Credentials(EnvOverrides extra = {}) const {
    // The two credentials are set last and replace entries of the same name in extra, so a test
    // cannot change them through that argument.
    extra["QUINDA_API_TOKEN"] = kToken;
    extra["QUINDA_EMAIL"] = kEmail;
    return extra;
  }
  RunResult Pipeline(std::vector<std::string> args, EnvOverrides extra = {}) {
    // {"view", "#7"} becomes pipeline view #7 --repo ws/repo. The repository goes at the end, so
    // the given arguments must not end in a flag that still waits for its value.
    args.insert(args.begin(), "pipeline");
    args.insert(args.end(), {"--repo", "ws/repo"});
    return Quinda(std::move(args), Credentials(std::move(extra)));
  }
  // The program on a terminal (all three streams), answering each step.
  TerminalRun OnTerminal(std::vector<std::string> args, std::vector<TerminalStep> steps) {
    TerminalSpec spec;
    args.insert(args.begin(), "pipeline");
    args.insert(args.end(), {"--repo", "ws/repo"});
    spec.args = std::move(args);
    // A terminal run takes its environment from the spec instead of going through Quinda(), so the
    // credentials and a terminal type are put in here.
    EnvOverrides env = Credentials();
    env["TERM"] = "xterm";
    spec.env = QuindaEnvironment(env);
    spec.cwd = bed_->Home();
    spec.rows = 24;
    spec.columns = 100;
    spec.steps = std::move(steps);
    TerminalRun r = RunInTerminal(spec);
    // Tests match on out as for other runs. The text still holds the terminal's escape sequences,
    // which the picker tests use to find the selected line.
    r.out = r.Text();
    return r;
  }
  // Returns copies in the order the requests came. They add up over the whole test, so a second
  // command's posts are counted on top of the first one's.
  std::vector<RecordedRequest> Posts() const {
    std::vector<RecordedRequest> out;
    for (auto& r : bed_->Fake().Requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
};

TEST_F(PipelineFakeE2E, ViewResolvesABuildNumberByABoundedScan) {
  // The first page holds only run 9, so the scan has to go on to the second page to find run 7.
  Fake().AddRoute(PaginatedRoute(kRunList, {{RunBody("COMPLETED", "FAILED", "{nine}", 9)},
                                            {RunBody("COMPLETED", "SUCCESSFUL")}}));
  RunResult r = Pipeline({"view", "#7", "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value env = ParseOrNull(r.out);
  EXPECT_EQ(At(env, "command"), R"("pipeline.view")");
  // The record is compared as exact text. The stage appears with an empty name although the answer
  // had none, so a change to how absent fields are printed shows up here.
  EXPECT_EQ(At(env, "data"),
            R"({"uuid":"{aaaaaaaa-1111-2222-3333-444444444444}","build_number":7,"state":)"
            R"({"name":"COMPLETED","stage":{"name":""},"result":{"name":"SUCCESSFUL"}},)"
            R"("target":{"ref_name":"main","ref_type":"branch"}})");
  // The run comes straight out of the listing: there is no further request for the run itself once
  // its build number is found. The second request also has to keep the page size and the sorting
  // of the first.
  EXPECT_THAT(RequestLines(Fake()),
              ElementsAre("GET /2.0/repositories/ws/repo",
                          std::string("GET ") + kRunList + "?pagelen=50&sort=-created_on",
                          std::string("GET ") + kRunList + "?page=2&pagelen=50&sort=-created_on"));
}

TEST_F(PipelineFakeE2E, ABuildNumberBeyondTheScanIsUnresolved) {
  // 21 pages of 50 make 1050 runs, all numbered 5000, so run 7 is never met. The listing is sorted
  // newest first, which means an older run could still lie further back.
  std::vector<std::vector<std::string>> pages(21);
  for (auto& page : pages) {
    for (int i = 0; i < 50; ++i) page.push_back(RunBody("COMPLETED", "SUCCESSFUL", "{old}", 5000));
  }
  Fake().AddRoute(PaginatedRoute(kRunList, pages));
  RunResult r = Pipeline({"view", "#7", "-o", "json"});
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.out, "");
  json::Value err = ParseOrNull(r.err);
  // Giving up is reported as an incomplete search, not as a run that does not exist, and the error
  // names the list command to go on with.
  EXPECT_EQ(At(err, "code"), R"("resolution_incomplete")");
  EXPECT_THAT(At(err, "reconciliation"),
              HasSubstr("quinda pipeline list --repo ws/repo --profile work"));
}

TEST_F(PipelineFakeE2E, AnotherRunInTheAnswerIsRefused) {
  // The path asks for kRunUUID but the body describes another run. The command has to compare the
  // two and refuse, or it would report a stranger's state as the answer.
  Fake().AddRoute(JsonRoute("GET", kRunPath, 200,
                            RunBody("IN_PROGRESS", "", "{cccccccc-0000-0000-0000-000000000000}")));
  RunResult r = Pipeline({"status", kRunUUID, "-o", "json"});
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(At(ParseOrNull(r.err), "code"), R"("pipeline_identity_mismatch")");
}

TEST_F(PipelineFakeE2E, RunSendsTheVariablesInOrderAndNeverShowsASecret) {
  Fake().AddRoute(JsonRoute("POST", kRunList, 201, RunBody("PENDING")));
  const EnvOverrides secret{{"X", "the-secret-value"}};
  // B= is a variable with an empty value, not a missing one. T=X gives the variable T the value of
  // the environment variable X, so only the name X stands on the command line.
  const std::vector<std::string> run{"run",   "--branch", "main",          "--var", "A=1",
                                     "--var", "B=",       "--secured-env", "T=X"};
  std::vector<std::string> preview = run;
  preview.push_back("--dry-run");
  RunResult dry = Pipeline(preview, secret);
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // The preview names where the secret will come from and puts a fixed text in place of its value.
  // Plain values are shown as given.
  EXPECT_EQ(At(ParseOrNull(dry.out), "data.variables"),
            R"([{"key":"A","value":"1","secured":false},{"key":"B","value":"","secured":false},)"
            R"({"key":"T","reference":"X","secured":true,"source":"environment",)"
            R"("value":"[resolved only at execution]"}])");
  EXPECT_TRUE(Posts().empty());

  std::vector<std::string> started = run;
  started.push_back("--yes");
  RunResult r = Pipeline(started, secret);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(Posts().size(), 1u);
  // The body keeps the order of the command line, since a later variable may matter to the one who
  // reads them. Only here does T carry its real value, marked as secured.
  EXPECT_EQ(Posts()[0].body,
            R"({"target":{"ref_name":"main","ref_type":"branch","type":"pipeline_ref_target"},)"
            R"("variables":[{"key":"A","value":"1","secured":false},{"key":"B","value":"",)"
            R"("secured":false},{"key":"T","value":"the-secret-value","secured":true}]})");
  EXPECT_EQ(At(ParseOrNull(r.out), "data.outcome"), R"("confirmed")");
  // Both streams of both runs are searched, because a secret could slip out through a message as
  // well as through the result.
  for (const RunResult* each : {&dry, &r}) {
    EXPECT_THAT(each->out, Not(HasSubstr("the-secret-value")));
    EXPECT_THAT(each->err, Not(HasSubstr("the-secret-value")));
  }

  // The text form must not sound like a passed build: the request was accepted and the run is only
  // pending. The commands that follow quote the UUID, whose braces a shell could otherwise
  // interpret.
  RunResult text = Pipeline({"run", "--branch", "main", "--yes", "-o", "text"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out,
              HasSubstr("Pipeline request accepted: #7\nRun ID: "
                        "{aaaaaaaa-1111-2222-3333-444444444444}\nState: PENDING\nThis does not "
                        "mean the build has passed.\n\nStatus: quinda pipeline status "
                        "'{aaaaaaaa-1111-2222-3333-444444444444}' --repo ws/repo --profile work\n"
                        "Wait: quinda pipeline wait '{aaaaaaaa-1111-2222-3333-444444444444}' "
                        "--repo ws/repo --profile work\nLogs: quinda pipeline log read "));
}

TEST_F(PipelineFakeE2E, RunOnATerminalShowsThePreviewAndAsks) {
  Fake().AddRoute(JsonRoute("POST", kRunList, 201, RunBody("PENDING")));
  TerminalRun declined = OnTerminal({"run", "--branch", "main", "--var", "A=hidden-value"},
                                    {{"Confirm start this Pipeline? (y/N)", "n\r"}});
  // Exit code 9 stands for an answer of no, so a script can tell it from a failed request.
  EXPECT_EQ(declined.exit_code, 9) << declined.out;
  EXPECT_THAT(declined.out, HasSubstr("Start a Pipeline\nLogin: work\nRepository: ws/repo\n"));
  EXPECT_THAT(declined.out, HasSubstr("Variable: A (plain, value hidden)"));
  EXPECT_THAT(declined.out, HasSubstr("Pipeline action canceled; no request was sent."));
  // On the terminal even a plain variable shows only its name, unlike in the JSON preview.
  EXPECT_THAT(declined.out, Not(HasSubstr("hidden-value")));
  EXPECT_TRUE(Posts().empty());

  TerminalRun started =
      OnTerminal({"run", "--branch", "main"}, {{"Confirm start this Pipeline? (y/N)", "y\r"}});
  EXPECT_EQ(started.exit_code, 0) << started.out;
  EXPECT_THAT(started.out, HasSubstr("Pipeline request accepted: #7"));
  // The count covers both terminal runs, so the one POST belongs to the confirmed run and the
  // declined one added none.
  EXPECT_EQ(Posts().size(), 1u);
}

// Without a target the run asks for a branch, each shown once by its name.
TEST_F(PipelineFakeE2E, RunOnATerminalPicksABranchShownOnce) {
  Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/ws/repo/refs/branches", 200,
                            R"({"values":[{"name":"main"},{"name":"release-2"}]})"));
  // Steps are taken in order, and one with an empty answer only waits for its text. That ties the
  // first Enter to the branch list and the second to the choice of pipeline; the final n keeps the
  // run from starting.
  TerminalRun r = OnTerminal({"run"}, {{"Choose a branch", ""},
                                       {"then Enter.", "\r"},
                                       {"Which Pipeline should run?", ""},
                                       {"then Enter.", "\r"},
                                       {"(y/N)", "n\r"}});
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_code, 9) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Choose a branch in ws/repo (login work, page 1)"));
  EXPECT_THAT(r.out, HasSubstr("release-2"));
  // The name once, with no line beneath that repeats it.
  EXPECT_THAT(r.out, Not(HasSubstr("     main")));
  EXPECT_THAT(r.out, Not(HasSubstr("     release-2")));
  EXPECT_TRUE(Posts().empty());
}

TEST_F(PipelineFakeE2E, StopOnATerminalLooksAgainBeforeSending) {
  // Running when chosen, completed when looked at again after the answer.
  Fake().AddRoute(
      Sequence("GET", kRunPath, {RunBody("IN_PROGRESS"), RunBody("COMPLETED", "FAILED")}));
  TerminalRun r = OnTerminal({"stop", kRunUUID}, {{"Confirm stop this Pipeline? (y/N)", "y\r"}});
  // The user said yes to a run that was in progress, but the second read shows it completed.
  // Sending the stop anyway would act on a state the user never saw, so the command ends with code
  // 6 and no POST.
  EXPECT_EQ(r.exit_code, 6) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Stop Pipeline #7\nLogin: work\nRepository: ws/repo\n"));
  EXPECT_THAT(r.out, HasSubstr("Target: branch main\nState: IN_PROGRESS\n"));
  EXPECT_THAT(r.out, HasSubstr("The selected run changed or finished; no stop request was sent."));
  EXPECT_TRUE(Posts().empty());
}

TEST_F(PipelineFakeE2E, ViewOnATerminalPicksARun) {
  // Two routes are needed: the listing fills the picker, and the chosen run is then read by its
  // own path.
  Fake().AddRoute(JsonRoute("GET", kRunList, 200,
                            "{\"values\":[" + RunBody("IN_PROGRESS", "", kRunUUID, 7) + "]}"));
  Fake().AddRoute(JsonRoute("GET", kRunPath, 200, RunBody("IN_PROGRESS")));
  // The picker starts on the first run, so Enter alone takes it.
  TerminalRun r = OnTerminal({"view"}, {{"then Enter.", "\r"}});
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Choose a run in ws/repo (login work, page 1)"));
  // The sequence before the mark erases the terminal line, so this matches the selected entry as
  // it is drawn and not a later mention of the run.
  EXPECT_THAT(r.out, HasSubstr("\x1b[2K> #7 \u00b7 branch main"));
  EXPECT_THAT(r.out, Not(HasSubstr("Choose where this connection may work")));
  EXPECT_THAT(r.out, HasSubstr("#7 \u00b7 branch main \u00b7 IN_PROGRESS"));
  // The picker loads small pages of 8, while the scan for a build number asks for 50 at a time.
  EXPECT_THAT(RequestLines(Fake()),
              ::testing::Contains(std::string("GET ") + kRunList + "?pagelen=8&sort=-created_on"));
}

// On a failed run the step picker starts on the first step that failed, not
// on the first step, which passed: Enter alone takes the failed one.
TEST_F(PipelineFakeE2E, StepPickerOfAFailedRunStartsOnTheFailedStep) {
  // The passed step is listed first on purpose: a picker that simply started at the top would take
  // this one and request a path that has no route.
  const std::string passed = "{cccccccc-1111-2222-3333-444444444444}";
  Fake().AddRoute(JsonRoute("GET", kRunPath, 200, RunBody("COMPLETED", "FAILED")));
  Fake().AddRoute(JsonRoute(
      "GET", std::string(kRunPath) + "/steps", 200,
      R"({"values":[{"uuid":")" + passed +
          R"(","name":"build","state":{"name":"COMPLETED","result":{"name":"SUCCESSFUL"}}},)"
          R"({"uuid":")" +
          kStepUUID +
          R"(","name":"test","state":{"name":"COMPLETED","result":{"name":"FAILED"}}}]})"));
  const std::string stepPath =
      std::string(kRunPath) + "/steps/%7Bbbbbbbbb-1111-2222-3333-444444444444%7D";
  Fake().AddRoute(JsonRoute("GET", stepPath, 200,
                            R"({"uuid":")" + std::string(kStepUUID) + R"(","name":"test"})"));
  TerminalRun r = OnTerminal({"step", "get", kRunUUID}, {{"then Enter.", "\r"}});
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Choose a step in ws/repo (login work, page 1)"));
  EXPECT_THAT(r.out, HasSubstr("\x1b[2K> test \u00b7 COMPLETED / FAILED"));
  // The request for the failed step's path proves which entry Enter took; the name on the screen
  // alone would not.
  EXPECT_THAT(RequestLines(Fake()), ::testing::Contains("GET " + stepPath));
}

// pipeline view in text lists the run's steps with their states after the
// record; its JSON stays the record alone.
TEST_F(PipelineFakeE2E, ViewListsTheStepsWithTheirStates) {
  Fake().AddRoute(JsonRoute("GET", kRunPath, 200, RunBody("COMPLETED", "FAILED")));
  Fake().AddRoute(JsonRoute(
      "GET", std::string(kRunPath) + "/steps", 200,
      R"({"values":[{"uuid":"{c}","name":"build","state":{"name":"COMPLETED","result":{"name":)"
      R"("SUCCESSFUL"}}},{"uuid":"{b}","name":"test","state":{"name":"COMPLETED","result":)"
      R"({"name":"FAILED"}}}]})"));
  RunResult text = Pipeline({"view", kRunUUID, "-o", "text"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Steps:\n  build \u00b7 COMPLETED / SUCCESSFUL\n  test \u00b7 "
                                  "COMPLETED / FAILED\n"));
  RunResult data = Pipeline({"view", kRunUUID, "-o", "json"});
  ASSERT_EQ(data.exit_code, 0) << data.err;
  // The run itself failed, so SUCCESSFUL can only come from the build step. Its absence shows that
  // the steps stay out of the JSON.
  EXPECT_THAT(data.out, Not(HasSubstr("SUCCESSFUL")));
}

TEST_F(PipelineFakeE2E, KeyringSecuredVaultFromARealSecretService) {
  REQUIRE_SECRET_SERVICE();
  SeedFromThisProcess();
  // The vault entry carries the prefix secret: while the flag below names only deploy-key, so the
  // command adds the prefix itself.
  ASSERT_TRUE(auth::KeyringVault().Set(auth::kVaultService, "secret:deploy-key", "v4ult-value"));
  Fake().AddRoute(JsonRoute("POST", kRunList, 201, RunBody("PENDING")));
  RunResult r = Pipeline({"run", "--tag", "v1", "--secured-vault", "K=deploy-key", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_THAT(Posts()[0].body, HasSubstr(R"({"key":"K","value":"v4ult-value","secured":true})"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("v4ult-value")));

  // An entry that is not in the vault ends the command with code 3 before anything is sent: the
  // count below stays at the 1 POST of the first run.
  RunResult missing = Pipeline({"run", "--tag", "v1", "--secured-vault", "K=absent", "--yes"});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(PipelineFakeE2E, YAMLRunSendsItsTargetAsQueryValues) {
  const std::string file = bed_->Home() + "/p.yml";
  WriteFile(file, "pipelines:\n  custom:\n    d: []\n");
  Fake().AddRoute(JsonRoute("POST", kRunList, 201, RunBody("PENDING")));
  RunResult r = Pipeline({"run", "--branch", "main", "--custom", "d", "--var", "A=1", "--yaml",
                          file, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(Posts().size(), 1u);
  // Posts() returns a new vector on each call, so the request is copied out of it rather than kept
  // as a reference.
  const RecordedRequest post = Posts()[0];
  EXPECT_EQ(post.Header("Content-Type"), "application/yaml");
  EXPECT_EQ(post.body, "pipelines:\n  custom:\n    d: []\n");
  // The body is taken up by the YAML file, so the target and the variables travel in the query
  // instead. %5B0%5D is [0] escaped: the first variable is sent as variables[0].key, .secured and
  // .value.
  EXPECT_EQ(post.query,
            "target.ref_name=main&target.ref_type=branch&target.selector.pattern=d&"
            "target.selector.type=custom&target.type=pipeline_ref_target&variables%5B0%5D.key=A&"
            "variables%5B0%5D.secured=false&variables%5B0%5D.value=1");
}

TEST_F(PipelineFakeE2E, WaitTellsTheResultByItsExitCode) {
  // The first read finds the run in progress and the next finds it completed, so the command has
  // to poll at least twice. The short interval keeps that quick.
  Fake().AddRoute(
      Sequence("GET", kRunPath, {RunBody("IN_PROGRESS"), RunBody("COMPLETED", "SUCCESSFUL")}));
  RunResult ok = Pipeline({"wait", kRunUUID, "--interval", "10ms", "-o", "json"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(At(ParseOrNull(ok.out), "data.state.result.name"), R"("SUCCESSFUL")");

  // The sequence repeats its last body, so without clearing it the second wait would again see a
  // successful run. Clearing also drops the repository route from SetUp, which is why it is added
  // back.
  Fake().ClearRoutes();
  Fake().AddRoute(
      JsonRoute("GET", "/2.0/repositories/ws/repo", 200,
                R"({"uuid":")" + std::string(kPipelineRepoUUID) + R"(","full_name":"ws/repo"})"));
  Fake().AddRoute(JsonRoute("GET", kRunPath, 200, RunBody("COMPLETED", "FAILED")));
  RunResult failed = Pipeline({"wait", kRunUUID, "-o", "json"});
  // A failed pipeline gives exit code 1, yet the wait itself worked: the record still goes to
  // standard output and only the message to standard error.
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(At(ParseOrNull(failed.out), "data.state.result.name"), R"("FAILED")");
  EXPECT_EQ(At(ParseOrNull(failed.err), "message"), R"("Pipeline completed with FAILED")");
}

TEST_F(PipelineFakeE2E, WaitTimeoutNamesTheStatusCommand) {
  Fake().AddRoute(JsonRoute("GET", kRunPath, 200, RunBody("IN_PROGRESS")));
  // The run never completes, so the timeout is what ends this wait. At 50ms a look, 300ms leaves
  // room for several polls first.
  RunResult r = Pipeline({"wait", kRunUUID, "--interval", "50ms", "--timeout", "300ms"});
  EXPECT_EQ(r.exit_code, 8);
  EXPECT_EQ(r.out, "");
  json::Value err = ParseOrNull(r.err);
  EXPECT_EQ(At(err, "code"), R"("pipeline_wait_timeout")");
  // The reconciliation is a list of commands ready to paste, with the UUID in single quotes
  // because of its braces.
  EXPECT_EQ(At(err, "reconciliation"),
            R"(["quinda pipeline status '{aaaaaaaa-1111-2222-3333-444444444444}' --repo ws/repo )"
            R"(--profile work"])");
}

TEST_F(PipelineFakeE2E, StopWaitThatSeesAnotherResult) {
  // The run is in progress when the stop is prepared and then finishes with success, so it was not
  // the stop that ended it.
  Fake().AddRoute(
      Sequence("GET", kRunPath, {RunBody("IN_PROGRESS"), RunBody("COMPLETED", "SUCCESSFUL")}));
  Route stop;
  stop.method = "POST";
  stop.path = std::string(kRunPath) + "/stopPipeline";
  stop.reply.status = 204;
  Fake().AddRoute(stop);
  RunResult r = Pipeline({"stop", kRunUUID, "--yes", "--wait", "-o", "json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The stop was accepted, and both the record and the confirmed outcome say so. Exit code 1 and
  // the mismatch code tell that the run did not end as stopped, so nobody should send the stop
  // again.
  EXPECT_EQ(At(ParseOrNull(r.out), "data.state"), R"("stop_requested")");
  json::Value err = ParseOrNull(r.err);
  EXPECT_EQ(At(err, "code"), R"("pipeline_terminal_mismatch")");
  EXPECT_EQ(At(err, "outcome"), R"("confirmed")");
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(PipelineFakeE2E, LogReadsOfEveryAnswerShape) {
  Fake().AddRoute(JsonRoute("GET", kRunPath, 200, RunBody("IN_PROGRESS")));
  const std::vector<std::string> read{"log", "read", kRunUUID, kStepUUID};
  // Works on a copy of read, so each case adds its own flags to the same base command.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = read;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // 206: the range as sent. The range asked for holds it and the bytes
  // around it that a secret of the login cut by its ends could take.
  Fake().AddRoute([] {
    // From offset 5 the 8 bytes are the seven letters of partial and one escape byte. The z bytes
    // behind them give the wider range something to cover, and must not show in the output.
    Route r = RangedLog(kLogPath, "01234partial\x1b" + std::string(1000, 'z'));
    // Each answer is used up after one read, so the next route added for the same path takes the
    // next command.
    r.times = 1;
    return r;
  }());
  RunResult partial = Pipeline(with({"--offset", "5", "--limit", "8"}));
  ASSERT_EQ(partial.exit_code, 0) << partial.err;
  EXPECT_EQ(partial.out, "partial\x1b");  // raw off a terminal
  // The start values would fail both range checks, so neither can pass on numbers that were never
  // read from the header.
  std::size_t from = 99, to = 0;
  const std::string range = Fake().Requests().back().Header("Range").value_or("");
  ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%zu-%zu", &from, &to), 2) << range;
  EXPECT_EQ(from, 0u);  // the margin before the offset is the 5 bytes there are
  // The last byte asked for is 5 + 8 - 1 = 12. The range has to reach at least three token lengths
  // less one byte beyond it, so that a token cut by the end can be recognized.
  EXPECT_GE(to, 12u + 3 * std::string(kToken).size() - 1) << range;

  // 200 that ignored Range: the bytes from the offset on, while they fit in
  // what was asked for.
  Fake().AddRoute([] {
    // The answer is 65536 bytes for a request that needs only the first 4 + 3 = 7, so it is
    // refused instead of being cut to fit.
    Route r = TextRoute(kLogPath, 200, std::string(1 << 16, '0'));
    r.times = 1;
    return r;
  }());
  RunResult whole = Pipeline(with({"--offset", "4", "--limit", "3"}));
  EXPECT_EQ(whole.exit_code, 7);  // longer than the offset and the limit
  EXPECT_EQ(At(ParseOrNull(whole.err), "code"), R"("response_too_large")");
  Fake().AddRoute([] {
    // Offset 4 and limit 6 end exactly at byte 10, the length of the whole log, so this full
    // answer is accepted and its first four bytes are dropped.
    Route r = TextRoute(kLogPath, 200, "0123456789");
    r.times = 1;
    return r;
  }());
  RunResult tail = Pipeline(with({"--offset", "4", "--limit", "6"}));
  ASSERT_EQ(tail.exit_code, 0) << tail.err;
  EXPECT_EQ(tail.out, "456789");

  // A log without bytes yet.
  Fake().AddRoute([] {
    // Bitbucket answers a range of an empty log with this error. It has to be told from other bad
    // requests and read as a log with no output: exit code 0 and nothing printed.
    Route r = JsonRoute("GET", kLogPath, 400,
                        R"({"type":"error","error":{"message":"Bad request","detail":"Content )"
                        R"(range is empty: cannot produce a valid Content-Range header","data":)"
                        R"({"key":"file-service.request.bad-request"}}})");
    r.times = 1;
    return r;
  }());
  RunResult empty = Pipeline(read);
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  // A missing log is a different case from an empty one: it has its own code and ends with 5.
  Fake().AddRoute([] {
    Route r = TextRoute(kLogPath, 404, "");
    r.times = 1;
    return r;
  }());
  RunResult missing = Pipeline(read);
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_EQ(At(ParseOrNull(missing.err), "code"), R"("pipeline_log_not_found")");
}

// A step log that echoes the login's token, read in two ranges whose cut
// falls anywhere in the token: neither range holds a piece of it, and the
// second starts where the first ended.
TEST_F(PipelineFakeE2E, NoRangeOfALogHoldsPartOfTheToken) {
  Fake().AddRoute(JsonRoute("GET", kRunPath, 200, RunBody("IN_PROGRESS")));
  const std::string token = kToken;
  const std::string log = "step one\necho " + token + "\nstep two\n";
  Fake().AddRoute(RangedLog(kLogPath, log));
  const std::size_t at = log.find(token);
  // The token starts at byte 14, after "step one", its line break and "echo ". The cuts fall at
  // 15, 20 and so on, and stop before the token's end, so each one splits it.
  for (std::size_t cut = at + 1; cut < at + token.size(); cut += 5) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    RunResult first = Pipeline({"log", "read", kRunUUID, kStepUUID, "--offset", "0", "--limit",
                                std::to_string(cut), "-o", "raw"});
    RunResult second = Pipeline({"log", "read", kRunUUID, kStepUUID, "--offset",
                                 std::to_string(cut), "--limit", "1000", "-o", "raw"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // Both ranges show the mark for the one token between them: the first ends with it and the
    // second starts with it. Neither can print its own half, since the two halves together would
    // give the token away.
    EXPECT_EQ(first.out, "step one\necho [redacted]");
    EXPECT_EQ(second.out, "[redacted]\nstep two\n");
    for (const RunResult* r : {&first, &second}) {
      EXPECT_THAT(r->err, HasSubstr("Warning: the output is not the exact bytes")) << r->err;
    }
    // Looks for each run of three characters of the token, so even a small piece left over is
    // found. This needs a token that shares no three characters in a row with the rest of the
    // output.
    for (std::size_t i = 0; i + 3 <= token.size(); ++i) {
      EXPECT_EQ((first.out + second.out).find(token.substr(i, 3)), std::string::npos);
    }
  }
}

// The same log followed while the step writes it, a few bytes a read, so
// that the token comes in two pieces: it is never shown in part, and the
// warning that the output is not the exact bytes is said once.
TEST_F(PipelineFakeE2E, AFollowedLogHoldsBackWhatMayBeTheStartOfTheToken) {
  const std::string token = kToken;
  std::string log;
  for (int i = 0; i < 40; ++i) log += "line " + std::to_string(i) + "\n";
  log += "echo " + token + " now\n";
  for (int i = 40; i < 80; ++i) log += "line " + std::to_string(i) + "\n";
  log += "echo " + token + " again\n";
  Fake().AddRoute(RangedLog(kLogPath, log, 7));
  // The run is completed from the third look on, but the whole log still has to come out, however
  // far the reads had got by then.
  Fake().AddRoute(Sequence(
      "GET", kRunPath,
      {RunBody("IN_PROGRESS"), RunBody("IN_PROGRESS"), RunBody("COMPLETED", "SUCCESSFUL")}));
  RunResult r = Pipeline({"log", "follow", kRunUUID, kStepUUID, "--interval", "10ms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string masked = log;
  // Builds the expected output by replacing both tokens. The loop ends because the mark does not
  // itself contain the token.
  for (std::size_t at = masked.find(token); at != std::string::npos; at = masked.find(token)) {
    masked.replace(at, token.size(), "[redacted]");
  }
  EXPECT_EQ(r.out, masked);
  const std::string warning = "Warning: the output is not the exact bytes";
  ASSERT_THAT(r.err, HasSubstr(warning));
  // The second search starts one character after the first hit. Two tokens were masked, so a
  // warning for each of them would be caught here.
  EXPECT_EQ(r.err.find(warning, r.err.find(warning) + 1), std::string::npos) << "said once";
}

TEST_F(PipelineFakeE2E, FollowStopsAtTheByteLimitAndSaysWhereToGoOn) {
  Fake().AddRoute(JsonRoute("GET", kRunPath, 200, RunBody("IN_PROGRESS")));
  Fake().AddRoute(RangedLog(kLogPath, std::string(100, 'x')));
  RunResult r = Pipeline({"log", "follow", kRunUUID, kStepUUID, "--max-bytes", "10"});
  EXPECT_EQ(r.exit_code, 8);
  // The limit is exact: 10 of the 100 bytes are printed, and the command offered below goes on at
  // offset 10, so no byte is lost or repeated.
  EXPECT_EQ(r.out, std::string(10, 'x'));
  json::Value err = ParseOrNull(r.err);
  EXPECT_EQ(At(err, "code"), R"("log_follow_byte_limit")");
  // The command spells out the time limits and the interval although none were given, so the
  // continuation runs under the same settings as this one.
  EXPECT_THAT(At(err, "reconciliation"),
              HasSubstr("quinda pipeline log follow '{aaaaaaaa-1111-2222-3333-444444444444}' "
                        "'{bbbbbbbb-1111-2222-3333-444444444444}' --offset 10 --max-bytes 10 "
                        "--total-time 10m0s --idle-time 2m0s --interval 1s --repo ws/repo "
                        "--profile work"));
  // In JSON the continuation is part of the error record. The plain hint must stay out, or
  // standard error would no longer parse as one document.
  EXPECT_THAT(r.err, Not(HasSubstr("Continue from byte")));

  RunResult text =
      Pipeline({"log", "follow", kRunUUID, kStepUUID, "--max-bytes", "10", "-o", "text"});
  EXPECT_EQ(text.exit_code, 8);
  EXPECT_EQ(text.out, std::string(10, 'x'));
  // The log's last line was not ended: the hint starts a line of its own.
  EXPECT_THAT(text.err,
              ::testing::StartsWith("\nContinue from byte 10: quinda pipeline log follow "));
}

TEST_F(PipelineFakeE2E, TheResumeHintAfterAWholeLineNeedsNoLineBreak) {
  Fake().AddRoute(JsonRoute("GET", kRunPath, 200, RunBody("IN_PROGRESS")));
  // The nine digits and the line break are exactly the 10 bytes allowed, so the output stops at
  // the start of a line and the hint needs no break of its own.
  Fake().AddRoute(RangedLog(kLogPath, "123456789\n" + std::string(100, 'x')));
  RunResult text =
      Pipeline({"log", "follow", kRunUUID, kStepUUID, "--max-bytes", "10", "-o", "text"});
  EXPECT_EQ(text.exit_code, 8);
  EXPECT_EQ(text.out, "123456789\n");
  EXPECT_THAT(text.err,
              ::testing::StartsWith("Continue from byte 10: quinda pipeline log follow "));
}

// The largest duration the flag parser accepts waits and follows: the deadline
// does not wrap around into the past.
TEST_F(PipelineFakeE2E, TheLargestDurationsNeverEndAWaitEarly) {
  Fake().AddRoute(
      Sequence("GET", kRunPath, {RunBody("IN_PROGRESS"), RunBody("COMPLETED", "SUCCESSFUL")}));
  // This is 9223372036 seconds, less than one second below what a signed 64-bit count of
  // nanoseconds can hold. Adding it to the current time overflows unless the sum is capped, and
  // the wait would then time out at once.
  RunResult wait = Pipeline(
      {"wait", kRunUUID, "--interval", "10ms", "--timeout", "2562047h47m16s", "-o", "json"});
  EXPECT_EQ(wait.exit_code, 0) << wait.err;
  EXPECT_EQ(At(ParseOrNull(wait.out), "data.state.result.name"), R"("SUCCESSFUL")");

  // The sequence has reached its last body by now, so the run stays completed and the follow ends
  // once the log is read.
  Fake().AddRoute(RangedLog(kLogPath, "done\n"));
  RunResult follow = Pipeline({"log", "follow", kRunUUID, kStepUUID, "--interval", "10ms",
                               "--total-time", "2562047h47m16s", "--idle-time", "2562047h47m16s"});
  EXPECT_EQ(follow.exit_code, 0) << follow.err;
  EXPECT_EQ(follow.out, "done\n");
}

TEST_F(PipelineFakeE2E, FollowEndsWhenTheRunCompletes) {
  Fake().AddRoute(
      Sequence("GET", kRunPath, {RunBody("IN_PROGRESS"), RunBody("COMPLETED", "SUCCESSFUL")}));
  Fake().AddRoute([] {
    // The byte c3 is the first half of a two-byte UTF-8 character and a9, in the next read, is the
    // second. Text output has to hold the first back until the other arrives.
    Route r = TextRoute(kLogPath, 206, "caf\xc3");
    r.times = 1;
    return r;
  }());
  Fake().AddRoute([] {
    Route r = TextRoute(kLogPath, 206, "\xa9\n");
    r.times = 1;
    return r;
  }());
  // Status 416 means that the range starts past the end: there is nothing new to read. This route
  // has no limit on its uses, so it answers all reads after the first two.
  Fake().AddRoute(TextRoute(kLogPath, 416, ""));
  RunResult r =
      Pipeline({"log", "follow", kRunUUID, kStepUUID, "--interval", "10ms", "-o", "text"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "caf\xc3\xa9\n");  // the split character printed whole
}

TEST_F(PipelineFakeE2E, TestSummaryPerStep) {
  Fake().AddRoute(JsonRoute("GET", kRunPath, 200, RunBody("COMPLETED", "FAILED")));
  // The step's UUID {s1} comes from this listing and returns escaped as %7Bs1%7D in the path of
  // its report, so the report is only found if the steps are read first.
  Fake().AddRoute(
      PaginatedRoute(std::string(kRunPath) + "/steps", {{R"({"uuid":"{s1}","name":"build"})"}}));
  Fake().AddRoute(JsonRoute("GET", std::string(kRunPath) + "/steps/%7Bs1%7D/test_reports", 200,
                            R"({"number_of_failed_test_cases":1,"number_of_test_cases":3})"));
  RunResult r = Pipeline({"test", "summary", kRunUUID, "-o", "json"});
  // The run failed and so did one of its three tests, yet the exit code is 0: the summary reports
  // on the tests and does not judge them.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(At(ParseOrNull(r.out), "data"),
            R"({"step_enumeration_complete":true,"steps":[{"report":)"
            R"({"number_of_failed_test_cases":1,"number_of_test_cases":3},"step_uuid":"{s1}"}]})");
}

}  // namespace
}  // namespace quinda::testbed::e2e
