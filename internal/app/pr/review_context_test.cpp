/*
 * Runs the collector against a scripted Bitbucket and checks the record it returns. World scripts
 * one pull request whose diffstat names a single file, and Build runs the collector on it with a
 * chosen budget; tests that need other answers script their own. Budgets are picked so that the
 * diff, the brackets and the comments end exactly on or one byte past a limit, which makes the
 * expected byte counts part of what is tested. The remaining tests cover failed diff reads, path
 * mismatches, page bounds, a moved head and the mapping from error to omission type.
 */
#include "internal/app/pr/review_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/pr/testing.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using testing::kPR42;
using testing::kRangeDiff;
using testing::kRangeDiffstat;
using testing::PullRequestJSON;
using testsupport::Answer;
using testsupport::JSONAnswer;

// The eight arguments every continuation ends with.
const std::vector<std::string> kPinnedArgs{"--profile",
                                           "work",
                                           "--expected-source-head",
                                           "aaaaaaaaaaaa",
                                           "--expected-destination-head",
                                           "bbbbbbbbbbbb",
                                           "--expected-repo-uuid",
                                           "{11111111-2222-3333-4444-555555555555}"};

// Takes the command up to its own arguments and appends the pinned ones, in the same order in
// which pinContinuations adds them.
std::vector<std::string> Continuation(std::vector<std::string> head) {
  head.insert(head.end(), kPinnedArgs.begin(), kPinnedArgs.end());
  return head;
}

// A plain-text answer, the form in which these tests serve a diff, or a failed read of one when
// given another status.
Answer Text(std::string body, int status = 200) {
  Answer a;
  a.status = status;
  a.headers.Set("Content-Type", "text/plain");
  a.body = std::move(body);
  return a;
}

// One page of a list with no "next" link, so the walk ends after it. The wrapper alone is 13
// bytes, which is what an empty list reports as its bytes.
std::string Page(const std::string& values) {
  return R"({"values":[)" + values + "]}";
}

// A diff of the one file "f.txt" whose body is padded to exactly n bytes.
std::string DiffOf(std::size_t n, const std::string& tail = "") {
  // The header line and the plus sign take 28 bytes, so n must be at least 28 plus the size of
  // tail; with less, the unsigned subtraction below would wrap around. The tail comes last, so a
  // test knows at which offset it starts: n minus its size.
  std::string d = "diff --git a/f.txt b/f.txt\n+";
  d.append(n - d.size() - tail.size(), 'x');
  return d + tail;
}

class ReviewContextTest : public ::testing::Test {
 protected:
  // Pull request 42 in one repository, a diffstat of "f.txt", no tasks or
  // checks, the given diff and comments.
  void World(Answer diff, const std::string& comments = "") {
    h_.bitbucket.On("GET", kPR42, JSONAnswer(PullRequestJSON()));
    // The path equals the one in DiffOf's header, so a diff that keeps its header gives no
    // mismatch omission. The 1.0 shows whether number text survives into the record.
    h_.bitbucket.On("GET", kRangeDiffstat,
                    JSONAnswer(Page(R"({"new":{"path":"f.txt"},"old":{"path":"f.txt"},"z":1.0})")));
    h_.bitbucket.On("GET", std::string(kPR42) + "/tasks", JSONAnswer(Page("")));
    // This one status becomes the record's single check.
    h_.bitbucket.On("GET", std::string(kPR42) + "/statuses", JSONAnswer(Page(R"({"state":"OK"})")));
    h_.bitbucket.On("GET", kRangeDiff, std::move(diff));
    // Tests that build without comments, or fail before reaching them, do not request this path.
    h_.bitbucket.Allow("GET", std::string(kPR42) + "/comments", JSONAnswer(Page(comments)));
  }
  // Comments are on unless a test turns them off, and no snapshot is expected unless one is given.
  Result<prx::ReviewContext> Build(int64_t budget, bool comments = true,
                                   std::optional<prx::ReviewSnapshot> expected = std::nullopt) {
    return buildReviewContext(Context::Background(), s_, 42, budget, comments, expected);
  }
  static std::string JSONOf(const prx::Completeness& c) { return json::Write(json::Encode(c)); }

  testing::prHarness h_;
  // Declared after h_, since it is opened from it and members are constructed in order of
  // declaration.
  Session s_ = h_.OpenSession();
};

TEST_F(ReviewContextTest, ReadsInOrderAndPublishesTheWholeRecord) {
  // The comments are served as 2, then 1, so the record also shows the sorting by id. The budget
  // of 1 MiB is far above what is needed, so nothing is cut.
  World(Text("diff --git a/f.txt b/f.txt\n+x\n"), R"({"id":2,"n":1.50},{"id":1})");
  auto rc = Build(1 << 20);
  ASSERT_TRUE(rc) << rc.error().Message();
  // The pull request is read first and again at the end, around all the components. The diffstat
  // precedes the diff because its paths are needed to check the diff.
  EXPECT_THAT(
      h_.bitbucket.Targets(),
      ElementsAre(
          "GET " + std::string(kPR42),
          "GET " + std::string(kRangeDiffstat) + "?pagelen=50&topic=true",
          "GET " + std::string(kPR42) + "/tasks?pagelen=50&q=state%3D%22UNRESOLVED%22",
          "GET " + std::string(kPR42) + "/statuses?pagelen=50", "GET " + std::string(kRangeDiff),
          "GET " + std::string(kPR42) + "/comments?pagelen=50", "GET " + std::string(kPR42)));
  const std::string text = json::Write(json::Encode(*rc));
  // bytes means different things by component. Lists count the response: the check's 14 bytes plus
  // the 13 of its page give 27, and the diffstat's 55 plus 13 give 68. The diff counts its 30
  // bytes of text, and the comments count their encoded array, 2 + 8 + 1 + 17 = 28. Counts of zero
  // or never set, such as the items of tasks and diff, do not appear in the output.
  EXPECT_EQ(
      text,
      R"({"snapshot":{"schema_version":"quinda.review-snapshot.v1",)"
      R"("repository_uuid":"{11111111-2222-3333-4444-555555555555}","pull_request_id":42,)"
      R"("source_hash":"aaaaaaaaaaaa","destination_hash":"bbbbbbbbbbbb"},)"
      R"("revision_check":"immutable_comparison","schema_version":"review_context.v1",)"
      R"("repository_uuid":"{11111111-2222-3333-4444-555555555555}","pull_request_id":42,)"
      R"("source_hash":"aaaaaaaaaaaa","destination_hash":"bbbbbbbbbbbb",)"
      R"("metadata":{"id":42,"title":"Add <thing>","description":"d","state":"OPEN",)"
      R"("source":{"branch":{"name":"feature"},"commit":{"hash":"aaaaaaaaaaaa"},)"
      R"("repository":{"uuid":"{11111111-2222-3333-4444-555555555555}","full_name":"ws/repo"}},)"
      R"("destination":{"branch":{"name":"main"},"commit":{"hash":"bbbbbbbbbbbb"},)"
      R"("repository":{"uuid":"{11111111-2222-3333-4444-555555555555}","full_name":"ws/repo"}},)"
      R"("participants":[{"role":"REVIEWER","approved":false,"state":"",)"
      R"("user":{"display_name":"Ada","uuid":"{u}"}}]},)"
      R"("participants":[{"role":"REVIEWER","approved":false,"state":"",)"
      R"("user":{"display_name":"Ada","uuid":"{u}"}}],)"
      R"("checks":[{"state":"OK"}],"unresolved_tasks":[],)"
      R"("diffstat":[{"new":{"path":"f.txt"},"old":{"path":"f.txt"},"z":1.0}],)"
      R"("file_manifest":["f.txt"],"diff":"diff --git a/f.txt b/f.txt\n+x\n",)"
      R"("comments":[{"id":1},{"id":2,"n":1.50}],)"
      R"("completeness":{"checks":{"complete":true,"bytes":27,"items":1,"omissions":[]},)"
      R"("comments":{"complete":true,"bytes":28,"items":2,"omissions":[]},)"
      R"("diff":{"complete":true,"bytes":30,"omissions":[]},)"
      R"("diffstat":{"complete":true,"bytes":68,"items":1,"omissions":[]},)"
      R"("metadata":{"complete":true,"items":1,"omissions":[]},)"
      R"("tasks":{"complete":true,"bytes":13,"omissions":[]}}})");
}

// The boundary from below: 100 is not greater than 100, so there is no cut and no omission.
TEST_F(ReviewContextTest, DiffOfExactlyTheBudgetIsWhole) {
  World(Text(DiffOf(100)));
  auto rc = Build(100, false);
  ASSERT_TRUE(rc) << rc.error().Message();
  EXPECT_EQ(rc->diff.size(), 100u);
  EXPECT_EQ(JSONOf(rc->completeness["diff"]), R"({"complete":true,"bytes":100,"omissions":[]})");
  // Comments left out: complete, nothing measured, nothing read.
  EXPECT_EQ(JSONOf(rc->completeness["comments"]), R"({"complete":true,"omissions":[]})");
  // Leaving comments out must also save the request, not merely drop its result.
  EXPECT_EQ(h_.bitbucket.Uses("GET", std::string(kPR42) + "/comments"), 0);
}

TEST_F(ReviewContextTest, OneByteOverTheBudgetLeavesASplitCharacterOut) {
  // The budget of 100 ends inside the last, three-byte character.
  World(Text(DiffOf(101, "\xe2\x82\xac")), R"({"id":1})");
  auto rc = Build(100);
  ASSERT_TRUE(rc) << rc.error().Message();
  // The character takes offsets 98 to 100, so the cut moves from 100 back to 98, its first byte.
  // The header is kept, hence the single omission: the manifest's "f.txt" is still found in the
  // shortened diff.
  EXPECT_EQ(rc->diff, DiffOf(101, "\xe2\x82\xac").substr(0, 98));
  const prx::Completeness& d = rc->completeness["diff"];
  EXPECT_FALSE(d.complete);
  EXPECT_EQ(d.bytes, 98);
  ASSERT_EQ(d.omissions.size(), 1u);
  EXPECT_EQ(d.omissions[0],
            (prx::Omission{"client_budget", "diff", "diff exceeded review-context budget",
                           Continuation({"quinda", "pr", "diff", "42", "--repo", "ws/repo",
                                         "--output", "raw"})}));
  // Two bytes remain, which hold the brackets but not the comment.
  EXPECT_TRUE(rc->comments.empty());
  const prx::Completeness& c = rc->completeness["comments"];
  EXPECT_EQ(JSONOf(c), R"({"complete":false,"bytes":2,"omissions":[{"type":"client_budget",)"
                       R"("component":"comments","detail":"comments exceeded remaining )"
                       R"(review-context budget","continuation":["quinda","pr","comment",)"
                       R"("list","42","--repo","ws/repo","--profile","work",)"
                       R"("--expected-source-head","aaaaaaaaaaaa",)"
                       R"("--expected-destination-head","bbbbbbbbbbbb",)"
                       R"("--expected-repo-uuid","{11111111-2222-3333-4444-555555555555}"]}]})");
}

TEST_F(ReviewContextTest, BudgetOfOneBeforeAMultiByteCharacter) {
  // The body is one two-byte character. The cut starts at 1, lands on a continuation byte and goes
  // back to 0, so the diff is empty and the budget of 1 stays unspent.
  World(Text("\xc3\xa9"));
  auto rc = Build(1);
  ASSERT_TRUE(rc) << rc.error().Message();
  EXPECT_EQ(rc->diff, "");
  const prx::Completeness& d = rc->completeness["diff"];
  EXPECT_EQ(d.bytes, 0);
  // The budget cut comes first, then the path check, which finds no header at all in the empty
  // diff while the manifest lists "f.txt".
  ASSERT_EQ(d.omissions.size(), 2u);
  EXPECT_EQ(d.omissions[0].type, "client_budget");
  EXPECT_EQ(
      d.omissions[1],
      (prx::Omission{"diffstat_mismatch", "diff", "diffstat path absent from parsed diff: f.txt",
                     Continuation({"quinda", "pr", "diff", "42", "--repo", "ws/repo"})}));
  // One byte left: no comment was kept and nothing is measured.
  EXPECT_EQ(rc->completeness["comments"].bytes, 0);
  EXPECT_EQ(rc->completeness["comments"].items, 0);
  EXPECT_TRUE(rc->completeness["comments"].complete);  // there were none
}

TEST_F(ReviewContextTest, FailedDiffReadsBecomeOmissionsAndLeaveTheBudgetToComments) {
  struct Case {
    const char* name;
    Answer answer;
    std::string type;
    std::string detail;
  };
  // Both statuses must leave the command successful; just the omission type and its detail differ.
  const Case cases[] = {
      {"HTTP 555", Text("too big", 555), "bitbucket_diff_limit", "Bitbucket returned HTTP 555"},
      {"HTTP 404", Text("", 404), "upstream_error", "Bitbucket returned HTTP 404"},
  };
  for (const Case& c : cases) {
    // A new harness for each case, so that scripted answers and sessions do not carry over from
    // one to the next.
    testing::prHarness h;
    Session s = h.OpenSession();
    h.bitbucket.On("GET", kPR42, JSONAnswer(PullRequestJSON()));
    // The diffstat is empty, so the record has no manifest, which the last expectation below
    // checks.
    h.bitbucket.On("GET", kRangeDiffstat, JSONAnswer(Page("")));
    h.bitbucket.On("GET", std::string(kPR42) + "/tasks", JSONAnswer(Page("")));
    h.bitbucket.On("GET", std::string(kPR42) + "/statuses", JSONAnswer(Page("")));
    h.bitbucket.On("GET", kRangeDiff, c.answer);
    h.bitbucket.On("GET", std::string(kPR42) + "/comments", JSONAnswer(Page(R"({"id":1})")));
    auto rc = buildReviewContext(Context::Background(), s, 42, 10, true, std::nullopt);
    ASSERT_TRUE(rc) << c.name << ": " << rc.error().Message();
    const prx::Completeness& d = rc->completeness["diff"];
    EXPECT_FALSE(d.complete) << c.name;
    EXPECT_EQ(d.bytes, 0) << c.name;
    // Only the failed read is reported. The path check does not run when there is no diff to
    // compare.
    ASSERT_EQ(d.omissions.size(), 1u) << c.name;
    EXPECT_EQ(d.omissions[0],
              (prx::Omission{c.type, "diff", c.detail,
                             Continuation({"quinda", "pr", "diff", "42", "--repo", "ws/repo"})}))
        << c.name;
    // The whole budget of 10 holds [{"id":1}].
    EXPECT_EQ(rc->comments.size(), 1u) << c.name;
    // Two brackets and the 8 bytes of the comment use the budget to the last byte, which shows
    // that the failed diff took nothing from it.
    EXPECT_EQ(rc->completeness["comments"].bytes, 10) << c.name;
    EXPECT_EQ(rc->file_manifest, std::nullopt) << c.name;
  }
}

TEST_F(ReviewContextTest, CommentsStopAtTheFirstThatDoesNotFit) {
  // Sorted by id: 1 (10 bytes with brackets), then 2 (long), then 3 (short).
  World(Text(DiffOf(40)), R"({"id":3},{"id":2,"body":"a long comment body"},{"id":1},"x")");
  // The diff takes 40 bytes and leaves 21. Brackets and "x" make 5, a comma and id 1 make 14, and
  // id 2 with its comma would add 38, giving 52.
  auto rc = Build(40 + 21, true);
  ASSERT_TRUE(rc) << rc.error().Message();
  // "x" has no id and sorts first; then id 1; id 2 no longer fits.
  ASSERT_EQ(rc->comments.size(), 2u);
  // An item that is not an object is still kept and counted; it merely sorts as id 0.
  EXPECT_EQ(json::Write(rc->comments[0]), R"("x")");
  EXPECT_EQ(json::Write(rc->comments[1]), R"({"id":1})");
  const prx::Completeness& c = rc->completeness["comments"];
  // Brackets, "x" with its quotes, one comma, then the comment with id 1: 14 bytes.
  EXPECT_EQ(c.bytes, 2 + 3 + 1 + 8);
  EXPECT_EQ(c.items, 2);
  ASSERT_EQ(c.omissions.size(), 1u);
  EXPECT_EQ(c.omissions[0].type, "client_budget");
}

TEST_F(ReviewContextTest, CommentSizeCountsEscapesAndNumberText) {
  // <, > and & count six bytes each; 1.50 counts as written:
  // {"b":"\u003c\u0026\u003e","n":1.50} is 35 bytes.
  World(Text(DiffOf(40)), R"({"b":"<&>","n":1.50})");
  // Room for the diff, the brackets and the encoded comment with nothing to spare.
  auto rc = Build(40 + 2 + 35);
  ASSERT_TRUE(rc) << rc.error().Message();
  ASSERT_EQ(rc->comments.size(), 1u);
  EXPECT_EQ(rc->completeness["comments"].bytes, 37);
  // One byte less, and the same comment is dropped.
  auto tight = Build(40 + 2 + 34);
  EXPECT_TRUE(tight->comments.empty());
}

TEST_F(ReviewContextTest, MismatchesAndBoundedWalks) {
  h_.bitbucket.On("GET", kPR42, JSONAnswer(PullRequestJSON()));
  // A diffstat that stops at the page bound: twenty pages, each pointing on.
  std::string next = R"(,"next":"https://api.bitbucket.org/2.0/repositories/ws/repo/diffstat/)"
                     R"(aaaaaaaaaaaa..bbbbbbbbbbbb?page=)";
  std::vector<Answer> pages;
  // Each page names one new path, p1 to p20, and even the twentieth links to another page. The
  // walk's limit of 20 pages is therefore what ends it, not the end of the data.
  for (int i = 1; i <= 20; ++i) {
    pages.push_back(JSONAnswer(R"({"values":[{"new":{"path":"p)" + std::to_string(i) + R"("}}])" +
                               next + std::to_string(i + 1) + R"("})"));
  }
  h_.bitbucket.OnSequence("GET", kRangeDiffstat, pages);
  h_.bitbucket.On("GET", std::string(kPR42) + "/tasks", JSONAnswer(Page("")));
  h_.bitbucket.On("GET", std::string(kPR42) + "/statuses", JSONAnswer(Page("")));
  // Contains every path of the twenty pages plus "extra", so the two sets differ in one direction
  // only and one mismatch is expected.
  std::string diff = "diff --git a/p1 b/p1\n+x\ndiff --git a/extra b/extra\n";
  for (int i = 2; i <= 20; ++i)
    diff += "diff --git a/p" + std::to_string(i) + " b/p" + std::to_string(i) + "\n";
  h_.bitbucket.On("GET", kRangeDiff, Text(diff));
  auto rc = Build(1 << 20, false);
  ASSERT_TRUE(rc) << rc.error().Message();
  const prx::Completeness& ds = rc->completeness["diffstat"];
  EXPECT_FALSE(ds.complete);
  // The items read before the bound are kept and counted, although the component is incomplete.
  EXPECT_EQ(ds.items, 20);
  ASSERT_EQ(ds.omissions.size(), 1u);
  EXPECT_EQ(ds.omissions[0],
            (prx::Omission{"pagination_bound", "diffstat",
                           "bounded pagination ended before the component was complete",
                           Continuation({"quinda", "pr", "context", "42", "--repo", "ws/repo"})}));
  const prx::Completeness& d = rc->completeness["diff"];
  EXPECT_FALSE(d.complete);
  ASSERT_EQ(d.omissions.size(), 1u);
  // The continuation is empty, without even the pinned arguments, because there is no command for
  // them to complete.
  EXPECT_EQ(
      d.omissions[0],
      (prx::Omission{
          "diffstat_mismatch", "diff", "diff contains path absent from diffstat: extra", {}}));
}

TEST_F(ReviewContextTest, ObservedHeadsReadThePullRequestsOwnDiff) {
  const std::string fork = "{99999999-2222-3333-4444-555555555555}";
  // The source repository differs from the destination here. The review then uses the pull
  // request's own diffstat and diff paths instead of the commit range, and revision_check says so.
  h_.bitbucket.On("GET", kPR42, JSONAnswer(PullRequestJSON("aaaaaaaaaaaa", "bbbbbbbbbbbb", fork)));
  h_.bitbucket.On("GET", std::string(kPR42) + "/diffstat", JSONAnswer(Page("")));
  h_.bitbucket.On("GET", std::string(kPR42) + "/tasks", JSONAnswer(Page("")));
  h_.bitbucket.On("GET", std::string(kPR42) + "/statuses", JSONAnswer(Page("")));
  h_.bitbucket.On("GET", std::string(kPR42) + "/diff", Text(""));
  auto rc = Build(10, false);
  ASSERT_TRUE(rc) << rc.error().Message();
  EXPECT_EQ(rc->revision_check, "observed_heads");
  // The topic parameter belongs to the commit range request and must not show up in any target
  // here.
  for (const auto& t : h_.bitbucket.Targets()) EXPECT_EQ(t.find("topic"), std::string::npos) << t;
}

TEST_F(ReviewContextTest, MovedHeadAndBadEncodingDiscardTheRecord) {
  // Neither byte can occur in UTF-8. Unlike a failed read, this ends the command with an error
  // instead of an omission, even though the body fits the budget.
  World(Text("\xff\xfe"));
  auto bad = Build(10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(testsupport::MustRecord(bad.error()).Code, "diff_encoding_unsupported");

  testing::prHarness h;
  Session s = h.OpenSession();
  // The first read gives the usual source head, the second a different one. All components in
  // between succeed, so only the closing check can reject the record.
  h.bitbucket.OnSequence(
      "GET", kPR42, {JSONAnswer(PullRequestJSON()), JSONAnswer(PullRequestJSON("cccccccccccc"))});
  h.bitbucket.On("GET", kRangeDiffstat, JSONAnswer(Page("")));
  h.bitbucket.On("GET", std::string(kPR42) + "/tasks", JSONAnswer(Page("")));
  h.bitbucket.On("GET", std::string(kPR42) + "/statuses", JSONAnswer(Page("")));
  h.bitbucket.On("GET", kRangeDiff, Text(""));
  auto stale = buildReviewContext(Context::Background(), s, 42, 10, false, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(testsupport::MustRecord(stale.error()).Code, "stale_review_snapshot");
}

TEST(DiffOmissionType, LooksThroughTheChain) {
  auto limit = clierr::New("upstream_http_555", "Bitbucket returned HTTP 555", 7);
  limit->HTTPStatus = 555;
  // The 555 sits one level down, so this passes only if the search goes past the outer error.
  Error wrapped = Error::Wrap("reading", clierr::ToError(limit));
  EXPECT_EQ(diffOmissionType(wrapped), "bitbucket_diff_limit");
  EXPECT_EQ(diffOmissionType(clierr::ToError(clierr::New("response_too_large", "x", 7))),
            "client_response_limit");
  // A plain message carries no clierr error at all, which leads to the fallback.
  EXPECT_EQ(diffOmissionType(Error::Msg("transport")), "upstream_error");
}

}  // namespace
}  // namespace quinda::app
