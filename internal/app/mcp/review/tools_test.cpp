/*
 * Drives pr_review_context and pr_review_read against a fake Bitbucket and checks the cursors and
 * schemas they depend on. Tool tests register answers, usually through World, replace the few that
 * matter, then call through Review, which also holds each successful result against its declared
 * output schema. Diff tests follow next_call until it is null and compare the joined ranges with
 * the whole text. The cursor and schema tests use no fake server: they pass built values straight
 * to the decoder, the input checks and the compiled schemas. Answers must be registered before the
 * call that reads them.
 */
#include "internal/app/mcp/review/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "internal/app/mcp/assembly/tools_testing.hpp"
#include "internal/app/mcp/records/review_cursor.hpp"
#include "internal/app/mcp/review/schemas.hpp"
#include "internal/base/base64.hpp"
#include "internal/json/parse.hpp"
#include "internal/security/secret_values.hpp"

namespace quinda::app {
namespace {

using testsupport::Answer;
using V = json::Value;

// Each declared output schema variant, compiled once for the whole binary.
std::shared_ptr<const mcp::Schema> declaredSchema(bool read, bool targeted) {
  // One flag for each pair of bools, which index the arrays as 0 or 1, so asking for one variant
  // compiles that one alone. Both arrays are static: the first caller pays for the compile and
  // later tests share the pointer.
  static std::once_flag once[2][2];
  static std::shared_ptr<const mcp::Schema> table[2][2];
  std::call_once(once[read][targeted], [&] {
    table[read][targeted] = mcp::Schema::Shared(reviewDeclaredOutputSchema(read, targeted));
  });
  return table[read][targeted];
}

// The review session names the repository by workspace and UUID.
const std::string kReviewRepo = "/2.0/repositories/ws/%7B11111111-2222-3333-4444-555555555555%7D";
// Built from kReviewRepo at start-up, so it has to stay below it: constants of one source file are
// initialised in the order they are written.
const std::string kReviewPR = kReviewRepo + "/pullrequests/42";
// The source hash comes first and the destination second, here and in the diffstat path. Both must
// match the heads that prJSON reports, or the tool would ask for a path that has no answer.
const std::string kDiff = kReviewRepo + "/diff/aaaaaaaaaaaa..bbbbbbbbbbbb";
const std::string kDiffstat = kReviewRepo + "/diffstat/aaaaaaaaaaaa..bbbbbbbbbbbb";

// The source hash is a parameter so that a test can move the head between two reads. The
// participant's UUID is written in upper case and without braces on purpose: the overview test
// expects it back in lower case with braces.
std::string prJSON(const std::string& source = testing::kSourceHash) {
  return R"({"id":42,"title":"Add <thing>","description":"d","state":"OPEN",)"
         R"("author":{"uuid":"{aaaaaaaa-0000-0000-0000-000000000001}","display_name":"Ada"},)"
         R"("source":{"branch":{"name":"feature"},"commit":{"hash":")" +
         source +
         R"("},"repository":{"uuid":"{11111111-2222-3333-4444-555555555555}","full_name":"ws/repo"}},)"
         R"("destination":{"branch":{"name":"main"},"commit":{"hash":"bbbbbbbbbbbb"},)"
         R"("repository":{"uuid":"{11111111-2222-3333-4444-555555555555}","full_name":"ws/repo"}},)"
         R"("participants":[{"role":"REVIEWER","approved":true,"state":"approved",)"
         R"("user":{"uuid":"AAAAAAAA-0000-0000-0000-000000000002","display_name":"Bo"}}]})";
}

// The old and new paths are the same, so this is a modified file and not a rename. The path is
// pasted into the JSON as it stands and must hold no quote or backslash.
std::string fileStat(const std::string& path, int added, int removed) {
  return R"({"status":"modified","old":{"path":")" + path + R"("},"new":{"path":")" + path +
         R"("},"lines_added":)" + std::to_string(added) + R"(,"lines_removed":)" +
         std::to_string(removed) + "}";
}

// Takes objects already joined by commas, without the brackets. An empty next leaves the member
// out altogether, which marks the last page.
std::string valuesPage(const std::string& values, const std::string& next = "") {
  return R"({"values":[)" + values + "]" + (next.empty() ? "" : R"(,"next":")" + next + "\"") + "}";
}

// The hunk header announces as many old and new lines as the loops write, so fileDiff("a.txt", 2)
// agrees with fileStat("a.txt", 2, 2). Keep the two in step, since the tool checks a diff against
// the file list.
std::string fileDiff(const std::string& path, int lines) {
  std::string d = "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" + path +
                  "\n@@ -1," + std::to_string(lines) + " +1," + std::to_string(lines) + " @@\n";
  for (int i = 0; i < lines; ++i) d += "-old line " + std::to_string(i) + "\n";
  // The letter c3 a9 takes two bytes, so a byte offset can fall inside a character; the test of
  // refused offsets needs that.
  for (int i = 0; i < lines; ++i) d += "+new l\xc3\xa9ne " + std::to_string(i) + "\n";
  return d;
}

// Fixture for the tool tests. A test calls World first and then registers again the paths it wants
// changed; its expectations rely on the later answer replacing the earlier one.
class ReviewToolsTest : public mcpToolsTest {
 protected:
  // A pull request of two files with one check, one task and one comment.
  void World(const std::string& diff = fileDiff("a.txt", 2) + fileDiff("b.txt", 3)) {
    // The default diff and the file list below agree, with two lines each way in a.txt and three
    // in b.txt. A test that passes another diff must replace the file list too if coverage matters
    // to it.
    h_.bitbucket.AllowJSON("GET", kReviewPR, prJSON());
    h_.bitbucket.AllowJSON("GET", kDiffstat,
                           valuesPage(fileStat("a.txt", 2, 2) + "," + fileStat("b.txt", 3, 3)));
    h_.bitbucket.AllowJSON("GET", kReviewPR + "/statuses",
                           valuesPage(R"({"key":"ci","state":"SUCCESSFUL","name":"build"})"));
    // Registered without its query, so the answer is the same whether or not the filter is sent; a
    // test of the filter has to look at the recorded targets.
    h_.bitbucket.AllowJSON(
        "GET", kReviewPR + "/tasks",
        valuesPage(
            R"({"id":7,"state":"UNRESOLVED","content":{"raw":"fix it"},"comment":{"id":9}})"));
    h_.bitbucket.AllowJSON(
        "GET", kReviewPR + "/comments",
        valuesPage(
            R"({"id":9,"user":{"display_name":"Bo"},"content":{"raw":"why?"},"deleted":false,)"
            R"("resolution":null})"));
    h_.bitbucket.Allow("GET", kDiff, Answer{200, {}, diff, Error()});
  }
  // Calls a review tool; the result must be valid against its output schema.
  V Review(const std::string& tool, const std::string& args, bool* isError = nullptr) {
    // Without isError, an error result fails the test at once. With it, the caller gets the flag
    // and does the checking; it is written on each call, so one variable can serve several.
    bool err = false;
    V env = Call(tool, args, &err);
    if (isError) *isError = err;
    if (!err) {
      // Only successes are held against the schema, in the variant for a connection that is not
      // targeted. The message is read only when validation failed, as a valid status has no error
      // to ask for.
      Status valid = declaredSchema(tool == "pr_review_read", false)->Validate(env);
      EXPECT_TRUE(valid) << (valid ? "" : valid.error().Message()) << "\n" << json::Write(env);
    } else if (!isError) {
      ADD_FAILURE() << json::Write(env);
    }
    return env;
  }
  // Dereferences the member without a check, so it is for successful results; the error tests read
  // Code(env) instead. The reference points into env, which must outlive it.
  static const V& data(const V& env) { return *env.Find("data"); }
  // Joins status and reason with a slash, a null reason becoming empty text: "complete/" or
  // "not_included/response_budget". It fits the overview, whose completeness has one entry per
  // component; a component read has a single entry, which its tests read directly.
  static std::string completion(const V& env, const std::string& c) {
    const V* e = data(env).Find("completeness")->Find(c);
    const V* r = e->Find("reason_code");
    return std::string(e->Find("status")->Str()) + "/" + (r->IsNull() ? "" : std::string(r->Str()));
  }
};

// The base case: everything World offers fits the limit, so each component is complete, and the
// diff counts as verified because it matches the file list.
TEST_F(ReviewToolsTest, OverviewOfASmallPullRequestIsCompleteAndVerified) {
  World();
  V env = Review("pr_review_context", R"({"pull_request_id":42})");
  const V& d = data(env);
  EXPECT_EQ(d.Find("schema_version")->Str(), "review_context.v2");
  EXPECT_EQ(json::Write(*d.Find("snapshot")), SnapshotJSON());
  EXPECT_EQ(d.Find("revision_check")->Str(), "immutable_comparison");
  EXPECT_EQ(completion(env, "description"), "complete/");
  EXPECT_EQ(completion(env, "participants"), "complete/");
  EXPECT_EQ(completion(env, "files"), "complete/");
  EXPECT_EQ(completion(env, "checks"), "complete/");
  EXPECT_EQ(completion(env, "tasks"), "complete/");
  EXPECT_EQ(completion(env, "comments"), "complete/");
  EXPECT_EQ(completion(env, "diff"), "complete/");
  EXPECT_EQ(d.Find("diff")->Find("coverage")->Find("status")->Str(), "verified");
  // The participant's UUID is normalised; the task filter is always sent.
  EXPECT_EQ(d.Find("participants")->Items()[0].Find("user")->Find("uuid")->Str(),
            "{aaaaaaaa-0000-0000-0000-000000000002}");
  // A null resolution is an unresolved comment, as the comments list reads it.
  EXPECT_EQ(json::Write(*d.Find("comments")->Items()[0].Find("comment")->Find("resolved")), "false")
      << json::Write(*d.Find("comments"));
  // The loop looks at the requests actually sent. The expected text is the percent-encoded form of
  // q=state="UNRESOLVED"; if several task requests were made, the last one decides.
  bool filtered = false;
  for (const std::string& t : h_.bitbucket.Targets()) {
    if (t.find("/tasks?") != std::string::npos) {
      filtered = t.find("q=state%3D%22UNRESOLVED%22") != std::string::npos;
    }
  }
  EXPECT_TRUE(filtered);
  // Each file names the call that reads its own diff.
  const V& call = *d.Find("files")->Items()[0].Find("next_call");
  // Compared as text, so the order of the members counts as well. The request named no limit, and
  // the expected call spells out the default of 262144, which makes the continuation complete in
  // itself.
  EXPECT_EQ(json::Write(call),
            R"({"tool":"pr_review_read","arguments":{"pull_request_id":42,"snapshot":)" +
                SnapshotJSON() +
                R"(,"component":"diff","limit":262144,"path":"a.txt","offset":0}})");
}

TEST_F(ReviewToolsTest, OverviewLeavesALargeDiffForItsOwnReads) {
  World();
  // Replaces World's file list with one of 1000 + 1000 + 1 + 0 = 2001 changed lines. The diff
  // itself stays small, so leaving it out can only come from these counts.
  h_.bitbucket.AllowJSON("GET", kDiffstat,
                         valuesPage(fileStat("a.txt", 1000, 1000) + "," + fileStat("b.txt", 1, 0)));
  // Checks that the decision is made from the counts alone, before any diff is fetched.
  h_.bitbucket.Never("GET", kDiff);
  V env = Review("pr_review_context", R"({"pull_request_id":42,"limit":0})");
  EXPECT_EQ(completion(env, "diff"), "not_included/not_requested");
  EXPECT_TRUE(data(env).Find("diff")->IsNull());
  // A component left out still says how to get it: the continuation starts at byte 0, as no part
  // of the diff has been delivered.
  const V* next = data(env).Find("completeness")->Find("diff")->Find("next_call");
  EXPECT_EQ(next->Find("arguments")->Find("offset")->NumberText(), "0");
}

TEST_F(ReviewToolsTest, OverviewDropsTheLargestComponentsFirst) {
  std::string comments;
  // 25 comments of 700 characters are 17,500 bytes of text alone, over the limit of 16,384 used
  // below. Dropping other components could not make room for them, while the rest of the pull
  // request is small.
  for (int i = 1; i <= 25; ++i) {
    if (i > 1) comments += ",";
    comments += R"({"id":)" + std::to_string(i) + R"(,"content":{"raw":")" + std::string(700, 'c') +
                R"("}})";
  }
  World(fileDiff("a.txt", 2) + fileDiff("b.txt", 3) + std::string());
  h_.bitbucket.AllowJSON("GET", kReviewPR + "/comments", valuesPage(comments));
  V env = Review("pr_review_context", R"({"pull_request_id":42,"limit":16384})");
  EXPECT_EQ(completion(env, "comments"), "not_included/response_budget");
  EXPECT_TRUE(data(env).Find("comments")->IsNull());
  EXPECT_EQ(completion(env, "files"), "complete/");
  const V* next = data(env).Find("completeness")->Find("comments")->Find("next_call");
  // The continuation asks for the same 25 comments as a page and carries the caller's own limit of
  // 16384, not the default.
  EXPECT_EQ(next->Find("arguments")->Find("page_size")->NumberText(), "25");
  EXPECT_EQ(next->Find("arguments")->Find("limit")->NumberText(), "16384");
  // The limit holds for the whole escaped envelope, not just the data, so the size is taken with
  // the function the tools use.
  EXPECT_LE(reviewEncodedSize(session_.Context, data(env)), 16384);
}

TEST_F(ReviewToolsTest, OverviewRefusesAMovedHead) {
  World();
  // The first read of the pull request fixes the snapshot and the second, at the end of the call,
  // finds another source hash. The material gathered in between may belong to either state, so the
  // whole call is refused.
  h_.bitbucket.OnSequence(
      "GET", kReviewPR,
      {testsupport::JSONAnswer(prJSON()), testsupport::JSONAnswer(prJSON("cccccccccccc"))});
  bool isError = false;
  V env = Review("pr_review_context", R"({"pull_request_id":42})", &isError);
  EXPECT_TRUE(isError);
  EXPECT_EQ(Code(env), "stale_review_snapshot");
}

TEST_F(ReviewToolsTest, FollowingNextCallsReadsTheWholeDiffInRanges) {
  std::string diff;
  // Some 45 KB in all. Even with one output byte for each diff byte, that is more than two results
  // of 16384 bytes can hold, hence the three or more statuses expected below.
  for (int i = 0; i < 40; ++i) diff += fileDiff("f" + std::to_string(i) + ".txt", 40);
  h_.bitbucket.AllowJSON("GET", kReviewPR, prJSON());
  std::string stats;
  for (int i = 0; i < 40; ++i)
    stats += (i ? "," : "") + fileStat("f" + std::to_string(i) + ".txt", 40, 40);
  h_.bitbucket.AllowJSON("GET", kDiffstat, valuesPage(stats));
  h_.bitbucket.Allow("GET", kDiff, Answer{200, {}, diff, Error()});
  std::string args = R"({"pull_request_id":42,"snapshot":)" + SnapshotJSON() +
                     R"(,"component":"diff","limit":16384})";
  std::string joined;
  std::vector<std::string> statuses;
  // The cap ends the loop if the continuations never come to a null; in a working run the break
  // below is reached long before.
  for (int calls = 0; calls < 100; ++calls) {
    V env = Review("pr_review_read", args);
    const V& d = *data(env).Find("data");
    joined += d.Find("text")->Str();
    EXPECT_LE(reviewEncodedSize(session_.Context, data(env)), 16384);
    statuses.emplace_back(data(env).Find("completeness")->Find("reason_code")->IsNull()
                              ? "complete"
                              : data(env).Find("completeness")->Find("reason_code")->Str());
    const V* next = data(env).Find("next_call");
    if (next->IsNull()) break;
    // The arguments are sent back untouched, which shows that a client needs nothing but next_call
    // to go on.
    args = json::Write(*next->Find("arguments"));
  }
  EXPECT_EQ(joined, diff);
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), "more_bytes");
  // The last range reaches the end of the diff but starts after byte 0, so it is still not the
  // whole component: it reports "continued_range" rather than complete.
  EXPECT_EQ(statuses.back(), "continued_range");
}

// Diffs whose bytes are written in one to seven bytes each read through
// their next_calls: the ranges join to the whole diff, each result fits the
// limit, and each range but the last is the longest that does: one more
// character would not fit.
TEST_F(ReviewToolsTest, EveryDiffRangeIsTheLongestThatFitsTheLimit) {
  // Builds a hunk that only adds lines and returns the count with it, so the file list of each
  // case can state n added and 0 removed, matching the diff.
  auto lines = [](const std::string& line, int n) {
    std::string d = "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -0,0 +1," +
                    std::to_string(n) + " @@\n";
    for (int i = 0; i < n; ++i) d += "+" + line + "\n";
    return std::pair{d, n};
  };
  std::string controls;
  // Takes the control characters 0x01 to 0x1f but leaves out the newline, which would split each
  // line in two and make the count in the hunk header wrong.
  for (char c = 1; c < 0x20; ++c) {
    if (c != '\n') controls += c;
  }
  // Each text puts a different strain on the size: no escaping, HTML escapes, control escapes,
  // doubled quotes and backslashes, and characters of two, three and four bytes. All are long
  // enough to need a second range.
  const struct {
    std::string name;
    std::pair<std::string, int> diff;
  } cases[] = {
      {"plain", lines("plain words of a line", 1000)},
      {"html", lines("<a href=\"x\">&amp;</a> <<>>&&", 600)},
      {"controls", lines(controls, 300)},
      {"quotes", lines("\"\\\"\\\\\"", 2000)},
      {"separators and letters",
       lines("\xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x98\x80", 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& [diff, n] = c.diff;
    // Registered anew for each case, so that the answers of the case before are replaced.
    h_.bitbucket.AllowJSON("GET", kReviewPR, prJSON());
    h_.bitbucket.AllowJSON("GET", kDiffstat, valuesPage(fileStat("f.txt", n, 0)));
    h_.bitbucket.Allow("GET", kDiff, Answer{200, {}, diff, Error()});
    std::string args = R"({"pull_request_id":42,"snapshot":)" + SnapshotJSON() +
                       R"(,"component":"diff","limit":16384})";
    std::string joined;
    int ranges = 0;
    for (int calls = 0; calls < 1000; ++calls) {
      ++ranges;
      V env = Review("pr_review_read", args);
      const V& d = *data(env).Find("data");
      const std::string text(d.Find("text")->Str());
      // The offset must equal the bytes received so far, so ranges neither overlap nor leave a
      // gap. It counts bytes of the diff, not of its escaped form.
      EXPECT_EQ(*d.Find("offset")->AsInt64(), static_cast<int64_t>(joined.size()));
      joined += text;
      EXPECT_LE(reviewEncodedSize(session_.Context, data(env)), 16384);
      const V* next = data(env).Find("next_call");
      if (next->IsNull()) break;
      // The same result with the next character in the range is over the
      // limit (its end's digits would only add to it).
      size_t len = 1;
      while ((static_cast<unsigned char>(diff[joined.size() + len]) & 0xC0) == 0x80) ++len;
      // A copy of the result in which only the text changes; the other members keep their size, so
      // the difference is the added character alone.
      V longer = data(env);
      // The range is already in joined, so joined.size() is where the next character starts. Its
      // length counts the first byte and the 10xxxxxx bytes after it, 2 for c3 a9 and 4 for the
      // emoji, which keeps the longer text valid UTF-8.
      longer.Find("data")->Set("text", V::String(text + diff.substr(joined.size(), len)));
      EXPECT_GT(reviewEncodedSize(session_.Context, longer), 16384) << calls;
      args = json::Write(*next->Find("arguments"));
    }
    EXPECT_EQ(joined, diff);
    // The check for the longest range is skipped on the last one, so a diff read in a single range
    // would have tested nothing.
    EXPECT_GE(ranges, 2);
  }
}

// The diff is masked whole before a range is cut from it: no range holds
// part of the login's secret, and none ends inside the text that took its
// place, whatever the limit.
TEST_F(ReviewToolsTest, NoDiffRangeHoldsPartOfASecret) {
  // The secret has to be known before the reads below, or there would be nothing for the masking
  // to look for.
  security::RememberCredentialSecrets({"review-secret-token-42"});
  std::string diff = "diff --git a/s.txt b/s.txt\n--- a/s.txt\n+++ b/s.txt\n@@ -0,0 +1,1000 @@\n";
  std::string masked = diff;
  // The 0 to 6 leading letters vary the line length, so the secrets do not sit at regular
  // distances. Each 22-character secret becomes 10 characters, giving masked lines of 32 to 38
  // bytes and about 35,000 in all, enough for several ranges at each limit.
  for (int i = 0; i < 1000; ++i) {
    diff += "+" + std::string(i % 7, 'x');
    masked += "+" + std::string(i % 7, 'x');
    for (int k = 0; k < 3; ++k) {
      diff += "review-secret-token-42";
      masked += "[redacted]";
    }
    diff += "\n";
    masked += "\n";
  }
  h_.bitbucket.AllowJSON("GET", kReviewPR, prJSON());
  h_.bitbucket.AllowJSON("GET", kDiffstat, valuesPage(fileStat("s.txt", 1000, 0)));
  h_.bitbucket.Allow("GET", kDiff, Answer{200, {}, diff, Error()});
  // The limits 16385 and 16391 move the point of the cut by 1 and 7 bytes from that of 16384, so
  // that it would land in different places of a 10-byte replacement.
  for (int limit : {16384, 16385, 16391, 20000}) {
    SCOPED_TRACE(limit);
    std::string args = R"({"pull_request_id":42,"snapshot":)" + SnapshotJSON() +
                       R"(,"component":"diff","limit":)" + std::to_string(limit) + "}";
    std::string joined;
    for (int calls = 0; calls < 1000; ++calls) {
      V env = Review("pr_review_read", args);
      const V& d = *data(env).Find("data");
      std::string text(d.Find("text")->Str());
      joined += text;
      // The size reported is that of the masked text, not of the diff as fetched. Offsets count in
      // the masked text too, which is why the ranges can be joined and compared with it.
      EXPECT_EQ(*d.Find("source_bytes")->AsInt64(), static_cast<int64_t>(masked.size()));
      // What is left once the replacements are taken out holds no piece of
      // one, nor of the secret.
      for (size_t at = text.find("[redacted]"); at != std::string::npos;
           at = text.find("[redacted]")) {
        // 10 is the length of "[redacted]"; erasing a different count would leave pieces behind
        // and fail the checks below.
        text.erase(at, 10);
      }
      // Neither the diff header nor the filler letters contain a bracket, so one that is left over
      // can only come from a replacement that was cut in two.
      EXPECT_EQ(text.find_first_of("[]"), std::string::npos) << calls;
      EXPECT_EQ(text.find("review"), std::string::npos) << calls;
      const V* next = data(env).Find("next_call");
      if (next->IsNull()) break;
      args = json::Write(*next->Find("arguments"));
    }
    EXPECT_EQ(joined, masked);
  }
}

TEST_F(ReviewToolsTest, DiffOffsetInsideACharacterIsRefused) {
  World(fileDiff("a.txt", 2) + fileDiff("b.txt", 3));
  const std::string diff = fileDiff("a.txt", 2) + fileDiff("b.txt", 3);
  // find gives the first byte of the two-byte letter, and adding 1 points at its second. A range
  // starting there would open with half a character, so the offset is refused rather than moved.
  const size_t inside = diff.find("\xc3\xa9") + 1;
  bool isError = false;
  V env = Review("pr_review_read",
                 R"({"pull_request_id":42,"snapshot":)" + SnapshotJSON() +
                     R"(,"component":"diff","offset":)" + std::to_string(inside) + "}",
                 &isError);
  EXPECT_TRUE(isError);
  EXPECT_EQ(Code(env), "diff_offset_invalid");
}

TEST_F(ReviewToolsTest, CollectionPagesContinueWithTheirCursor) {
  World();
  const std::string next = "https://api.bitbucket.org" + kReviewPR + "/statuses?page=2&pagelen=1";
  // Replaces World's single page with one that links to a second, which is what makes the result
  // partial.
  h_.bitbucket.AllowJSON("GET", kReviewPR + "/statuses",
                         valuesPage(R"({"key":"ci","state":"SUCCESSFUL"})", next));
  V first = Review("pr_review_read", R"({"pull_request_id":42,"snapshot":)" + SnapshotJSON() +
                                         R"(,"component":"checks","page_size":1})");
  EXPECT_EQ(json::Write(*data(first).Find("completeness")),
            R"({"status":"partial","reason_code":"more_pages"})");
  const V& call = *data(first).Find("next_call");
  const std::string cursor(call.Find("arguments")->Find("cursor")->Str());
  // The cursor is given twice, inside the ready-made call and beside the page's data, and both
  // must be the same.
  EXPECT_EQ(cursor, data(first).Find("data")->Find("next_cursor")->Str());

  // The fake answers by path without the query, so the second page has to replace the first before
  // the next call. It has no next link, which makes it the last.
  h_.bitbucket.AllowJSON("GET", kReviewPR + "/statuses",
                         valuesPage(R"({"key":"lint","state":"FAILED"})"));
  V second = Review("pr_review_read", json::Write(*call.Find("arguments")));
  // Nothing follows this page, yet it is partial: the reader has only page 2 in hand, and the
  // reason tells it apart from a component complete in one page.
  EXPECT_EQ(json::Write(*data(second).Find("completeness")),
            R"({"status":"partial","reason_code":"continued_page"})");
  EXPECT_EQ(data(second).Find("data")->Find("page")->NumberText(), "2");

  // The cursor binds the page size and the limit, and only its own spelling.
  bool isError = false;
  // Only the page size differs from the call that made the cursor, 2 against 1. Page 2 would then
  // cover other entries, so the call is refused.
  V other = Review("pr_review_read",
                   R"({"pull_request_id":42,"snapshot":)" + SnapshotJSON() +
                       R"(,"component":"checks","page_size":2,"cursor":")" + cursor + "\"}",
                   &isError);
  EXPECT_TRUE(isError);
  EXPECT_EQ(Code(other), "invalid_continuation");
  // Here the page size is left out and the limit is 300000, while the first call ran with the
  // default of 262144. Review sets isError afresh, so the check below does not see the value of
  // the call before.
  Review("pr_review_read",
         R"({"pull_request_id":42,"snapshot":)" + SnapshotJSON() +
             R"(,"component":"checks","limit":300000,"cursor":")" + cursor + "\"}",
         &isError);
  EXPECT_TRUE(isError);
}

// Answers at the edges of what Bitbucket's records allow: each is either a
// refusal of the whole call or one component marked unavailable.
TEST_F(ReviewToolsTest, AnswersAtTheEdgesOfTheirRecords) {
  reviewCursor last;
  last.revision_check = "immutable_comparison";
  last.component = "checks";
  last.snapshot = {"quinda.review-snapshot.v1", testing::kPRRepoUUID, 42, testing::kSourceHash,
                   "bbbbbbbbbbbb"};
  // One below 2147483647, the largest signed 32-bit value. The next link in the first case names
  // that value as its page, which no cursor may carry.
  last.page = 2147483646;
  last.page_size = 1;
  last.limit = 262144;
  // The page size, the snapshot and the default limit must all agree with the cursor. Otherwise
  // the call would be refused as an invalid continuation before it reached the answer under test.
  const std::string atLastPage = R"({"pull_request_id":42,"snapshot":)" + SnapshotJSON() +
                                 R"(,"component":"checks","page_size":1,"cursor":")" +
                                 encodeReviewCursor(last) + "\"}";
  const std::string overview = R"({"pull_request_id":42})";
  // The pull request with its heads as given, and nothing else that matters.
  auto heads = [](const std::string& members) {
    return R"({"id":42,"title":"T","state":"OPEN",)" + members + "}";
  };
  // A member without outer braces, so that it can be placed after the commit in both source and
  // destination.
  const std::string side = R"("repository":{"uuid":"{11111111-2222-3333-4444-555555555555}"})";
  struct edge {
    std::string name, tool, args;
    // Runs after World and replaces only what the case is about. The lambdas that capture by
    // reference use heads and side, which live as long as the table.
    std::function<void(testsupport::FakeSender&)> answer;
    std::string outcome;  // an error code, or "component: status/reason"
  };
  const edge edges[] = {
      {"a next link past the last page a cursor may name", "pr_review_read", atLastPage,
       [](testsupport::FakeSender& b) {
         b.AllowJSON("GET", kReviewPR + "/statuses",
                     valuesPage(R"({"key":"ci","state":"SUCCESSFUL"})",
                                "https://api.bitbucket.org" + kReviewPR +
                                    "/statuses?page=2147483647&pagelen=1"));
       },
       "data: unavailable/content_unavailable"},
      {"participants: null", "pr_review_context", overview,
       [&](testsupport::FakeSender& b) {
         // The heads are readable here, so the snapshot can be made and the call succeeds; the
         // null list costs only its own component.
         b.AllowJSON(
             "GET", kReviewPR,
             heads(R"("participants":null,"source":{"commit":{"hash":"aaaaaaaaaaaa"},)" + side +
                   R"(},"destination":{"commit":{"hash":"bbbbbbbbbbbb"},)" + side + "}"));
       },
       "participants: unavailable/content_unavailable"},
      {"no references, a commit of the pull request's own", "pr_review_context", overview,
       [&](testsupport::FakeSender& b) {
         // The commit at the top level must not be taken for a head: without source and
         // destination there is nothing to pin the review to.
         b.AllowJSON("GET", kReviewPR, heads(R"("commit":{"hash":"aaaaaaaaaaaa"})"));
       },
       "review_snapshot_unavailable"},
      {"a hash that is no text", "pr_review_context", overview,
       [&](testsupport::FakeSender& b) {
         // A hash of the wrong type is a malformed record, reported differently from one that is
         // missing, as the case above shows.
         b.AllowJSON("GET", kReviewPR,
                     heads(R"("source":{"commit":{"hash":7},)" + side +
                           R"(},"destination":{"commit":{"hash":"bbbbbbbbbbbb"},)" + side + "}"));
       },
       "invalid_list_page"},
      {"a reference that is no object", "pr_review_read",
       R"({"pull_request_id":42,"snapshot":)" + SnapshotJSON() + R"(,"component":"description"})",
       [&](testsupport::FakeSender& b) {
         b.AllowJSON(
             "GET", kReviewPR,
             heads(R"("source":"aaaaaaaaaaaa","destination":{"commit":{"hash":"bbbbbbbbbbbb"},)" +
                   side + "}"));
       },
       "invalid_list_page"},
      // Last: the diff is never read after it.
      {"line counts whose sum wraps", "pr_review_context", overview,
       [](testsupport::FakeSender& b) {
         // The sum of 9223372036854775807 and 1 does not fit a signed 64-bit integer. Wrapped, it
         // would be negative and look like a tiny change, so the diff would be fetched; it has to
         // count as large instead.
         b.AllowJSON("GET", kDiffstat,
                     valuesPage(R"({"status":"modified","new":{"path":"a.txt"},)"
                                R"("lines_added":9223372036854775807,"lines_removed":1})"));
         b.Never("GET", kDiff);
       },
       "diff: not_included/not_requested"},
  };
  for (const edge& e : edges) {
    SCOPED_TRACE(e.name);
    // Puts back all the usual answers first, so that a case does not inherit what the one before
    // replaced.
    World();
    e.answer(h_.bitbucket);
    bool isError = false;
    V env = Review(e.tool, e.args, &isError);
    // The form of the outcome picks the check: with ": " in it the call must succeed with one
    // component marked, without it the text is the error code of a refused call.
    const auto colon = e.outcome.find(": ");
    if (colon == std::string::npos) {
      EXPECT_TRUE(isError) << json::Write(env);
      EXPECT_EQ(Code(env), e.outcome);
      continue;
    }
    ASSERT_FALSE(isError) << json::Write(env);
    const std::string component = e.outcome.substr(0, colon);
    // "data" stands for a component read, whose completeness is a single entry; other names are
    // looked up among the overview's entries.
    const V* c = component == "data" ? data(env).Find("completeness")
                                     : data(env).Find("completeness")->Find(component);
    const V* reason = c->Find("reason_code");
    EXPECT_EQ(std::string(c->Find("status")->Str()) + "/" +
                  (reason->IsNull() ? "" : std::string(reason->Str())),
              e.outcome.substr(colon + 2));
    // In both tools the name is also the member that would hold the material, so one lookup shows
    // that nothing was delivered beside the unavailable mark.
    EXPECT_TRUE(data(env).Find(component)->IsNull()) << json::Write(env);
    if (component == "data") {
      // A page that could not be given offers no way on, since repeating or skipping it would not
      // complete the component.
      EXPECT_TRUE(data(env).Find("next_call")->IsNull());
    }
  }
}

TEST(ReviewCursor, AcceptsOnlyItsOwnSpelling) {
  reviewCursor c;
  c.revision_check = "immutable_comparison";
  c.component = "comments";
  c.snapshot = {"quinda.review-snapshot.v1", testing::kPRRepoUUID, 42, "aaaaaaaaaaaa",
                "bbbbbbbbbbbb"};
  c.page = 2;
  c.page_size = 25;
  c.limit = 262144;
  reviewComponentInput in;
  in.pull_request_id = 42;
  in.snapshot = c.snapshot;
  in.component = "comments";
  in.cursor = encodeReviewCursor(c);
  // The request names neither limit nor page size, and the cursor's 262144 and 25 satisfy it. The
  // next check gives the limit explicitly and must pass as well.
  EXPECT_TRUE(decodeReviewCursor(in));
  in.limit = 262144;
  EXPECT_TRUE(decodeReviewCursor(in));
  // Takes its argument by value, and each case below changes one thing in a copy of in, so a
  // refusal can be traced to that one change.
  auto refused = [&](reviewComponentInput changed) { return !decodeReviewCursor(changed); };
  reviewComponentInput padded = in;
  // Padding would decode to the same bytes in many base64 readers; it is refused because a cursor
  // has just one accepted spelling. The line break below is refused for the same reason.
  padded.cursor += "=";
  EXPECT_TRUE(refused(padded));
  reviewComponentInput broken = in;
  broken.cursor.insert(10, "\n");
  EXPECT_TRUE(refused(broken));
  reviewComponentInput tasks = in;
  tasks.component = "tasks";
  EXPECT_TRUE(refused(tasks));
  reviewComponentInput size = in;
  size.page_size = 50;
  EXPECT_TRUE(refused(size));
  reviewComponentInput limit = in;
  limit.limit = 300000;
  EXPECT_TRUE(refused(limit));
  // A cursor of another snapshot: the page it names is of another state.
  auto snapshot = [&](auto change) {
    reviewComponentInput s = in;
    change(*s.snapshot);
    // Keeps the request in agreement with its own snapshot, so that the refusal for pull request
    // 43 comes from the cursor and not from a request that contradicts itself.
    s.pull_request_id = s.snapshot->pull_request_id;
    return s;
  };
  EXPECT_TRUE(refused(snapshot([](reviewSnapshot& s) { s.source_hash = "cccccccccccc"; })));
  EXPECT_TRUE(refused(snapshot([](reviewSnapshot& s) { s.destination_hash = "dddddddddddd"; })));
  EXPECT_TRUE(refused(snapshot([](reviewSnapshot& s) { s.pull_request_id = 43; })));
  EXPECT_TRUE(refused(snapshot(
      [](reviewSnapshot& s) { s.repository_uuid = "{99999999-2222-3333-4444-555555555555}"; })));
  // The control for the four refusals above: the same path with nothing changed is accepted.
  EXPECT_FALSE(refused(snapshot([](reviewSnapshot&) {})));
  // Encodes any text as a cursor without going through encodeReviewCursor, to reach spellings that
  // function would not produce.
  auto spelled = [&](const std::string& text) {
    reviewComponentInput s = in;
    s.cursor = base64::UrlEncode(text);
    return s;
  };
  const std::string json = json::Write(json::Encode(c));
  // The leading space changes no value, so comparing the decoded members alone would let it
  // through; the text itself has to match.
  EXPECT_TRUE(refused(spelled(" " + json)));
  // Cuts off the closing brace and adds a member before a new one. Unknown members are refused
  // rather than ignored.
  EXPECT_TRUE(refused(spelled(json.substr(0, json.size() - 1) + R"(,"extra":1})")));
  reviewCursor first = c;
  // Page 1 is what a read without a cursor returns, so a cursor that names it is not a
  // continuation.
  first.page = 1;
  EXPECT_TRUE(refused(spelled(json::Write(json::Encode(first)))));
  reviewCursor later = c;
  // The page is the one value the request does not repeat, so page 7 passes. This also shows that
  // the refusals above are not caused by the way spelled encodes.
  later.page = 7;
  EXPECT_FALSE(refused(spelled(json::Write(json::Encode(later)))));
}

TEST(ReviewSchemas, InputsTakeTheDocumentedShapes) {
  auto context = mcp::Schema::Compile(reviewContextSchema());
  auto read = mcp::Schema::Compile(reviewComponentSchema(false));
  ASSERT_TRUE(context && read);
  const std::string snap = SnapshotJSON();
  struct row {
    bool read;
    std::string args;
    bool valid;
  };
  // The overview rows mark the edges of the limit: 0 and 16384 to 1048576 pass, while 1, 16383 and
  // 1048577 do not. The read rows pair each component with members that belong to another, such as
  // an offset with checks or a cursor with a diff.
  const std::vector<row> rows = {
      {false, R"({"pull_request_id":1,"offset":0})", true},
      {false, R"({"pull_request_id":1,"offset":1})", false},
      {false, R"({"pull_request_id":1,"limit":-5})", false},
      {false, R"({"pull_request_id":1,"limit":0})", true},
      {false, R"({"pull_request_id":1,"limit":16384})", true},
      {false, R"({"pull_request_id":1,"limit":1048576})", true},
      {false, R"({"pull_request_id":1,"limit":1})", false},
      {false, R"({"pull_request_id":1,"limit":16383})", false},
      {false, R"({"pull_request_id":1,"limit":1048577})", false},
      {true, R"({"pull_request_id":42,"component":"files"})", false},
      {true,
       R"({"pull_request_id":42,"snapshot":)" + snap + R"(,"component":"comments","comment_id":7})",
       true},
      {true,
       R"({"pull_request_id":42,"snapshot":)" + snap +
           R"(,"component":"comments","comment_id":7,"page_size":2})",
       false},
      {true,
       R"({"pull_request_id":42,"snapshot":)" + snap + R"(,"component":"files","comment_id":7})",
       false},
      {true,
       R"({"pull_request_id":42,"snapshot":)" + snap +
           R"(,"component":"description","page_size":2})",
       false},
      {true, R"({"pull_request_id":42,"snapshot":)" + snap + R"(,"component":"diff","cursor":"x"})",
       false},
      {true, R"({"pull_request_id":42,"snapshot":)" + snap + R"(,"component":"checks","offset":0})",
       false},
      {true,
       R"({"pull_request_id":42,"snapshot":)" + snap +
           R"(,"component":"diff","path":"a","offset":0})",
       true},
      {true, R"({"pull_request_id":42,"snapshot":)" + snap + R"(,"component":"diff","offset":-1})",
       false},
      {true,
       R"({"pull_request_id":42,"snapshot":)" + snap + R"(,"component":"checks","cursor":""})",
       false},
      {true,
       R"({"pull_request_id":42,"snapshot":)" + snap +
           R"(,"component":"checks","repository":"a/b"})",
       false},
  };
  // A read's selection and a limit of 1..16383 bytes are the handler's
  // checks: what the schema lets through must pass them too.
  auto accepted = [&](const row& r, const json::Value& v) {
    // A row is valid only if it passes the schema, the decoding and the handler's check in turn.
    // The table does not say which of them refuses, so a rule may move from one to another without
    // changing a row.
    if (!(r.read ? *read : *context)->Validate(v)) return false;
    if (!r.read) {
      reviewContextInput in;
      return json::Decode(v, in) && validateReviewReadInput(in);
    }
    reviewComponentInput in;
    return json::Decode(v, in) && validateReviewReadInput(in);
  };
  for (const row& r : rows) {
    auto v = json::Parse(r.args);
    // Stops on a row that is not JSON, so that a typing slip cannot pass for the expected refusal.
    ASSERT_TRUE(v) << r.args;
    EXPECT_EQ(accepted(r, *v), r.valid) << r.args;
  }
}

// A client reads the declared schemas from their text: each reads back as
// the very document the server checks with (no member given twice).
TEST(ReviewSchemas, RegisteredOutputSchemasReadBackFromTheirText) {
  for (bool read : {false, true}) {
    for (bool targeted : {false, true}) {
      // The static table in declaredSchema keeps the schema alive after the temporary pointer is
      // gone, so this reference may point into it.
      const json::Value& source = declaredSchema(read, targeted)->Source();
      auto again = json::Parse(json::Write(source));
      ASSERT_TRUE(again) << read << targeted;
      EXPECT_TRUE(*again == source) << read << targeted;
    }
  }
}

// Every continuation names exactly one selection, with its page size or
// offset: members a selection leaves out are refused, as are those it needs
// and lacks.
TEST(ReviewSchemas, ContinuationCallsTakeOneSelection) {
  auto schema = mcp::Schema::Compile(reviewCallSchema(false));
  ASSERT_TRUE(schema);
  // Leaves both objects open after a comma. A row adds its members and closes the arguments, and
  // the loop adds the last brace.
  const std::string head = R"({"tool":"pr_review_read","arguments":{"pull_request_id":42,)"
                           R"("limit":16384,"snapshot":)" +
                           SnapshotJSON() + ",";
  // Paged components need a page size and a diff needs an offset, even at 0. A single comment or a
  // description takes neither, and unknown members are refused.
  const std::pair<std::string, bool> rows[] = {
      {R"("component":"files","page_size":25})", true},
      {R"("component":"files","page_size":25,"path":"a"})", false},
      {R"("component":"files"})", false},
      {R"("component":"comments","comment_id":7})", true},
      {R"("component":"comments","comment_id":7,"cursor":"c"})", false},
      {R"("component":"description"})", true},
      {R"("component":"description","page_size":25})", false},
      {R"("component":"diff","offset":0,"path":"a"})", true},
      {R"("component":"diff","path":"a"})", false},
      {R"("component":"diff","offset":0,"cursor":"c"})", false},
      {R"("component":"diff","offset":0,"other":1})", false},
  };
  for (const auto& [args, valid] : rows) {
    auto v = json::Parse(head + args + "}");
    ASSERT_TRUE(v) << args;
    EXPECT_EQ(static_cast<bool>((*schema)->Validate(*v)), valid) << args;
  }
}

TEST(ReviewSchemas, OutputVariants) {
  for (bool read : {false, true}) {
    V v1 = reviewOutputSchema(read, false), v2 = reviewOutputSchema(read, true);
    // The two connection versions differ in the continuation's arguments
    // alone, which the overview names by type only.
    for (const auto& [name, def] : v1.Find("$defs")->Members()) {
      // Compares in both directions: for the overview all these definitions must be equal, while
      // for a read call_arguments must differ and the others must not.
      EXPECT_EQ(def == *v2.Find("$defs")->Find(name), !read || name != "call_arguments") << name;
    }
    EXPECT_TRUE(*v1.Find("properties") == *v2.Find("properties"));
  }
  // A complete component with a continuation, or without data, is refused.
  auto schema = declaredSchema(true, false);
  // Wraps the text in the smallest envelope that validates. A slip in the JSON would dereference a
  // failed parse here, so the cases below must be well formed.
  auto envelope = [](const std::string& data) {
    return *json::Parse(
        R"({"schema_version":"quinda.v1","context":{"sources":null},"warnings":[],"data":)" + data +
        "}");
  };
  // Left open after the selection: each case adds data, completeness and next_call, then the
  // closing brace, so the three differ in those members alone.
  const std::string base =
      R"({"schema_version":"quinda.review-component.v1","snapshot":)" + SnapshotJSON() +
      R"(,"revision_check":"immutable_comparison","component":"description","selection":{"path":null,"comment_id":null},)";
  // The accepted form comes first; without it the two refusals below could be due to a mistake in
  // base.
  EXPECT_TRUE(schema->Validate(envelope(
      base +
      R"("data":{"text":"x"},"completeness":{"status":"complete","reason_code":null},"next_call":null})")));
  EXPECT_FALSE(schema->Validate(envelope(
      base +
      R"("data":null,"completeness":{"status":"complete","reason_code":null},"next_call":null})")));
  // The data is there, but a partial status with a null reason is refused: a reader must be told
  // why it does not have the whole component.
  EXPECT_FALSE(schema->Validate(envelope(
      base +
      R"("data":{"text":"x"},"completeness":{"status":"partial","reason_code":null},"next_call":null})")));
}

}  // namespace
}  // namespace quinda::app
