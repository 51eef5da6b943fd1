/*
 * Checks the shared pipeline reads in two ways. The tables and reference tests call the pure
 * functions on literal values, with Parsed turning JSON text into input. The ResolveTest cases run
 * resolvePipeline against a scripted Bitbucket from the harness, and check which run is chosen,
 * which request is made and which failure comes back.
 */
#include "internal/app/pipeline/reads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/pipeline/testing.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;
using testsupport::JSONAnswer;

// A text that does not parse marks the test as failed but gives a null value, so the remaining
// rows of a table still run.
json::Value Parsed(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(PipelineLines, StateTable) {
  struct Case {
    pipelinex::State state;
    std::string want;
  };
  // The rows fix the precedence: completion is recognised in lower case and hides the stage "X",
  // and a result is shown even when the state has no name.
  const Case cases[] = {
      {{"COMPLETED", {}, {"SUCCESSFUL"}}, "COMPLETED / SUCCESSFUL"},
      {{"IN_PROGRESS", {"RUNNING"}, {}}, "IN_PROGRESS / RUNNING"},
      {{"COMPLETED", {}, {}}, "COMPLETED / result unavailable"},
      {{"completed", {"X"}, {}}, "completed / result unavailable"},
      {{"PENDING", {}, {}}, "PENDING"},
      {{"", {}, {}}, "state unavailable"},
      {{"", {}, {"FAILED"}}, "state unavailable / FAILED"},
  };
  for (const Case& c : cases) EXPECT_EQ(pipelineState(c.state), c.want);
}

TEST(PipelineLines, TargetTable) {
  struct Case {
    std::string target;
    std::string want;
  };
  // The pull request row ignores its ref_name "x", and the tag row ignores its hash. In the last
  // row both members have the wrong type, 7 for a text and "42" for a number, and count as absent.
  const Case cases[] = {
      {R"({"ref_type":"branch","ref_name":"main"})", "branch main"},
      {R"({"ref_type":"branch","ref_name":"main","selector":{"type":"custom","pattern":"deploy"}})",
       "branch main \u00b7 custom deploy"},
      {R"({"pullrequest":{"id":42},"source":"feature","ref_name":"x"})", "PR #42 (feature)"},
      {R"({"commit":{"hash":"abc123"}})", "commit abc123"},
      {R"({"commit":{"hash":"abc123"},"ref_name":"v1","ref_type":"tag"})", "tag v1"},
      {R"({})", "target unavailable"},
      {R"(null)", "target unavailable"},
      {R"({"ref_type":7,"pullrequest":{"id":"42"}})", "target unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(pipelineTarget(Parsed(c.target)), c.want) << c.target;
}

TEST(PipelineLines, FlattenedTarget) {
  // The members are given out of order and nested. The number 42 and the value true must come out
  // as texts, each under its full dotted key.
  auto got = flattenPipelineTarget(Parsed(
      R"({"type":"pipeline_ref_target","ref_type":"branch","ref_name":"main",)"
      R"("selector":{"type":"custom","pattern":"deploy"},"pullrequest":{"id":42},"x":true})"));
  bitbucket::QueryValues want{{"target.pullrequest.id", {"42"}},
                              {"target.ref_name", {"main"}},
                              {"target.ref_type", {"branch"}},
                              {"target.selector.pattern", {"deploy"}},
                              {"target.selector.type", {"custom"}},
                              {"target.type", {"pipeline_ref_target"}},
                              {"target.x", {"true"}}};
  EXPECT_EQ(got, want);
}

TEST(PipelineReferences, BuildNumbers) {
  const Failure bad{"invalid_build-number",
                    "build-number: expected # followed by a positive integer", 2};
  // Each text breaks the form in its own way: zero, negative, trailing letter, no digits, two
  // signs, no "#".
  for (const char* ref : {"#0", "#-3", "#12a", "#", "#+-1", "12"}) {
    auto n = pipelineBuildNumber(ref);
    EXPECT_EQ(FailureOf(n ? Error() : n.error()), bad) << ref;
  }
  // 0 is no valid build number, so a failed parse shows up here as a mismatch.
  EXPECT_EQ(pipelineBuildNumber("#007").value_or(0), 7);
  EXPECT_EQ(pipelineBuildNumber("#+7").value_or(0), 7);
}

// A run reference names the run whatever the case of its digits and with or
// without its braces; a text that is no UUID names none, not even itself.
TEST(PipelineReferences, SameRun) {
  const std::string run = "{aaaaaaaa-1111-2222-3333-444444444444}";
  EXPECT_TRUE(sameRun("AAAAAAAA-1111-2222-3333-444444444444", run));
  EXPECT_TRUE(sameRun(run, "{AAAAAAAA-1111-2222-3333-444444444444}"));
  // One pair of braces is accepted, not two, and the leading space two lines below is not trimmed
  // away.
  EXPECT_FALSE(sameRun("{{aaaaaaaa-1111-2222-3333-444444444444}}", run));
  EXPECT_FALSE(sameRun("aaaaaaaa-1111-2222-3333-444444444445", run));
  EXPECT_FALSE(sameRun(" aaaaaaaa-1111-2222-3333-444444444444", run));
  // Neither text is a UUID, so both parse to nothing; that must not count as equal.
  EXPECT_FALSE(sameRun("aaaa-1", "{aaaa-1}"));
}

// The harness is declared before the session because members are initialised in that order and the
// session is opened from it.
class ResolveTest : public ::testing::Test {
 protected:
  testing::pipelineHarness h_;
  Session s_ = h_.OpenSession();
};

TEST_F(ResolveTest, ByUUIDAsWritten) {
  h_.bitbucket.On("GET", testing::kRunPath, JSONAnswer(testing::RunJSON("PENDING")));
  auto run = resolvePipeline(Context::Background(), s_, testing::kRunUUID);
  ASSERT_TRUE(run);
  // Comparing the whole encoded record also fixes the key order of the target and the absence of
  // links.
  EXPECT_EQ(json::Write(json::Encode(*run)),
            R"({"uuid":"{aaaaaaaa-1111-2222-3333-444444444444}","build_number":7,)"
            R"("state":{"name":"PENDING","stage":{"name":""},"result":{"name":""}},)"
            R"("target":{"ref_name":"main","ref_type":"branch","type":"pipeline_ref_target"}})");
  // Spaces are part of the reference: asked for, escaped.
  h_.bitbucket.On("GET", "/2.0/repositories/ws/repo/pipelines/%20x", JSONAnswer("{}", 404));
  // The 404 answer must surface as exit code 5.
  auto missing = resolvePipeline(Context::Background(), s_, " x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(FailureOf(missing.error()).exit, 5);
}

TEST_F(ResolveTest, BuildNumberByABoundedScan) {
  // The scan is expected to ask for 50 runs a page, newest first.
  const std::string first = std::string(testing::kRunList) + "?pagelen=50&sort=-created_on";
  // Newest first: the first run with the number wins; an unreadable item is skipped.
  h_.bitbucket.On("GET", first,
                  JSONAnswer(R"({"values":[{"build_number":"x"},)" +
                             testing::RunJSON("COMPLETED", "FAILED", "{new}", 5) + "," +
                             testing::RunJSON("COMPLETED", "SUCCESSFUL", "{old}", 5) + "]}"));
  // The first item has a text as its build number and fails to decode. {new} and {old} both carry
  // 5, and {new} is listed first.
  auto run = resolvePipeline(Context::Background(), s_, "#5");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->uuid, "{new}");
  // The only page has no next link, so the whole list was read and the failure is "not found", not
  // "incomplete".
  auto missing = resolvePipeline(Context::Background(), s_, "#6");
  ASSERT_FALSE(missing);
  EXPECT_EQ(FailureOf(missing.error()),
            (Failure{"pipeline_not_found", "pipeline build number was not found", 5}));
}

TEST_F(ResolveTest, ScanEndingAtABoundIsIncomplete) {
  // 20 full pages of 50 runs with further pages: 1000 runs read, more left.
  std::string page = R"({"values":[)";
  // All runs carry number 100, so the search for "#1" finds no match and goes on until a bound
  // stops it.
  for (int i = 0; i < 50; ++i)
    page += (i ? "," : "") + testing::RunJSON("COMPLETED", "", "{x}", 100);
  std::vector<testsupport::Answer> pages;
  // k is the page named in the next link, not the page being built: 2 to 21 makes 20 answers, and
  // the twentieth still points to page 21. That leftover link is what makes the scan incomplete.
  for (int k = 2; k <= 21; ++k) {
    pages.push_back(JSONAnswer(page + R"(],"next":"https://api.bitbucket.org)" + testing::kRunList +
                               "?page=" + std::to_string(k) + R"("})"));
  }
  h_.bitbucket.OnSequence("GET", testing::kRunList, std::move(pages));
  auto run = resolvePipeline(Context::Background(), s_, "#1");
  ASSERT_FALSE(run);
  EXPECT_EQ(FailureOf(run.error()),
            (Failure{"resolution_incomplete",
                     "bounded pipeline scan ended before the build number could be resolved", 8}));
}

}  // namespace
}  // namespace quinda::app
