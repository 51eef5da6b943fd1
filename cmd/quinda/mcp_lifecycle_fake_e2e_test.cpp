// The start and the end of `quinda mcp serve`: start-ups from flags, the
// environment and connection files, the start-up check the handshake does not
// wait for, a crash, signals, and an agent that leaves or stops reading.
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <thread>

#include "cmd/quinda/mcp_fake_e2e_testing.hpp"

namespace quinda::testbed::e2e {
namespace {

// A version 1 connection whose repository is not the one saved serves its
// tools, each call of the connection telling why it cannot run.
TEST_F(MCPServeFakeE2E, Version1UUIDMismatchIsToldByEveryCall) {
  SeedV1Login();
  json::Value s = SDK(V1File(kOtherUUID), 15, kToken);
  EXPECT_EQ(At(s, "ok"), "true");
  EXPECT_EQ(At(s, "context_get.code"), R"("repository_uuid_mismatch")");
}

// Bitbucket refuses the start-up read of the connection's repository and
// echoes the token: the start-up server reports the failure without it.
TEST_F(MCPServeFakeE2E, TheStartUpServerShowsNoEchoOfTheToken) {
  SeedV1Login();
  bed_->Fake().ClearRoutes();
  const std::string token = "Tok+en/Secret=42";
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/acme/app", 401, TokenEchoBody(token)));
  json::Value s = SDK(V1File(kServeRepoUUID), 15,
                      {{"QUINDA_API_TOKEN", token}, {"QUINDA_EMAIL", "alice@example.com"}});
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  EXPECT_EQ(At(s, "context_get_error"), "true");
  EXPECT_THAT(At(s, "context_get.upstream.error.message"), ::testing::HasSubstr("[redacted]"))
      << json::Write(s);
  EXPECT_THAT(TokenEchoesIn(json::Write(s), token), ::testing::IsEmpty()) << json::Write(s);
}

// A flag start-up whose flags cannot make a connection ends the command; one
// whose check against Bitbucket fails serves (AFlagStartUpWhoseCheckFailsTellsEveryCall).
TEST_F(MCPServeFakeE2E, FlagOnlyStartUpFailuresEndTheCommand) {
  SeedV1Login();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string code;
  } cases[] = {
      {{"mcp", "serve", "--profile", "work", "--repo", "acme/app"}, 2, "mcp_context_incomplete"},
      {{"mcp", "serve", "--merge-grant", "1:a"}, 2, "invalid_merge-grant"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "json"});
    RunResult r = Quinda(args, kToken);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    if (!c.code.empty()) {
      EXPECT_EQ(At(ParseOrNull(r.err), "code"), "\"" + c.code + "\"") << r.err;
    }
  }
}

TEST_F(MCPServeFakeE2E, TheEnvironmentNamesTheFileAndEndOfInputEndsTheCommand) {
  RunResult r = Quinda({"mcp", "serve"}, {{"QUINDA_MCP_CONFIG", V2File("[]")}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(MCPServeFakeE2E, ConnectionFileSizeCaps) {
  // A file that is not there, or cannot be read, is named in the record.
  const std::string none = bed_->Home() + "/none.json";
  RunResult missing = Quinda({"mcp", "serve", "--config", none, "-o", "json"});
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_EQ(At(ParseOrNull(missing.err), "code"), R"("connection_file_not_found")");
  EXPECT_THAT(missing.err, ::testing::HasSubstr(none)) << missing.err;
  ASSERT_EQ(::mkdir((bed_->Home() + "/folder.json").c_str(), 0700), 0);
  RunResult folder =
      Quinda({"mcp", "serve", "--config", bed_->Home() + "/folder.json", "-o", "text"});
  EXPECT_EQ(folder.exit_code, 2);
  EXPECT_THAT(folder.err, ::testing::HasSubstr("quinda: The connection file \"")) << folder.err;
  EXPECT_THAT(folder.err, ::testing::HasSubstr("folder.json\" cannot be read (Is a directory)"))
      << folder.err;
  EXPECT_THAT(folder.err, ::testing::HasSubstr("code: connection_file_invalid")) << folder.err;
  // A named pipe nobody writes to is refused at once, never waited on.
  const std::string fifo = bed_->Home() + "/pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunResult piped = Quinda({"mcp", "serve", "--config", fifo, "-o", "json"});
  EXPECT_EQ(piped.exit_code, 2) << piped.err;
  for (size_t size : {size_t{1048576}, size_t{1048577}}) {
    RunResult r = Quinda({"mcp", "serve", "--config",
                          WriteConnection("big.json", std::string(size, ' ')), "-o", "json"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(At(ParseOrNull(r.err), "code"),
              size == 1048576 ? R"("mcp_config_invalid")" : R"("mcp_config_too_large")");
  }
}

// Bitbucket never answers the start-up check's read of acme/app.
void silenceTheStartUpCheck(TestBed& bed) {
  Route silent = JsonRoute("GET", "/2.0/repositories/acme/app", 200, "{}");
  silent.reply.delay = std::chrono::minutes(5);
  bed.Fake().AddRoute(silent);
}

// Whatever Bitbucket does, every version 1 start-up answers the host's
// handshake at once, long before its start-up check could end: initialize,
// tools/list, a ping and an unknown method. A tool call waits for the check,
// which runs out of time, and gets its record well before a host gives up
// on the call; the end of input then ends the server.
TEST_F(MCPServeFakeE2E, ASilentBitbucketAtStartUpHoldsNoHandshake) {
  silenceTheStartUpCheck(*bed_);
  SeedV1Login();
  for (const auto& args :
       {std::vector<std::string>{"mcp", "serve", "--config", V1File(kServeRepoUUID)},
        flagServe({"--expected-repo-uuid", kServeRepoUUID})}) {
    SCOPED_TRACE(args.back());
    rawServe server(args, QuindaEnvironment(kToken), bed_->Home());
    const auto start = std::chrono::steady_clock::now();
    server.Send(kInitialize + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                              "\n"
                              R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                              "\n"
                              R"({"jsonrpc":"2.0","id":4,"method":"no/such/method"})"
                              "\n");
    std::map<std::string, json::Value> replies;
    for (int i = 0; i < 4; ++i) {
      json::Value reply = ParseOrNull(server.Line(std::chrono::seconds(30)));
      replies[reply.Find("id") ? json::Write(*reply.Find("id")) : "?"] = reply;
    }
    // The check gives Bitbucket 10 s; the host's handshake never waits for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << server.Err();
    EXPECT_NE(replies["0"].Find("result"), nullptr) << json::Write(replies["0"]);
    ASSERT_NE(replies["2"].Find("result"), nullptr) << json::Write(replies["2"]);
    EXPECT_EQ(replies["2"].Find("result")->Find("tools")->Items().size(), 15u);
    EXPECT_EQ(json::Write(replies["3"]), R"({"jsonrpc":"2.0","id":3,"result":{}})");
    EXPECT_EQ(At(replies["4"], "error.code"), "-32601") << json::Write(replies["4"]);
    server.Send(contextGet("5"));
    EXPECT_THAT(server.Line(std::chrono::seconds(60)),
                ::testing::HasSubstr(R"(\"code\":\"request_timeout\")"))
        << server.Err();
    server.CloseInput();
    const int status = server.Wait(std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
  }
}

// A host that gives up during the start-up check (it closes the server's
// input, or its output too) ends the server at once, with exit 0 and nothing
// on standard error, as outside the check: a call that waited for the check
// is given up with it, and an answer nobody can read any more is no failure.
TEST_F(MCPServeFakeE2E, AHostThatLeavesDuringTheStartUpCheckEndsTheServerAtOnce) {
  silenceTheStartUpCheck(*bed_);
  SeedV1Login();
  for (bool output : {false, true}) {
    SCOPED_TRACE(output ? "input and output closed" : "input closed");
    rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
    server.Send(kInitialize);
    ASSERT_THAT(server.Line(std::chrono::seconds(30)), ::testing::HasSubstr(R"("id":0,"result")"))
        << server.Err();
    server.Send(contextGet("1"));
    if (output) server.CloseOutput();
    server.CloseInput();
    const int status = server.Wait(std::chrono::seconds(5));
    ASSERT_NE(status, -1) << "the server still runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
    EXPECT_EQ(server.Err(), "");
  }
}

// A flag start-up whose check fails serves as a connection file's does: the
// handshake is answered, every call of the connection gets the failure's
// record, and the end of input ends the command with exit 0. Nothing was
// saved: the records name the flags as the sources, and the repair is of
// the flags, not of a saved connection; an argument refused before the
// check names them too.
TEST_F(MCPServeFakeE2E, AFlagStartUpWhoseCheckFailsTellsEveryCall) {
  SeedV1Login();
  const std::string fixTheConnection =
      R"(["A person must fix the flags the agent starts quinda mcp serve with, then )"
      R"(reconnect. Run quinda auth doctor for the login they name; do not switch accounts or )"
      R"(broaden permissions."])";
  const std::string flagSources =
      R"({"profile":"flag","repository":"flag","repository_uuid":"flag"})";
  struct Case {
    std::vector<std::string> flags;
    EnvOverrides env;
    std::string code, reconciliation;
  } cases[] = {
      {{"--expected-repo-uuid", kOtherUUID}, kToken, "repository_uuid_mismatch", fixTheConnection},
      {{"--expected-repo-uuid", kServeRepoUUID, "--enable-tool", "pr_comment_create"},
       kToken,
       "mcp_tool_policy_denied",
       fixTheConnection},
      // A login that cannot be opened tells how a person repairs it.
      {{"--expected-repo-uuid", kServeRepoUUID},
       {},
       "credential_vault_unavailable",
       R"(["A person must inspect login \"work\" (api-token) with quinda auth doctor )"
       R"(--profile 'work'. Keep its original login method and server; do not use another )"
       R"(active login. Reconnect after repair."])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.back());
    rawServe server(flagServe(c.flags), QuindaEnvironment(c.env), bed_->Home());
    server.Send(kInitialize);
    ASSERT_THAT(server.Line(std::chrono::seconds(30)), ::testing::HasSubstr(R"("id":0,"result")"))
        << server.Err();
    server.Send(contextGet("1") +
                R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pr_get",)"
                R"("arguments":{"pull_request_id":1}}})"
                "\n"
                R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"pr_get",)"
                R"("arguments":{"pull_request_id":"one"}}})"
                "\n");
    std::map<std::string, json::Value> replies;
    for (int i = 0; i < 3; ++i) {
      json::Value reply = ParseOrNull(server.Line(std::chrono::seconds(60)));
      replies[reply.Find("id") ? json::Write(*reply.Find("id")) : "?"] = reply;
    }
    for (const char* id : {"1", "2"}) {
      EXPECT_EQ(At(replies[id], "result.isError"), "true") << json::Write(replies[id]);
      EXPECT_EQ(At(replies[id], "result.structuredContent.code"), "\"" + c.code + "\"")
          << json::Write(replies[id]);
      EXPECT_EQ(At(replies[id], "result.structuredContent.reconciliation"), c.reconciliation)
          << json::Write(replies[id]);
    }
    for (const char* id : {"1", "2", "3"}) {
      EXPECT_EQ(At(replies[id], "result.structuredContent.context.sources"), flagSources)
          << json::Write(replies[id]);
    }
    EXPECT_EQ(At(replies["3"], "result.structuredContent.code"), R"("invalid_arguments")");
    server.CloseInput();
    const int status = server.Wait(std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
    EXPECT_EQ(server.Err(), "");
  }
}

// A server that crashes while it holds the login's token writes no core,
// even where the shell that started it allows cores of any size.
TEST_F(MCPServeFakeE2E, ACrashWritesNoCore) {
  SeedV1Login();
  const std::string folder = bed_->Home() + "/crash";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto env = QuindaEnvironment(kToken);
  // The sanitizer build writes no core of its own accord.
  env["ASAN_OPTIONS"] = "disable_coredump=0:abort_on_error=0";
  rawServe server(V1File(kServeRepoUUID), env, bed_->Home(), 0, [&folder] {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    (void)::setrlimit(RLIMIT_CORE, &unlimited);
    (void)::chdir(folder.c_str());
  });
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ::kill(server.Pid(), SIGABRT);
  const int status = server.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// An agent that closes its end of the server's output while its input stays
// open has left: the failed write ends the server as the end of input does,
// not by SIGPIPE and not as an internal error.
TEST_F(MCPServeFakeE2E, AnAgentThatStopsReadingEndsTheServerCleanly) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  server.CloseOutput();
  server.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"context_get","arguments":{}}})"
      "\n");
  const int status = server.Wait();
  ASSERT_NE(status, -1) << "the server did not end";
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
  EXPECT_EQ(server.Err(), "");
}

// A host stops its agent server with SIGINT or SIGTERM once the calls are
// answered: the server ends as interrupted and writes nothing on standard error.
TEST_F(MCPServeFakeE2E, ASignalEndsTheServerWithoutAnErrorLine) {
  SeedV1Login();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
    server.Send(kInitialize);
    ASSERT_THAT(server.Line(std::chrono::seconds(10)), ::testing::HasSubstr(R"("id":0,"result")"))
        << server.Err();
    server.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                "\n");
    ASSERT_EQ(server.Line(std::chrono::seconds(10)), R"({"jsonrpc":"2.0","id":1,"result":{}})")
        << server.Err();
    ::kill(server.Pid(), sig);
    const int status = server.Wait(std::chrono::seconds(10));
    ASSERT_NE(status, -1) << "the server did not end at the signal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_EQ(server.Err(), "");
  }
}

// An agent that stops reading while it keeps sending: once the pipe to it
// is full every answer waits, and SIGTERM still ends the server at once, the
// answers it could not send dropped.
TEST_F(MCPServeFakeE2E, SIGTERMEndsAServerWhoseAgentStoppedReading) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  // Pings whose answers are 1 kB each, far more than a pipe holds.
  const std::string id = '"' + std::string(1000, 'p');
  std::string pings;
  for (int i = 0; i < 1000; ++i) {
    pings += R"({"jsonrpc":"2.0","id":)" + id + std::to_string(i) +
             R"(","method":"ping"})"
             "\n";
  }
  std::thread agent([&] { server.Send(pings); });
  // Until the server's answers stop coming: its writes wait for the agent.
  for (int seen = -1, i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (server.Unread() == seen && seen > 0) break;
    seen = server.Unread();
  }
  ASSERT_TRUE(server.Alive()) << server.Err();
  ::kill(server.Pid(), SIGTERM);
  const int status = server.Wait(std::chrono::seconds(5));
  // A server still running would hold the agent's write for ever.
  if (status == -1) ::kill(server.Pid(), SIGKILL);
  server.CloseInput();
  server.CloseOutput();
  agent.join();
  ASSERT_NE(status, -1) << "the server still runs after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << server.Err();
}

}  // namespace
}  // namespace quinda::testbed::e2e
