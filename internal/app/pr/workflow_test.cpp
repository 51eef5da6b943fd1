/*
 * Exercises the helpers around a guarded pull-request mutation, from reading the number off the
 * command line to recovering a failed request. The pure text and error helpers get literal
 * arguments, and FailureOf reduces their errors to code, message and exit status so that one
 * comparison covers all three. The helpers that read from the server run against a prHarness,
 * whose answers must be registered under the exact method and path before the call. Registering
 * the same path again within a test sets up the next step. Record supplies the pull-request values
 * for the snapshot and preview tests.
 */
#include "internal/app/pr/workflow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/pr/mutations_testing.hpp"
#include "internal/app/pr/testing.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using testing::Failure;
using testing::FailureOf;
using testing::kPR42;
using testing::PullRequestJSON;
using testsupport::JSONAnswer;

// Expected for an empty argument list when the picker is not allowed. With the picker allowed, the
// same list succeeds with an empty id.
const Failure kNoNumber{"invalid_arguments",
                        "Supply a PR number; use quinda pr list to find it. A PR picker is "
                        "available in a human terminal without --yes.",
                        2};

// Each row runs the same way whether it should pass or fail: the outcome is first compared as a
// Failure, then the id is checked if there is one.
TEST(WorkflowID, Table) {
  // An empty Failure stands for success. Rows that fail leave id empty because it is not compared
  // for them.
  struct Case {
    std::vector<std::string> args;
    bool picker;
    std::string id;
    Failure failure;
  };
  // Shared by the rows whose single argument is no positive signed 64-bit number.
  // 9223372036854775807 is the largest value accepted, and one more is refused rather than
  // wrapped.
  const Failure positive{"invalid_pr-id", "pr-id: must be a positive integer", 2};
  // The row with one empty argument allows the picker and still fails: an argument that was given
  // blank, for example from an unset shell variable, must not count as no argument and open the
  // picker.
  const Case cases[] = {
      {{"042"}, false, "42", {}},
      {{"+7"}, false, "7", {}},
      {{"9223372036854775807"}, false, "9223372036854775807", {}},
      {{"0"}, false, "", positive},
      {{"-3"}, false, "", positive},
      {{"4x"}, false, "", positive},
      {{""}, true, "", positive},
      {{" 4"}, false, "", positive},
      {{"9223372036854775808"}, false, "", positive},
      {{}, true, "", {}},
      {{}, false, "", kNoNumber},
      {{"1", "2"}, true, "", {"invalid_arguments", "Supply one PR number.", 2}},
  };
  for (const Case& c : cases) {
    auto id = workflowID(c.args, c.picker);
    // A success is turned into an empty Status, which FailureOf reports as the default Failure, so
    // no separate branch for passing rows is needed.
    EXPECT_EQ(FailureOf(id ? Status() : Fail(id.error())), c.failure)
        << ::testing::PrintToString(c.args);
    // The result may be dereferenced only when it holds a value.
    if (id) {
      EXPECT_EQ(*id, c.id);
    }
  }
}

TEST(WorkflowExpectations, ABlankGivenOptionFailsAndAnOmittedOnePasses) {
  cli::Command cmd("merge");
  cmd.Flags().String("expected-head", '\0', "", "");
  cmd.Flags().String("expected-repo-uuid", '\0', "", "");
  // The two declared options were not set, and "missing" is not declared on this command at all.
  // All three pass, so a caller may name an option that a command lacks.
  EXPECT_TRUE(workflowExpectations(cmd, {"expected-head", "expected-repo-uuid", "missing"}));
  // Setting an option marks it as given, even with an empty value. The options are set in the
  // reverse of the order of the names, so the error about expected-head shows that the list of
  // names decides which one is reported.
  ASSERT_TRUE(cmd.LookupFlag("expected-repo-uuid")->Set("   "));
  ASSERT_TRUE(cmd.LookupFlag("expected-head")->Set(""));
  EXPECT_EQ(FailureOf(workflowExpectations(cmd, {"expected-head", "expected-repo-uuid"})),
            (Failure{"invalid_expected-head",
                     "expected-head: cannot be empty; omit the option to use guided terminal "
                     "lookup",
                     2}));
}

TEST(WorkflowPRReadCommand, QuotesWhatAShellCouldMisread) {
  model::Context ctx;
  ctx.repository = "ws/repo";
  ctx.profile = "work";
  // Plain words stay bare, while the repository and the profile are quoted even when they hold
  // nothing special.
  EXPECT_EQ(workflowPRReadCommand(ctx, {"view", "42"}),
            "quinda pr view 42 --repo 'ws/repo' --profile 'work'");
  struct Case {
    std::vector<std::string> words;
    std::string repository, profile, want;
  };
  // A single quote cannot be escaped inside single quotes, so it's 'ws/it' closed, a quote in
  // double quotes, then 's' opened again. The empty word must come out as '' or the shell would
  // drop it and shift the arguments. Braces and underscores are quoted, but the hyphen in
  // request-changes is not.
  const Case cases[] = {
      {{"view", "42"}, "ws/repo", "", "quinda pr view 42 --repo 'ws/repo'"},
      {{"view", "42"}, "ws/it's", "", "quinda pr view 42 --repo 'ws/it'\"'\"'s'"},
      {{"review", "request-changes", "a b", "x_y", ""},
       "w/r",
       "o'k",
       "quinda pr review request-changes 'a b' 'x_y' '' --repo 'w/r' --profile 'o'\"'\"'k'"},
      {{"comment", "list", "{x}"}, "w/r", "", "quinda pr comment list '{x}' --repo 'w/r'"},
  };
  for (const Case& c : cases) {
    model::Context context;
    context.repository = c.repository;
    context.profile = c.profile;
    EXPECT_EQ(workflowPRReadCommand(context, c.words), c.want);
  }
}

// Sets just the fields that validateWorkflowSnapshot judges. Title and branch names stay empty,
// which is why the preview below expects a "Branches:" line with nothing on either side of the
// arrow.
prx::PullRequest Record(int64_t id, std::string state, std::string source = "aaa",
                        std::string destination = "bbb") {
  prx::PullRequest pr;
  pr.id = id;
  pr.state = std::move(state);
  pr.source.commit.hash = std::move(source);
  pr.destination.commit.hash = std::move(destination);
  return pr;
}

// The order matters for the message: a record that can't be identified says nothing reliable about
// its state, so it is reported as invalid before the state is considered.
TEST(ValidateWorkflowSnapshot, IdentityAndHashesBeforeTheState) {
  const Failure invalid{
      "invalid_pull_request",
      "The current PR is missing its identity or commit hashes; nothing was published.", 7};
  const Failure closed{"pull_request_not_open",
                       "The selected pull request is no longer open; nothing was published.", 6};
  EXPECT_EQ(FailureOf(validateWorkflowSnapshot("42", Record(42, "OPEN"))), Failure{});
  EXPECT_EQ(FailureOf(validateWorkflowSnapshot("42", Record(42, "MERGED"))), closed);
  // The state is compared with exact case, so "open" is refused like a merged one.
  EXPECT_EQ(FailureOf(validateWorkflowSnapshot("42", Record(42, "open"))), closed);
  // Both conditions fail here, a blank hash and a merged state, and the invalid record wins. A
  // hash of spaces counts as missing.
  EXPECT_EQ(FailureOf(validateWorkflowSnapshot("42", Record(42, "MERGED", "aaa", "  "))), invalid);
  EXPECT_EQ(FailureOf(validateWorkflowSnapshot("42", Record(43, "OPEN"))), invalid);
  EXPECT_EQ(FailureOf(validateWorkflowSnapshot("42", Record(0, "OPEN"))), invalid);
}

TEST(WorkflowRecovery, KeepsALostAnswerUnknownWithTheOneReadCommand) {
  model::Context ctx;
  ctx.repository = "ws/repo";
  auto lost = clierr::Wrap("mutation_outcome_unknown",
                           "the request may have reached Bitbucket but no response was received",
                           10, DeadlineExceeded());
  lost->Outcome = "outcome_unknown";
  lost->Reconciliation = {"a", "b"};
  // The deadline in the cause outranks the record's own 10 and gives 8, which would read as a
  // plain timeout. workflowRecovery therefore drops the cause, and the same failure then exits
  // with 10.
  EXPECT_EQ(clierr::Exit(clierr::ToError(lost)), 8);
  Error got = workflowRecovery(ctx, "42", clierr::ToError(lost));
  EXPECT_EQ(clierr::Exit(got), 10);
  const clierr::Error& r = testsupport::MustRecord(got);
  EXPECT_FALSE(r.Cause());
  EXPECT_THAT(r.Reconciliation, ElementsAre("quinda pr view 42 --repo 'ws/repo'"));
  EXPECT_THAT(lost->Reconciliation, ElementsAre("a", "b"));  // the original is untouched

  // A partial outcome gets the same replacement of its reconciliation list, here with another id.
  auto partial = clierr::New("mutation_response_invalid", "m", 11);
  partial->Outcome = "partial";
  partial->Reconciliation = {"x"};
  EXPECT_THAT(
      testsupport::MustRecord(workflowRecovery(ctx, "7", clierr::ToError(partial))).Reconciliation,
      ElementsAre("quinda pr view 7 --repo 'ws/repo'"));

  // A confirmed rejection leaves nothing to look up, so the very same error node comes back, not a
  // copy.
  auto rejected = clierr::New("upstream_http_409", "Bitbucket returned HTTP 409", 6);
  rejected->Outcome = "confirmed_rejected";
  Error same = clierr::ToError(rejected);
  EXPECT_EQ(workflowRecovery(ctx, "42", same).Node(), same.Node());
  // An interrupted mutation that was never sent keeps its cancellation.
  auto unsent = clierr::Wrap("transport_error", "t", 7, Canceled());
  // No outcome is recorded, so the cause is kept and the cancellation gives 130 instead of the
  // record's 7.
  EXPECT_EQ(clierr::Exit(workflowRecovery(ctx, "42", clierr::ToError(unsent))), 130);
}

// Every pull-request mutation whose answer was lost while the command was
// interrupted or ran out of time stays an unknown outcome: exit 10, sent once,
// with the read command that tells whether it happened.
TEST(WorkflowMutationError, EveryLostPRMutationStaysUnknown) {
  for (const testing::prMutation& c : testing::prMutations()) {
    for (const Error& why : {Canceled(), DeadlineExceeded()}) {
      SCOPED_TRACE(c.method + " " + c.path + " " + why.Message());
      // A fresh harness for each pass keeps the count of requests and the captured output from
      // carrying over.
      testing::prHarness h;
      h.bitbucket.On(c.method, c.path, testsupport::TransportError(why));
      Status s = h.RunJSON(c.args);
      ASSERT_FALSE(s);
      const clierr::Error& r = testsupport::MustRecord(s.error());
      EXPECT_EQ(r.Code, "mutation_outcome_unknown");
      EXPECT_EQ(r.Outcome, "outcome_unknown");
      EXPECT_EQ(clierr::Exit(s.error()), 10);
      ASSERT_FALSE(r.Reconciliation.empty());
      // The added space ends the id, so a command for 42 can't be satisfied by one for 421.
      EXPECT_THAT(r.Reconciliation[0], ::testing::StartsWith(c.readCommand + " "));
      // A second request could repeat a mutation that already took effect.
      EXPECT_EQ(h.bitbucket.Uses(c.method, c.path), 1);
      EXPECT_EQ(h.t.out->str(), "");
    }
  }
}

TEST(WorkflowCanceled, WordsInterruptsAndRefusals) {
  EXPECT_EQ(FailureOf(workflowCanceled("merge PR 42", promptCanceled())),
            (Failure{"prompt_canceled", "merge PR 42 canceled; nothing was published", 130}));
  EXPECT_EQ(FailureOf(workflowCanceled(
                "approve PR 42",
                clierr::ToError(clierr::New("confirmation_declined", "confirmation declined", 9)))),
            (Failure{"confirmation_declined", "approve PR 42 canceled; nothing was published", 9}));
  // This code shares exit status 9 with the declined confirmation, yet its message passes
  // unchanged. The code, not the status, decides whether the text is reworded.
  Failure required{"confirmation_required", "x requires --yes in noninteractive use", 9};
  EXPECT_EQ(FailureOf(workflowCanceled(
                "x", clierr::ToError(clierr::New(required.code, required.message, 9)))),
            required);
}

TEST(MergeChecksText, FiveLines) {
  auto v = json::Parse(
      R"({"readiness":{"complete":true},"has_conflicts":false,"unresolved_tasks":2,)"
      R"("statuses_count":4,"non_successful_statuses":1,"branch_restrictions_authorized":true})");
  ASSERT_TRUE(v);
  EXPECT_EQ(mergeChecksText(*v),
            "Checks complete: true\nConflicts: false\nUnresolved tasks: 2\n"
            "Build checks: 4 returned, 1 not successful\nBranch restrictions readable: true\n");
  // A missing field reads as false, so an empty record is not shown as complete.
  EXPECT_THAT(mergeChecksText(json::Value::MakeObject()),
              ::testing::StartsWith("Checks complete: false\n"));
}

TEST(CurrentValues, HelpAndErrorForms) {
  EXPECT_THAT(currentValuesHelp(),
              ::testing::StartsWith("\nCheck the current values with: quinda pr view 42"));
  const std::string e = currentValuesError("Sentence.", {});
  EXPECT_THAT(e, ::testing::StartsWith("Sentence.\n  Check the current values with: quinda pr "
                                       "view 42 --repo workspace/repository --output json\n    "
                                       "Read data.source.commit.hash,"));
  EXPECT_THAT(e, ::testing::EndsWith(
                     "\n    Use the same profile and repository for the lookup and the action."));
  // What the command was given replaces the placeholders, quoted as every
  // read command is.
  EXPECT_THAT(currentValuesError("Sentence.", {"44", "acme/widgets", "work"}),
              ::testing::StartsWith("Sentence.\n  Check the current values with: quinda pr view 44 "
                                    "--repo 'acme/widgets' --profile 'work' --output json\n    "
                                    "Read data.source.commit.hash,"));
  // Each part is filled in separately: the absent number falls back to 42, and the absent profile
  // drops its option instead of leaving a placeholder.
  EXPECT_THAT(currentValuesError("Sentence.", {"", "acme/widgets", ""}),
              ::testing::StartsWith("Sentence.\n  Check the current values with: quinda pr view 42 "
                                    "--repo 'acme/widgets' --output json\n"));
}

class WorkflowReadTest : public ::testing::Test {
 protected:
  testing::prHarness h_;
};

TEST_F(WorkflowReadTest, ReviewPreviewCountsChecksAndTasks) {
  Session s = h_.OpenSession();
  // The key "State" and the value "successful" both match without regard to case, so only FAILED
  // is counted as not successful: 1 of 3.
  h_.bitbucket.On(
      "GET", std::string(kPR42) + "/statuses",
      JSONAnswer(
          R"({"values":[{"state":"SUCCESSFUL"},{"State":"successful"},{"state":"FAILED"}]})"));
  // An entry without a state and one that is not an object both count as unknown, giving 2 of 3.
  // The next link is not followed but adds the "incomplete" note.
  h_.bitbucket.On(
      "GET", std::string(kPR42) + "/tasks",
      JSONAnswer(
          R"({"values":[{"state":"RESOLVED"},{"x":1},"t"],"next":")"
          R"(https://api.bitbucket.org/2.0/repositories/ws/repo/pullrequests/42/tasks?page=2"})"));
  prx::PullRequest pr = Record(42, "OPEN");
  // Runs of blanks and the line feed shrink to one space, so a title cannot add lines to the
  // preview.
  pr.title = "T  two\n lines";
  auto text = reviewPreview(Context::Background(), s, "42", "Approve", pr);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "Approve PR #42\nLogin: work\nRepository: ws/repo\n"
            "Repository ID: {11111111-2222-3333-4444-555555555555}\n"
            "Title: T two lines\nBranches:  -> \nSource commit: aaa\nDestination commit: bbb\n"
            "State: OPEN\nChecks: 3 returned, 1 not successful or unknown\n"
            "Tasks: 2 unresolved or unknown among 3 returned; incomplete, more results exist\n"
            "This records a review decision; it does not merge code.\n");
}

TEST_F(WorkflowReadTest, ReviewPreviewSurvivesARefusalButNotAnAuthenticationFailure) {
  Session s = h_.OpenSession();
  // A 403 costs only the checks line; the tasks are still read and shown. The 401 further down
  // ends the whole preview, since the login itself failed.
  h_.bitbucket.On("GET", std::string(kPR42) + "/statuses", JSONAnswer("{}", 403));
  h_.bitbucket.On("GET", std::string(kPR42) + "/tasks", JSONAnswer(R"({"values":[]})"));
  auto text = reviewPreview(Context::Background(), s, "42", "Approve", Record(42, "OPEN"));
  ASSERT_TRUE(text);
  EXPECT_THAT(*text,
              ::testing::HasSubstr(
                  "\nChecks: unavailable\nTasks: 0 unresolved or unknown among 0 returned\n"));

  h_.bitbucket.On("GET", std::string(kPR42) + "/statuses", JSONAnswer("{}", 401));
  auto failed = reviewPreview(Context::Background(), s, "42", "Approve", Record(42, "OPEN"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(FailureOf(Fail(failed.error())).code, "upstream_http_401");
}

TEST_F(WorkflowReadTest, PickerRefusesAnEmptyListAndAnUnusableEntry) {
  Session s = h_.OpenSession();
  const std::string list = "/2.0/repositories/ws/repo/pullrequests";
  h_.bitbucket.On("GET", list + "?pagelen=8&sort=-updated_on&state=OPEN",
                  JSONAnswer(R"({"values":[]})"));
  auto none = pickWorkflowPR(*h_.t.app, Context::Background(), s, "merge");
  EXPECT_EQ(FailureOf(Fail(none.error())),
            (Failure{"no_open_pull_requests",
                     "No open PRs were returned. Use quinda pr list or supply a PR number.", 5}));
  // An entry without a usable id fails the whole pick instead of being left out of the list.
  h_.bitbucket.On("GET", list + "?pagelen=8&sort=-updated_on&state=OPEN",
                  JSONAnswer(R"({"values":[{"id":0}]})"));
  auto bad = pickWorkflowPR(*h_.t.app, Context::Background(), s, "merge");
  EXPECT_EQ(FailureOf(Fail(bad.error())).code, "invalid_pull_request");
  // Rows but no terminal: the question itself refuses.
  h_.bitbucket.On("GET", list + "?pagelen=8&sort=-updated_on&state=OPEN",
                  JSONAnswer(R"({"values":[)" + PullRequestJSON() + "]}"));
  auto asked = pickWorkflowPR(*h_.t.app, Context::Background(), s, "merge");
  EXPECT_EQ(FailureOf(Fail(asked.error())).code, "interactive_required");
}

}  // namespace
}  // namespace quinda::app
