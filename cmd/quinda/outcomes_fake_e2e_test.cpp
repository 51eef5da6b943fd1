// What the built program reports when a request does not end as planned,
// against the fake Bitbucket: an interrupt while a read is awaited, a proxy
// that refuses the tunnel of a change, a change whose result cannot be
// written, empty or foreign answers, continuations in another spelling of the
// repository or redirected out of it, and the cause of a failed connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/json/value.hpp"
#include "internal/json/write.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kOutcomeRepoUUID = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kOutcomeWorkspaceUUID = "{99999999-8888-7777-6666-555555555555}";
constexpr const char* kOutcomeComments = "/2.0/repositories/ws/repo/pullrequests/42/comments";

std::string RepositoryRecord() {
  return R"({"uuid":")" + std::string(kOutcomeRepoUUID) +
         R"(","full_name":"ws/repo","workspace":{"uuid":")" + kOutcomeWorkspaceUUID + R"("}})";
}

std::string OutcomePullRequest(int id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"title":"T","state":"OPEN","source":{"branch":{"name":"f"},"commit":{"hash":"aa"}},)"
         R"("destination":{"branch":{"name":"main"},"commit":{"hash":"bb"}}})";
}

class OutcomesE2E : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    if (HasFatalFailure()) return;
    SeedAPITokenLogin("admin");
  }
  FakeBitbucket& Fake() { return bed_->Fake(); }
  EnvOverrides Credentials() const {
    return {{"QUINDA_API_TOKEN", kToken}, {"QUINDA_EMAIL", kEmail}};
  }
  RunResult Run(std::vector<std::string> args, EnvOverrides extra = {}) {
    EnvOverrides env = Credentials();
    for (auto& [k, v] : extra) env[k] = v;
    return Quinda(std::move(args), env);
  }
  Route Repository() {
    return JsonRoute("GET", "/2.0/repositories/ws/repo", 200, RepositoryRecord());
  }
  int Posts() const {
    int n = 0;
    for (const RecordedRequest& r : bed_->Fake().Requests()) n += r.method == "POST";
    return n;
  }
};

// Ctrl-C while Bitbucket takes its time over a read, whatever command reads:
// the command says it was interrupted and that no change was requested.
TEST_F(OutcomesE2E, AnInterruptedReadIsNoInternalError) {
  const std::vector<std::vector<std::string>> commands = {
      {"pr", "view", "1", "--repo", "ws/repo"},
      {"pr", "list", "--repo", "ws/repo"},
      {"pr", "comment", "create", "1", "--body", "hi", "--repo", "ws/repo"},
      {"api", "request", "GET", "/2.0/repositories/ws/repo/pullrequests/1"},
  };
  Route slow = JsonRoute("GET", "/2.0/*", 200, RepositoryRecord());
  slow.reply.delay = std::chrono::seconds(30);
  Fake().AddRoute(slow);
  for (const auto& args : commands) {
    for (const char* mode : {"json", "text"}) {
      SCOPED_TRACE(args[0] + " " + args[1] + " -o " + mode);
      std::vector<std::string> run = args;
      run.insert(run.end(), {"-o", mode});
      const std::size_t before = Fake().Requests().size();
      RunResult r = Interrupted(
          run, [&](int) { return Fake().WaitForRequests(before + 1, std::chrono::seconds(10)); },
          SIGINT, Credentials());
      EXPECT_EQ(r.exit_code, 130) << r.err;
      EXPECT_THAT(r.err, Not(HasSubstr("internal")));
      if (std::string(mode) == "json") {
        json::Value err = ParseOrNull(r.err);
        EXPECT_EQ(At(err, "code"), R"("request_interrupted")") << r.err;
        EXPECT_EQ(At(err, "outcome"), R"("not_sent")");
      } else {
        EXPECT_THAT(r.err, HasSubstr("quinda: the command was interrupted while waiting for "
                                     "Bitbucket; no change was requested\n"));
      }
    }
  }
  EXPECT_EQ(Posts(), 0);
}

// The change's own connection never becomes a tunnel: the proxy refuses it,
// or it stalls until SIGTERM. Nothing left, and the record says so.
TEST_F(OutcomesE2E, AChangeWhoseTunnelNeverOpenedWasNotSent) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"refused", 0}, Case{"stalled", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    Fake().ClearRoutes();
    bed_->Proxy().RefuseWith(0);
    // The repository check closes its connection; the change needs a new tunnel.
    Route repository = Repository();
    repository.reply.close = true;
    repository.respond = [this, c](const RecordedRequest&) {
      if (c.signal == 0) {
        bed_->Proxy().RefuseWith(502);
      } else {
        Fake().StallNextHandshakes(1);
      }
      Reply reply = Repository().reply;
      reply.close = true;
      return reply;
    };
    Fake().AddRoute(repository);
    Fake().AddRoute(JsonRoute("POST", kOutcomeComments, 201, R"({"id":5})"));
    const std::string body = bed_->Home() + "/comment.json";
    WriteFile(body, R"({"content":{"raw":"hi"}})");
    const std::vector<std::string> args = {"api",    "request", "POST", kOutcomeComments,
                                           "--body", body,      "-o",   "json"};
    RunResult r =
        c.signal == 0
            ? Run(args)
            : Interrupted(
                  args, [&](int) { return Fake().WaitForStalls(1, std::chrono::seconds(10)); },
                  c.signal, Credentials());
    json::Value err = ParseOrNull(r.err);
    EXPECT_EQ(r.exit_code, c.signal == 0 ? 7 : 130) << r.err;
    EXPECT_EQ(At(err, "code"), c.signal == 0 ? R"("transport_error")" : R"("request_interrupted")")
        << r.err;
    EXPECT_EQ(At(err, "outcome"), R"("not_sent")") << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("may have reached Bitbucket")));
    if (c.signal == 0) {
      EXPECT_THAT(r.err, HasSubstr("proxy refused")) << r.err;
    }
    EXPECT_EQ(Posts(), 0);
  }
}

// A change Bitbucket made whose result cannot be written is reported as made,
// with the read that shows it, and never as a failure worth repeating; an
// output file that already exists is refused before anything is sent.
TEST_F(OutcomesE2E, AChangeWhoseResultIsLostIsReportedAsMade) {
  Fake().AddRoute(Repository());
  Fake().AddRoute(JsonRoute("POST", kOutcomeComments, 201, R"({"id":5})"));
  const std::vector<std::vector<std::string>> commands = {
      {"pr", "comment", "create", "42", "--body", "hi", "--repo", "ws/repo", "-o", "json"},
      {"pr", "comment", "create", "42", "--body", "hi", "--repo", "ws/repo", "-o", "text"},
      {"api", "request", "POST", kOutcomeComments, "--validation", "off", "-o", "json"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const int before = Posts();
    RunResult r = QuindaIntoFullDevice(args, Credentials());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 10) << r.err;
    EXPECT_EQ(Posts() - before, 1);
    EXPECT_THAT(r.err, HasSubstr("quinda pr view 42 --repo ws/repo")) << r.err;
    if (args.back() == "json") {
      json::Value err = ParseOrNull(r.err);
      EXPECT_EQ(At(err, "code"), R"("mutation_result_lost")") << r.err;
      EXPECT_EQ(At(err, "outcome"), R"("confirmed")");
      EXPECT_EQ(At(err, "retryable"), "false");
    } else {
      EXPECT_THAT(r.err, HasSubstr("  outcome: Bitbucket accepted the request."));
    }
  }

  const std::string existing = bed_->Home() + "/answer.json";
  WriteFile(existing, "kept");
  const int before = Posts();
  RunResult r = Run({"api", "request", "POST", kOutcomeComments, "--validation", "off",
                     "--output-file", existing, "-o", "json"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  json::Value err = ParseOrNull(r.err);
  EXPECT_EQ(At(err, "code"), R"("output_file_failed")") << r.err;
  EXPECT_EQ(At(err, "outcome"), R"("not_sent")");
  EXPECT_EQ(Posts(), before);
  EXPECT_EQ(ReadFile(existing), "kept");
}

// An empty answer, or one about another pull request, is never shown as the
// record asked for; a change answered empty is sent once and left to check.
TEST_F(OutcomesE2E, EmptyOrForeignAnswersAreNoRecords) {
  struct Case {
    std::vector<std::string> args;
    Route answer;
    int exit;
    const char* code;
  };
  Route empty200 = JsonRoute("GET", "/2.0/repositories/ws/repo/pullrequests/47", 200, "");
  Route empty204 = JsonRoute("GET", "/2.0/repositories/ws/repo/pullrequests/47", 204, "");
  Route foreign =
      JsonRoute("GET", "/2.0/repositories/ws/repo/pullrequests/12", 200, OutcomePullRequest(13));
  Route created = JsonRoute("POST", kOutcomeComments, 201, "");
  const Case cases[] = {
      {{"pr", "view", "47"}, empty200, 7, "invalid_upstream_json"},
      {{"pr", "view", "47"}, empty204, 7, "invalid_upstream_json"},
      {{"pr", "view", "12"}, foreign, 7, "invalid_upstream_json"},
      {{"pr", "comment", "create", "42", "--body", "hi"}, created, 10, "mutation_outcome_unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    Fake().ClearRoutes();
    Fake().AddRoute(Repository());
    Fake().AddRoute(c.answer);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--repo", "ws/repo", "-o", "json"});
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_EQ(r.out, "");
    json::Value err = ParseOrNull(r.err);
    EXPECT_EQ(At(err, "code"), std::string("\"") + c.code + "\"") << r.err;
    if (c.exit == 10) {
      EXPECT_EQ(At(err, "outcome"), R"("outcome_unknown")");
      EXPECT_THAT(r.err, HasSubstr("quinda pr comment list 42 --repo ws/repo")) << r.err;
    }
  }
  EXPECT_EQ(Posts(), 1);
}

// Every page of a listing comes from the repository asked for: a page that a
// redirect moves into another repository is refused, while continuations that
// spell the same repository by its UUIDs or in another letter case are read.
TEST_F(OutcomesE2E, EveryPageComesFromTheRepositoryAskedFor) {
  const std::string list = "/2.0/repositories/ws/repo/pullrequests";
  const std::vector<std::vector<std::string>> commands = {
      {"pr", "list", "--all", "--repo", "ws/repo", "-o", "json"},
      {"api", "request", "GET", list, "--paginate", "-o", "json"},
  };
  Fake().AddRoute(Repository());
  Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/WS/Repo", 200, RepositoryRecord()));
  Route moved;
  moved.method = "GET";
  moved.path = list;
  moved.when = [](const RecordedRequest& req) { return req.Param("page") == "2"; };
  moved.reply.status = 301;
  moved.reply.headers = {
      {"Location", "https://api.bitbucket.org/2.0/repositories/other/secret/pullrequests?page=2"}};
  Fake().AddRoute(moved);
  Fake().AddRoute(PaginatedRoute(list, {{OutcomePullRequest(1)}, {OutcomePullRequest(2)}}));
  Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/other/secret/pullrequests", 200,
                            R"({"values":[)" + OutcomePullRequest(666) + "]}"));
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_EQ(At(ParseOrNull(r.err), "code"), R"("unsafe_pagination_link")") << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("666")));
  }

  const std::string uuidLink = std::string("/2.0/repositories/") + kOutcomeWorkspaceUUID + "/" +
                               kOutcomeRepoUUID + "/pullrequests";
  // The continuation is read as the link spells it, with the braces as they
  // come or escaped.
  const std::string escapedUUIDLink =
      "/2.0/repositories/%7B" + std::string(kOutcomeWorkspaceUUID).substr(1, 36) + "%7D/%7B" +
      std::string(kOutcomeRepoUUID).substr(1, 36) + "%7D/pullrequests";
  for (const std::string& nextPath : {uuidLink, std::string(list)}) {
    for (const char* repo : {"ws/repo", "WS/Repo"}) {
      SCOPED_TRACE(nextPath + " for " + repo);
      Fake().ClearRoutes();
      Fake().AddRoute(Repository());
      Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/WS/Repo", 200, RepositoryRecord()));
      for (const std::string& served :
           {list, std::string("/2.0/repositories/WS/Repo/pullrequests"), uuidLink,
            escapedUUIDLink}) {
        Fake().AddRoute(
            PaginatedRoute(served, {{OutcomePullRequest(1)}, {OutcomePullRequest(2)}}, nextPath));
      }
      RunResult r = Run({"pr", "list", "--all", "--repo", repo, "-o", "json"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      json::Value out = ParseOrNull(r.out);
      ASSERT_NE(out.Find("data"), nullptr) << r.out;
      ASSERT_EQ(out.Find("data")->Items().size(), 2u) << r.out;
      EXPECT_EQ(At(out.Find("data")->Items()[1], "id"), "2");
    }
  }
}

// A repository named by the UUIDs of both its workspace and itself, or by one
// of them, pages through Bitbucket's continuations, which spell it by its
// slugs: the names its repository record confirmed. Each continuation is read
// as Bitbucket wrote it.
TEST_F(OutcomesE2E, ARepositoryNamedByItsUUIDsPages) {
  auto escaped = [](const std::string& uuid) { return "%7B" + uuid.substr(1, 36) + "%7D"; };
  const std::string ws = kOutcomeWorkspaceUUID, repo = kOutcomeRepoUUID;
  const std::string slugList = "/2.0/repositories/ws/repo/pullrequests";
  struct Case {
    std::string repo;
    std::string path;  // the repository's path as the command asks for it
  };
  const Case cases[] = {
      {ws + "/" + repo, "/2.0/repositories/" + escaped(ws) + "/" + escaped(repo)},
      {"ws/" + repo, "/2.0/repositories/ws/" + escaped(repo)},
      {ws + "/repo", "/2.0/repositories/" + escaped(ws) + "/repo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    Fake().ClearRoutes();
    Fake().AddRoute(JsonRoute("GET", c.path, 200, RepositoryRecord()));
    Fake().AddRoute(PaginatedRoute(c.path + "/pullrequests",
                                   {{OutcomePullRequest(1)}, {OutcomePullRequest(2)}}, slugList));
    Fake().AddRoute(PaginatedRoute(slugList, {{OutcomePullRequest(1)}, {OutcomePullRequest(2)}}));
    const std::size_t before = Fake().Requests().size();
    RunResult r = Run({"pr", "list", "--all", "--repo", c.repo, "-o", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json::Value out = ParseOrNull(r.out);
    ASSERT_NE(out.Find("data"), nullptr) << r.out << r.err;
    ASSERT_EQ(out.Find("data")->Items().size(), 2u) << r.out;
    EXPECT_EQ(At(out.Find("data")->Items()[1], "id"), "2");
    std::vector<std::string> lists;
    const std::vector<RecordedRequest> requests = Fake().Requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].path.ends_with("/pullrequests")) lists.push_back(requests[i].path);
    }
    EXPECT_THAT(lists, ::testing::ElementsAre(c.path + "/pullrequests", slugList));
  }
}

// A failed connection says what failed, without the proxy's address.
TEST_F(OutcomesE2E, AFailedConnectionNamesItsCause) {
  Fake().AddRoute(Repository());
  struct Case {
    EnvOverrides env;
    const char* cause;
  };
  const Case cases[] = {
      {{{"SSL_CERT_FILE", bed_->Home() + "/missing-ca.pem"}}, "trusted certificates"},
      {{{"HTTPS_PROXY", "http://user:pw@127.0.0.1:1"}}, "proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    RunResult r = Run({"pr", "view", "1", "--repo", "ws/repo", "-o", "text"}, c.env);
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_THAT(r.err, HasSubstr("quinda: Bitbucket request failed: ")) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.cause)) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("pw@"))) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("127.0.0.1"))) << r.err;
  }
}

}  // namespace
}  // namespace quinda::testbed::e2e
