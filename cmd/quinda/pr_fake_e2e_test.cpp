// The pr commands run as the built program against the fake Bitbucket:
// `pr view`, `list`, `diff`, `patch`, the guarded list reads and `pr context`,
// signed in with environment credentials over a saved version 1 login, and
// (in tests whose names hold "Keyring") with a saved login whose secret is in
// the Secret Service of the surrounding session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/quinda/fake_e2e.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/value.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kRepoUUID = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kSource = "aaaaaaaaaaaa";
constexpr const char* kDestination = "bbbbbbbbbbbb";
constexpr const char* kPR = "/2.0/repositories/ws/repo/pullrequests/42";
constexpr const char* kRangeDiff = "/2.0/repositories/ws/repo/diff/aaaaaaaaaaaa..bbbbbbbbbbbb";
constexpr const char* kRangeDiffstat =
    "/2.0/repositories/ws/repo/diffstat/aaaaaaaaaaaa..bbbbbbbbbbbb";

std::string PullRequest(const std::string& source = kSource,
                        const std::string& sourceRepo = kRepoUUID) {
  return R"({"id":42,"title":"T","description":"D","state":"OPEN","created_on":"x",)"
         R"("source":{"branch":{"name":"f"},"commit":{"hash":")" +
         source + R"("},"repository":{"uuid":")" + sourceRepo +
         R"(","full_name":"ws/repo"}},"destination":{"branch":{"name":"main"},"commit":{"hash":")" +
         kDestination + R"("},"repository":{"uuid":")" + kRepoUUID +
         R"(","full_name":"ws/repo"}}})";
}

Route Once(Route r) {
  r.times = 1;
  return r;
}

Route TextRoute(const std::string& path, int status, std::string body) {
  Route r;
  r.method = "GET";
  r.path = path;
  r.reply.status = status;
  r.reply.headers = {{"Content-Type", "text/plain"}};
  r.reply.body = std::move(body);
  return r;
}

class PRFakeE2E : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    if (HasFatalFailure()) return;
    ::mkdir(ConfigDir().c_str(), 0700);
    WriteFile(ConfigPath(),
              R"({"schema_version":"quinda.config.v1","active_profile":"work","profiles":{)"
              R"("work":{"auth_type":"api-token","username":")" +
                  std::string(kEmail) + R"(","policy":"review-write"}}})");
    ::chmod(ConfigPath().c_str(), 0600);
    Fake().AddRoute(
        JsonRoute("GET", "/2.0/repositories/ws/repo", 200,
                  R"({"uuid":")" + std::string(kRepoUUID) + R"(","full_name":"ws/repo"})"));
  }

  FakeBitbucket& Fake() { return bed_->Fake(); }
  EnvOverrides Credentials() const {
    return {{"QUINDA_API_TOKEN", kToken}, {"QUINDA_EMAIL", kEmail}};
  }
  RunResult Run(std::vector<std::string> args) { return Quinda(std::move(args), Credentials()); }
  std::vector<std::string> Seen() const { return RequestLines(bed_->Fake()); }

  // The world of a review context: pull request 42, one changed file, no
  // tasks, one check, the given diff answer and comments.
  void ReviewWorld(Route diff, const std::string& comments) {
    Fake().AddRoute(JsonRoute("GET", kPR, 200, PullRequest()));
    Fake().AddRoute(JsonRoute("GET", kRangeDiffstat, 200,
                              R"({"values":[{"new":{"path":"f.txt"},"lines_added":1}]})"));
    Fake().AddRoute(JsonRoute("GET", std::string(kPR) + "/tasks", 200, R"({"values":[]})"));
    Fake().AddRoute(JsonRoute("GET", std::string(kPR) + "/statuses", 200,
                              R"({"values":[{"state":"SUCCESSFUL"}]})"));
    Fake().AddRoute(std::move(diff));
    Fake().AddRoute(
        JsonRoute("GET", std::string(kPR) + "/comments", 200, R"({"values":[)" + comments + "]}"));
  }

  TerminalRun OnTerminal(const std::vector<std::string>& args) {
    TerminalSpec spec;
    spec.args = args;
    EnvOverrides env = Credentials();
    env["TERM"] = "xterm";
    spec.env = QuindaEnvironment(env);
    spec.cwd = bed_->Home();
    spec.stderr_on_terminal = false;
    spec.raw_lines = true;
    spec.rows = 24;
    spec.columns = 100;
    return RunInTerminal(spec);
  }
};

const std::string kContext = R"("context":{"profile":"work","repository":"ws/repo",)"
                             R"("repository_uuid":"{11111111-2222-3333-4444-555555555555}",)"
                             R"("sources":{"profile":"active_profile","repository":"flag",)"
                             R"("repository_uuid":"bitbucket_verified"}})";

TEST_F(PRFakeE2E, ViewWithEnvironmentCredentials) {
  Fake().AddRoute(JsonRoute("GET", kPR, 200, PullRequest()));
  RunResult r = Run({"pr", "view", "42", "--repo", "ws/repo", "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Compact(r.out),
            R"({"schema_version":"quinda.v1","command":"pr.view",)" + kContext +
                R"(,"data":{"id":42,"title":"T","description":"D","state":"OPEN",)"
                R"("source":{"branch":{"name":"f"},"commit":{"hash":"aaaaaaaaaaaa"},)"
                R"("repository":{"uuid":"{11111111-2222-3333-4444-555555555555}",)"
                R"("full_name":"ws/repo"}},"destination":{"branch":{"name":"main"},)"
                R"("commit":{"hash":"bbbbbbbbbbbb"},"repository":{"uuid":)"
                R"("{11111111-2222-3333-4444-555555555555}","full_name":"ws/repo"}}},)"
                R"("warnings":[]})");
  EXPECT_THAT(Seen(), ElementsAre("GET /2.0/repositories/ws/repo", std::string("GET ") + kPR));
  for (const auto& req : Fake().Requests()) EXPECT_EQ(req.Header("Authorization"), kBasic);
}

TEST_F(PRFakeE2E, KeyringViewAndContextWithASavedLogin) {
  REQUIRE_SECRET_SERVICE();
  SeedFromThisProcess({"QUINDA_PROFILE", "QUINDA_REPO"});
  std::filesystem::remove(ConfigPath());  // in place of the fixture's version 1 login
  config::ProfileV2 work = config::testing::APITokenProfile();
  work.State = "active";
  WriteV2(ConfigPath(), config::testing::DocumentWith({{"work", work}}, "work"));
  StoreV2Credential("work", work, APIToken("saved-secret"));
  ReviewWorld(TextRoute(kRangeDiff, 200, "diff --git a/f.txt b/f.txt\n+x\n"), R"({"id":1})");

  RunResult view = Quinda({"pr", "view", "42", "--repo", "ws/repo", "-o", "json"});
  ASSERT_EQ(view.exit_code, 0) << view.err;
  EXPECT_EQ(At(ParseOrNull(view.out), "data.id"), "42");
  RunResult context = Quinda({"pr", "context", "42", "--repo", "ws/repo"});
  ASSERT_EQ(context.exit_code, 0) << context.err;
  json::Value env = ParseOrNull(context.out);
  EXPECT_EQ(At(env, "command"), R"("pr.context")");
  EXPECT_EQ(At(env, "data.comments"), R"([{"id":1}])");
  // Signed with the saved secret: base64("alice@example.com:saved-secret").
  for (const auto& req : Fake().Requests()) {
    EXPECT_EQ(req.Header("Authorization"), "Basic YWxpY2VAZXhhbXBsZS5jb206c2F2ZWQtc2VjcmV0");
  }
}

TEST_F(PRFakeE2E, ContextReadsInOrderWithinItsBudget) {
  const std::string diff = "diff --git a/f.txt b/f.txt\n+caf\xc3\xa9\n";
  ReviewWorld(TextRoute(kRangeDiff, 200, diff), R"({"id":2,"n":1.50},{"id":1})");
  // Exactly the diff and the first comment: 2 + 8 bytes after the diff.
  RunResult r = Run(
      {"pr", "context", "42", "--repo", "ws/repo", "--budget", std::to_string(diff.size() + 10)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value env = ParseOrNull(r.out);
  EXPECT_EQ(At(env, "data.diff"), R"("diff --git a/f.txt b/f.txt\n+café\n")");
  EXPECT_EQ(At(env, "data.completeness.diff"),
            R"({"complete":true,"bytes":)" + std::to_string(diff.size()) + R"(,"omissions":[]})");
  EXPECT_EQ(At(env, "data.comments"), R"([{"id":1}])");
  EXPECT_EQ(At(env, "data.completeness.comments"),
            R"({"complete":false,"bytes":10,"items":1,"omissions":[{"type":"client_budget",)"
            R"("component":"comments","detail":"comments exceeded remaining review-context )"
            R"(budget","continuation":["quinda","pr","comment","list","42","--repo","ws/repo",)"
            R"("--profile","work","--expected-source-head","aaaaaaaaaaaa",)"
            R"("--expected-destination-head","bbbbbbbbbbbb","--expected-repo-uuid",)"
            R"("{11111111-2222-3333-4444-555555555555}"]}]})");
  EXPECT_EQ(At(env, "data.revision_check"), R"("immutable_comparison")");
  EXPECT_EQ(At(env, "data.file_manifest"), R"(["f.txt"])");
  EXPECT_THAT(
      Seen(),
      ElementsAre("GET /2.0/repositories/ws/repo", std::string("GET ") + kPR,
                  std::string("GET ") + kRangeDiffstat + "?pagelen=50&topic=true",
                  std::string("GET ") + kPR + "/tasks?pagelen=50&q=state%3D%22UNRESOLVED%22",
                  std::string("GET ") + kPR + "/statuses?pagelen=50",
                  std::string("GET ") + kRangeDiff + "?topic=true",
                  std::string("GET ") + kPR + "/comments?pagelen=50", std::string("GET ") + kPR));
  EXPECT_EQ(Fake().Requests()[5].Header("Accept"), "text/plain");

  // One byte less splits the "é": it is left out whole, and the comments
  // get no room at all.
  RunResult cut = Run(
      {"pr", "context", "42", "--repo", "ws/repo", "--budget", std::to_string(diff.size() - 2)});
  ASSERT_EQ(cut.exit_code, 0) << cut.err;
  json::Value c = ParseOrNull(cut.out);
  EXPECT_EQ(At(c, "data.diff"), R"("diff --git a/f.txt b/f.txt\n+caf")");
  EXPECT_EQ(At(c, "data.completeness.diff.bytes"), std::to_string(diff.size() - 3));
  EXPECT_EQ(At(c, "data.completeness.diff.omissions.0"), "<absent>");  // a list, not a map
  EXPECT_THAT(At(c, "data.completeness.diff"),
              HasSubstr(R"("type":"client_budget","component":"diff","detail":"diff exceeded )"
                        R"(review-context budget","continuation":["quinda","pr","diff","42",)"
                        R"("--repo","ws/repo","--output","raw","--profile","work",)"));
  EXPECT_EQ(At(c, "data.comments"), "<absent>");
}

TEST_F(PRFakeE2E, ContextReportsBitbucketsDiffLimit) {
  ReviewWorld(TextRoute(kRangeDiff, 555, "too large"), "");
  RunResult r = Run({"pr", "context", "42", "--repo", "ws/repo", "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value env = ParseOrNull(r.out);
  EXPECT_EQ(At(env, "data.completeness.diff"),
            R"({"complete":false,"omissions":[{"type":"bitbucket_diff_limit","component":"diff",)"
            R"("detail":"Bitbucket returned HTTP 555","continuation":["quinda","pr","diff","42",)"
            R"("--repo","ws/repo","--profile","work","--expected-source-head","aaaaaaaaaaaa",)"
            R"("--expected-destination-head","bbbbbbbbbbbb","--expected-repo-uuid",)"
            R"("{11111111-2222-3333-4444-555555555555}"]}]})");
  EXPECT_EQ(At(env, "data.completeness.comments"), R"({"complete":true,"bytes":2,"omissions":[]})");
}

TEST_F(PRFakeE2E, DiffBytesAreExactThroughARedirect) {
  static constexpr char kDiff[] = "diff --git a/b b/b\n\x1b[31m\r\n\0end";
  const std::string bytes(kDiff, sizeof kDiff - 1);  // the NUL inside is part of the bytes
  Fake().AddRoute(JsonRoute("GET", kPR, 200, PullRequest()));
  Fake().AddRoute(RedirectRoute("GET", kRangeDiff,
                                "https://api.bitbucket.org/2.0/repositories/ws/repo/diff/moved"));
  Fake().AddRoute(TextRoute("/2.0/repositories/ws/repo/diff/moved", 200, bytes));
  RunResult r = Run({"pr", "diff", "42", "--repo", "ws/repo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, bytes);  // off a terminal, auto is raw
  EXPECT_THAT(Seen(),
              ElementsAre("GET /2.0/repositories/ws/repo", std::string("GET ") + kPR,
                          std::string("GET ") + kRangeDiff + "?topic=true",
                          "GET /2.0/repositories/ws/repo/diff/moved", std::string("GET ") + kPR));
  for (const auto& req : Fake().Requests()) EXPECT_EQ(req.Header("Authorization"), kBasic);
}

TEST_F(PRFakeE2E, MovedHeadFailsStaleAndPrintsNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pr", "diff", "42", "--repo", "ws/repo"},
        std::vector<std::string>{"pr", "context", "42", "--repo", "ws/repo", "-o", "json"}}) {
    // The source branch moves while the content is read (the first route
    // answers once; the review world's own answer is never reached).
    Fake().ClearRoutes();
    Fake().AddRoute(
        JsonRoute("GET", "/2.0/repositories/ws/repo", 200,
                  R"({"uuid":")" + std::string(kRepoUUID) + R"(","full_name":"ws/repo"})"));
    Fake().AddRoute(Once(JsonRoute("GET", kPR, 200, PullRequest())));
    Fake().AddRoute(JsonRoute("GET", kPR, 200, PullRequest("cccccccccccc")));
    ReviewWorld(TextRoute(kRangeDiff, 200, "diff --git a/f.txt b/f.txt\n"), "");
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 6) << args[1] << ": " << r.err;
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(Compact(r.err),
              R"({"schema_version":"quinda.error.v1","code":"stale_review_snapshot",)"
              R"("message":"Review snapshot changed: expected repository UUID )"
              R"({11111111-2222-3333-4444-555555555555}, PR ID 42, source hash aaaaaaaaaaaa, )"
              R"(destination hash bbbbbbbbbbbb; observed repository UUID )"
              R"({11111111-2222-3333-4444-555555555555}, PR ID 42, source hash cccccccccccc, )"
              R"(destination hash bbbbbbbbbbbb. Start a fresh context and review the changes )"
              R"(before publishing findings.","retryable":false,"outcome":"not_sent",)"
              R"("reconciliation":["Start a fresh context and review the changes before )"
              R"(publishing findings."]})")
        << args[1];
  }
}

TEST_F(PRFakeE2E, ExpectedSnapshotPinsTheGuardedReads) {
  Fake().AddRoute(JsonRoute("GET", kPR, 200, PullRequest()));
  Fake().AddRoute(JsonRoute("GET", std::string(kPR) + "/statuses", 200,
                            R"({"values":[{"key":"ci","n":1e400}]})"));
  const std::vector<std::string> expect{"--expected-source-head",      kSource,
                                        "--expected-destination-head", kDestination,
                                        "--expected-repo-uuid",        kRepoUUID};
  std::vector<std::string> args{"pr", "status", "list", "42", "--repo", "ws/repo", "-o", "json"};
  args.insert(args.end(), expect.begin(), expect.end());
  RunResult r = Run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(At(ParseOrNull(r.out), "data"), R"([{"key":"ci","n":1e400}])");
  EXPECT_THAT(Seen(),
              ElementsAre("GET /2.0/repositories/ws/repo", std::string("GET ") + kPR,
                          std::string("GET ") + kPR + "/statuses", std::string("GET ") + kPR));

  // Another reviewed source is refused at the opening read.
  args[args.size() - 5] = "dddddddddddd";
  RunResult stale = Run(args);
  EXPECT_EQ(stale.exit_code, 6);
  EXPECT_EQ(stale.out, "");
  EXPECT_THAT(stale.err, HasSubstr("stale_review_snapshot"));
}

TEST_F(PRFakeE2E, ForkedPullRequestsReadTheirOwnDiff) {
  Fake().AddRoute(
      JsonRoute("GET", kPR, 200, PullRequest(kSource, "{99999999-2222-3333-4444-555555555555}")));
  Fake().AddRoute(TextRoute(std::string(kPR) + "/diff", 200, "diff --git a/x b/x\n"));
  RunResult r = Run({"pr", "diff", "42", "--repo", "ws/repo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "diff --git a/x b/x\n");
  EXPECT_EQ(Seen().at(2), std::string("GET ") + kPR + "/diff");
}

TEST_F(PRFakeE2E, RawContentOnATerminalNeedsUnsafeTTY) {
  Fake().AddRoute(TextRoute(std::string(kPR) + "/patch", 200, "From 1\n\x1b]0;title\x07\n"));
  TerminalRun refused = OnTerminal({"-o", "raw", "pr", "patch", "42", "--repo", "ws/repo"});
  EXPECT_EQ(refused.exit_code, 9);
  EXPECT_THAT(refused.err, HasSubstr("refusing exact untrusted bytes on a TTY"));
  TerminalRun text = OnTerminal({"pr", "patch", "42", "--repo", "ws/repo"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("From 1"));
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  TerminalRun exact =
      OnTerminal({"--unsafe-tty", "-o", "raw", "pr", "patch", "42", "--repo", "ws/repo"});
  EXPECT_EQ(exact.exit_code, 0) << exact.err;
  EXPECT_THAT(exact.out, HasSubstr("\x1b]0;title\x07"));
}

TEST_F(PRFakeE2E, ListAndItemNumbers) {
  Fake().AddRoute(JsonRoute(
      "GET", "/2.0/repositories/ws/repo/pullrequests", 200,
      R"({"values":[{"id":42,"b":0.10,"a":true}],"next":"https://api.bitbucket.org/2.0/repositories/ws/repo/pullrequests?page=2"})"));
  RunResult list = Run({"pr", "list", "--repo", "ws/repo", "-o", "json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  json::Value env = ParseOrNull(list.out);
  EXPECT_EQ(At(env, "data"), R"([{"a":true,"b":0.10,"id":42}])");
  EXPECT_EQ(At(env, "page"),
            R"({"has_more":true,"next_cursor":"https://api.bitbucket.org/2.0/repositories/ws/)"
            R"(repo/pullrequests?page=2","pages":1,"items":1})");
  EXPECT_EQ(Seen().back(), "GET /2.0/repositories/ws/repo/pullrequests?state=OPEN");

  const size_t before = Fake().Requests().size();
  RunResult bad = Run({"pr", "comment", "delete", "42", "..", "--repo", "ws/repo", "--yes"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("id: must be a positive integer"));
  EXPECT_EQ(Fake().Requests().size(), before);  // nothing sent, not even the repository check
}

}  // namespace
}  // namespace quinda::testbed::e2e
