/*
 * Runs the `pr` commands from their argument lists down to the requests they send, against
 * scripted Bitbucket answers and an opener that records each session. A test registers its
 * answers, runs a command and then compares the output, the requests in order, or the sessions
 * opened. Reads tied to a review are expected to fetch the pull request before and after the
 * content and to print nothing if it moved in between. Refusals of bad arguments are checked
 * together with the absence of sessions and requests. The last test walks the command tree itself
 * instead of a fixed list.
 */
#include "internal/app/pr/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/pr/testing.hpp"
#include "internal/cli/command.hpp"
#include "internal/httpx/client.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using testing::Failure;
using testing::FailureOf;
using testing::kPR42;
using testing::kRangeDiff;
using testing::PullRequestJSON;
using testsupport::Answer;
using testsupport::JSONAnswer;

// These values agree with what PullRequestJSON returns by default, so a guarded read given them
// succeeds. The three flags belong together: one alone is refused.
const std::vector<std::string> kExpect{
    "--expected-source-head", "aaaaaaaaaaaa",         "--expected-destination-head",
    "bbbbbbbbbbbb",           "--expected-repo-uuid", "{11111111-2222-3333-4444-555555555555}"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The body is a std::string and not a C string, so that it can hold zero bytes, as the storage
// test needs.
Answer TextAnswer(std::string body) {
  Answer a;
  a.headers.Set("Content-Type", "text/plain");
  a.body = std::move(body);
  return a;
}

class PRCommandTest : public ::testing::Test {
 protected:
  Failure RunFailure(std::vector<std::string> args) {
    return FailureOf(h_.RunJSON(std::move(args)));
  }
  // Content commands: raw output, which standard output (not a terminal) takes.
  Failure RunContentFailure(std::vector<std::string> args) {
    args.insert(args.begin(), {"--output", "raw", "--repo", "ws/repo"});
    return FailureOf(h_.Run(std::move(args)));
  }
  // GoogleTest builds a new fixture for each test, so nothing carries over between tests. Within
  // one test, output, requests and sessions pile up, which is why some tests clear the output or
  // compare counts.
  testing::prHarness h_;
};

TEST_F(PRCommandTest, ViewPublishesThePullRequestRecord) {
  h_.bitbucket.On("GET", kPR42, JSONAnswer(PullRequestJSON()));
  ASSERT_TRUE(h_.RunJSON({"pr", "view", "42"}));
  EXPECT_EQ(
      h_.Data(),
      R"({"id":42,"title":"Add <thing>","description":"d","state":"OPEN",)"
      R"("source":{"branch":{"name":"feature"},"commit":{"hash":"aaaaaaaaaaaa"},)"
      R"("repository":{"uuid":"{11111111-2222-3333-4444-555555555555}","full_name":"ws/repo"}},)"
      R"("destination":{"branch":{"name":"main"},"commit":{"hash":"bbbbbbbbbbbb"},)"
      R"("repository":{"uuid":"{11111111-2222-3333-4444-555555555555}","full_name":"ws/repo"}},)"
      R"("participants":[{"role":"REVIEWER","approved":false,"state":"",)"
      R"("user":{"display_name":"Ada","uuid":"{u}"}}]})");
  // One session serves the command, and viewing asks for no write access.
  ASSERT_EQ(h_.sessions.opened.size(), 1u);
  EXPECT_TRUE(h_.sessions.opened[0].repositoryRequired);
  EXPECT_FALSE(h_.sessions.opened[0].write);
  EXPECT_TRUE(h_.sessions.opened[0].options.refreshOAuth);
  EXPECT_TRUE(h_.sessions.opened[0].options.recoverTransitions);

  // A number that cannot name a pull request is refused here, never sent.
  const size_t sent = h_.bitbucket.Requests().size();
  EXPECT_EQ(RunFailure({"pr", "view", "abc"}), testing::kPositivePRID);
  EXPECT_EQ(RunFailure({"pr", "view", "0"}), testing::kPositivePRID);
  EXPECT_EQ(h_.bitbucket.Requests().size(), sent);
  EXPECT_EQ(h_.sessions.opened.size(), 1u);
}

TEST_F(PRCommandTest, ListOnePageAndTheBoundedWalk) {
  const std::string list = "/2.0/repositories/ws/repo/pullrequests";
  // The state filter is OPEN unless told otherwise. In the query the spaces become + and the
  // quotes %22.
  h_.bitbucket.On(
      "GET", list + "?q=title+~+%22x%22&state=OPEN",
      JSONAnswer(R"({"values":[{"id":1,"v":2.50}],"next":"https://api.bitbucket.org/n"})"));
  ASSERT_TRUE(h_.RunJSON({"pr", "list", "-q", R"(title ~ "x")"}));
  // The number keeps its written form: 2.50 does not become 2.5.
  EXPECT_EQ(h_.Data(), R"([{"id":1,"v":2.50}])");
  // Without --all a single page is read, and the next link is handed back as the cursor instead of
  // being followed.
  EXPECT_EQ(h_.PageRecord(),
            R"({"has_more":true,"next_cursor":"https://api.bitbucket.org/n","pages":1,"items":1})");

  h_.t.out->clear();
  // An empty --state removes the filter from the query, and --all asks for pages of 50.
  h_.bitbucket.On("GET", list + "?pagelen=50", JSONAnswer(R"({"values":[]})"));
  ASSERT_TRUE(h_.RunJSON({"pr", "list", "--state", "", "--all"}));
  EXPECT_EQ(h_.Data(), "[]");
  // The walk also reports the bytes it read: {"values":[]} is 13 characters long.
  EXPECT_EQ(h_.PageRecord(), R"({"has_more":false,"pages":1,"bytes":13})");
}

TEST_F(PRCommandTest, DiffIsAGuardedReadInRequestOrder) {
  h_.bitbucket.On("GET", kPR42, JSONAnswer(PullRequestJSON()));
  h_.bitbucket.On("GET", kRangeDiff, TextAnswer("diff --git a/x b/x\n\x1b[31m"));
  ASSERT_TRUE(h_.Run(With({"--repo", "ws/repo", "--output", "raw", "pr", "diff", "42"}, kExpect)));
  EXPECT_EQ(h_.Out(), "diff --git a/x b/x\n\x1b[31m");
  // The second read of the pull request comes after the diff, to prove that the heads did not move
  // while it was fetched.
  EXPECT_THAT(h_.bitbucket.Targets(),
              ElementsAre("GET " + std::string(kPR42), "GET " + std::string(kRangeDiff),
                          "GET " + std::string(kPR42)));
  // Index 1 is the diff, between the two reads of the pull request.
  EXPECT_EQ(h_.bitbucket.Requests()[1].headers.Get("Accept"), "text/plain");

  h_.t.out->clear();
  ASSERT_TRUE(h_.Run({"--repo", "ws/repo", "--output", "text", "pr", "diff", "42"}));
  EXPECT_EQ(h_.Out().find('\x1b'), std::string::npos);  // sanitised for a terminal
}

TEST_F(PRCommandTest, MovedHeadPrintsNothing) {
  // The first read shows the default source head and the second a different one, as if someone had
  // pushed while the diff was being fetched.
  h_.bitbucket.OnSequence(
      "GET", kPR42, {JSONAnswer(PullRequestJSON()), JSONAnswer(PullRequestJSON("cccccccccccc"))});
  h_.bitbucket.On("GET", kRangeDiff, TextAnswer("diff --git a/x b/x\n"));
  Status s = h_.Run({"--repo", "ws/repo", "--output", "raw", "pr", "diff", "42"});
  const clierr::Error& r = testsupport::MustRecord(s.error());
  EXPECT_EQ(r.Code, "stale_review_snapshot");
  EXPECT_EQ(r.ExitCode, 6);
  // The diff had already arrived by then, so empty output shows that it is held back until the
  // second read agrees.
  EXPECT_EQ(h_.Out(), "");
}

TEST_F(PRCommandTest, DiffArgumentAndFlagChecks) {
  // Before any session: the flags' own checks.
  EXPECT_EQ(RunContentFailure({"pr", "diff", "42", "--expected-source-head", "aaaaaaaaaaaa"}),
            testing::kFlagsTogether);
  // All three expectation flags are given, which leaves the number as the only fault to report.
  EXPECT_EQ(RunContentFailure(With({"pr", "diff", "abc"}, kExpect)), testing::kPositivePRID);
  EXPECT_EQ(RunContentFailure(With({"pr", "diff", "0"}, kExpect)), testing::kPositivePRID);
  // Without flags too: the number is checked before any session.
  EXPECT_EQ(RunContentFailure({"pr", "diff", "abc"}), testing::kPositivePRID);
  EXPECT_EQ(RunContentFailure({"pr", "diff", "0"}), testing::kPositivePRID);
  // The harness is shared by every call above, so this covers them all at once.
  EXPECT_TRUE(h_.sessions.opened.empty());
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
  // The patch and the commit list take no review-read flag.
  EXPECT_EQ(RunContentFailure({"pr", "patch", "1", "--expected-source-head", "x"}).code,
            "invalid_flag");
  EXPECT_EQ(RunFailure({"pr", "commit", "list", "1", "--expected-source-head", "x"}).code,
            "invalid_flag");
}

TEST_F(PRCommandTest, GuardedListsReadThePullRequestAroundThePage) {
  const std::string statuses = std::string(kPR42) + "/statuses";
  h_.bitbucket.On("GET", kPR42, JSONAnswer(PullRequestJSON()));
  h_.bitbucket.On("GET", statuses, JSONAnswer(R"({"values":[{"key":"ci"}]})"));
  // For the lists it is the expectation flags that bring in the reads around the page.
  ASSERT_TRUE(h_.RunJSON(With({"pr", "status", "list", "42"}, kExpect)));
  EXPECT_THAT(h_.bitbucket.Targets(), ElementsAre("GET " + std::string(kPR42), "GET " + statuses,
                                                  "GET " + std::string(kPR42)));
  EXPECT_EQ(h_.Data(), R"([{"key":"ci"}])");
  EXPECT_EQ(h_.PageRecord(), R"({"has_more":false,"pages":1,"items":1})");

  // Without the flags the list is one plain request. The diff differs: it makes both reads of the
  // pull request even when no flag is given.
  testing::prHarness plain;
  plain.bitbucket.On("GET", std::string(kPR42) + "/comments", JSONAnswer(R"({"values":[]})"));
  ASSERT_TRUE(plain.RunJSON({"pr", "comment", "list", "42"}));
  EXPECT_THAT(plain.bitbucket.Targets(), ElementsAre("GET " + std::string(kPR42) + "/comments"));

  // The list itself is valid and empty here; the changed head in the second read is what fails the
  // command.
  testing::prHarness stale;
  stale.bitbucket.OnSequence(
      "GET", kPR42, {JSONAnswer(PullRequestJSON()), JSONAnswer(PullRequestJSON("cccccccccccc"))});
  stale.bitbucket.On("GET", std::string(kPR42) + "/tasks", JSONAnswer(R"({"values":[]})"));
  EXPECT_EQ(FailureOf(stale.RunJSON(With({"pr", "task", "list", "42"}, kExpect))).code,
            "stale_review_snapshot");
  EXPECT_EQ(stale.Out(), "");
}

TEST_F(PRCommandTest, ItemReadsAndChanges) {
  const std::string comment = std::string(kPR42) + "/comments/7";
  // The 24-digit number does not fit in 64 bits, so it must pass through as digits. The keys
  // arrive as z, id, big and are printed sorted.
  h_.bitbucket.On("GET", comment, JSONAnswer(R"({"z":1,"id":7,"big":123456789012345678901234})"));
  ASSERT_TRUE(h_.RunJSON({"pr", "comment", "get", "42", "7"}));
  EXPECT_EQ(h_.Data(), R"({"big":123456789012345678901234,"id":7,"z":1})");

  h_.t.out->clear();
  // Reopening is a DELETE on the same resolve path that resolving POSTs to. The 204 has no body,
  // so the command reports an outcome record of its own.
  h_.bitbucket.On("DELETE", comment + "/resolve", Answer{204, {}, "", {}});
  ASSERT_TRUE(h_.RunJSON({"pr", "comment", "reopen", "42", "7"}));
  EXPECT_EQ(h_.Data(), R"({"outcome":"confirmed"})");
  EXPECT_TRUE(h_.sessions.opened.back().write);

  h_.t.out->clear();
  h_.bitbucket.On("POST", comment + "/resolve", JSONAnswer("{}"));
  ASSERT_TRUE(h_.RunJSON({"pr", "comment", "resolve", "42", "7"}));

  h_.t.out->clear();
  h_.bitbucket.On("DELETE", std::string(kPR42) + "/tasks/3", Answer{204, {}, "", {}});
  // With --yes the deletion goes ahead without a question, as no terminal is there to answer one.
  ASSERT_TRUE(h_.RunJSON({"pr", "task", "delete", "42", "3", "--yes"}));
  EXPECT_EQ(h_.Data(), R"({"outcome":"confirmed"})");
  auto last = h_.bitbucket.Requests().back();
  EXPECT_EQ(last.method, "DELETE");
}

TEST_F(PRCommandTest, DeletionNeedsConfirmationAndTheRightPolicy) {
  // Any deletion that is sent fails the test, whichever of the refusals below should have stopped
  // it.
  h_.bitbucket.Never("DELETE", std::string(kPR42) + "/comments/7");
  EXPECT_EQ(RunFailure({"pr", "comment", "delete", "42", "7"}),
            (Failure{"confirmation_required",
                     "delete comment 7 requires --yes in noninteractive use", 9}));
  EXPECT_EQ(h_.sessions.opened.size(), 1u);  // after the session and the policy check

  h_.sessions.policy = "review-write";
  // Consent does not override policy: --yes is given, yet review-write does not cover deleting a
  // comment. Under read-only even resolving one is denied.
  EXPECT_EQ(RunFailure({"pr", "comment", "delete", "42", "7", "--yes"}).code,
            "local_policy_denied");
  h_.sessions.policy = "read-only";
  EXPECT_EQ(RunFailure({"pr", "comment", "resolve", "42", "7"}).code, "local_policy_denied");
}

TEST_F(PRCommandTest, ItemNumbersArePositiveIntegersBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string field;
  };
  // Placed in a URL as written, values like ".." or "7?x=1" would change the path or the query.
  // The "--" ends the flags, so that -1 arrives as an argument. The field is named id for get and
  // delete, but comment-id for resolve and reopen.
  const Case cases[] = {
      {{"pr", "comment", "delete", "42", "..", "--yes"}, "id"},
      {{"pr", "comment", "delete", "42", "7/../../..", "--yes"}, "id"},
      {{"pr", "task", "delete", "42", "0", "--yes"}, "id"},
      {{"pr", "task", "get", "42", "--", "-1"}, "id"},
      {{"pr", "comment", "get", "42", "x"}, "id"},
      {{"pr", "comment", "resolve", "42", "7?x=1"}, "comment-id"},
      {{"pr", "comment", "reopen", "42", ""}, "comment-id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunFailure(c.args),
              (Failure{"invalid_" + c.field, c.field + ": must be a positive integer", 2}))
        << c.args[2] << " " << c.args.back();
  }
  // Checked once after the loop, because sessions and requests add up over all the cases.
  EXPECT_TRUE(h_.sessions.opened.empty());
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
}

TEST_F(PRCommandTest, ContextChecksItsNumberThenItsBudgetBeforeAnySession) {
  // 33554433 is 32 MiB plus one byte. The lone --expected-source-head would be refused as well, so
  // the budget error shows that the budget is looked at before those flags.
  for (const char* budget : {"0", "33554433", "-5"}) {
    EXPECT_EQ(
        RunFailure({"pr", "context", "42", "--budget", budget, "--expected-source-head", "x"}),
        (Failure{"invalid_budget", "budget: must be between 1 byte and 32 MiB", 2}))
        << budget;
  }
  EXPECT_TRUE(h_.sessions.opened.empty());
  // The number comes first of all, before any session.
  EXPECT_EQ(RunFailure({"pr", "context", "abc", "--budget", "0"}), testing::kPositivePRID);
  EXPECT_EQ(RunFailure({"pr", "context", "0"}), testing::kPositivePRID);
  EXPECT_TRUE(h_.sessions.opened.empty());
}

TEST_F(PRCommandTest, ContextWritesTheRecordUnderItsCommand) {
  h_.bitbucket.On("GET", kPR42, JSONAnswer(PullRequestJSON()));
  h_.bitbucket.On("GET", testing::kRangeDiffstat, JSONAnswer(R"({"values":[]})"));
  h_.bitbucket.On("GET", std::string(kPR42) + "/tasks", JSONAnswer(R"({"values":[]})"));
  h_.bitbucket.On("GET", std::string(kPR42) + "/statuses", JSONAnswer(R"({"values":[]})"));
  h_.bitbucket.On("GET", kRangeDiff, TextAnswer(""));
  // Comments are switched off, so no answer is registered for that path; every other part of the
  // context has one.
  ASSERT_TRUE(h_.RunJSON(With({"pr", "context", "42", "--comments=false"}, kExpect)));
  auto env = json::Parse(h_.Out());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Find("command")->Str(), "pr.context");
  // The context is one record and not a list, so the envelope has no page entry.
  EXPECT_EQ(env->Find("page"), nullptr);
  EXPECT_EQ(env->Find("data")->Find("schema_version")->Str(), "review_context.v1");
}

// The diff Bitbucket redirects to its file storage is fetched there without
// the credential, and its bytes come out exactly.
TEST_F(PRCommandTest, DiffRedirectedToStorageIsReadWithoutTheCredential) {
  testsupport::FakeSender storage;
  // The explicit length matters: the body is a, a zero byte, b and an escape byte, and a plain
  // literal would end after the a.
  storage.On("GET", "https://storage.example.com/blob/9?sig=1",
             TextAnswer(std::string("a\0b\x1b", 4)));
  auto open = h_.sessions.Opener();
  // Wraps the recording opener: the session is opened as usual and only its client is replaced, so
  // that API requests go to the fake Bitbucket and the redirected download goes to the separate
  // storage sender.
  prDependencies deps{[&](const Context& ctx, const contextx::Options& sel, bool repo, bool write,
                          const sessionOptions& o) -> Result<Session> {
    auto s = open(ctx, sel, repo, write, o);
    if (!s) return s;
    bitbucket::ClientOptions options;
    options.send = h_.bitbucket.Sender();
    // The host name resolves to one fixed address and the filter lets it pass, so the test needs
    // no DNS lookup.
    options.download.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"203.0.113.9"};
    };
    options.download.blocked = [](std::string_view) { return false; };
    options.download.send = storage.Sender();
    s->Client =
        bitbucket::Client::New("test", std::make_shared<testsupport::BearerCredential>(), options);
    return s;
  }};
  h_.bitbucket.On("GET", kPR42, JSONAnswer(PullRequestJSON()));
  Answer moved{302, {}, "", {}};
  moved.headers.Set("Location", "https://storage.example.com/blob/9?sig=1");
  h_.bitbucket.On("GET", kRangeDiff, moved);
  ASSERT_TRUE(h_.Run({"--repo", "ws/repo", "--output", "raw", "pr", "diff", "42"}, deps));
  // Raw output keeps the zero and escape bytes, so the comparison uses the same explicit length.
  EXPECT_EQ(h_.Out(), std::string("a\0b\x1b", 4));
  ASSERT_EQ(storage.Requests().size(), 1u);
  EXPECT_FALSE(storage.Requests()[0].headers.Get("Authorization").has_value());
  // The redirected request to Bitbucket did carry the credential, so its absence at the storage
  // host is due to the redirect and not to a client without one.
  EXPECT_EQ(h_.bitbucket.Requests()[1].headers.Get("Authorization"), "Bearer test-token");
}

// Every command that takes a pull-request number (and an item number beside
// it) sends the number it reads: "007" and "0007" go out as 7, never as
// written, so a request names the item that Bitbucket numbers so. The walk is
// over the group's own tree, so a command added later is held to it as well.
TEST(PRNumbers, EveryCommandSendsTheNumberItReads) {
  struct numbered {
    std::vector<std::string> words;  // after "pr"
    bool second = false;             // takes an item number after the pull request's
    bool content = false;            // writes content (raw output) rather than a result
    std::vector<std::string> flags;
  };
  std::vector<numbered> commands;
  {
    // This harness serves only to build the tree and goes away with the block. What the runs need
    // is copied into commands, and each run gets its own harness.
    testing::prHarness h;
    std::unique_ptr<cli::Command> group = prCommand(*h.t.app, h.Dependencies());
    cli::Walk(*group, [&](cli::Command& c) {
      const std::string& pattern = c.Pattern();
      // Skips groups, which cannot run, and commands that do not start with a pull-request number,
      // such as list.
      if (!c.Runnable() || !pattern.starts_with("<pr-id>")) return;
      numbered n;
      // Climbs from the command to the group and inserts each name in front, so `comment get` is
      // collected as get and then turned into {"comment", "get"}.
      for (const cli::Command* at = &c; at != group.get(); at = at->Parent()) {
        n.words.insert(n.words.begin(), at->Name());
      }
      // A space in the pattern means that another argument follows, as in "<pr-id> <id>".
      n.second = pattern.find(' ') != std::string::npos;
      n.content = c.Annotation(kOutputKind) == "content";
      // What each command needs besides its numbers to reach Bitbucket.
      if (c.LookupFlag("yes") != nullptr) n.flags.push_back("--yes");
      if (c.LookupFlag("body") != nullptr) n.flags.insert(n.flags.end(), {"--body", "Fine."});
      if (c.LookupFlag("expected-head") != nullptr) {
        n.flags.insert(n.flags.end(), {"--expected-head", testing::kSourceHash});
      }
      commands.push_back(std::move(n));
    });
  }
  // Were the filter to match nothing, the loop below would pass without checking anything.
  ASSERT_GT(commands.size(), 10u);
  for (const numbered& c : commands) {
    std::vector<std::string> args = {"pr"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    args.push_back("007");
    // The two numbers have different padding, so a failure shows which argument went out as
    // written.
    if (c.second) args.push_back("0007");
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    testing::prHarness h;
    // Bitbucket answers every request with pull request 7: only what was
    // asked for counts here.
    h.bitbucket.Before([&h](const httpx::Request& r) {
      // Cuts the URL down to its path, from /2.0/ up to the query, and registers an answer for
      // exactly that method and path before the request is looked up.
      std::string target = r.url.substr(r.url.find("/2.0/"));
      target = target.substr(0, target.find('?'));
      h.bitbucket.Allow(r.method, target,
                        JSONAnswer(PullRequestJSON(testing::kSourceHash, testing::kDestinationHash,
                                                   testing::kPRRepoUUID, 7)));
    });
    // Gives a command that reads its decision from standard input a complete one, so that it gets
    // as far as sending.
    h.t.app->In = std::make_shared<StringInput>(
        R"({"schema_version":"quinda.review-submission.v1","decision":"approved"})");
    args.insert(args.begin(), {"--output", c.content ? "raw" : "json", "--repo", "ws/repo"});
    (void)h.Run(args);
    const std::vector<std::string> seen = h.bitbucket.Seen();
    // A command that stopped before its first request would otherwise pass the search below
    // unseen.
    ASSERT_FALSE(seen.empty()) << h.Err();
    bool named = false;
    for (const std::string& line : seen) {
      EXPECT_EQ(line.find("/007"), std::string::npos) << line;
      // A search of its own is needed, because "/0007" does not contain "/007".
      EXPECT_EQ(line.find("/0007"), std::string::npos) << line;
      named = named || line.find("/pullrequests/7") != std::string::npos;
    }
    // The absence of padded numbers is not enough: at least one request must name pull request 7.
    EXPECT_TRUE(named) << ::testing::PrintToString(seen);
  }
}

}  // namespace
}  // namespace quinda::app
