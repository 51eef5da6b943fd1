/*
 * Checks the core read tools against scripted Bitbucket answers: the connection's context, one
 * pull request, and its diff read in windows. Most tests call through the fixture's server and
 * compare members of the envelope as written JSON, so strings appear with their quotes. The diff
 * tests follow the offsets and snapshot from one window to the next, which is how an agent must
 * read a long diff.
 */
#include "internal/app/mcp/tools/core_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/mcp/assembly/tools_testing.hpp"
#include "internal/security/secret_values.hpp"

namespace quinda::app {
namespace {

using CoreToolsTest = mcpToolsTest;

TEST_F(CoreToolsTest, ContextGetReportsThePolicyWithoutARequest) {
  json::Value env = Call("context_get", "{}");
  EXPECT_EQ(env.Find("schema_version")->Str(), "quinda.v1");
  // Members are gathered in their stored order, so the check below fixes the order as well as the
  // names.
  std::vector<std::string> keys;
  for (const auto& m : env.Members()) keys.push_back(m.first);
  EXPECT_THAT(keys, ::testing::ElementsAre("context", "data", "schema_version", "warnings"));
  EXPECT_EQ(json::Write(*env.Find("warnings")), "[]");
  EXPECT_EQ(Data(env, "policy"), "\"" + session_.Profile.Policy + "\"");
  EXPECT_EQ(env.Find("context")->Find("repository")->Str(), "ws/repo");
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
}

// Calls the handler directly, because the label depends on the session's login type and on the
// loader, and both are varied here.
TEST_F(CoreToolsTest, ContextGetLabels) {
  Session token = session_;
  token.Profile.AuthType = "access-token";
  // An access token with no loader has no label, which is written as null.
  auto none = mcpContextGet(token, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->output.Find("data")->Find("account_label")->IsNull());
  Session person = session_;
  person.Profile.AuthType = "api-token";
  // A loader that fails does not fail the call; the label then says that its source is
  // unavailable.
  auto unreadable = mcpContextGet(
      person, []() -> Result<config::AccountLabels> { return Fail("unreadable store"); });
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->output.Find("data")->Find("account_label")->Find("source")->Str(),
            "unavailable");
}

TEST_F(CoreToolsTest, PRGetReadsTheFrozenRepository) {
  h_.bitbucket.OnJSON("GET", kPR42, PullRequestJSON());
  json::Value env = Call("pr_get", R"({"pull_request_id":42})");
  EXPECT_EQ(Data(env, "title"), R"("Add <thing>")");
  // Members Bitbucket sends beyond the record are dropped.
  EXPECT_EQ(Data(env, "comment_count"), "<absent>");
  ASSERT_EQ(h_.bitbucket.Requests().size(), 1u);
}

// The text is ten bytes: ab at 0, é at 2, cd at 4, € at 6 and e at 9. The literal is split after
// the escapes because c, d and e are hex digits and would otherwise be read as part of them.
TEST_F(CoreToolsTest, DiffWindowsNeverSplitACharacter) {
  // "é" is two bytes and "€" three: windows of 4 bytes end before them.
  const std::string diff =
      "ab\xc3\xa9"
      "cd\xe2\x82\xac"
      "e";
  h_.bitbucket.OnJSON("GET", kPR42, PullRequestJSON());
  h_.bitbucket.On("GET", kRangeDiff, testsupport::Answer{200, {}, diff, Error()});
  // Limit 3 from 0 would cut é, so the window ends at 2. Limit 1 at 6 cannot hold the three bytes
  // of €, and offset 3 lies inside é; both are errors. Offset 99 is brought back to the end, 10,
  // and gives an empty last window.
  struct Case {
    std::string args;
    std::string text, offset, next, more, code;
  } cases[] = {
      {R"({"pull_request_id":42,"limit":3})", "ab", "0", "2", "true", ""},
      {R"({"pull_request_id":42,"limit":4,"offset":2,"snapshot":)" + SnapshotJSON() + "}",
       "\xc3\xa9"
       "cd",
       "2", "6", "true", ""},
      {R"({"pull_request_id":42,"limit":1,"offset":6,"snapshot":)" + SnapshotJSON() + "}", "", "",
       "", "", "diff_limit_too_small"},
      {R"({"pull_request_id":42,"limit":4,"offset":3,"snapshot":)" + SnapshotJSON() + "}", "", "",
       "", "", "diff_offset_invalid"},
      {R"({"pull_request_id":42,"limit":9,"offset":6,"snapshot":)" + SnapshotJSON() + "}",
       "\xe2\x82\xac"
       "e",
       "6", "10", "false", ""},
      {R"({"pull_request_id":42,"limit":9,"offset":99,"snapshot":)" + SnapshotJSON() + "}", "",
       "10", "10", "false", ""},
  };
  for (const Case& c : cases) {
    bool isError = false;
    json::Value env = Call("pr_diff_read", c.args, &isError);
    if (!c.code.empty()) {
      EXPECT_TRUE(isError) << c.args;
      EXPECT_EQ(Code(env), c.code) << c.args;
      continue;
    }
    ASSERT_FALSE(isError) << c.args << json::Write(env);
    EXPECT_EQ(Data(env, "text"), json::Write(json::Value::String(c.text))) << c.args;
    EXPECT_EQ(Data(env, "offset"), c.offset);
    EXPECT_EQ(Data(env, "next_offset"), c.next);
    EXPECT_EQ(Data(env, "has_more"), c.more);
    EXPECT_EQ(Data(env, "revision_check"), R"("immutable_comparison")");
    EXPECT_EQ(Data(env, "snapshot"), SnapshotJSON());
    if (c.more == "true") {
      // Only the first two rows have more to read. Their next call must repeat the limit, start at
      // next_offset and carry the snapshot, so that it can be sent as it stands.
      EXPECT_EQ(Data(env, "next_call"),
                R"({"arguments":{"limit":)" +
                    std::string(c.args.find("\"limit\":3") != std::string::npos ? "3" : "4") +
                    R"(,"offset":)" + c.next + R"(,"pull_request_id":42,"snapshot":)" +
                    SnapshotJSON() + R"(},"tool":"pr_diff_read"})");
    } else {
      EXPECT_EQ(Data(env, "next_call"), "null");
    }
  }
}

TEST_F(CoreToolsTest, DiffWindowsNeverHoldPartOfASecret) {
  // The token in the diff is masked before the windows are cut: a window
  // that ends inside it would otherwise show its first part.
  security::RememberCredentialSecrets({"diff-read-secret-token-42"});
  const std::string diff = "+line with diff-read-secret-token-42 here\n";
  h_.bitbucket.OnJSON("GET", kPR42, PullRequestJSON());
  h_.bitbucket.On("GET", kRangeDiff, testsupport::Answer{200, {}, diff, Error()});
  std::string joined;
  std::string offset = "0";
  // The masked line has 27 bytes, so windows of 20 need two calls; the bound of three stops a loop
  // whose offset does not advance.
  for (int call = 0; call < 3 && offset != "done"; ++call) {
    bool isError = false;
    json::Value env = Call("pr_diff_read",
                           R"({"pull_request_id":42,"limit":20,"offset":)" + offset +
                               R"(,"snapshot":)" + SnapshotJSON() + "}",
                           &isError);
    ASSERT_FALSE(isError) << json::Write(env);
    const std::string text(env.Find("data")->Find("text")->Str());
    // The token starts at byte 11, so an unmasked first window of 20 bytes would end in exactly
    // these nine characters.
    EXPECT_EQ(text.find("diff-read"), std::string::npos) << text;
    joined += text;
    offset = Data(env, "has_more") == "true" ? Data(env, "next_offset") : "done";
  }
  EXPECT_EQ(joined, "+line with [redacted] here\n");
}

TEST_F(CoreToolsTest, DiffReadRefusesAMovedHead) {
  // A snapshot of other heads is refused before the diff is read; a head
  // that moves while the diff is read fails the window.
  h_.bitbucket.OnJSON("GET", kPR42, PullRequestJSON());
  // Fails the test if the diff is requested although the snapshot is stale.
  h_.bitbucket.Never("GET", "/2.0/repositories/ws/repo/diff/aaaaaaaaaaaa..bbbbbbbbbbbb");
  bool isError = false;
  json::Value old = Call("pr_diff_read",
                         R"({"pull_request_id":42,"limit":9,"offset":0,"snapshot":)" +
                             SnapshotJSON("cccccccccccc") + "}",
                         &isError);
  EXPECT_TRUE(isError);
  EXPECT_EQ(Code(old), "stale_review_snapshot");

  // A second harness starts without the scripts above, including the one that forbids the diff.
  testing::prHarness moving;
  session_ = moving.OpenSession();
  // The first answer serves the check before the diff is read and the second the check after it,
  // by which time the head has moved.
  moving.bitbucket.OnSequence(
      "GET", kPR42, {JSONAnswer(PullRequestJSON()), JSONAnswer(PullRequestJSON("cccccccccccc"))});
  moving.bitbucket.On("GET", kRangeDiff, testsupport::Answer{200, {}, "diff", Error()});
  auto server = buildMCPServer(*moving.t.app, session_, Config());
  mcp::testing::Session s(*server);
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pr_diff_read",)"
         R"("arguments":{"pull_request_id":42,"limit":9}}})");
  json::Value reply = s.NextJSON();
  EXPECT_EQ(Code(*reply.Find("result")->Find("structuredContent")), "stale_review_snapshot");
}

}  // namespace
}  // namespace quinda::app
