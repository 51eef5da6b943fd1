/*
 * Exercises the error record, the redaction and the suggested commands on literal inputs, without
 * a network. ParseOrDie and Answer build the JSON values and responses that the upstream tests
 * feed in. The path cases form a parameterised suite in which each entry pairs a profile and path
 * with the full expected list of lines. The closing tests pin down the run identifier check and
 * the shell quoting that those lines depend on.
 */
#include "internal/bitbucket/recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/bitbucket/client.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::bitbucket {
namespace {

using ::testing::ElementsAre;

// A parse failure is recorded but does not stop the test: the caller goes on with a default value.
// The streamed message is evaluated only when the expectation fails, so error() is not called on a
// good result.
json::Value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : json::Value();
}

Response Answer(int status, std::string body, httpx::Headers headers = {}) {
  // The members are filled by position, status, headers, body, which differs from the parameter
  // order; headers come last there so that they can be left out.
  return Response{status, std::move(headers), std::move(body)};
}

TEST(UpstreamError, StatusTable) {
  struct Case {
    int status;
    int exit_code;
    bool retryable;
  };
  // The last four cases take the default branch. 501 sits among them to show that a server error
  // is not retryable merely for being in the 500 range.
  for (Case c : {Case{401, 3, false}, Case{403, 4, false}, Case{404, 5, false}, Case{409, 6, false},
                 Case{412, 6, false}, Case{429, 7, true}, Case{500, 7, true}, Case{502, 7, true},
                 Case{503, 7, true}, Case{504, 7, true}, Case{418, 2, false}, Case{501, 2, false},
                 Case{302, 2, false}, Case{400, 2, false}}) {
    auto rec = upstreamError(Answer(c.status, ""));
    EXPECT_EQ(rec->Code, "upstream_http_" + std::to_string(c.status));
    EXPECT_EQ(rec->Message, "Bitbucket returned HTTP " + std::to_string(c.status));
    EXPECT_EQ(rec->ExitCode, c.exit_code) << c.status;
    EXPECT_EQ(rec->Retryable, c.retryable) << c.status;
    EXPECT_EQ(rec->HTTPStatus, c.status);
    // An empty body leaves Upstream unset rather than holding an empty string.
    EXPECT_FALSE(rec->Upstream.has_value());
    // upstreamError fills in neither Outcome nor Reconciliation.
    EXPECT_TRUE(rec->Outcome.empty());
    EXPECT_TRUE(rec->Reconciliation.empty());
  }
}

TEST(UpstreamError, JSONBodyIsKeptWithItsTextsSanitised) {
  auto rec = upstreamError(Answer(
      404,
      R"({"type":"error","error":{"message":"Repository \u001b]0;pwned\u0007 not found","id":12.50}})"));
  ASSERT_TRUE(rec->Upstream);
  const json::Value* message = rec->Upstream->Find("error")->Find("message");
  EXPECT_EQ(message->Str().find('\x1b'), std::string::npos);
  EXPECT_EQ(message->Str().find('\x07'), std::string::npos);
  EXPECT_EQ(rec->Upstream->Find("type")->Str(), "error");
  // Numbers keep their text.
  EXPECT_EQ(rec->Upstream->Find("error")->Find("id")->NumberText(), "12.50");
}

TEST(UpstreamError, NonJSONBodyIsSanitisedText) {
  // Here \x1b is a real escape byte in the body, and the leading "<" makes the JSON parse fail,
  // which leads to the plain text branch.
  auto rec = upstreamError(Answer(502, "<html>\x1b[31mBad gateway</html>"));
  ASSERT_TRUE(rec->Upstream);
  ASSERT_TRUE(rec->Upstream->IsString());
  EXPECT_EQ(rec->Upstream->Str().find('\x1b'), std::string::npos);
  // The readable part must survive the cleaning, so returning an empty string would not pass.
  EXPECT_THAT(rec->Upstream->Str(), ::testing::HasSubstr("Bad gateway"));
}

TEST(UpstreamError, TraceIDPrefersRequestID) {
  // The three calls cover both headers present, an empty X-Request-Id, and no headers at all.
  EXPECT_EQ(upstreamError(Answer(500, "", {{"X-Request-Id", "r"}, {"Atl-Traceid", "t"}}))->TraceID,
            "r");
  EXPECT_EQ(upstreamError(Answer(500, "", {{"X-Request-Id", ""}, {"Atl-Traceid", "t"}}))->TraceID,
            "t");
  EXPECT_EQ(upstreamError(Answer(500, ""))->TraceID, "");
}

TEST(SanitizeUpstream, RedactsCredentialLikeMembersWhateverTheirType) {
  // The credential values are a string, a number, an array and a link, and each must become the
  // same marker. "client_secret" lies one level down, which proves the recursion, and its
  // neighbour "kept" shows that siblings are left alone.
  json::Value v = sanitizeUpstream(ParseOrDie(
      R"({"access_token":"a","Refresh_Token":12,"data":{"client_secret":[1,2],"kept":"x"},)"
      R"("authorization_url":"https://x","note":"n\u001b"})"));
  EXPECT_EQ(v.Find("access_token")->Str(), "[redacted]");
  EXPECT_EQ(v.Find("Refresh_Token")->Str(), "[redacted]");
  EXPECT_EQ(v.Find("authorization_url")->Str(), "[redacted]");
  EXPECT_EQ(v.Find("data")->Find("client_secret")->Str(), "[redacted]");
  EXPECT_EQ(v.Find("data")->Find("kept")->Str(), "x");
  EXPECT_EQ(v.Find("note")->Str(), security::SanitizeTerminal("n\x1b"));
  // Without this line the check above would also pass if SanitizeTerminal returned its input
  // unchanged.
  EXPECT_NE(v.Find("note")->Str(), "n\x1b");
}

TEST(SanitizeUpstream, WalksArraysAndLeavesScalars) {
  json::Value v = sanitizeUpstream(ParseOrDie(R"([{"token":true},null,1,false,"ok"])"));
  // The boolean under "token" turns into a string, while null, 1 and false outside it come back as
  // they were.
  EXPECT_EQ(json::Write(v), R"([{"token":"[redacted]"},null,1,false,"ok"])");
}

struct ReconciliationCase {
  // This becomes part of the GoogleTest test name, so it must be unique in the suite and hold only
  // letters, digits or underscores.
  std::string name;
  std::string profile;
  std::string path;
  // The whole result in order, caveat line included; one line too many or too few fails the case.
  std::vector<std::string> want;
};

class ReconciliationTest : public ::testing::TestWithParam<ReconciliationCase> {};

TEST_P(ReconciliationTest, SuggestsReadCommands) {
  const auto& c = GetParam();
  EXPECT_EQ(reconciliationFor(c.profile, c.path), c.want);
}

const std::string kFallback = kReconciliationFallback;
const std::string kNote = kReconciliationListNote;

// Some cases turn on small details. "pullrequests/" loses its trailing slash and so counts five
// segments, which gives the list. "+7" passes as a positive number but is printed with its sign,
// in quotes. The "%7B" and "%7D" around the run identifier decode to braces, which also need
// quotes. In "acme%2Fweb" the decoded slash forces the fallback, and "repositories//web" does so
// through its empty workspace.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReconciliationTest,
    ::testing::Values(
        ReconciliationCase{"CommentOnPullRequest",
                           "work",
                           "/2.0/repositories/acme/web/pullrequests/7/comments",
                           {"quinda pr view 7 --repo acme/web --profile work",
                            "quinda pr comment list 7 --repo acme/web --profile work", kNote}},
        ReconciliationCase{
            "TaskOnPullRequest",
            "",
            "/2.0/repositories/acme/web/pullrequests/7/tasks/3",
            {"quinda pr view 7 --repo acme/web", "quinda pr task list 7 --repo acme/web", kNote}},
        ReconciliationCase{"MergeAddsNothing",
                           "",
                           "/2.0/repositories/acme/web/pullrequests/+7/merge?x=1",
                           {"quinda pr view '+7' --repo acme/web"}},
        ReconciliationCase{"NewPullRequest",
                           "",
                           "/2.0/repositories/acme/web/pullrequests/",
                           {"quinda pr list --repo acme/web", kNote}},
        ReconciliationCase{"ZeroIsNoPullRequest",
                           "",
                           "/2.0/repositories/acme/web/pullrequests/0/approve",
                           {kFallback}},
        ReconciliationCase{
            "NotANumber", "", "/2.0/repositories/acme/web/pullrequests/x7", {kFallback}},
        ReconciliationCase{"StopPipeline",
                           "",
                           "/2.0/repositories/acme/web/pipelines/"
                           "%7B0a1b2c3d-0000-4000-8000-00000000abcd%7D/stopPipeline",
                           {"quinda pipeline status '{0a1b2c3d-0000-4000-8000-00000000abcd}' "
                            "--repo acme/web"}},
        ReconciliationCase{"RunPipeline",
                           "p",
                           "/2.0/repositories/acme/web/pipelines",
                           {"quinda pipeline list --repo acme/web --profile p", kNote}},
        ReconciliationCase{
            "PipelineNotARun", "", "/2.0/repositories/acme/web/pipelines/latest", {kFallback}},
        ReconciliationCase{"Workspace", "", "/2.0/workspaces/acme/projects", {kFallback}},
        ReconciliationCase{"RepositoryItself", "", "/2.0/repositories/acme/web", {kFallback}},
        ReconciliationCase{"WorkspaceWithSpace",
                           "",
                           "/2.0/repositories/my%20team/web/pullrequests",
                           {"quinda pr list --repo 'my team/web'", kNote}},
        ReconciliationCase{"ProfileNeedsQuoting",
                           "it's",
                           "/2.0/repositories/acme/web/pullrequests",
                           {"quinda pr list --repo acme/web --profile 'it'\"'\"'s'", kNote}},
        ReconciliationCase{"EncodedSlashInSegment",
                           "",
                           "/2.0/repositories/acme%2Fweb/x/pullrequests",
                           {kFallback}},
        ReconciliationCase{
            "EncodedNewline", "", "/2.0/repositories/acme/web%0A/pullrequests", {kFallback}},
        ReconciliationCase{
            "BadEscape", "", "/2.0/repositories/acme/web%zz/pullrequests", {kFallback}},
        ReconciliationCase{
            "EmptyWorkspace", "", "/2.0/repositories//web/pullrequests", {kFallback}}),
    [](const auto& info) { return info.param.name; });

TEST(RecoveryRunID, AcceptsUUIDsWithOrWithoutBraces) {
  EXPECT_TRUE(recoveryRunID("{0a1b2c3d-0000-4000-8000-00000000ABCD}"));
  EXPECT_TRUE(recoveryRunID("0a1b2c3d-0000-4000-8000-00000000abcd"));
  // The refused values each break one thing: a missing closing brace, a hyphen replaced by a digit
  // at equal length, a letter outside hexadecimal, then text far too short and no text.
  EXPECT_FALSE(recoveryRunID("{0a1b2c3d-0000-4000-8000-00000000abcd"));
  EXPECT_FALSE(recoveryRunID("0a1b2c3d00000-4000-8000-00000000abcd"));
  EXPECT_FALSE(recoveryRunID("0a1b2c3d-0000-4000-8000-00000000abcg"));
  EXPECT_FALSE(recoveryRunID("12"));
  EXPECT_FALSE(recoveryRunID(""));
}

TEST(RecoveryQuote, QuotesOnlyWhatAShellWouldRead) {
  EXPECT_EQ(recoveryQuote("acme/web-1.0_x"), "acme/web-1.0_x");
  // An empty word still needs quotes, or the shell would drop the argument.
  EXPECT_EQ(recoveryQuote(""), "''");
  EXPECT_EQ(recoveryQuote("a b"), "'a b'");
  EXPECT_EQ(recoveryQuote("$(rm -rf ~)"), "'$(rm -rf ~)'");
  // A single quote cannot stand inside single quotes, so the quoting closes, adds the character in
  // double quotes and opens again.
  EXPECT_EQ(recoveryQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(recoveryQuote("{x}"), "'{x}'");
}

}  // namespace
}  // namespace quinda::bitbucket
