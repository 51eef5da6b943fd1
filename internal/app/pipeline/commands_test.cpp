/*
 * Runs the `pipeline` commands from their argument lists against a harness with a scripted
 * Bitbucket, recorded sessions and a vault of its own, then compares the printed data, the error
 * record and the requests that went out. A test registers the answers it needs, runs one command
 * line and reads the result back from the harness, so the answers have to be in place before the
 * run. Refusals are checked together with the absence of a session or a request, which pins the
 * order of the checks as well as their wording. Wait and stop use answer sequences or short
 * timeouts to bring a run to each ending.
 */
#include "internal/app/pipeline/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/app/pipeline/testing.hpp"
#include "internal/bitbucket/recovery.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using testing::Failure;
using testing::FailureOf;
using ::testing::HasSubstr;
using testing::kRunList;
using testing::kRunPath;
using testing::kRunUUID;
using testing::RunJSON;
using testsupport::JSONAnswer;

// Tests append an escaped step UUID and the report path to this, as in `/%7Bs1%7D/test_reports`.
const std::string kSteps = std::string(kRunPath) + "/steps";
// The follow-up command that wait and stop failures put in their reconciliation. The UUID is
// quoted because a shell may treat bare braces specially.
const std::string kStatusLine =
    "quinda pipeline status '{aaaaaaaa-1111-2222-3333-444444444444}' --repo ws/repo --profile "
    "work";

class PipelineCommandTest : public ::testing::Test {
 protected:
  // Runs in JSON mode and reduces the status to code, message and exit code, so that one
  // comparison checks all three.
  Failure RunFailure(std::vector<std::string> args) {
    return FailureOf(h_.RunJSON(std::move(args)));
  }
  // Reads `s.error()`, so the status passed in must be a failed one.
  const clierr::Error& Record(const Status& s) { return testsupport::MustRecord(s.error()); }
  // Gives `<absent>` when the output does not parse or `command` is missing or not a string, so
  // that a broken envelope shows up as a failed comparison and not as a null access.
  std::string Command() const {
    auto v = json::Parse(h_.Out());
    const json::Value* c = v ? v->Find("command") : nullptr;
    return c != nullptr && c->IsString() ? std::string(c->Str()) : "<absent>";
  }
  // GoogleTest builds a new fixture for each test, so answers, output and opened sessions never
  // carry over from one test to the next. Within one test they do add up.
  testing::pipelineHarness h_;
};

// The page carries a `next` link for which no answer is registered: without `--all` the command
// ends after the first page. The item goes in as z, a and is printed as a, z, so keys come out
// sorted.
TEST_F(PipelineCommandTest, ListOnePageNewestFirst) {
  h_.bitbucket.On("GET", std::string(kRunList) + "?sort=-created_on",
                  JSONAnswer(R"({"values":[{"z":1,"a":2}],"next":"https://api.bitbucket.org/n"})"));
  ASSERT_TRUE(h_.RunJSON({"pipeline", "list"}));
  EXPECT_EQ(h_.Data(), R"([{"a":2,"z":1}])");
  ASSERT_EQ(h_.sessions.opened.size(), 1u);
  // These two flags come from pipelineReadSession, so this also checks that the group gives `list`
  // the read provider.
  EXPECT_TRUE(h_.sessions.opened[0].repositoryRequired);
  EXPECT_FALSE(h_.sessions.opened[0].write);
}

// The UUID is typed in capitals without braces and goes into the path that way, while the answer
// has it in lower case with braces. The command still succeeds, so the identity check must ignore
// case and braces.
TEST_F(PipelineCommandTest, ViewChecksTheReturnedRun) {
  h_.bitbucket.On("GET", "/2.0/repositories/ws/repo/pipelines/AAAAAAAA-1111-2222-3333-444444444444",
                  JSONAnswer(RunJSON("IN_PROGRESS")));
  ASSERT_TRUE(h_.RunJSON({"pipeline", "status", "AAAAAAAA-1111-2222-3333-444444444444"}));
  EXPECT_EQ(Command(), "pipeline.status");
  EXPECT_THAT(h_.Data(), HasSubstr(R"("uuid":"{aaaaaaaa-1111-2222-3333-444444444444}")"));

  // `%7B` and `%7D` are the escaped braces. The answer carries the aaaaaaaa UUID where `{other}`
  // was asked for, which is the mismatch under test.
  h_.bitbucket.On("GET", "/2.0/repositories/ws/repo/pipelines/%7Bother%7D",
                  JSONAnswer(RunJSON("IN_PROGRESS")));
  EXPECT_EQ(RunFailure({"pipeline", "view", "{other}"}),
            (Failure{"pipeline_identity_mismatch",
                     "Bitbucket returned a different run; no action was taken.", 6}));
  // An answer with no UUID at all has nothing to compare and gets its own code, not the mismatch
  // one.
  h_.bitbucket.On("GET", "/2.0/repositories/ws/repo/pipelines/%7Bnone%7D",
                  JSONAnswer(R"({"build_number":1})"));
  EXPECT_EQ(RunFailure({"pipeline", "view", "{none}"}).code, "invalid_pipeline");
}

// When the run itself cannot be resolved, the hint is the list command, not a status command that
// would repeat the same reference.
TEST_F(PipelineCommandTest, ResolutionFailuresNameTheList) {
  h_.bitbucket.On("GET", "/2.0/repositories/ws/repo/pipelines/%7Bgone%7D",
                  JSONAnswer(R"({"type":"error"})", 404));
  Status s = h_.RunJSON({"pipeline", "view", "{gone}"});
  EXPECT_EQ(Record(s).Code, "upstream_http_404");
  EXPECT_THAT(Record(s).Reconciliation,
              ElementsAre("quinda pipeline list --repo ws/repo --profile work",
                          bitbucket::kReconciliationListNote));
}

// Each call here is wrong in its arguments alone, and the final check on the opened sessions
// covers them all: moving one of these checks behind the session opener would break this test.
TEST_F(PipelineCommandTest, ArgumentsBeforeAnySession) {
  const std::string more =
      "Supply a Pipeline UUID or quoted build number, such as '#123'. Find runs with quinda "
      "pipeline list.";
  EXPECT_EQ(RunFailure({"pipeline", "view"}), (Failure{"invalid_arguments", more, 2}));
  EXPECT_EQ(RunFailure({"pipeline", "step", "get", "#1"}),
            (Failure{"invalid_arguments",
                     more + " Find step UUIDs: quinda pipeline step list '#123'.", 2}));
  // A reference of blanks counts as empty, not as a name to look up.
  EXPECT_EQ(RunFailure({"pipeline", "view", "  "}),
            (Failure{"invalid_arguments", "Pipeline and step references cannot be empty.", 2}));
  // After `#` only a positive decimal number is accepted: zero, a sign, trailing letters and a
  // bare `#` are refused.
  for (const char* ref : {"#0", "#-3", "#12a", "#"}) {
    EXPECT_EQ(RunFailure({"pipeline", "wait", ref}).code, "invalid_build-number") << ref;
  }
  EXPECT_EQ(RunFailure({"pipeline", "wait", "#1", "--timeout", "0s"}),
            (Failure{"invalid_duration", "duration: timeout and interval must be positive", 2}));
  // Wait reports a zero timeout as `invalid_duration`, since it checks timeout and interval
  // together; stop has a code for the timeout alone.
  EXPECT_EQ(RunFailure({"pipeline", "stop", "#1", "--timeout", "0s"}),
            (Failure{"invalid_timeout", "timeout: must be positive", 2}));
  // With a valid reference the missing `--yes` is the next thing to fail, still before a session
  // is opened.
  EXPECT_EQ(RunFailure({"pipeline", "stop", "#1"}),
            (Failure{"confirmation_required",
                     "Stopping a Pipeline requires --yes outside a human terminal.", 9}));
  EXPECT_TRUE(h_.sessions.opened.empty());
}

// The answer names step `{t}` although `{s}` was asked for, and it is printed as it came apart
// from the key order: unlike a run, a step gets no identity check.
TEST_F(PipelineCommandTest, StepGetPassesTheStepThrough) {
  h_.bitbucket.On("GET", kRunPath, JSONAnswer(RunJSON("IN_PROGRESS")));
  h_.bitbucket.On("GET", kSteps + "/%7Bs%7D", JSONAnswer(R"({"uuid":"{t}","name":"b","a":1})"));
  ASSERT_TRUE(h_.RunJSON({"pipeline", "step", "get", kRunUUID, "{s}"}));
  EXPECT_EQ(h_.Data(), R"({"a":1,"name":"b","uuid":"{t}"})");
}

// The middle step has no UUID, so no report path can be formed for it. It is left out of the
// result, and the enumeration still counts as complete.
TEST_F(PipelineCommandTest, TestSummaryKeepsEachStep) {
  h_.bitbucket.On("GET", kRunPath, JSONAnswer(RunJSON("COMPLETED", "FAILED")));
  h_.bitbucket.On("GET", kSteps,
                  JSONAnswer(R"({"values":[{"uuid":"{s1}"},{"name":"no uuid"},{"uuid":"{s2}"}]})"));
  h_.bitbucket.On("GET", kSteps + "/%7Bs1%7D/test_reports",
                  JSONAnswer(R"({"total":3,"failed":1})"));
  h_.bitbucket.On("GET", kSteps + "/%7Bs2%7D/test_reports", JSONAnswer(R"({"total":0})"));
  ASSERT_TRUE(h_.RunJSON({"pipeline", "test", "summary", kRunUUID}));
  // A report with a total of 0 stays in the list, so a step without tests can be told from a step
  // that was skipped.
  EXPECT_EQ(h_.Data(),
            R"({"step_enumeration_complete":true,"steps":[{"report":{"failed":1,"total":3},)"
            R"("step_uuid":"{s1}"},{"report":{"total":0},"step_uuid":"{s2}"}]})");
}

// With `--step` the step list is not needed, and no answer is registered for it. The value `x`
// goes into the path as given, without having to look like a UUID.
TEST_F(PipelineCommandTest, TestCasesOfOneStepAndAMissingReport) {
  h_.bitbucket.On("GET", kRunPath, JSONAnswer(RunJSON("COMPLETED", "FAILED")));
  h_.bitbucket.On("GET", kSteps + "/x/test_reports/test_cases",
                  JSONAnswer(R"({"values":[{"name":"t1"}]})"));
  ASSERT_TRUE(h_.RunJSON({"pipeline", "test", "cases", kRunUUID, "--step", "x"}));
  EXPECT_EQ(h_.Data(), R"({"step_enumeration_complete":true,"steps":[{"cases":[{"name":"t1"}],)"
                       R"("complete":true,"step_uuid":"x"}]})");

  // The harness keeps adding to the same output, so the first command's data must go before the
  // empty-output check below can mean anything.
  h_.t.out->clear();
  // A 404 for the report becomes exit code 5 with a message on standard error, and standard output
  // stays empty even in text mode.
  h_.bitbucket.On("GET", kSteps + "/y/test_reports", JSONAnswer(R"({"type":"error"})", 404));
  Status s = h_.RunIn("text", {"pipeline", "test", "summary", kRunUUID, "--step", "y"});
  EXPECT_EQ(Record(s).ExitCode, 5);
  EXPECT_EQ(h_.Out(), "");
  EXPECT_THAT(h_.Err(), HasSubstr("This test report is unavailable."));
}

// A build number is not looked up by path: `#7` is searched for among the 50 newest runs, and the
// match supplies the UUID for the paths that follow. The step `s` and case `c` are used as given.
TEST_F(PipelineCommandTest, TestReasonByBuildNumber) {
  h_.bitbucket.On("GET", std::string(kRunList) + "?pagelen=50&sort=-created_on",
                  JSONAnswer("{\"values\":[" + RunJSON("COMPLETED", "FAILED") + "]}"));
  h_.bitbucket.On("GET", kSteps + "/s/test_reports/test_cases/c/test_case_reasons",
                  JSONAnswer(R"({"message":"boom"})"));
  ASSERT_TRUE(h_.RunJSON({"pipeline", "test", "reason", "#7", "s", "c"}));
  EXPECT_EQ(h_.Data(), R"({"message":"boom"})");
}

// --- run ------------------------------------------------------------------------

TEST_F(PipelineCommandTest, RunRefusalsBeforeAnything) {
  // `args` is what follows `pipeline run`; the loop puts those two words in front.
  struct Case {
    std::vector<std::string> args;
    Failure want;
  };
  const std::string target =
      "target: select exactly one of --branch, --tag, --commit, or --pull-request";
  // A named pipe would block an ordinary open until a writer came.
  testsupport::TempDir dir("pipeline-fifo");
  // The fifo exists but nobody writes to it, so the test would hang, not fail, if the command
  // opened it in blocking mode before checking its type.
  const std::string fifo = dir.Sub("p.yml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Several rows also fix which check comes first. `--yes` alone fails on the target, and the
  // secured variable is refused before `x.yml`, which this test never creates, is opened. The last
  // row is valid except for the missing `--yes`, so confirmation is asked for only after the
  // arguments have passed.
  const Case cases[] = {
      {{"--branch", " "}, {"invalid_branch", "branch: cannot be empty", 2}},
      {{"--branch", "a", "--yaml", ""}, {"invalid_yaml", "yaml: cannot be empty", 2}},
      {{"--pull-request", "0"},
       {"invalid_pull-request", "pull-request: must be a positive integer", 2}},
      {{"--branch", "a", "--tag", "b"}, {"invalid_target", target, 2}},
      {{"--yes"}, {"invalid_target", target, 2}},
      {{"--commit", "abc"},
       {"invalid_custom",
        "custom: --commit requires --custom because Bitbucket commit targets require a pipeline "
        "selector",
        2}},
      {{"--branch", "a", "--yaml", "x.yml", "--secured-env", "T=X"},
       {"secured_yaml_variable_rejected",
        "curated YAML-on-demand runs reject secured variables because Bitbucket places them in "
        "the URL",
        4}},
      {{"--branch", "a", "--var", "=1"},
       {"invalid_parameter", "parameter: expected name=value", 2}},
      {{"--branch", "a", "--secured-env", "TOKEN="},
       {"invalid_secured-variable", "secured-variable: expected NAME=REFERENCE", 2}},
      {{"--branch", "a", "--yaml", "/nonexistent/x.yml"},
       {"invalid_yaml", "yaml: could not open the YAML file", 2}},
      {{"--branch", "a", "--yaml", "/"}, {"invalid_yaml", "yaml: use a regular YAML file", 2}},
      {{"--branch", "a", "--yaml", fifo}, {"invalid_yaml", "yaml: use a regular YAML file", 2}},
      {{"--branch", "a"},
       {"confirmation_required",
        "Starting a Pipeline requires --yes outside a human terminal. Use --dry-run to preview it.",
        9}},
  };
  // The printed arguments name the failing row, since the loop goes on after a mismatch.
  for (const Case& c : cases) {
    std::vector<std::string> args{"pipeline", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunFailure(args), c.want) << ::testing::PrintToString(c.args);
  }
  // Holds for all rows together: even the YAML file checks and the confirmation come before the
  // session.
  EXPECT_TRUE(h_.sessions.opened.empty());
}

// Variables B=, A=1, A=2 come out as A=1, A=2, B=: sorted by name, with repeated names kept in the
// order given and an empty value kept as well. Secured variables follow the plain ones. The branch
// ` main` keeps its leading space, although a branch of blanks alone is refused.
TEST_F(PipelineCommandTest, DryRunResolvesAndSendsNothing) {
  ASSERT_TRUE(h_.RunJSON({"pipeline", "run", "--branch", " main", "--custom", "deploy", "--var",
                          "B=", "--var", "A=1", "--var", "A=2", "--secured-env", "T=UNSET_VAR",
                          "--dry-run"}));
  // The secured entry shows its reference and source with a fixed text as value, so a preview
  // works even when the variable is not set.
  EXPECT_EQ(h_.Data(),
            R"({"dry_run":true,"target":{"ref_name":" main","ref_type":"branch","selector":)"
            R"({"pattern":"deploy","type":"custom"},"type":"pipeline_ref_target"},"variables":[)"
            R"({"key":"A","value":"1","secured":false},{"key":"A","value":"2","secured":false},)"
            R"({"key":"B","value":"","secured":false},{"key":"T","reference":"UNSET_VAR",)"
            R"("secured":true,"source":"environment","value":"[resolved only at execution]"}],)"
            R"("yaml_on_demand":false})");
  // A dry run still opens the write session, because the preview names the repository it resolved,
  // but it sends no request of its own.
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
  ASSERT_EQ(h_.sessions.opened.size(), 1u);
  EXPECT_TRUE(h_.sessions.opened[0].write);

  // Cleared so that the exact comparison below sees the second run's text alone.
  h_.t.out->clear();
  // The YAML path does not exist, which a dry run reports as not read instead of failing. The
  // value of A must not appear in the text, whereas the JSON preview above does show plain values.
  ASSERT_TRUE(h_.RunIn("text", {"pipeline", "run", "--tag", "v1", "--yaml", "/missing.yml", "--var",
                                "A=secret-value", "--dry-run"}));
  EXPECT_EQ(h_.Out(),
            "Repository: ws/repo\nLogin: work\nRepository ID: "
            "{11111111-2222-3333-4444-555555555555}\n\nDry run; no Pipeline was started.\n"
            "Start a Pipeline\nLogin: work\nRepository: ws/repo\nRepository ID: "
            "{11111111-2222-3333-4444-555555555555}\nTarget: tag v1\nYAML on demand: true\n"
            "Variable: A (plain, value hidden)\nYAML file not read in dry-run; it is checked when "
            "starting the run.\nUse --output json for all fields.\n");
}

TEST_F(PipelineCommandTest, RunSendsVariablesInOrderWithSecretsResolvedLast) {
  // Only TOKEN_VAR is set, so any other reference to the environment would fail the run.
  h_.t.app->environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "TOKEN_VAR") return "s3cret";
    return std::nullopt;
  };
  // A `--secured-vault` reference is stored under service `quinda` with the prefix `secret:`, so
  // `K=deploy-key` reads the item `secret:deploy-key`.
  ASSERT_TRUE(h_.vault->Set("quinda", "secret:deploy-key", "v4ult"));
  h_.bitbucket.On("POST", kRunList, JSONAnswer(RunJSON("PENDING"), 201));
  ASSERT_TRUE(
      h_.RunJSON({"pipeline", "run", "--branch", "main", "--var", "B=", "--var", "A=1",
                  "--secured-env", "T=TOKEN_VAR", "--secured-vault", "K=deploy-key", "--yes"}));
  ASSERT_EQ(h_.bitbucket.Requests().size(), 1u);
  // Plain variables come first, sorted to A, B; then the environment secret T, then the vault
  // secret K. T ahead of K shows that the two kinds of secret are not sorted into one list.
  EXPECT_EQ(h_.bitbucket.Requests()[0].body,
            R"({"target":{"ref_name":"main","ref_type":"branch","type":"pipeline_ref_target"},)"
            R"("variables":[{"key":"A","value":"1","secured":false},{"key":"B","value":"",)"
            R"("secured":false},{"key":"T","value":"s3cret","secured":true},{"key":"K",)"
            R"("value":"v4ult","secured":true}]})");
  EXPECT_THAT(h_.Data(), HasSubstr(R"({"outcome":"confirmed","pipeline":{"uuid":")"));
  // The resolved secret belongs in the request body only, so its value must not turn up in the
  // command's output.
  EXPECT_EQ(h_.Out().find("s3cret"), std::string::npos);
  EXPECT_EQ(h_.Err(), "");
}

TEST_F(PipelineCommandTest, RunWithAMissingSecretSendsNothing) {
  // The same unset reference that a dry run accepts stops a real run, and it must do so before the
  // POST: otherwise a run could start without its secret.
  h_.bitbucket.Never("POST", kRunList);
  EXPECT_EQ(
      RunFailure({"pipeline", "run", "--branch", "main", "--secured-env", "T=UNSET", "--yes"}),
      (Failure{"secret_reference_missing", "referenced environment variable is missing", 3}));
}

// The file is the whole request body, which leaves the query as the place for target and
// variables. That is also why a run with `--yaml` refuses secured variables.
TEST_F(PipelineCommandTest, YAMLRunTravelsAsQueryValues) {
  testsupport::TempDir dir("pipeline-yaml");
  const std::string file = dir.Sub("p.yml");
  {
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("pipelines: {}\n", f);
    std::fclose(f);
  }
  h_.bitbucket.On("POST", kRunList, JSONAnswer(RunJSON("PENDING"), 201));
  ASSERT_TRUE(h_.RunJSON({"pipeline", "run", "--branch", "main", "--custom", "d", "--var", "A=1",
                          "--yaml", file, "--yes"}));
  // A branch target needs no lookup, so the first recorded request is the POST itself.
  const httpx::Request req = h_.bitbucket.Requests()[0];
  EXPECT_EQ(req.body, "pipelines: {}\n");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/yaml");
  // Nested fields are flattened to dotted names in sorted order, and variables are numbered from
  // 0: `variables[0].key` appears escaped as `variables%5B0%5D.key`.
  EXPECT_THAT(h_.bitbucket.Targets()[0],
              HasSubstr("?target.ref_name=main&target.ref_type=branch&target.selector.pattern=d&"
                        "target.selector.type=custom&target.type=pipeline_ref_target&"
                        "variables%5B0%5D.key=A&variables%5B0%5D.secured=false&"
                        "variables%5B0%5D.value=1"));
}

TEST_F(PipelineCommandTest, PullRequestRunWithoutARunInTheAnswerIsPartial) {
  // The pull request is read first, because the target needs its branch names and both commit
  // hashes, which the command line does not give.
  h_.bitbucket.On("GET", "/2.0/repositories/ws/repo/pullrequests/42",
                  JSONAnswer(R"({"id":42,"source":{"branch":{"name":"feature"},"commit":)"
                             R"({"hash":"aaa"}},"destination":{"branch":{"name":"main"},)"
                             R"("commit":{"hash":"bbb"}}})"));
  // The 201 says that something was accepted, but the empty object names no run. The command can
  // report neither success nor plain failure, hence the partial outcome with exit code 11.
  h_.bitbucket.On("POST", kRunList, JSONAnswer("{}", 201));
  Status s = h_.RunJSON({"pipeline", "run", "--pull-request", "42", "--yes"});
  const clierr::Error& r = Record(s);
  EXPECT_EQ(r.Code, "partial_mutation");
  EXPECT_EQ(r.ExitCode, 11);
  EXPECT_EQ(r.Outcome, "partial");
  EXPECT_EQ(r.Message,
            "Bitbucket accepted the request without a usable run ID. Check the run list before "
            "trying again.");
  // With no run ID to ask about, the list is the only way to find out whether a run started, and
  // repeating the command blindly could start a second one.
  EXPECT_THAT(r.Reconciliation, ElementsAre("quinda pipeline list --repo ws/repo --profile work",
                                            bitbucket::kReconciliationListNote));
  // Index 1 is the POST, after the GET of the pull request at index 0. Without `--custom` the
  // selector becomes `**` of type `pull-requests`.
  EXPECT_EQ(h_.bitbucket.Requests()[1].body,
            R"({"target":{"commit":{"hash":"aaa"},"destination":"main","destination_commit":)"
            R"({"hash":"bbb"},"pullrequest":{"id":42},"selector":{"pattern":"**","type":)"
            R"("pull-requests"},"source":"feature","type":"pipeline_pullrequest_target"}})");
  // The failure leaves standard output empty, so a script cannot take a partial answer for a
  // started run.
  EXPECT_EQ(h_.Out(), "");
}

// --- wait and stop ---------------------------------------------------------------

TEST_F(PipelineCommandTest, WaitEndsByTheResult) {
  struct Case {
    std::string result;
    Failure want;
  };
  // The result is compared without regard to case, and anything but success is negative. An empty
  // result also counts as negative and is worded as unavailable.
  const Case cases[] = {
      {"SUCCESSFUL", {}},
      {"successful", {}},
      {"FAILED", {"pipeline_negative_outcome", "Pipeline completed with FAILED", 1}},
      {"", {"pipeline_negative_outcome", "Pipeline completed with result unavailable", 1}},
  };
  for (const Case& c : cases) {
    // Each row needs its own harness, since the answer sequence is used up and the output would
    // otherwise pile up across rows.
    testing::pipelineHarness h;
    // PENDING and IN_PROGRESS both keep the wait going; only COMPLETED ends it.
    h.bitbucket.OnSequence("GET", kRunPath,
                           {JSONAnswer(RunJSON("PENDING")), JSONAnswer(RunJSON("IN_PROGRESS")),
                            JSONAnswer(RunJSON("COMPLETED", c.result))});
    Status s = h.RunJSON({"pipeline", "wait", kRunUUID, "--interval", "1ms"});
    EXPECT_EQ(FailureOf(s), c.want) << c.result;
    // The final run is printed for negative results too, so a script gets the data along with the
    // exit code of 1.
    EXPECT_THAT(h.Data(), HasSubstr(R"("result":{"name":")" + c.result + "\"}"));
    if (!s) {
      EXPECT_THAT(Record(s).Reconciliation, ElementsAre(kStatusLine));
    }
  }
}

// The run never completes, so the 30 ms timeout must end the wait. JSON mode then prints no data,
// while text mode still shows the last state seen.
TEST_F(PipelineCommandTest, WaitTimeout) {
  h_.bitbucket.On("GET", kRunPath, JSONAnswer(RunJSON("IN_PROGRESS", "", kRunUUID)));
  Status s = h_.RunJSON({"pipeline", "wait", kRunUUID, "--interval", "5ms", "--timeout", "30ms"});
  EXPECT_EQ(FailureOf(s), (Failure{"pipeline_wait_timeout",
                                   "Pipeline did not finish before the wait timeout.", 8}));
  EXPECT_THAT(Record(s).Reconciliation, ElementsAre(kStatusLine));
  EXPECT_EQ(h_.Out(), "");

  // Needs no clearing of the output first, since the JSON run before it has just been shown to
  // print nothing.
  Status text =
      h_.RunIn("text", {"pipeline", "wait", kRunUUID, "--interval", "5ms", "--timeout", "30ms"});
  EXPECT_EQ(clierr::Exit(text.error()), 8);
  EXPECT_THAT(h_.Out(),
              HasSubstr("Run #7: IN_PROGRESS\nRun ID: {aaaaaaaa-1111-2222-3333-444444444444}\n"
                        "Status: " +
                        kStatusLine));
  EXPECT_THAT(h_.Out(),
              HasSubstr("Waiting ended before completion was confirmed.\nUse --output json"));
}

// The first answer lets the stop request go out, and the next shows that the run finished by
// itself in the meantime.
TEST_F(PipelineCommandTest, StopWithWaitThatEndsOtherwise) {
  h_.bitbucket.OnSequence(
      "GET", kRunPath,
      {JSONAnswer(RunJSON("IN_PROGRESS")), JSONAnswer(RunJSON("COMPLETED", "SUCCESSFUL"))});
  h_.bitbucket.On("POST", std::string(kRunPath) + "/stopPipeline", JSONAnswer("", 204));
  Status s = h_.RunJSON({"pipeline", "stop", kRunUUID, "--yes", "--wait"});
  const clierr::Error& r = Record(s);
  EXPECT_EQ(r.Code, "pipeline_terminal_mismatch");
  EXPECT_EQ(r.ExitCode, 1);
  // The outcome describes the stop request, which Bitbucket accepted with 204, so it is confirmed
  // even though the command exits with 1.
  EXPECT_EQ(r.Outcome, "confirmed");
  EXPECT_EQ(r.Message,
            "The stop request was accepted, but STOPPED was not confirmed. pipeline completed as "
            "SUCCESSFUL");
  EXPECT_THAT(
      h_.Data(),
      HasSubstr(
          R"("pipeline_uuid":"{aaaaaaaa-1111-2222-3333-444444444444}","state":"stop_requested"})"));
  // Both parts are printed: the run as last seen and the record of the stop request.
  EXPECT_THAT(h_.Data(), ::testing::StartsWith(R"({"pipeline":{"uuid":)"));
}

TEST_F(PipelineCommandTest, StopRefusesWhatItCannotStop) {
  // Any POST to this path fails the test, so the run's state has to be read and judged before a
  // stop is sent.
  h_.bitbucket.Never("POST", std::string(kRunPath) + "/stopPipeline");
  h_.bitbucket.On("GET", kRunPath, JSONAnswer(RunJSON("COMPLETED", "FAILED")));
  Status done = h_.RunJSON({"pipeline", "stop", kRunUUID, "--yes"});
  EXPECT_EQ(FailureOf(done),
            (Failure{"pipeline_already_completed",
                     "The Pipeline already completed; no stop request was sent.", 6}));
  EXPECT_THAT(Record(done).Reconciliation, ElementsAre(kStatusLine));

  // A run named by build number whose answer carries no proper UUID.
  h_.bitbucket.On("GET", std::string(kRunList) + "?pagelen=50&sort=-created_on",
                  JSONAnswer("{\"values\":[" + RunJSON("IN_PROGRESS", "", "{x}/../y") + "]}"));
  // The path a stop would use if the odd UUID were merely escaped, `/` becoming `%2F`. Escaping is
  // not enough here: the value has to be refused before any POST is made.
  h_.bitbucket.Never("POST", "/2.0/repositories/ws/repo/pipelines/%7Bx%7D%2F..%2Fy/stopPipeline");
  EXPECT_EQ(
      RunFailure({"pipeline", "stop", "#7", "--yes"}),
      (Failure{"invalid_pipeline",
               "Bitbucket did not return a valid Pipeline UUID; no stop request was sent.", 7}));
}

// Without `--wait` the data holds only the UUID and `stop_requested`, which says that the request
// was accepted, not that the run has stopped.
TEST_F(PipelineCommandTest, StopWithoutWait) {
  h_.bitbucket.On("GET", kRunPath, JSONAnswer(RunJSON("IN_PROGRESS")));
  h_.bitbucket.On("POST", std::string(kRunPath) + "/stopPipeline", JSONAnswer("", 204));
  ASSERT_TRUE(h_.RunJSON({"pipeline", "stop", kRunUUID, "--yes"}));
  EXPECT_EQ(
      h_.Data(),
      R"({"pipeline_uuid":"{aaaaaaaa-1111-2222-3333-444444444444}","state":"stop_requested"})");
  // The read of the run and the stop request share one session, opened for writing.
  ASSERT_EQ(h_.sessions.opened.size(), 1u);
  EXPECT_TRUE(h_.sessions.opened[0].write);
}

}  // namespace
}  // namespace quinda::app
