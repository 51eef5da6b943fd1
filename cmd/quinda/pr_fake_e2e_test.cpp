// The pr commands run as the built program against the fake Bitbucket:
// `pr view`, `list`, `diff`, `patch`, the guarded list reads and `pr context`,
// signed in with environment credentials over a saved version 1 login, and
// (in tests whose names hold "Keyring") with a saved login whose secret is in
// the Secret Service of the surrounding session.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/app/pr/mutations_testing.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/value.hpp"
#include "internal/json/write.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPRRepoUUID = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kSource = "aaaaaaaaaaaa";
constexpr const char* kDestination = "bbbbbbbbbbbb";
constexpr const char* kPR = "/2.0/repositories/ws/repo/pullrequests/42";
constexpr const char* kRangeDiff = "/2.0/repositories/ws/repo/diff/aaaaaaaaaaaa..bbbbbbbbbbbb";
constexpr const char* kRangeDiffstat =
    "/2.0/repositories/ws/repo/diffstat/aaaaaaaaaaaa..bbbbbbbbbbbb";

std::string PullRequest(const std::string& source = kSource,
                        const std::string& sourceRepo = kPRRepoUUID) {
  return R"({"id":42,"title":"T","description":"D","state":"OPEN","created_on":"x",)"
         R"("source":{"branch":{"name":"f"},"commit":{"hash":")" +
         source + R"("},"repository":{"uuid":")" + sourceRepo +
         R"(","full_name":"ws/repo"}},"destination":{"branch":{"name":"main"},"commit":{"hash":")" +
         kDestination + R"("},"repository":{"uuid":")" + kPRRepoUUID +
         R"(","full_name":"ws/repo"}}})";
}

Route Once(Route r) {
  r.times = 1;
  return r;
}

class PRFakeE2E : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    if (HasFatalFailure()) return;
    SeedAPITokenLogin("review-write");
    Fake().AddRoute(
        JsonRoute("GET", "/2.0/repositories/ws/repo", 200,
                  R"({"uuid":")" + std::string(kPRRepoUUID) + R"(","full_name":"ws/repo"})"));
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

  // A pseudo-terminal 100 columns wide as standard input, output and error.
  TerminalSpec TerminalFor(const std::vector<std::string>& args) {
    TerminalSpec spec;
    spec.args = args;
    EnvOverrides env = Credentials();
    env["TERM"] = "xterm";
    spec.env = QuindaEnvironment(env);
    spec.cwd = bed_->Home();
    spec.rows = 24;
    spec.columns = 100;
    return spec;
  }
  // Standard error on a pipe instead, and the terminal in line mode.
  TerminalRun OnTerminal(const std::vector<std::string>& args) {
    TerminalSpec spec = TerminalFor(args);
    spec.stderr_on_terminal = false;
    spec.raw_lines = true;
    return RunInTerminal(spec);
  }
};

const std::string kContext = R"("context":{"profile":"work","repository":"ws/repo",)"
                             R"("repository_uuid":"{11111111-2222-3333-4444-555555555555}",)"
                             R"("sources":{"profile":"active_profile","repository":"flag",)"
                             R"("repository_uuid":"bitbucket_verified"}})";

// A pull-request number that cannot be one is refused before anything is
// sent, by every command that names a pull request.
TEST_F(PRFakeE2E, ImpossiblePullRequestNumbersAreNeverSent) {
  const std::vector<std::vector<std::string>> commands = {
      {"pr", "view"},
      {"pr", "diff"},
      {"pr", "patch"},
      {"pr", "context"},
      {"pr", "commit", "list"},
      {"pr", "status", "list"},
      {"pr", "task", "list"},
      {"pr", "comment", "list"},
      {"pr", "edit", "@", "--title", "T", "--yes"},
      {"pr", "decline", "@", "--yes"},
      {"pr", "merge", "@", "--yes"},
      {"pr", "review", "approve", "@", "--yes"},
      {"pr", "review", "submit", "@", "--expected-head", kSource},
      {"pr", "task", "get", "@", "1"},
      {"pr", "comment", "delete", "@", "1", "--yes"},
      {"pr", "comment", "create", "@", "--body", "x"},
  };
  auto refused = [&](std::vector<std::string> args, const std::string& id) {
    auto at = std::find(args.begin(), args.end(), "@");
    if (at != args.end()) {
      *at = id;
    } else {
      args.push_back(id);
    }
    args.insert(args.end(), {"--repo", "ws/repo", "-o", "json"});
    RunResult r = Run(args);
    const std::string line = ::testing::PrintToString(args);
    EXPECT_EQ(r.exit_code, 2) << line << "\n" << r.err;
    EXPECT_EQ(At(ParseOrNull(r.err), "code"), R"("invalid_pr-id")") << line << "\n" << r.err;
    EXPECT_EQ(At(ParseOrNull(r.err), "message"), R"("pr-id: must be a positive integer")") << line;
  };
  for (const std::vector<std::string>& args : commands) {
    for (const char* id : {"abc", "0"}) refused(args, id);
  }
  for (const char* id : {"+0", "4x", "1.5", "99999999999999999999"}) refused(commands[0], id);
  EXPECT_THAT(Seen(), ::testing::IsEmpty());
}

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

// A token with control characters would go out in the header as it stands,
// and one with bytes or characters that cannot be seen where it was pasted
// from would fail there later: the command stops before any request, naming
// the variable and the kind of character, not the value.
TEST_F(PRFakeE2E, AnEnvironmentTokenWithControlOrInvisibleCharactersIsNeverSent) {
  Fake().AddRoute(JsonRoute("GET", kPR, 200, PullRequest()));
  struct Case {
    std::string token;
    const char* said;
  };
  const Case cases[] = {
      {"tok\001\177defgh", "QUINDA_API_TOKEN contains a control character"},
      {"tok\x85"
       "defgh",
       "QUINDA_API_TOKEN contains a byte that is not UTF-8 text"},
      {"tokdefgh\xff", "QUINDA_API_TOKEN contains a byte that is not UTF-8 text"},
      {"tok\xe2\x80\xa8"
       "defgh",
       "QUINDA_API_TOKEN contains a character outside printable ASCII (U+2028)"},
      {"tok\xe2\x80\xa9"
       "defgh",
       "QUINDA_API_TOKEN contains a character outside printable ASCII (U+2029)"},
      {"tok\xe2\x80\xae"
       "defgh",
       "QUINDA_API_TOKEN contains a character outside printable ASCII (U+202E)"},
      {"tokdefgh\xc2\xa0",
       "QUINDA_API_TOKEN contains a character outside printable ASCII (U+00A0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    RunResult r = Quinda({"pr", "view", "42", "--repo", "ws/repo", "-o", "json"},
                         {{"QUINDA_API_TOKEN", c.token}, {"QUINDA_EMAIL", kEmail}});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.said));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("defgh")));
    EXPECT_THAT(Seen(), ElementsAre());
  }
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

// Bitbucket echoes the token that signed the request, and the Authorization
// field itself, in an error body under member names that say nothing.
Route EchoingRefusal(const std::string& path, const std::string& token) {
  Route echo;
  echo.method = "GET";
  echo.path = path;
  echo.respond = [token](const RecordedRequest& r) { return EchoingRefusalReply(r, token); };
  return echo;
}

TEST_F(PRFakeE2E, AnEchoedTokenIsNeverShownInAnErrorRecord) {
  Fake().AddRoute(EchoingRefusal(kPR, kToken));
  const std::string basic = std::string(kBasic).substr(6);
  RunResult json = Run({"pr", "view", "42", "--repo", "ws/repo", "-o", "json"});
  EXPECT_NE(json.exit_code, 0);
  json::Value env = ParseOrNull(json.err);
  EXPECT_EQ(At(env, "upstream.error.message"), R"("bad credentials [redacted]")") << json.err;
  EXPECT_EQ(At(env, "upstream.error.detail"), R"("Basic [redacted]")") << json.err;
  RunResult human = Run({"pr", "view", "42", "--repo", "ws/repo", "-o", "text"});
  EXPECT_NE(human.exit_code, 0);
  EXPECT_THAT(human.err, HasSubstr("upstream:"));
  EXPECT_THAT(human.err, HasSubstr("bad credentials [redacted]"));
  for (const RunResult* r : {&json, &human}) {
    EXPECT_EQ(r->out.find(kToken), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find(kToken), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find(basic), std::string::npos) << r->err;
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
  const std::string small(kDiff, sizeof kDiff - 1);  // the NUL inside is part of the bytes
  // A diff of some MiB reaches the pipe in writes as large as it takes.
  std::string large = small;
  for (int i = 0; large.size() < (std::size_t{3} << 20); ++i) {
    large += "+line " + std::to_string(i) + " \x01\xff\n";
  }
  Fake().AddRoute(JsonRoute("GET", kPR, 200, PullRequest()));
  Fake().AddRoute(RedirectRoute("GET", kRangeDiff,
                                "https://api.bitbucket.org/2.0/repositories/ws/repo/diff/moved"));
  for (const std::string& bytes : {small, large}) {
    SCOPED_TRACE(bytes.size());
    const std::size_t before = Seen().size();
    Fake().AddRoute(Once(TextRoute("/2.0/repositories/ws/repo/diff/moved", 200, bytes)));
    RunResult r = Run({"pr", "diff", "42", "--repo", "ws/repo"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == bytes) << r.out.size();  // off a terminal, auto is raw
    const std::vector<std::string> seen = Seen();
    EXPECT_THAT(
        std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
        ElementsAre("GET /2.0/repositories/ws/repo", std::string("GET ") + kPR,
                    std::string("GET ") + kRangeDiff + "?topic=true",
                    "GET /2.0/repositories/ws/repo/diff/moved", std::string("GET ") + kPR));
  }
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
                  R"({"uuid":")" + std::string(kPRRepoUUID) + R"(","full_name":"ws/repo"})"));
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
                                        "--expected-repo-uuid",        kPRRepoUUID};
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

// A title from Bitbucket that opens an operating system command with U+009D
// (here OSC 52, a clipboard write), or that reorders what is shown with a
// bidirectional formatting character (the Arabic letter mark U+061C, two
// bytes like the C1 controls, or the right-to-left override U+202E), is
// escaped in JSON on a terminal and kept byte for byte in a pipe.
TEST_F(PRFakeE2E, JSONOnATerminalEscapesC1AndBidirectionalControls) {
  struct controlCase {
    const char* name;
    std::string title;    // as Bitbucket sends it inside the quotes
    std::string escaped;  // as the terminal shows it
    std::vector<std::string> raw;  // sequences that must not reach the terminal
  };
  const std::vector<controlCase> cases = {
      {"c1",
       "x\xC2\x9D"
       "52;c;aGk=\xC2\x9C",
       R"("x\u009d52;c;aGk=\u009c")",
       {"\xC2\x9D"}},
      {"bidi",
       "invoice\xD8\x9C"
       "fdp.exe \xE2\x80\xAE"
       "gpj.txt\xD8\x9B",
       R"("invoice\u061cfdp.exe \u202egpj.txt)"
       "\xD8\x9B\"",
       {"\xD8\x9C", "\xE2\x80\xAE"}},
  };
  // The answer of the case being run.
  auto answer = std::make_shared<std::string>();
  Route view = JsonRoute("GET", kPR, 200, "");
  view.respond = [answer, reply = view.reply](const RecordedRequest&) {
    Reply r = reply;
    r.body = *answer;
    return r;
  };
  Fake().AddRoute(std::move(view));
  for (const controlCase& c : cases) {
    *answer = PullRequest();
    const std::string title = R"("title":"T")";
    answer->replace(answer->find(title), title.size(), "\"title\":\"" + c.title + "\"");
    for (const char* mode : {"json", "jsonl"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      TerminalRun shown = OnTerminal({"pr", "view", "42", "--repo", "ws/repo", "-o", mode});
      ASSERT_EQ(shown.exit_code, 0) << shown.err;
      EXPECT_THAT(shown.out, HasSubstr(c.escaped));
      for (const std::string& raw : c.raw) EXPECT_EQ(shown.out.find(raw), std::string::npos);

      RunResult piped = Run({"pr", "view", "42", "--repo", "ws/repo", "-o", mode});
      ASSERT_EQ(piped.exit_code, 0) << piped.err;
      EXPECT_THAT(piped.out, HasSubstr("\"" + c.title + "\""));
    }
  }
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

// Every page of pr list --all, each read once, gives its items in every mode
// as they were written before: keys sorted at every depth, a repeated key
// keeping its last value, numbers as Bitbucket wrote them, escapes and bad
// UTF-8 read as every answer is.
TEST_F(PRFakeE2E, ListAllWritesEachItemAsItReads) {
  Fake().AddRoute(PaginatedRoute(
      "/2.0/repositories/ws/repo/pullrequests",
      {{R"({"id":1,"title":"caf\u00e9 <&> \ud83d\ude00","z":{"y":[0.10,1e400],"x":null},"id":7})",
        "{\"id\":2,\"title\":\"bad \xff byte\",\"state\":\"OPEN\"}"},
       {R"({"id":12345678901234567890,"title":"bell \u0007 tab\t","author":{"display_name":"A"}})"}}));
  struct Mode {
    const char* mode;
    int exit;
    std::string out;
  };
  const Mode modes[] = {
      {"json", 0,
       R"out({
  "schema_version": "quinda.v1",
  "command": "pr.list",
  "context": {
    "profile": "work",
    "repository": "ws/repo",
    "repository_uuid": "{11111111-2222-3333-4444-555555555555}",
    "sources": {
      "profile": "active_profile",
      "repository": "flag",
      "repository_uuid": "bitbucket_verified"
    }
  },
  "data": [
    {
      "id": 7,
      "title": "café <&> 😀",
      "z": {
        "x": null,
        "y": [
          0.10,
          1e400
        ]
      }
    },
    {
      "id": 2,
      "state": "OPEN",
      "title": "bad � byte"
    },
    {
      "author": {
        "display_name": "A"
      },
      "id": 12345678901234567890,
      "title": "bell \u0007 tab\t"
    }
  ],
  "page": {
    "has_more": false,
    "pages": 2,
    "items": 3,
    "bytes": 404
  },
  "warnings": []
}
)out"},
      {"jsonl", 0,
       R"out({"item":{"id":7,"title":"café <&> 😀","z":{"x":null,"y":[0.10,1e400]}},"schema_version":"quinda.jsonl.v1","sequence":1,"type":"item"}
{"item":{"id":2,"state":"OPEN","title":"bad � byte"},"schema_version":"quinda.jsonl.v1","sequence":2,"type":"item"}
{"item":{"author":{"display_name":"A"},"id":12345678901234567890,"title":"bell \u0007 tab\t"},"schema_version":"quinda.jsonl.v1","sequence":3,"type":"item"}
{"command":"pr.list","context":{"profile":"work","repository":"ws/repo","repository_uuid":"{11111111-2222-3333-4444-555555555555}","sources":{"profile":"active_profile","repository":"flag","repository_uuid":"bitbucket_verified"}},"page":{"has_more":false,"pages":2,"items":3,"bytes":404},"schema_version":"quinda.jsonl.v1","type":"summary","warnings":[]}
)out"},
      {"text", 0,
       R"out(Repository: ws/repo
Login: work
Repository ID: {11111111-2222-3333-4444-555555555555}

PR #7  State unavailable
café <&> 😀

PR #2  OPEN
bad � byte

PR #12345678901234567890  State unavailable
bell � tab

List text is a preview; details and JSON contain the full content.

Returned: 3. No more pages reported.

Use --output json for all fields.
)out"},
      {"table", 0,
       R"out(Repository: ws/repo
Login: work
Repository ID: {11111111-2222-3333-4444-555555555555}

ID                    STATE              TITLE       BRANCHES
7                     State unavailable  café <&> 😀  
2                     OPEN               bad � byte  
12345678901234567890  State unavailable  bell � tab  

List text is a preview; details and JSON contain the full content.

Returned: 3. No more pages reported.

Use --output json for all fields.
)out"},
      {"raw", 2, ""},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.mode);
    RunResult r = Run({"pr", "list", "--all", "--repo", "ws/repo", "-o", m.mode});
    EXPECT_EQ(r.exit_code, m.exit) << r.err;
    EXPECT_EQ(r.out, m.out);
  }
}

// --- writes -----------------------------------------------------------------------

const std::string kExpectations[] = {"--expected-source-head",      kSource,
                                     "--expected-destination-head", kDestination,
                                     "--expected-repo-uuid",        kPRRepoUUID};

std::vector<std::string> MergeArgs(std::vector<std::string> more) {
  std::vector<std::string> args{"pr", "merge", "42", "--repo", "ws/repo", "-o", "json"};
  args.insert(args.end(), std::begin(kExpectations), std::end(kExpectations));
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string PullRequestIn(const std::string& state) {
  std::string pr = PullRequest();
  const std::string open = R"("state":"OPEN")";
  return pr.replace(pr.find(open), open.size(), R"("state":")" + state + R"(")");
}

class PRWriteFakeE2E : public PRFakeE2E {
 protected:
  void SetUp() override {
    PRFakeE2E::SetUp();
    // Writes need a login that may merge and create pull requests.
    SeedAPITokenLogin("automation");
  }
  // The pull request answers each GET in turn.
  void PullRequestReads(const std::vector<std::string>& states) {
    for (const auto& state : states)
      Fake().AddRoute(Once(JsonRoute("GET", kPR, 200, PullRequestIn(state))));
  }
  // Merge readiness: no tasks, one passing check, no conflicts, readable restrictions.
  void ReadyToMerge() {
    Fake().AddRoute(JsonRoute("GET", std::string(kPR) + "/tasks", 200, R"({"values":[]})"));
    Fake().AddRoute(JsonRoute("GET", std::string(kPR) + "/statuses", 200,
                              R"({"values":[{"state":"SUCCESSFUL"}]})"));
    Fake().AddRoute(JsonRoute("GET", std::string(kPR) + "/conflicts", 200, "[]"));
    Fake().AddRoute(
        JsonRoute("GET", "/2.0/repositories/ws/repo/branch-restrictions", 200, R"({"values":[]})"));
  }
  std::vector<std::string> Posts() {
    std::vector<std::string> out;
    for (const auto& r : Fake().Requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.path);
    }
    return out;
  }
  RunResult Interrupted(std::vector<std::string> args, const std::function<bool(int)>& ready,
                        int signal = SIGINT) {
    return FakeE2ETest::Interrupted(std::move(args), ready, signal, Credentials());
  }
  // Waits until the fake has received the request after the first `after` ones.
  bool Received(const std::string& method, const std::string& path, std::size_t after) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const std::vector<RecordedRequest> seen = Fake().Requests();
      for (std::size_t i = after; i < seen.size(); ++i) {
        if (seen[i].method == method && seen[i].path == path) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The whole conversation on the terminal, lines ending in "\n".
  TerminalRun Guided(const std::vector<std::string>& args, const std::vector<TerminalStep>& steps) {
    TerminalSpec spec = TerminalFor(args);
    spec.steps = steps;
    TerminalRun r = RunInTerminal(spec);
    r.out = r.Text();
    return r;
  }
};

TEST_F(PRWriteFakeE2E, CreateSendsTheSortedBodyOnce) {
  Fake().AddRoute(JsonRoute("POST", "/2.0/repositories/ws/repo/pullrequests", 201, PullRequest()));
  RunResult r = Run({"pr", "create", "--repo", "ws/repo", "-o", "json", "--title", "Fix login",
                     "--source", "fix-login", "--destination", "main", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Posts(), ElementsAre("POST /2.0/repositories/ws/repo/pullrequests"));
  EXPECT_EQ(Fake().Requests().back().body,
            R"({"destination":{"branch":{"name":"main"}},"source":{"branch":{"name":"fix-login"}},)"
            R"("title":"Fix login"})");
  EXPECT_EQ(At(ParseOrNull(r.out), "command"), R"("pr.create")");
  EXPECT_EQ(At(ParseOrNull(r.out), "data.outcome"), R"("confirmed")");
}

TEST_F(PRWriteFakeE2E, AdvancedJSONKeepsItsDigits) {
  const std::string file = bed_->Home() + "/edit.json";
  WriteFile(file,
            R"({"title":"T","reviewers":[{"uuid":"{u}"}],"weight":1234567890123456789012345})");
  Fake().AddRoute(JsonRoute("PUT", kPR, 200, PullRequest()));
  RunResult r =
      Run({"pr", "edit", "42", "--repo", "ws/repo", "-o", "json", "--input", file, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Fake().Requests().back().body,
            R"({"title":"T","reviewers":[{"uuid":"{u}"}],"weight":1234567890123456789012345})");
}

TEST_F(PRWriteFakeE2E, AFifoBodyFileFailsAtOnce) {
  const std::string fifo = bed_->Home() + "/notes";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunResult r = Run({"pr", "comment", "create", "42", "--repo", "ws/repo", "--body-file", fifo});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("body-file: use a regular text file or - for a pipe"));
  EXPECT_TRUE(Fake().Requests().empty());
}

TEST_F(PRWriteFakeE2E, AMissingBodyFileIsNamedWithItsCause) {
  const std::string missing = bed_->Home() + "/notes.md";
  RunResult r = Run({"pr", "comment", "create", "42", "--repo", "ws/repo", "--body-file", missing});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("invalid_body-file"));
  EXPECT_THAT(r.err, HasSubstr("body-file: could not open the text file: open " + missing +
                               ": No such file or directory"));
  EXPECT_TRUE(Fake().Requests().empty());
}

TEST_F(PRWriteFakeE2E, ApproveIsGuardedByTheExpectedHead) {
  PullRequestReads({"OPEN", "OPEN"});
  Fake().AddRoute(JsonRoute("POST", std::string(kPR) + "/approve", 200, R"({"approved":true})"));
  RunResult stale = Run({"pr", "review", "approve", "42", "--repo", "ws/repo", "--expected-head",
                         "cccccccccccc", "-o", "json"});
  EXPECT_EQ(stale.exit_code, 6);
  EXPECT_EQ(At(ParseOrNull(stale.err), "code"), R"("stale_pull_request")");
  EXPECT_TRUE(Posts().empty());

  RunResult ok = Run({"pr", "review", "approve", "42", "--repo", "ws/repo", "--expected-head",
                      kSource, "-o", "json"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(At(ParseOrNull(ok.out), "data"),
            R"({"outcome":"confirmed","review":{"approved":true}})");
  EXPECT_THAT(Posts(), ElementsAre(std::string("POST ") + kPR + "/approve"));
}

// A missing expectation is refused with a read command for the very pull
// request, repository and login the command named, so pasting it works;
// nothing is sent.
TEST_F(PRWriteFakeE2E, MissingExpectationsNameTheGivenPullRequest) {
  const std::string named =
      "Check the current values with: quinda pr view 44 --repo 'acme/widgets' --profile 'work' "
      "--output json\n";
  const std::vector<std::vector<std::string>> commands = {
      {"pr", "review", "approve", "044"},
      {"pr", "merge", "44", "--yes"},
      {"pr", "review", "submit", "44"},
  };
  for (std::vector<std::string> args : commands) {
    SCOPED_TRACE(args[1]);
    args.insert(args.end(), {"--repo", "acme/widgets", "--profile", "work", "-o", "text"});
    RunResult r = Run(args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.err, HasSubstr(named));
  }
  RunResult unnamed = Run({"pr", "merge", "44", "--yes", "-o", "text"});
  EXPECT_THAT(unnamed.err,
              HasSubstr("quinda pr view 44 --repo workspace/repository --output json\n"));
  EXPECT_TRUE(Fake().Requests().empty());
}

TEST_F(PRWriteFakeE2E, MergeWaitsForTheObservedState) {
  PullRequestReads({"OPEN", "OPEN", "OPEN", "MERGED", "MERGED"});
  ReadyToMerge();
  Fake().AddRoute(JsonRoute("POST", std::string(kPR) + "/merge", 202, ""));
  RunResult r = Run(MergeArgs({"--yes", "--wait", "--timeout", "1m"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value env = ParseOrNull(r.out);
  EXPECT_EQ(At(env, "data.state"), R"("merged")");
  EXPECT_EQ(At(env, "data.head_race_detected"), "false");
  EXPECT_THAT(Posts(), ElementsAre(std::string("POST ") + kPR + "/merge"));
  EXPECT_EQ(Fake().Requests().back().method, "GET");  // the final read
}

// A merge Bitbucket made whose result cannot be written (standard output is
// a full disk) is reported as made, with the read that shows it: a script
// that repeats failures must not merge again.
TEST_F(PRWriteFakeE2E, AMergeWhoseResultIsLostIsReportedAsMade) {
  PullRequestReads({"OPEN", "OPEN", "OPEN", "MERGED", "MERGED"});
  ReadyToMerge();
  Fake().AddRoute(JsonRoute("POST", std::string(kPR) + "/merge", 202, ""));
  RunResult r =
      QuindaIntoFullDevice(MergeArgs({"--yes", "--wait", "--timeout", "1m"}), Credentials());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 10) << r.err;
  json::Value err = ParseOrNull(r.err);
  EXPECT_EQ(At(err, "code"), R"("mutation_result_lost")") << r.err;
  EXPECT_EQ(At(err, "outcome"), R"("confirmed")");
  EXPECT_EQ(At(err, "retryable"), "false");
  EXPECT_THAT(r.err, HasSubstr("quinda pr view 42 --repo ws/repo")) << r.err;
  EXPECT_THAT(Posts(), ElementsAre(std::string("POST ") + kPR + "/merge"));
}

TEST_F(PRWriteFakeE2E, MergeSupersededFailsAfterItsResult) {
  PullRequestReads({"OPEN", "OPEN", "SUPERSEDED", "SUPERSEDED"});
  ReadyToMerge();
  Fake().AddRoute(JsonRoute("POST", std::string(kPR) + "/merge", 202, ""));
  RunResult r = Run(MergeArgs({"--yes", "--wait", "--timeout", "1m"}));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(At(ParseOrNull(r.out), "data.state"), R"("failed")");
  EXPECT_EQ(At(ParseOrNull(r.err), "code"), R"("merge_failed")");
}

TEST_F(PRWriteFakeE2E, ALostMergeAnswerIsUnknownAndNotRepeated) {
  PullRequestReads({"OPEN", "OPEN"});
  ReadyToMerge();
  Route lost = JsonRoute("POST", std::string(kPR) + "/merge", 200, "");
  lost.reply.drop = Drop::kCloseAfterRequest;
  Fake().AddRoute(lost);
  RunResult r = Run(MergeArgs({"--yes", "--wait"}));
  EXPECT_EQ(r.exit_code, 10) << r.err;
  json::Value err = ParseOrNull(r.err);
  EXPECT_EQ(At(err, "code"), R"("mutation_outcome_unknown")");
  EXPECT_EQ(At(err, "reconciliation"),
            R"(["quinda pr view 42 --repo 'ws/repo' --profile 'work'"])");
  EXPECT_THAT(Posts(), ElementsAre(std::string("POST ") + kPR + "/merge"));
  EXPECT_EQ(r.out, "");
}

// Every pull-request mutation interrupted while its answer is awaited stays an
// unknown outcome (exit 10, not 130), is sent once and names a read command.
// When the answer's head had arrived and its body stalled, the answer was
// received but could not be read.
TEST_F(PRWriteFakeE2E, AnInterruptedMutationStaysUnknown) {
  SeedAPITokenLogin("admin");  // deletions need an Administration login
  int stalls = 0;              // the fake counts every stalled answer of its life
  const std::vector<app::testing::prMutation> all = app::testing::prMutations();
  for (const app::testing::prMutation& c : all) {
    // The stalled body once for a JSON call and once for a bare request.
    const bool alsoAfterHead = &c == &all.front() || c.args[2] == "delete";
    for (const bool headArrived : {false, true}) {
      if (headArrived && !alsoAfterHead) continue;
      SCOPED_TRACE(c.method + " " + c.path + (headArrived ? " after the head" : " unanswered"));
      Fake().ClearRoutes();
      Fake().AddRoute(
          JsonRoute("GET", "/2.0/repositories/ws/repo", 200,
                    R"({"uuid":")" + std::string(kPRRepoUUID) + R"(","full_name":"ws/repo"})"));
      const std::size_t before = Fake().Requests().size();
      Route slow = JsonRoute(c.method, c.path, 200,
                             R"({"id":7,"padding":")" + std::string(1000, 'x') + R"("})");
      if (headArrived) {
        slow.reply.stall_after = 1;
      } else {
        slow.reply.delay = std::chrono::seconds(30);
      }
      Fake().AddRoute(slow);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--repo", "ws/repo", "-o", "json"});
      RunResult r = Interrupted(args, [&](int) {
        if (headArrived) {
          if (!Fake().WaitForStalls(++stalls, std::chrono::seconds(10))) return false;
          // Time for the program to take in the head the fake sent.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return true;
        }
        return Received(c.method, c.path, before);
      });
      EXPECT_EQ(r.exit_code, 10) << r.err;
      json::Value err = ParseOrNull(r.err);
      EXPECT_EQ(At(err, "code"), R"("mutation_outcome_unknown")");
      EXPECT_EQ(At(err, "outcome"), R"("outcome_unknown")");
      EXPECT_EQ(At(err, "message"),
                headArrived ? R"("the mutation response could not be read")"
                            : R"("the request may have reached Bitbucket but no response was )"
                              R"(received")");
      EXPECT_THAT(At(err, "reconciliation"), HasSubstr("[\"" + c.readCommand + " "));
      const std::vector<RecordedRequest> seen = Fake().Requests();
      int sent = 0;
      for (std::size_t i = before; i < seen.size(); ++i) {
        sent += seen[i].method == c.method && seen[i].path == c.path;
      }
      EXPECT_EQ(sent, 1);
      EXPECT_EQ(r.out, "");
    }
  }
}

// An interrupt while a command waits for piped input that has not arrived
// ends it at once: exit 130, nothing sent, not even the repository check.
TEST_F(PRWriteFakeE2E, AnInterruptEndsTheWaitForPipedInput) {
  struct Case {
    std::vector<std::string> args;
    int signal;
    std::string message;
  };
  const std::string authoring = "authoring canceled; nothing was published";
  const Case cases[] = {
      {{"pr", "create"}, SIGINT, authoring},
      {{"pr", "edit", "42", "--input", "-"}, SIGTERM, authoring},
      {{"pr", "task", "create", "42", "--input", "-"}, SIGINT, authoring},
      {{"pr", "comment", "create", "42", "--body-file", "-"}, SIGINT, authoring},
      {{"pr", "review", "submit", "42", "--expected-head", kSource, "--input", "-"},
       SIGINT,
       "review submission canceled; nothing was published"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--repo", "ws/repo", "-o", "json"});
    RunResult r =
        Interrupted(args,
                    // The first byte is taken once the program reads; the rest never comes.
                    FirstByteTaken, c.signal);
    EXPECT_EQ(r.exit_code, 130) << r.err;
    json::Value err = ParseOrNull(r.err);
    EXPECT_EQ(At(err, "code"), R"("prompt_canceled")");
    EXPECT_EQ(At(err, "message"), "\"" + c.message + "\"");
    EXPECT_EQ(At(err, "retryable"), "false");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(Fake().Requests().empty());
}

TEST_F(PRWriteFakeE2E, AnUnreadableSubmissionFileIsNamedWithItsReason) {
  const std::string missing = bed_->Home() + "/missing.json";
  const std::string folder = bed_->Home() + "/folder.json";
  std::filesystem::create_directory(folder);
  const std::pair<std::string, std::string> cases[] = {
      {missing, "input: open " + missing + ": No such file or directory"},
      {folder, "input: open " + folder + ": not a regular file"},
  };
  for (const auto& [path, message] : cases) {
    RunResult r = Run({"pr", "review", "submit", "42", "--repo", "ws/repo", "-o", "json",
                       "--expected-head", kSource, "--input", path});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    json::Value err = ParseOrNull(r.err);
    EXPECT_EQ(At(err, "code"), R"("invalid_input")");
    EXPECT_EQ(At(err, "message"), json::Write(json::Value::String(message)));
  }
  EXPECT_TRUE(Fake().Requests().empty());
}

// The largest duration the flag parser accepts waits: the deadline does not
// wrap around into the past.
TEST_F(PRWriteFakeE2E, MergeWaitsUnderTheLargestTimeout) {
  PullRequestReads({"OPEN", "OPEN", "OPEN", "MERGED", "MERGED"});
  ReadyToMerge();
  Fake().AddRoute(JsonRoute("POST", std::string(kPR) + "/merge", 202, ""));
  RunResult r = Run(MergeArgs({"--yes", "--wait", "--timeout", "2562047h47m16s"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(At(ParseOrNull(r.out), "data.state"), R"("merged")");
}

TEST_F(PRWriteFakeE2E, SubmitStopsAtTheFailedFinding) {
  ReviewWorld(
      TextRoute(kRangeDiff, 200, "diff --git a/f.txt b/f.txt\n@@ -1,1 +1,3 @@\n ctx\n+one\n+two\n"),
      "");
  Fake().AddRoute(Once(JsonRoute("POST", std::string(kPR) + "/comments", 201, R"({"id":7})")));
  Fake().AddRoute(
      Once(JsonRoute("POST", std::string(kPR) + "/comments", 400, R"({"type":"error"})")));
  const std::string review = bed_->Home() + "/review.json";
  WriteFile(
      review,
      R"({"schema_version":"quinda.review-submission.v1","decision":"approved",)"
      R"("summary":"ok","findings":[)"
      R"({"client_id":"a","body":"first","anchor":{"path":"f.txt","side":"destination","start_line":2}},)"
      R"({"client_id":"b","body":"second","anchor":{"path":"f.txt","side":"destination","start_line":3}}]})");
  RunResult r = Run({"pr", "review", "submit", "42", "--repo", "ws/repo", "-o", "json",
                     "--expected-head", kSource, "--input", review});
  EXPECT_EQ(r.exit_code, 11) << r.err;
  json::Value out = ParseOrNull(r.out);
  EXPECT_EQ(At(out, "data.receipt.outcome"), R"("partial")");
  EXPECT_EQ(At(out, "data.receipt.completed"), R"(["inline:a"])");
  EXPECT_EQ(At(out, "data.receipt.pending"), R"(["inline:b","summary","decision"])");
  EXPECT_EQ(At(out, "data.receipt.remote_ids"), "[7]");
  EXPECT_EQ(At(ParseOrNull(r.err), "code"), R"("partial_mutation")");
  EXPECT_THAT(Posts(), ElementsAre(std::string("POST ") + kPR + "/comments",
                                   std::string("POST ") + kPR + "/comments"));
}

// A scripted review from start to end: read the context, publish findings and
// a decision against its hashes, and merge exactly that version.
TEST_F(PRWriteFakeE2E, ScriptedReviewFromContextToMerge) {
  ReviewWorld(TextRoute(kRangeDiff, 200,
                        "diff --git a/f.txt b/f.txt\n@@ -1,2 +1,3 @@\n ctx\n-old\n+new\n+more\n"),
              "");
  RunResult context = Run({"pr", "context", "42", "--repo", "ws/repo", "-o", "json"});
  ASSERT_EQ(context.exit_code, 0) << context.err;
  json::Value ctx = ParseOrNull(context.out);
  const std::string source(ParseOrNull(At(ctx, "data.source_hash")).Str());
  const std::string destination(ParseOrNull(At(ctx, "data.destination_hash")).Str());
  const std::string uuid(ParseOrNull(At(ctx, "context.repository_uuid")).Str());

  Fake().AddRoute(Once(JsonRoute("POST", std::string(kPR) + "/comments", 201, R"({"id":1})")));
  Fake().AddRoute(Once(JsonRoute("POST", std::string(kPR) + "/comments", 201, R"({"id":2})")));
  Fake().AddRoute(JsonRoute("POST", std::string(kPR) + "/approve", 200, R"({"approved":true})"));
  const std::string review = bed_->Home() + "/review.json";
  WriteFile(
      review,
      R"({"schema_version":"quinda.review-submission.v1","decision":"approved",)"
      R"("findings":[)"
      R"({"client_id":"new","body":"Name it.","anchor":{"path":"f.txt","side":"destination","start_line":2,"end_line":3}},)"
      R"({"client_id":"old","body":"Why?","anchor":{"path":"f.txt","side":"source","start_line":2}}]})");
  RunResult submit = Run({"pr", "review", "submit", "42", "--repo", "ws/repo", "-o", "json",
                          "--expected-head", source, "--input", review});
  ASSERT_EQ(submit.exit_code, 0) << submit.err;
  json::Value receipt = ParseOrNull(submit.out);
  EXPECT_EQ(
      At(receipt, "data.receipt"),
      R"({"outcome":"confirmed","remote_ids":[1,2],"completed":["inline:new","inline:old","decision"]})");
  EXPECT_EQ(At(receipt, "data.snapshot"),
            R"({"destination_hash":")" + destination + R"(","source_hash":")" + source + R"("})");
  std::vector<std::string> bodies;
  for (const auto& req : Fake().Requests()) {
    if (req.method == "POST") bodies.push_back(req.body);
  }
  EXPECT_THAT(
      bodies,
      ElementsAre(R"({"content":{"raw":"Name it."},"inline":{"path":"f.txt","start_to":2,"to":3}})",
                  R"({"content":{"raw":"Why?"},"inline":{"from":2,"path":"f.txt"}})", ""));

  Fake().ClearRoutes();
  Fake().AddRoute(
      JsonRoute("GET", "/2.0/repositories/ws/repo", 200,
                R"({"uuid":")" + std::string(kPRRepoUUID) + R"(","full_name":"ws/repo"})"));
  PullRequestReads({"OPEN", "OPEN", "OPEN", "MERGED", "MERGED"});
  ReadyToMerge();
  Fake().AddRoute(JsonRoute("POST", std::string(kPR) + "/merge", 202, ""));
  RunResult merge = Run({"pr", "merge", "42", "--repo", "ws/repo", "-o", "json",
                         "--expected-source-head", source, "--expected-destination-head",
                         destination, "--expected-repo-uuid", uuid, "--yes", "--wait"});
  ASSERT_EQ(merge.exit_code, 0) << merge.err;
  EXPECT_EQ(At(ParseOrNull(merge.out), "data.state"), R"("merged")");
}

// The picker offers eight pull requests a page and a "Next page" row; the
// person chooses on the second page, where Enter alone takes the entry the
// picker starts on, sees the current version and confirms.
TEST_F(PRWriteFakeE2E, PickerAndConfirmationOnATerminal) {
  std::vector<std::string> first;
  for (int id = 1; id <= 8; ++id) {
    first.push_back(R"({"id":)" + std::to_string(id) + R"(,"title":"PR )" + std::to_string(id) +
                    R"(","source":{"branch":{"name":"f)" + std::to_string(id) +
                    R"("}},"destination":{"branch":{"name":"main"}}})");
  }
  Fake().AddRoute(
      PaginatedRoute("/2.0/repositories/ws/repo/pullrequests", {first, {PullRequest()}}));
  PullRequestReads({"OPEN", "OPEN"});
  Fake().AddRoute(JsonRoute("GET", std::string(kPR) + "/statuses", 200, R"({"values":[]})"));
  Fake().AddRoute(JsonRoute("GET", std::string(kPR) + "/tasks", 200, R"({"values":[]})"));
  Fake().AddRoute(JsonRoute("POST", std::string(kPR) + "/approve", 200, "{}"));
  TerminalRun r = Guided({"pr", "review", "approve", "--repo", "ws/repo"},
                         {{"then Enter.", "9\r"}, {"then Enter.", "\r"}, {"? (y/N)", "y\r"}});
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Choose a PR to approve in ws/repo (login work, page 1)\n\n"
                               "  1. #1 PR 1\n     f1 -> main\n"));
  EXPECT_THAT(r.out, HasSubstr("  8. #8 PR 8\n     f8 -> main\n  9. Next page\n"));
  EXPECT_THAT(r.out, HasSubstr("(login work, page 2)\n\n  1. #42 T\n     f -> main\n"));
  EXPECT_THAT(r.out, HasSubstr("\x1b[2K> #42 T"));
  EXPECT_THAT(r.out, Not(HasSubstr("Choose where this connection may work")));
  EXPECT_THAT(r.out, HasSubstr("Approve PR #42\nLogin: work\n"));
  EXPECT_THAT(r.out, HasSubstr("This records a review decision; it does not merge code.\n\n"
                               "Confirm approve PR 42? (y/N)"));
  EXPECT_THAT(r.out, HasSubstr("Approved PR #42.\nThis did not merge code.\n"));
  EXPECT_THAT(Posts(), ElementsAre(std::string("POST ") + kPR + "/approve"));

  // Ctrl-C at the picker publishes nothing.
  TerminalRun canceled =
      Guided({"pr", "review", "approve", "--repo", "ws/repo"}, {{"then Enter.", "\x03"}});
  EXPECT_EQ(canceled.exit_code, 130) << canceled.out;
  EXPECT_THAT(canceled.out, HasSubstr("approve canceled; nothing was published"));
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(PRWriteFakeE2E, DeclineRefusedOnATerminal) {
  TerminalRun r = Guided({"pr", "decline", "42", "--repo", "ws/repo"},
                         {{"Confirm decline pull request 42? (y/N)", "n\r"}});
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_code, 9) << r.out;
  EXPECT_THAT(r.out, HasSubstr("confirmation declined"));
  EXPECT_TRUE(Posts().empty());
}

TEST_F(PRWriteFakeE2E, AuthoringCanceledAtAQuestion) {
  TerminalRun r = Guided({"pr", "create", "--repo", "ws/repo"}, {{"PR title: ", "\x03"}});
  EXPECT_EQ(r.exit_code, 130) << r.out;
  EXPECT_THAT(r.out, HasSubstr("authoring canceled; nothing was published"));
  EXPECT_TRUE(Posts().empty());
}

// A SIGINT or SIGTERM sent from outside (kill, timeout, a supervisor) while a
// prompt waits in raw mode ends it as Ctrl-C does: "prompt_canceled", the
// terminal given back in its own mode, nothing sent.
TEST_F(PRWriteFakeE2E, ASignalFromOutsideEndsEveryKindOfPrompt) {
  Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/ws/repo/pullrequests", 200,
                            R"({"values":[{"id":42,"title":"T"}]})"));
  struct Case {
    std::vector<std::string> args;
    std::string prompt;
    int signal;
    std::string message;
  };
  const Case cases[] = {
      {{"pr", "decline", "42", "--repo", "ws/repo"},
       "Confirm decline pull request 42? (y/N)",
       SIGTERM,
       "setup canceled; nothing was saved"},
      {{"pr", "merge", "--repo", "ws/repo"},
       "then Enter.",
       SIGINT,
       "merge canceled; nothing was published"},
      {{"pr", "create", "--repo", "ws/repo"},
       "PR title: ",
       SIGTERM,
       "authoring canceled; nothing was published"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    TerminalSpec spec = TerminalFor(c.args);
    spec.steps = {{c.prompt, "", false, c.signal}};
    spec.timeout = std::chrono::seconds(15);
    TerminalRun r = RunInTerminal(spec);
    EXPECT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.steps_done, 1u) << r.out;
    EXPECT_EQ(r.exit_code, 130) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.message));
    EXPECT_THAT(r.out, HasSubstr("code: prompt_canceled"));
    ASSERT_TRUE(r.final_modes.has_value());
    EXPECT_EQ(r.final_modes->c_lflag & (ICANON | ECHO | ISIG), tcflag_t{ICANON | ECHO | ISIG});
  }
  EXPECT_TRUE(Posts().empty());
}

// Twenty pages at the most: the last one offers no "Next page" row.
TEST_F(PRWriteFakeE2E, PickerStopsAtTwentyPages) {
  std::vector<std::vector<std::string>> pages;
  for (int page = 0; page < 21; ++page) {
    std::vector<std::string> rows;
    for (int i = 1; i <= 8; ++i) {
      rows.push_back(R"({"id":)" + std::to_string(page * 8 + i) + R"(,"title":"t"})");
    }
    pages.push_back(rows);
  }
  Fake().AddRoute(PaginatedRoute("/2.0/repositories/ws/repo/pullrequests", pages));
  std::vector<TerminalStep> steps(19, TerminalStep{"then Enter.", "9\r"});
  steps.push_back({"then Enter.", "\x03"});
  TerminalRun r = Guided({"pr", "merge", "--repo", "ws/repo"}, steps);
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_code, 130) << r.out;
  const std::size_t last = r.out.find("(login work, page 20)");
  ASSERT_NE(last, std::string::npos) << r.out;
  EXPECT_THAT(r.out.substr(0, last), HasSubstr("PR selection limit reached. More PRs exist; use "
                                               "quinda pr list or supply a PR number.\n"));
  EXPECT_THAT(r.out.substr(last), HasSubstr("  8. #160 t\n"));
  EXPECT_EQ(r.out.substr(last).find("9. Next page"), std::string::npos);
  EXPECT_THAT(r.out, HasSubstr("merge canceled; nothing was published"));
  EXPECT_EQ(RequestLines(Fake()).size(), 21u);  // the repository check and twenty pages
}

// At a terminal the missing fields are asked for, the change is previewed and
// confirmed; with every field given only the confirmation remains.
TEST_F(PRWriteFakeE2E, GuidedCreateAsksThenConfirms) {
  Fake().AddRoute(JsonRoute("POST", "/2.0/repositories/ws/repo/pullrequests", 201, PullRequest()));
  TerminalRun r = Guided({"pr", "create", "--repo", "ws/repo"}, {{"PR title: ", "Fix login\r"},
                                                                 {"Source branch: ", "fix-login\r"},
                                                                 {"Destination branch: ", "main\r"},
                                                                 {"Enter to skip", "\r"},
                                                                 {"? (y/N)", "y\r"}});
  EXPECT_FALSE(r.timed_out) << r.out;
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Create pull request in ws/repo\nTitle: Fix login\n"
                               "source: fix-login\ndestination: main\n"
                               "Confirm publish these PR changes? (y/N)"));
  EXPECT_EQ(Fake().Requests().back().body,
            R"({"destination":{"branch":{"name":"main"}},"source":{"branch":{"name":"fix-login"}},)"
            R"("title":"Fix login"})");

  TerminalRun given = Guided({"pr", "create", "--repo", "ws/repo", "--title", "T", "--source", "s",
                              "--destination", "main"},
                             {{"? (y/N)", "n\r"}});
  EXPECT_EQ(given.exit_code, 9) << given.out;
  EXPECT_EQ(given.out.find("PR title"), std::string::npos);
  EXPECT_EQ(given.out.find("Description (optional"), std::string::npos);
  EXPECT_THAT(Posts(), ElementsAre("POST /2.0/repositories/ws/repo/pullrequests"));
}

// Prompts as wide as the terminal or wider keep the rows they took: each key
// redraws the answer alone, where the prompt's last row left the cursor. The
// description prompt is exactly 80 characters; the confirmation wraps at 40.
TEST_F(PRWriteFakeE2E, PromptsAsWideAsTheTerminalAreDrawnOnce) {
  Fake().AddRoute(JsonRoute("POST", "/2.0/repositories/ws/repo/pullrequests", 201, PullRequest()));
  struct width {
    unsigned short columns;
    std::vector<std::string> description, confirmation;
  };
  const std::vector<width> widths = {
      {80,
       {"Description (optional; Enter to skip; use --description-file for longer text):",
        "Fixes the sign-in loop"},
       {"Confirm publish these PR changes? (y/N) [N]: yes"}},
      {40,
       {"Description (optional; Enter to skip; us",
        "e --description-file for longer text):", "Fixes the sign-in loop"},
       {"Confirm publish these PR changes? (y/N)", "[N]: yes"}},
  };
  for (const width& w : widths) {
    SCOPED_TRACE(w.columns);
    TerminalSpec spec = TerminalFor({"pr", "create", "--repo", "ws/repo"});
    spec.columns = w.columns;
    spec.timeout = std::chrono::seconds(20);
    // Each answer arrives at once; the editor still takes and draws it key by key.
    spec.steps = {{"PR title: ", "Fix login\r"},
                  {"Source branch: ", "fix-login\r"},
                  {"Destination branch: ", "main\r"},
                  {"Enter to skip", "Fixes the sign-in loop\r"},
                  {"? (y/N)", "yes\r"}};
    TerminalRun r = RunInTerminal(spec);
    EXPECT_FALSE(r.timed_out) << r.out;
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::vector<std::string> rows = ScreenRows(r.out, w.columns);
    for (const std::vector<std::string>* shown : {&w.description, &w.confirmation}) {
      auto at = std::search(rows.begin(), rows.end(), shown->begin(), shown->end());
      EXPECT_NE(at, rows.end()) << ::testing::PrintToString(rows);
      EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                              [&](const std::string& row) { return row == shown->front(); }),
                1)
          << ::testing::PrintToString(rows);
    }
  }
}

// A guided merge fills the expectations from what it read and previews the
// checks and settings before it asks.
TEST_F(PRWriteFakeE2E, GuidedMergePreviewsAndConfirms) {
  PullRequestReads({"OPEN", "OPEN", "MERGED"});
  ReadyToMerge();
  Fake().AddRoute(JsonRoute("POST", std::string(kPR) + "/merge", 200, PullRequestIn("MERGED")));
  TerminalRun r = Guided({"pr", "merge", "42", "--repo", "ws/repo"}, {{"? (y/N)", "y\r"}});
  EXPECT_FALSE(r.timed_out) << r.out;
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Merge PR #42\nLogin: work\nRepository: ws/repo\n"));
  EXPECT_THAT(r.out, HasSubstr("Source commit: aaaaaaaaaaaa\nDestination commit: bbbbbbbbbbbb\n"
                               "State: OPEN\nChecks complete: true\n"));
  EXPECT_THAT(r.out, HasSubstr("Strategy: Bitbucket default\nClose source branch: false\n"
                               "Custom merge message: false\nBitbucket cannot make the commit "
                               "check and merge one atomic action.\n\nConfirm merge PR 42? (y/N)"));
  EXPECT_THAT(r.out, HasSubstr("Merged PR #42.\n"));
  EXPECT_EQ(Fake().Requests().back().method, "GET");
  EXPECT_THAT(Posts(), ElementsAre(std::string("POST ") + kPR + "/merge"));
}

// The pull request moves while the person reads the preview: nothing is
// published.
TEST_F(PRWriteFakeE2E, GuidedDecisionRefusesAVersionThatMovedAfterThePreview) {
  Fake().AddRoute(Once(JsonRoute("GET", kPR, 200, PullRequest())));
  Fake().AddRoute(Once(JsonRoute("GET", kPR, 200, PullRequest("cccccccccccc"))));
  Fake().AddRoute(JsonRoute("GET", std::string(kPR) + "/statuses", 403, R"({"type":"error"})"));
  Fake().AddRoute(
      JsonRoute("GET", std::string(kPR) + "/tasks", 200, R"({"values":[{"state":"UNRESOLVED"}]})"));
  TerminalRun r =
      Guided({"pr", "review", "request-changes", "42", "--repo", "ws/repo"}, {{"? (y/N)", "y\r"}});
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_code, 6) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Request changes to PR #42\n"));
  EXPECT_THAT(r.out,
              HasSubstr("Checks: unavailable\nTasks: 1 unresolved or unknown among 1 returned\n"
                        "This records a review decision; it does not merge code.\n\n"
                        "Confirm request changes to PR 42? (y/N)"));
  EXPECT_THAT(r.out, HasSubstr("The PR changed after the preview; nothing was published."));
  EXPECT_TRUE(Posts().empty());
}

}  // namespace
}  // namespace quinda::testbed::e2e
