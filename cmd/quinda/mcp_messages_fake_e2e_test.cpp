// The JSON-RPC messages of `quinda mcp serve` on raw pipes: ids in use or in
// other spellings, messages that ask for nothing known, and calls refused
// before anything is sent.
#include <sys/wait.h>

#include <map>

#include "cmd/quinda/mcp_fake_e2e_testing.hpp"

namespace quinda::testbed::e2e {
namespace {

// Pull request 0, -0 and -1 are refused as arguments; nothing goes upstream.
TEST_F(MCPServeFakeE2E, IdsThatNameNoPullRequestAreRefusedBeforeAnythingIsSent) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  for (const char* id : {"0", "-0", "-1"}) {
    server.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pr_get",)"
                R"("arguments":{"pull_request_id":)" +
                std::string(id) + "}}}\n");
    EXPECT_THAT(server.Line(std::chrono::seconds(20)), ::testing::HasSubstr(R"("isError":true)"))
        << id << server.Err();
  }
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
  for (const std::string& line : RequestLines(bed_->Fake(), false)) {
    EXPECT_EQ(line.find("/pullrequests/"), std::string::npos) << line;
  }
}

// A comment sent behind two reads that Bitbucket answers after 23 s each
// reaches the gate with less of its 50 s budget left than one exchange needs:
// it is refused before anything is sent, saying why, instead of being posted
// and cut off with its outcome unknown.
TEST_F(MCPServeFakeE2E, AWriteLeftTooLittleOfItsBudgetIsNotSent) {
  SeedV1Login("admin");
  Route slow = JsonRoute("GET", kReviewPR, 200, ReviewPRAt(kReviewSource));
  slow.reply.delay = std::chrono::seconds(23);
  bed_->Fake().AddRoute(slow);
  Route post = JsonRoute("POST", kReviewPR + "/comments", 201, R"({"id":100})");
  post.reply.delay = std::chrono::seconds(4);
  bed_->Fake().AddRoute(post);
  rawServe server(
      flagServe({"--expected-repo-uuid", kServeRepoUUID, "--enable-tool", "pr_comment_create"}),
      QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(std::chrono::seconds(30)), ::testing::HasSubstr(R"("id":0,"result")"))
      << server.Err();
  auto read = [](const char* id) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + id +
           R"(,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":7}}})"
           "\n";
  };
  // The first read holds the gate before the others come, so they wait for
  // it in the order they arrive.
  server.Send(read("1"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto reached = [this] {
    for (const std::string& line : RequestLines(bed_->Fake(), false)) {
      if (line.ends_with("/pullrequests/7")) return true;
    }
    return false;
  };
  while (!reached() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(reached()) << server.Err();
  server.Send(
      read("2") +
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"pr_comment_create",)"
      R"("arguments":{"pull_request_id":7,"body":"b"}}})"
      "\n");
  std::map<std::string, json::Value> replies;
  for (int i = 0; i < 3; ++i) {
    json::Value reply = ParseOrNull(server.Line(std::chrono::seconds(90)));
    replies[reply.Find("id") ? json::Write(*reply.Find("id")) : "?"] = reply;
  }
  EXPECT_EQ(At(replies["1"], "result.isError"), "<absent>") << json::Write(replies["1"]);
  EXPECT_EQ(At(replies["2"], "result.isError"), "<absent>") << json::Write(replies["2"]);
  const json::Value& comment = replies["3"];
  EXPECT_EQ(At(comment, "result.structuredContent.code"), R"("request_timeout")")
      << json::Write(comment);
  EXPECT_EQ(At(comment, "result.structuredContent.outcome"), R"("not_sent")")
      << json::Write(comment);
  EXPECT_THAT(At(comment, "result.structuredContent.message"),
              ::testing::HasSubstr("waited too long behind earlier calls"));
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
  std::string seen;
  for (const std::string& line : RequestLines(bed_->Fake(), false)) seen += line + "\n";
  EXPECT_EQ(seen.find("POST"), std::string::npos) << seen;
}

// A request that reuses the id of a call still in progress is refused at
// once, naming the id, and runs nothing: its answer could not be told from
// the first call's, nor could a cancellation say which of the two it meant.
TEST_F(MCPServeFakeE2E, ARequestReusingTheIdOfACallInProgressIsRefused) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  server.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":1}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
      "\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(server.Line(std::chrono::seconds(20)),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: id 1 )"
              R"(is already in use by a request in progress"}})")
        << server.Err();
  }
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n"
              R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
              "\n");
  // Once the first call has ended, the id is free again.
  EXPECT_EQ(server.Line(std::chrono::seconds(20)), R"({"jsonrpc":"2.0","id":1,"result":{}})")
      << server.Err();
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
  size_t asked = 0;
  for (const std::string& line : RequestLines(bed_->Fake(), false)) {
    asked += line.ends_with("/pullrequests/1");
  }
  EXPECT_EQ(asked, 1u);
}

// An id is known in every spelling a client reads as the same: while call 1
// holds the gate, calls 1.0 and 1e0 are refused as reusing its id; and a
// message refused unread is answered by its id as sent, however long, and
// whatever the spelling of its key.
TEST_F(MCPServeFakeE2E, IdsInOtherSpellingsAreKnownAndEchoedAsSent) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  for (const char* id : {"1.0", "1e0"}) {
    server.Send(
        std::string(R"({"jsonrpc":"2.0","id":)") + id +
        R"(,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":1}}})"
        "\n");
    EXPECT_EQ(server.Line(std::chrono::seconds(20)),
              std::string(R"({"jsonrpc":"2.0","id":)") + id +
                  R"(,"error":{"code":-32600,"message":"Invalid Request: id )" + id +
                  R"( is already in use by a request in progress"}})")
        << server.Err();
  }
  // Lines too long for the server to keep (16 MiB).
  const std::string pad(17u << 20, 'x');
  const std::string longId = '"' + std::string(300, 'i') + '"';
  for (const auto& [line, id] :
       {std::pair{R"({"jsonrpc":"2.0","method":"ping","pad":")" + pad + R"(","id":)" + longId + "}",
                  longId},
        std::pair{R"({"jsonrpc":"2.0","method":"ping","pad":")" + pad + R"(","\u0069d":"e"})",
                  std::string(R"("e")")}}) {
    server.Send(line + "\n");
    json::Value reply = ParseOrNull(server.Line(std::chrono::seconds(60)));
    EXPECT_EQ(At(reply, "id"), id) << json::Write(reply).substr(0, 400);
    EXPECT_EQ(At(reply, "error.code"), "-32600") << json::Write(reply).substr(0, 400);
  }
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
}

// What an agent may send that asks for nothing, or for nothing known: a tool
// call sent as a notification runs nothing and holds nothing up, a request
// without a method is refused with its id, an unknown tool's long name is not
// repeated whole, and a batch is refused whole, since 2025-03-26, the one
// version that has batches, is not offered: its client is answered with the
// older version it also speaks.
TEST_F(MCPServeFakeE2E, MessagesThatAskForNothingKnownRunNothing) {
  SeedV1Login();
  Route stalled = JsonRoute("GET", "/2.0/repositories/acme/app/pullrequests/1", 200, "{}");
  stalled.reply.stall_after = 0;
  bed_->Fake().AddRoute(stalled);
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})"
      "\n");
  EXPECT_THAT(server.Line(), ::testing::HasSubstr(R"("protocolVersion":"2024-11-05")"))
      << server.Err();
  server.Send(
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":1}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
      "\n");
  EXPECT_EQ(server.Line(std::chrono::seconds(20)), R"({"jsonrpc":"2.0","id":"p","result":{}})")
      << server.Err();
  server.Send(std::string(R"({"jsonrpc":"2.0","id":"m"})"
                          "\n") +
              R"({"jsonrpc":"2.0","id":"n","method":"tools/call","params":{"name":")" +
              std::string(200000, 'n') +
              R"("}})"
              "\n"
              R"([{"jsonrpc":"2.0","id":"b","method":"ping"}])"
              "\n" +
              contextGet(R"("c")"));
  // The tool calls are answered by the workers, the others in order.
  std::map<std::string, std::string> replies;
  for (int i = 0; i < 4; ++i) {
    std::string line = server.Line();
    json::Value reply = ParseOrNull(line);
    replies[reply.Find("id") ? json::Write(*reply.Find("id")) : "?"] = line;
  }
  EXPECT_THAT(replies[R"("m")"], ::testing::HasSubstr(R"("error":{"code":-32600,)"));
  EXPECT_THAT(replies["null"], ::testing::HasSubstr(R"("error":{"code":-32600,)"));
  EXPECT_THAT(replies[R"("n")"], ::testing::HasSubstr(R"("error":{"code":-32602,)"));
  EXPECT_LT(replies[R"("n")"].size(), 400u);
  EXPECT_THAT(replies[R"("c")"], ::testing::HasSubstr(R"("result")"));
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
  // The notification's pull request was never asked for.
  for (const std::string& line : RequestLines(bed_->Fake(), false)) {
    EXPECT_FALSE(line.ends_with("/pullrequests/1")) << line;
  }
}

}  // namespace
}  // namespace quinda::testbed::e2e
