// An agent reviewing through `quinda mcp serve`: the review and merge of a
// pull request, the review tools' diff windows and their masking, and review
// answers at the edges of their records, stale or of an earlier snapshot.
#include <map>

#include "cmd/quinda/mcp_fake_e2e_testing.hpp"
#include "internal/app/mcp/records/review_cursor.hpp"

namespace quinda::testbed::e2e {
namespace {

// An agent reads a pull request and its diff, comments, submits a review and
// merges with a grant, every result checked by the SDK client.
TEST_F(MCPServeFakeE2E, AnAgentReviewsAndMergesAPullRequest) {
  SeedV1Login("admin");
  AddReviewWorld(bed_->Fake(), "/2.0/repositories/acme/app");

  const std::string file = WriteConnection(
      "v1.json", std::string(R"({"schema_version":"quinda.mcp-config.v1","profile":"work",)") +
                     R"("repository":"acme/app","repository_uuid":")" + kServeRepoUUID +
                     R"(","enabled_tools":["pr_comment_create","pr_review_submit","pr_merge"],)" +
                     R"("merge_grants":[{"pull_request_id":7,"expected_source_head":")" +
                     kReviewSource + R"(","expected_destination_head":")" + kReviewDestination +
                     R"("}]})");
  const std::string calls = ReviewCalls("", "");
  json::Value s = SDK(file, 18, kToken, calls);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  const json::Value* results = s.Find("calls");
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->Items().size(), 5u);
  for (const json::Value& call : results->Items()) {
    EXPECT_EQ(At(call, "isError"), "false") << json::Write(call);
    EXPECT_EQ(At(call, "result.schema_version"), R"("quinda.v1")") << json::Write(call);
  }
  const auto& r = results->Items();
  EXPECT_EQ(At(r[0], "result.data.title"), R"("T")");
  EXPECT_EQ(At(r[1], "result.data.revision_check"), R"("immutable_comparison")");
  EXPECT_EQ(At(r[1], "result.data.has_more"), "false");
  EXPECT_EQ(At(r[2], "result.data.comment"), R"({"id":100})");
  EXPECT_EQ(At(r[3], "result.data.completed"), R"(["inline:c1","summary","decision"])");
  EXPECT_EQ(At(r[4], "result.data.state"), R"("merged")");
  std::vector<std::string> writes;
  for (const std::string& line : RequestLines(bed_->Fake(), false)) {
    if (!line.starts_with("GET ")) writes.push_back(line);
  }
  EXPECT_THAT(writes, ::testing::ElementsAre(
                          "POST " + kReviewPR + "/comments", "POST " + kReviewPR + "/comments",
                          "POST " + kReviewPR + "/comments", "POST " + kReviewPR + "/approve",
                          "POST " + kReviewPR + "/merge"));
}

// An agent reviews a pull request through the two review tools alone,
// following every next_call until none is left; the SDK checks each result
// against the tool's output schema. The fake filters the diff and the diff
// statistics by path as Bitbucket does, so every file's focused read is
// verified on its own.
TEST_F(MCPServeFakeE2E, AnAgentReviewsAPullRequestThroughTheReviewTools) {
  SeedV1Login();
  const std::string repo = "/2.0/repositories/acme/%7B11111111-2222-3333-4444-555555555555%7D";
  const std::string pr = repo + "/pullrequests/7";
  const std::string side =
      std::string(R"("repository":{"uuid":")") + kServeRepoUUID + R"(","full_name":"acme/app"}})";
  bed_->Fake().AddRoute(JsonRoute(
      "GET", pr, 200,
      std::string(R"({"id":7,"title":"Review me","description":"Why & how","state":"OPEN",)") +
          R"("author":{"uuid":"{aaaaaaaa-0000-0000-0000-000000000001}","display_name":"Ada"},)" +
          R"("participants":[],"source":{"branch":{"name":"f"},"commit":{"hash":")" +
          kReviewSource + "\"}," + side +
          R"(,"destination":{"branch":{"name":"main"},"commit":{"hash":")" + kReviewDestination +
          "\"}," + side + "}"));
  // Three files with 1200 changed lines each, one of them with a space in its
  // name: too large for the overview's diff, so it is read in ranges.
  std::map<std::string, std::string> files;
  for (const char* name : {"a.txt", "b c.txt", "d\xc3\xa9.txt"}) {
    std::string d = std::string("diff --git a/") + name + " b/" + name + "\n--- a/" + name +
                    "\t\n+++ b/" + name + "\t\n@@ -1,600 +1,600 @@\n";
    for (int i = 0; i < 600; ++i) d += "-old " + std::to_string(i) + "\n";
    for (int i = 0; i < 600; ++i) d += "+n\xc3\xa9w " + std::to_string(i) + "\n";
    files[name] = d;
  }
  auto selected = [](const RecordedRequest& req) { return req.Param("path"); };
  Route diff;
  diff.method = "GET";
  diff.path = repo + "/diff/aaaaaaaaaaaa..bbbbbbbbbbbb";
  diff.respond = [files, selected](const RecordedRequest& req) {
    Reply r;
    r.headers = {{"Content-Type", "text/plain"}};
    for (const auto& [name, text] : files) {
      if (!selected(req) || *selected(req) == name) r.body += text;
    }
    return r;
  };
  bed_->Fake().AddRoute(diff);
  Route stat;
  stat.method = "GET";
  stat.path = repo + "/diffstat/aaaaaaaaaaaa..bbbbbbbbbbbb";
  stat.respond = [files, selected](const RecordedRequest& req) {
    Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    std::string values;
    for (const auto& [name, text] : files) {
      if (selected(req) && *selected(req) != name) continue;
      json::Value path = json::Value::String(name);
      values += std::string(values.empty() ? "" : ",") + R"({"status":"modified","old":{"path":)" +
                json::Write(path) + R"(},"new":{"path":)" + json::Write(path) +
                R"(},"lines_added":600,"lines_removed":600})";
    }
    r.body = R"({"values":[)" + values + "]}";
    return r;
  };
  bed_->Fake().AddRoute(stat);
  bed_->Fake().AddRoute(
      JsonRoute("GET", pr + "/statuses", 200, R"({"values":[{"key":"ci","state":"SUCCESSFUL"}]})"));
  bed_->Fake().AddRoute(JsonRoute("GET", pr + "/tasks", 200, R"({"values":[]})"));
  std::vector<std::vector<std::string>> comments(2);
  for (int i = 1; i <= 50; ++i) {
    comments[(i - 1) / 25].push_back(R"({"id":)" + std::to_string(i) +
                                     R"(,"content":{"raw":"comment )" + std::to_string(i) +
                                     R"("},"user":{"display_name":"Bo"}})");
  }
  bed_->Fake().AddRoute(PaginatedRoute(pr + "/comments", comments));

  json::Value s = Node("review_client.mjs", {V1File(kServeRepoUUID), "7", "16384"}, kToken);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  std::string whole;
  for (const auto& [name, text] : files) whole += text;
  EXPECT_EQ(s.Find("diff")->Str(), whole);
  const json::Value& finals = *s.Find("finals");
  // Each file's own diff is verified; the whole diff's last range and the
  // comments' second page stay partial, as they do not prove what came before.
  for (const char* name : {"diff:a.txt", "diff:b c.txt", "diff:d\xc3\xa9.txt"}) {
    const json::Value* f = finals.Find(name);
    ASSERT_NE(f, nullptr) << name << " " << json::Write(finals);
    EXPECT_THAT(f->Str(), ::testing::AnyOf("complete", "partial/continued_range")) << name;
  }
  EXPECT_EQ(At(finals, "diff"), R"("partial/continued_range")");
  EXPECT_EQ(At(finals, "comments"), R"("partial/continued_page")");
  for (const auto& [name, status] : finals.Members()) {
    EXPECT_EQ(status.Str().find("unavailable"), std::string::npos) << name;
  }
}

// A diff full of the login's token, read by an agent through the review
// tools in ranges at the smallest limit: each range is cut from the diff
// masked whole, so the ranges joined hold the replacement and never the token
// put back together from the halves of two ranges.
TEST_F(MCPServeFakeE2E, NoReviewDiffRangeHoldsPartOfTheLoginsToken) {
  SeedV1Login();
  const std::string repo = "/2.0/repositories/acme/%7B11111111-2222-3333-4444-555555555555%7D";
  const std::string pr = repo + "/pullrequests/7";
  bed_->Fake().AddRoute(JsonRoute("GET", pr, 200, ReviewPRAt(kReviewSource)));
  const int lines = 3000;
  std::string diff = "diff --git a/t.txt b/t.txt\n--- a/t.txt\t\n+++ b/t.txt\t\n@@ -0,0 +1," +
                     std::to_string(lines) + " @@\n";
  std::string masked = diff;
  for (int i = 0; i < lines; ++i) {
    diff += "+" + std::string(i % 3, 'x') + "env-secretenv-secret\n";
    masked += "+" + std::string(i % 3, 'x') + "[redacted][redacted]\n";
  }
  bed_->Fake().AddRoute(TextRoute(repo + "/diff/aaaaaaaaaaaa..bbbbbbbbbbbb", 200, diff));
  bed_->Fake().AddRoute(
      JsonRoute("GET", repo + "/diffstat/aaaaaaaaaaaa..bbbbbbbbbbbb", 200,
                R"({"values":[{"status":"modified","old":{"path":"t.txt"},"new":{"path":"t.txt"},)"
                R"("lines_added":)" +
                    std::to_string(lines) + R"(,"lines_removed":0}]})"));
  for (const char* list : {"/statuses", "/tasks", "/comments"}) {
    bed_->Fake().AddRoute(JsonRoute("GET", pr + list, 200, R"({"values":[]})"));
  }

  json::Value s = Node("review_client.mjs", {V1File(kServeRepoUUID), "7", "16384"}, kToken);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s).substr(0, 4096);
  const std::string joined(s.Find("diff")->Str());
  EXPECT_EQ(joined.find("env-secret"), std::string::npos);
  EXPECT_TRUE(joined == masked);
  EXPECT_GT(*s.Find("reads")->AsInt64(), 3);
}

// A diff of control characters, each written as six bytes in the structured
// result and seven more in the text that repeats it, read at the largest
// limit by the SDK client, which closes the session on an answer line over
// 10 MiB: every window ends where its answer reaches the line bound, the next
// call starts exactly there, and the windows joined are the whole diff, the
// login's token in it masked.
TEST_F(MCPServeFakeE2E, TheSDKClientReadsADiffOfControlCharactersWholeAtTheLargestLimit) {
  SeedV1Login();
  bed_->Fake().AddRoute(JsonRoute("GET", kReviewPR, 200, ReviewPRAt(kReviewSource)));
  std::string line = "+";
  for (char c = 1; c < 0x20; ++c) {
    if (c != '\n') line += c;
  }
  line += "\n";
  std::string diff = "diff --git a/f.bin b/f.bin\n--- a/f.bin\n+++ b/f.bin\n@@ -0,0 +1 @@\n";
  std::string masked = diff;
  for (int i = 0; diff.size() < (5u << 19); ++i) {
    const bool secret = i % 4096 == 0;
    diff += secret ? "+env-secret\n" : line;
    masked += secret ? "+[redacted]\n" : line;
  }
  bed_->Fake().AddRoute(
      TextRoute("/2.0/repositories/acme/app/diff/aaaaaaaaaaaa..bbbbbbbbbbbb", 200, diff));
  const std::string expected = bed_->Home() + "/expected.diff";
  WriteFile(expected, masked);

  json::Value s =
      Node("diff_reader.mjs", {V1File(kServeRepoUUID), "7", "1048576", expected}, kToken);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s).substr(0, 4096);
  EXPECT_EQ(At(s, "equal"), "true");
  // What a window's text takes in its answer line: escaped once in the
  // structured result and again in the text item.
  auto written = [&](int64_t from, int64_t to) {
    int64_t n = 0;
    for (int64_t i = from; i < to; ++i) {
      const char c = masked[static_cast<std::size_t>(i)];
      n += c == '\n' || c == '\t' || c == '\b' || c == '\f' || c == '\r' ? 5
           : c >= 0 && c < 0x20                                          ? 13
                                                                         : 2;
    }
    return n;
  };
  const auto& windows = s.Find("windows")->Items();
  ASSERT_GT(windows.size(), 1u);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const int64_t from = *windows[i].Items()[0].AsInt64();
    const int64_t to = *windows[i].Items()[1].AsInt64();
    EXPECT_LE(written(from, to), int64_t{4} << 20) << i;
    // Each window but the last ends where the line bound falls, well before
    // the limit: its answer is within a few KiB of the bound.
    if (i + 1 < windows.size()) {
      EXPECT_LT(to - from, 1048576) << i;
      EXPECT_GT(written(from, to), (int64_t{4} << 20) - 8192) << i;
    }
  }
  EXPECT_EQ(*windows.back().Items()[1].AsInt64(), static_cast<int64_t>(masked.size()));
}

// Pull requests at the edges of what the review records allow, beside
// AddReviewWorld's pull request 7 under base: 11 with "participants": null,
// 12 without references but a commit of its own and 13 with a hash that is
// no text; and pull request 7's checks, whose next link names the page after
// the last a cursor may. (Line counts that wrap are no JSON number the SDK's
// client reads exactly; the review tools' own tests cover them.)
void AddReviewEdgeWorld(FakeBitbucket& fake, const std::string& base) {
  const std::string pr = base + "/pullrequests/";
  fake.AddRoute(JsonRoute(
      "GET", pr + "7/statuses", 200,
      R"({"values":[{"key":"ci","state":"SUCCESSFUL"}],"next":"https://api.bitbucket.org)" + pr +
          R"(7/statuses?page=2147483647&pagelen=1"})"));
  const std::string repo = std::string(R"("repository":{"uuid":")") + kServeRepoUUID + "\"}";
  auto body = [](int id, const std::string& members) {
    return R"({"id":)" + std::to_string(id) + R"(,"title":"T","description":"","state":"OPEN",)" +
           members + "}";
  };
  auto sides = [&](const std::string& source, const std::string& destination) {
    return R"("source":{"branch":{"name":"f"},"commit":{"hash":")" + source + "\"}," + repo +
           R"(},"destination":{"branch":{"name":"main"},"commit":{"hash":")" + destination +
           "\"}," + repo + "}";
  };
  fake.AddRoute(
      JsonRoute("GET", pr + "11", 200,
                body(11, sides(kReviewSource, kReviewDestination) + R"(,"participants":null)")));
  fake.AddRoute(JsonRoute("GET", pr + "12", 200, body(12, R"("commit":{"hash":"aaaaaaaaaaaa"})")));
  fake.AddRoute(JsonRoute(
      "GET", pr + "13", 200,
      body(13, R"("source":{"commit":{"hash":7},)" + repo +
                   R"(},"destination":{"commit":{"hash":"bbbbbbbbbbbb"},)" + repo + "}")));
  Route lists;
  lists.method = "GET";
  lists.path = pr + "*";
  lists.when = [](const RecordedRequest& r) {
    return r.path.ends_with("/statuses") || r.path.ends_with("/tasks") ||
           r.path.ends_with("/comments");
  };
  lists.reply.headers = {{"Content-Type", "application/json"}};
  lists.reply.body = R"({"values":[]})";
  fake.AddRoute(lists);
  AddReviewWorld(fake, base);
}

// The calls of AddReviewEdgeWorld; extra is added to each call's arguments.
std::string ReviewEdgeCalls(const std::string& extra) {
  app::reviewCursor last;
  last.revision_check = "immutable_comparison";
  last.component = "checks";
  last.snapshot = {"quinda.review-snapshot.v1", kServeRepoUUID, 7, kReviewSource,
                   kReviewDestination};
  last.page = 2147483646;
  last.page_size = 1;
  last.limit = 262144;
  auto overview = [&](int id) {
    return R"({"name":"pr_review_context","arguments":{"pull_request_id":)" + std::to_string(id) +
           extra + "}}";
  };
  return "[" + overview(11) + "," + overview(12) + "," + overview(13) +
         R"(,{"name":"pr_review_read","arguments":{"pull_request_id":7,"snapshot":)" +
         json::Write(json::Encode(last.snapshot)) + R"(,"component":"checks","page_size":1,)" +
         R"("cursor":")" + app::encodeReviewCursor(last) + "\"" + extra + "}}]";
}

// Each call of ReviewEdgeCalls ends as its record rules say: a refusal of the
// whole call, or the one component unavailable.
void ExpectReviewEdges(const json::Value& summary) {
  ASSERT_EQ(At(summary, "ok"), "true") << json::Write(summary);
  const auto& calls = summary.Find("calls")->Items();
  ASSERT_EQ(calls.size(), 4u);
  auto completion = [](const json::Value& c) {
    return At(c, "status") + "/" + At(c, "reason_code");
  };
  const json::Value* overview = calls[0].Find("result")->Find("data");
  ASSERT_EQ(At(calls[0], "isError"), "false") << json::Write(calls[0]);
  EXPECT_EQ(completion(*overview->Find("completeness")->Find("participants")),
            R"("unavailable"/"content_unavailable")");
  EXPECT_EQ(At(*overview, "participants"), "null");
  EXPECT_EQ(At(calls[1], "result.code"), R"("review_snapshot_unavailable")")
      << json::Write(calls[1]);
  EXPECT_EQ(At(calls[2], "result.code"), R"("invalid_list_page")") << json::Write(calls[2]);
  ASSERT_EQ(At(calls[3], "isError"), "false") << json::Write(calls[3]);
  const json::Value* read = calls[3].Find("result")->Find("data");
  EXPECT_EQ(completion(*read->Find("completeness")), R"("unavailable"/"content_unavailable")");
  EXPECT_EQ(At(*read, "next_call"), "null");
}

TEST_F(MCPServeFakeE2E, ReviewAnswersAtTheEdgesOfTheirRecords) {
  SeedV1Login();
  AddReviewEdgeWorld(bed_->Fake(), kReviewedV1);
  ExpectReviewEdges(SDK(V1File(kServeRepoUUID), 15, kToken, ReviewEdgeCalls("")));
}

TEST_F(MCPTargetedFakeE2E, ReviewAnswersAtTheEdgesOfTheirRecordsKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  AddReviewEdgeWorld(bed_->Fake(), kPinned);
  ExpectReviewEdges(SDK(Connection(APILogin(), "accessible", {}), 18, {},
                        ReviewEdgeCalls(R"(,"repository":"acme/app")")));
}

// A review whose pull request moves after the overview: every further read
// is refused with the stale snapshot's error record, which the agent sees.
TEST_F(MCPServeFakeE2E, AReviewThatGoesStaleHandsTheAgentItsErrorRecords) {
  SeedV1Login();
  const std::string pr = kReviewedV1 + "/pullrequests/7";
  // The overview reads the heads when it begins and when it ends.
  Route before = JsonRoute("GET", pr, 200, ReviewPRAt(kReviewSource));
  before.times = 2;
  bed_->Fake().AddRoute(before);
  bed_->Fake().AddRoute(JsonRoute("GET", pr, 200, ReviewPRAt("cccccccccccc")));
  AddPagedReviewWorld(bed_->Fake(), kReviewedV1, kReviewedV1);
  json::Value s = Node("review_client.mjs", {V1File(kServeRepoUUID), "7", "1048576"}, kToken);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  const auto& errors = s.Find("errors")->Items();
  ASSERT_FALSE(errors.empty()) << json::Write(s);
  for (const json::Value& e : errors) {
    EXPECT_EQ(At(e, "tool"), R"("pr_review_read")");
    EXPECT_EQ(At(e, "schema_version"), R"("quinda.mcp-error.v2")");
    EXPECT_EQ(At(e, "code"), R"("stale_review_snapshot")");
  }
}

// A page cursor handed out before the pull request moved names a page of the
// earlier state: brought back with the current snapshot it is refused, so
// the agent restarts the list rather than skip its first page.
TEST_F(MCPServeFakeE2E, AReviewCursorOfAnEarlierSnapshotIsRefused) {
  SeedV1Login();
  AddPagedReviewWorld(bed_->Fake(), kReviewedV1, kReviewedV1);
  auto checks = [](const char* source, const std::string& cursor) {
    return std::string(R"({"name":"pr_review_read","arguments":{"pull_request_id":7,)") +
           R"("snapshot":{"schema_version":"quinda.review-snapshot.v1","repository_uuid":")" +
           kServeRepoUUID + R"(","pull_request_id":7,"source_hash":")" + source +
           R"(","destination_hash":")" + kReviewDestination + R"("},"component":"checks")" +
           (cursor.empty() ? "" : R"(,"cursor":")" + cursor + "\"") + "}}";
  };
  json::Value before =
      SDK(V1File(kServeRepoUUID), 15, kToken, "[" + checks(kReviewSource, "") + "]");
  ASSERT_EQ(At(before, "ok"), "true") << json::Write(before);
  const json::Value& page1 = before.Find("calls")->Items().at(0);
  ASSERT_EQ(At(page1, "isError"), "false") << json::Write(page1);
  const std::string cursor(page1.Find("result")
                               ->Find("data")
                               ->Find("next_call")
                               ->Find("arguments")
                               ->Find("cursor")
                               ->Str());

  // The source branch moves on; the first page of the new state is read, and
  // the cursor of the earlier one is brought back with the new snapshot.
  bed_->Fake().ClearRoutes();
  SeedV1Login();
  bed_->Fake().AddRoute(
      JsonRoute("GET", kReviewedV1 + "/pullrequests/7", 200, ReviewPRAt("cccccccccccc")));
  AddPagedReviewWorld(bed_->Fake(), kReviewedV1, kReviewedV1);
  json::Value after =
      SDK(V1File(kServeRepoUUID), 15, kToken,
          "[" + checks("cccccccccccc", "") + "," + checks("cccccccccccc", cursor) + "]");
  ASSERT_EQ(At(after, "ok"), "true") << json::Write(after);
  const auto& calls = after.Find("calls")->Items();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(At(calls[0], "isError"), "false") << json::Write(calls[0]);
  EXPECT_EQ(At(calls[1], "isError"), "true") << json::Write(calls[1]);
  EXPECT_EQ(At(calls[1], "result.schema_version"), R"("quinda.mcp-error.v2")");
  EXPECT_EQ(At(calls[1], "result.code"), R"("invalid_continuation")");
}

}  // namespace
}  // namespace quinda::testbed::e2e
