/*
 * Runs the pr merge command from its arguments to its exit code against scripted Bitbucket
 * answers. The command reads the pull request in the preflight and again just before it posts, so
 * the order of the scripted reads decides which stage a test reaches. Reads after the POST are the
 * polls of --wait and one final read for the published record. Failures before the POST must leave
 * it unsent, while those after it must keep what is known: a written result, or the command to
 * check with.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/pr/testing.hpp"
#include "internal/app/pr/workflow.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using testing::Failure;
using testing::FailureOf;
using ::testing::HasSubstr;
using testing::kDestinationHash;
using testing::kPR42;
using testing::kPRRepoUUID;
using testing::kSourceHash;
using testing::PullRequestJSON;
using testsupport::Answer;
using testsupport::JSONAnswer;

using testing::kPR;
using testing::kRestrictions;

// Swaps the state by plain text replacement, so PullRequestJSON must contain exactly this spelling
// of the open state; if find came back empty-handed, replace would throw std::out_of_range.
std::string WithState(const std::string& state, const std::string& destination = kDestinationHash) {
  std::string pr = PullRequestJSON(kSourceHash, destination);
  const std::string open = R"("state":"OPEN")";
  return pr.replace(pr.find(open), open.size(), R"("state":")" + state + R"(")");
}

class MergeTest : public ::testing::Test {
 protected:
  // A ready pull request; reads answers each GET of the pull request in turn.
  void Ready(std::vector<std::string> reads) {
    // The order matters: reads[0] answers the preflight, reads[1] the check just before the POST,
    // and the rest answer what follows it. The other four GETs have one fixed answer each, which
    // makes the preflight pass.
    std::vector<Answer> answers;
    for (const auto& r : reads) answers.push_back(JSONAnswer(r));
    h_.bitbucket.OnSequence("GET", kPR, answers);
    h_.bitbucket.On("GET", kPR + "/tasks", JSONAnswer(R"({"values":[]})"));
    h_.bitbucket.On("GET", kPR + "/statuses", JSONAnswer(R"({"values":[{"state":"SUCCESSFUL"}]})"));
    h_.bitbucket.On("GET", kPR + "/conflicts", JSONAnswer("[]"));
    h_.bitbucket.On("GET", kRestrictions, JSONAnswer(R"({"values":[]})"));
  }
  // A complete scripted command line. Tests depend on its layout: the repository UUID is at index
  // 8 and --yes comes last, so pop_back removes just the confirmation. Extra arguments go after
  // --yes.
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"pr",
                                  "merge",
                                  "42",
                                  "--expected-source-head",
                                  kSourceHash,
                                  "--expected-destination-head",
                                  kDestinationHash,
                                  "--expected-repo-uuid",
                                  kPRRepoUUID,
                                  "--yes"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string At(const std::string& member) const { return h_.DataMember(member); }
  testing::prHarness h_;
};

TEST_F(MergeTest, ScriptedChecksComeBeforeAnyRequest) {
  // The UUID expectation is the one left out below, yet the message names all three flags, and the
  // current values offered leave the UUID blank because nothing has been looked up yet.
  const Failure preconditions{
      "merge_preconditions_required",
      currentValuesError("merge requires --expected-source-head, --expected-destination-head, and "
                         "--expected-repo-uuid.",
                         {"42", "ws/repo", ""}),
      6};
  EXPECT_EQ(FailureOf(h_.RunJSON({"pr", "merge", "42", "--expected-source-head", kSourceHash,
                                  "--expected-destination-head", kDestinationHash, "--yes"})),
            preconditions);
  std::vector<std::string> noYes = Args();
  noYes.pop_back();
  EXPECT_EQ(
      FailureOf(h_.RunJSON(noYes)),
      (Failure{"confirmation_required", "Merge requires --yes outside a human terminal.", 9}));
  EXPECT_EQ(FailureOf(h_.RunJSON(Args({"--timeout", "0s"}))),
            (Failure{"invalid_timeout", "timeout: must be positive", 2}));
  EXPECT_EQ(FailureOf(h_.RunJSON(Args({"--timeout", "-1s"}))).code, "invalid_timeout");
  EXPECT_EQ(FailureOf(h_.RunJSON({"pr", "merge", "--yes"})).code, "invalid_arguments");
  // A blank value is refused under the flag's own code and is not treated as a missing flag, which
  // would give merge_preconditions_required.
  EXPECT_EQ(FailureOf(h_.RunJSON({"pr", "merge", "42", "--expected-repo-uuid", " "})).code,
            "invalid_expected-repo-uuid");
  // Checked before the UUID case below, since everything up to here must fail without even opening
  // a session.
  EXPECT_TRUE(h_.sessions.opened.empty());

  std::vector<std::string> upper = Args();
  // Index 8 is the value of --expected-repo-uuid. The mismatch must be found before any request
  // goes to Bitbucket, as the last check of this test shows.
  upper[8] = "{11111111-2222-3333-4444-55555555555A}";
  EXPECT_EQ(FailureOf(h_.RunJSON(upper)),
            (Failure{"repository_uuid_mismatch",
                     "fresh repository UUID does not match --expected-repo-uuid", 6}));
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
}

TEST_F(MergeTest, MergedAtOnce) {
  // The three reads are the preflight, the check before sending and the final read. The POST
  // answers 200 with a merged record, so no wait takes place.
  Ready({PullRequestJSON(), PullRequestJSON(), WithState("MERGED")});
  h_.bitbucket.On("POST", kPR + "/merge", JSONAnswer(WithState("MERGED")));
  ASSERT_TRUE(h_.RunJSON(Args({"--strategy", "squash", "--close-source-branch"}))) << h_.Err();
  // Requests 0 to 4 are the five preflight GETs and 5 is the second read of the pull request, so 6
  // is the POST.
  EXPECT_EQ(h_.bitbucket.Requests()[6].body,
            R"({"close_source_branch":true,"merge_strategy":"squash"})");
  EXPECT_EQ(At("state"), R"("merged")");
  EXPECT_EQ(At("atomic_head_guard"), "false");
  EXPECT_EQ(At("head_race_detected"), "false");
  EXPECT_THAT(At("preflight"), HasSubstr(R"("ready":true)"));
  EXPECT_TRUE(h_.waits.empty());
  EXPECT_EQ(h_.bitbucket.Uses("POST", kPR + "/merge"), 1);
}

TEST_F(MergeTest, QueuedWithoutWaitIsPending) {
  Ready({PullRequestJSON(), PullRequestJSON(), PullRequestJSON()});
  // An accepted but unfinished merge is published as queued and still ends with exit 8, so that a
  // script does not take it for a finished one. The outcome is "confirmed" because Bitbucket did
  // accept the request.
  h_.bitbucket.On("POST", kPR + "/merge", Answer{202, {}, "", {}});
  Status s = h_.RunJSON(Args());
  const clierr::Error& r = testsupport::MustRecord(s.error());
  EXPECT_EQ(r.Code, "merge_pending");
  EXPECT_EQ(r.ExitCode, 8);
  EXPECT_EQ(r.Outcome, "confirmed");
  EXPECT_THAT(r.Reconciliation, ElementsAre("quinda pr view 42 --repo 'ws/repo' --profile 'work'"));
  EXPECT_EQ(At("state"), R"("queued")");
  EXPECT_EQ(h_.bitbucket.Requests()[6].body, R"({"close_source_branch":false})");
}

TEST_F(MergeTest, WaitsUntilMergedOrSuperseded) {
  // After the first two reads, each wait is followed by a poll: the first poll still shows OPEN,
  // the second MERGED. That makes two waits of 2000 ms. The fifth read is the final one and
  // supplies the moved destination.
  Ready({PullRequestJSON(), PullRequestJSON(), PullRequestJSON(), WithState("MERGED"),
         WithState("MERGED", "cccccccccccc")});
  h_.bitbucket.On("POST", kPR + "/merge", Answer{202, {}, "", {}});
  ASSERT_TRUE(h_.RunJSON(Args({"--wait"}))) << h_.Err();
  EXPECT_EQ(At("state"), R"("merged")");
  EXPECT_EQ(At("head_race_detected"), "true");  // the last record's destination moved
  EXPECT_THAT(h_.waits,
              ElementsAre(std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)));
}

TEST_F(MergeTest, SupersededFailsAfterTheResult) {
  // The third read is the only poll and ends the wait at once. The fourth is the final read, which
  // says OPEN again and must not undo the failure already seen.
  Ready({PullRequestJSON(), PullRequestJSON(), WithState("SUPERSEDED"), WithState("OPEN")});
  h_.bitbucket.On("POST", kPR + "/merge", Answer{202, {}, "", {}});
  EXPECT_EQ(FailureOf(h_.RunJSON(Args({"--wait"}))),
            (Failure{"merge_failed", "merge reached a failed terminal state", 1}));
  EXPECT_EQ(At("state"), R"("failed")");
  // The final read showed no terminal state, so the superseded record stays.
  EXPECT_THAT(At("pull_request"), HasSubstr(R"("state":"SUPERSEDED")"));
}

TEST_F(MergeTest, AShortTimeoutStillWaitsOnce) {
  // One second is less than the 2000 ms between polls seen above, yet one wait and one poll still
  // happen before the command gives up. The fourth read is the final one.
  Ready({PullRequestJSON(), PullRequestJSON(), PullRequestJSON(), PullRequestJSON()});
  h_.bitbucket.On("POST", kPR + "/merge", Answer{202, {}, "", {}});
  EXPECT_EQ(FailureOf(h_.RunJSON(Args({"--wait", "--timeout", "1s"}))).code, "merge_pending");
  EXPECT_EQ(h_.waits.size(), 1u);
  EXPECT_EQ(At("state"), R"("queued")");
}

TEST_F(MergeTest, AnInterruptedWaitKeepsTheResult) {
  // Two reads are enough here, because the cancellation strikes during the first wait, before any
  // poll.
  Ready({PullRequestJSON(), PullRequestJSON()});
  h_.bitbucket.On("POST", kPR + "/merge", Answer{202, {}, "", {}});
  // The context must be replaced before RunJSON starts, since the hook below cancels this very
  // one.
  h_.runContext = Context::Background().WithCancel();
  h_.onWait = [this] { h_.runContext.Cancel(); };
  Status s = h_.RunJSON(Args({"--wait"}));
  const clierr::Error& r = testsupport::MustRecord(s.error());
  EXPECT_EQ(r.Code, "merge_observation_interrupted");
  EXPECT_EQ(clierr::Exit(s.error()), 130);
  EXPECT_EQ(r.Outcome, "confirmed");
  EXPECT_EQ(At("state"), R"("queued")");
}

TEST_F(MergeTest, TheGateAndTheReRead) {
  // Not ready: in json mode the readiness record rides along.
  h_.bitbucket.On("GET", kPR, JSONAnswer(PullRequestJSON()));
  h_.bitbucket.On("GET", kPR + "/tasks", JSONAnswer(R"({"values":[{"state":"UNRESOLVED"}]})"));
  h_.bitbucket.On("GET", kPR + "/statuses", JSONAnswer(R"({"values":[]})"));
  h_.bitbucket.On("GET", kPR + "/conflicts", JSONAnswer("[]"));
  h_.bitbucket.On("GET", kRestrictions, JSONAnswer(R"({"values":[]})"));
  // One unresolved task is all that blocks this pull request. The POST is forbidden outright, so
  // the test also fails if the gate reports the problem but sends the merge anyway.
  h_.bitbucket.Never("POST", kPR + "/merge");
  Status s = h_.RunJSON(Args());
  const clierr::Error& r = testsupport::MustRecord(s.error());
  EXPECT_EQ(r.Code, "merge_not_ready");
  ASSERT_TRUE(r.Upstream);
  EXPECT_THAT(json::Write(*r.Upstream), HasSubstr(R"({"preflight":{"branch_restrictions":[])"));

  // In text mode the "Cannot merge" preview goes to standard error instead.
  h_.t.err->clear();
  Status t = h_.Run({"--output", "text", "--repo", "ws/repo", "pr", "merge", "42",
                     "--expected-source-head", kSourceHash, "--expected-destination-head",
                     kDestinationHash, "--expected-repo-uuid", kPRRepoUUID, "--yes"});
  EXPECT_FALSE(testsupport::MustRecord(t.error()).Upstream);
  EXPECT_THAT(h_.Err(), ::testing::StartsWith("Cannot merge PR #42\nLogin: work\n"));
  EXPECT_THAT(h_.Err(), HasSubstr("Unresolved tasks: 1\n"));
  EXPECT_THAT(h_.Err(), HasSubstr("Check: quinda pr view 42 --repo 'ws/repo' --profile 'work'\n"));
}

TEST_F(MergeTest, StaleHeadsSendNothing) {
  // The preflight sees the expected heads and the second read a new source, so the code differs
  // from the stale_pull_request case below, where the first read already disagrees.
  Ready({PullRequestJSON(), PullRequestJSON("cccccccccccc")});
  h_.bitbucket.Never("POST", kPR + "/merge");
  EXPECT_EQ(
      FailureOf(h_.RunJSON(Args())),
      (Failure{"head_changed_before_merge", "pull request heads changed after preflight", 6}));

  // This single answer replaces the sequence above. The state is compared exactly: "open" in lower
  // case is not OPEN, unlike the task and status states, which are counted without regard to case.
  h_.bitbucket.On("GET", kPR, JSONAnswer(WithState("open")));
  EXPECT_EQ(FailureOf(h_.RunJSON(Args())),
            (Failure{"pull_request_not_open", "pull request is not open", 6}));
  h_.bitbucket.On("GET", kPR, JSONAnswer(PullRequestJSON("dddddddddddd")));
  EXPECT_EQ(
      FailureOf(h_.RunJSON(Args())),
      (Failure{"stale_pull_request", "pull request heads do not match merge expectations", 6}));
}

// The last read before the merge refuses a pull request closed since the
// preflight, as it refuses moved heads.
TEST_F(MergeTest, APullRequestClosedAfterThePreflightSendsNothing) {
  // Only the second read shows DECLINED. Nothing is written to standard output, because no merge
  // was sent that could have a result.
  Ready({PullRequestJSON(), WithState("DECLINED")});
  h_.bitbucket.Never("POST", kPR + "/merge");
  EXPECT_EQ(FailureOf(h_.RunJSON(Args())),
            (Failure{"pull_request_not_open", "The PR is no longer open; no merge was sent.", 6}));
  EXPECT_EQ(h_.Out(), "");
}

TEST_F(MergeTest, ALostMergeAnswerIsNeverRepeated) {
  Ready({PullRequestJSON(), PullRequestJSON()});
  // After a broken connection nobody can tell whether the merge arrived. The command must neither
  // send it again nor start polling despite --wait; it ends with exit 10 and names the command
  // that shows the real state.
  h_.bitbucket.On("POST", kPR + "/merge", testsupport::TransportError(Error::Msg("reset")));
  Status s = h_.RunJSON(Args({"--wait"}));
  const clierr::Error& r = testsupport::MustRecord(s.error());
  EXPECT_EQ(r.Code, "mutation_outcome_unknown");
  EXPECT_EQ(clierr::Exit(s.error()), 10);
  EXPECT_THAT(r.Reconciliation, ElementsAre("quinda pr view 42 --repo 'ws/repo' --profile 'work'"));
  EXPECT_EQ(h_.bitbucket.Uses("POST", kPR + "/merge"), 1);
  EXPECT_EQ(h_.Out(), "");
}

// The default is shown as 2m0s, which is 120 seconds, in the form of a duration that --timeout
// takes, and not as a bare count.
TEST_F(MergeTest, HelpWritesTheTimeoutAsADuration) {
  ASSERT_TRUE(h_.Run({"pr", "merge", "--help"}));
  EXPECT_THAT(h_.Out(), HasSubstr("wait timeout (default 2m0s)"));
  EXPECT_THAT(h_.Out(), HasSubstr("Use the same profile and repository for the lookup and the action."));
}

}  // namespace
}  // namespace quinda::app
