/*
 * Drives the api commands through whole command lines and checks what the user sees and what would
 * reach Bitbucket. A fixture holds a harness with scripted answers, recorded requests and recorded
 * session openings, together with a temporary directory. Tests usually script an answer, run a
 * command, and compare the envelope or the failure with the exact text expected. Many also compare
 * the recorded requests and sessions, since the order of the refusals matters as much as their
 * wording. Output gathers within one test, so it is cleared between runs whose output is read.
 */
#include "internal/app/api/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/app/api/testing.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/output/terminal_testing.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/fake_sender.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

using testing::apiHarness;
using testing::Failure;
using testing::FailureOf;

// Both the selector given to api call and the name that the catalogue warnings quote, so one
// constant serves as input and as expectation.
const char* kPullRequests = "GET /repositories/{workspace}/{repo_slug}/pullrequests";

// GoogleTest makes a new fixture object for each test, so recorded requests, opened sessions and
// captured output start empty every time and the tests can run in any order.
class APICommandTest : public ::testing::Test {
 protected:
  // Runs in json mode and gives the envelope written on standard output.
  json::Value RunJSON(std::vector<std::string> args) {
    // The option goes in front of the command words because the output mode belongs to the root,
    // not to the api commands.
    args.insert(args.begin(), {"--output", "json"});
    Status s = h_.Run(args);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one. A failed run is recorded and the helper carries on.
    EXPECT_TRUE(s) << s.error().Message();
    auto v = json::Parse(h_.Out());
    EXPECT_TRUE(v) << h_.Out();
    return v ? *v : json::Value();
  }
  // Reduces a failed run to its code, message and exit status, in the order in which the expected
  // Failure values below are written.
  Failure RunFailure(std::vector<std::string> args) {
    args.insert(args.begin(), {"--output", "json"});
    return FailureOf(h_.Run(args));
  }
  // Reads the warnings inside the envelope, not the lines on standard error. The key must be
  // present, as the pointer from Find is used without a test.
  static std::vector<std::string> Warnings(const json::Value& env) {
    std::vector<std::string> out;
    for (const auto& w : env.Find("warnings")->Items()) out.emplace_back(w.Str());
    return out;
  }
  // "<absent>" is not valid JSON, so a missing key cannot be mistaken for a value, not even for
  // null.
  static std::string Compact(const json::Value* v) { return v ? json::Write(*v) : "<absent>"; }
  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = tmp_ / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  apiHarness h_;
  testsupport::TempDir tmp_;
};

// --- list and describe ----------------------------------------------------------

TEST_F(APICommandTest, ListWithoutFiltersGivesTheWholeCatalogue) {
  json::Value env = RunJSON({"api", "list"});
  EXPECT_EQ(env.Find("command")->Str(), "api.list");
  const auto& items = env.Find("data")->Items();
  // The size of the pinned catalogue, which has to be changed together with the snapshot. ASSERT
  // stops the test here on a mismatch, before items[0] is read below.
  ASSERT_EQ(items.size(), 331u);
  EXPECT_EQ(Compact(env.Find("page")), R"({"has_more":false,"items":331})");
  EXPECT_EQ(Compact(env.Find("context")), R"({"sources":{}})");
  // Listing works from built-in data alone: no session is opened and nothing is sent.
  EXPECT_TRUE(h_.sessions.opened.empty());
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
  // Keys of an item in name order.
  std::vector<std::string> keys;
  for (const auto& m : items[0].Members()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "operation_id", "risk", "summary", "tags",
                                            "unsupported_auth_context"}));
}

TEST_F(APICommandTest, ListFilters) {
  // Both filters are typed in lower case while the catalogue has GET and "Pullrequests", so this
  // covers the case folding of each as well as their combination.
  json::Value env = RunJSON({"api", "list", "--method", "get", "--tag", "pullrequests"});
  const auto& items = env.Find("data")->Items();
  ASSERT_FALSE(items.empty());
  for (const auto& item : items) {
    // rfind with position 0 can only match at the start, so this asks whether the id begins with
    // "GET ".
    EXPECT_EQ(item.Find("id")->Str().rfind("GET ", 0), 0u);
    bool tagged = false;
    for (const auto& t : item.Find("tags")->Items()) tagged = tagged || t.Str() == "Pullrequests";
    EXPECT_TRUE(tagged) << item.Find("id")->Str();
    EXPECT_EQ(item.Find("risk")->Str(), "read");
  }

  // Empties the captured output, so that the next parse meets a single envelope.
  h_.t.out->clear();
  // The search text is in upper case and runs across a brace and a slash, which shows that it is
  // taken as a plain substring of the identity and not as a pattern.
  env = RunJSON({"api", "list", "--search", "PULL_REQUEST_ID}/MERGE"});
  std::vector<std::string> ids;
  for (const auto& item : env.Find("data")->Items()) ids.emplace_back(item.Find("id")->Str());
  EXPECT_NE(
      std::find(ids.begin(), ids.end(),
                "POST /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/merge"),
      ids.end());

  h_.t.out->clear();
  // A part of a method name matches nothing, and that is a success with an empty array, not an
  // error.
  env = RunJSON({"api", "list", "--method", "GE"});
  EXPECT_EQ(Compact(env.Find("data")), "[]");
  // The page record leaves out a count of zero, so "items" is missing here although runList sets
  // it.
  EXPECT_EQ(Compact(env.Find("page")), R"({"has_more":false})");
}

TEST_F(APICommandTest, DescribeNormalisesTheSelector) {
  // The selector has a lower-case method, three spaces in the middle and one at the end, and still
  // resolves to the exact identity.
  json::Value env =
      RunJSON({"api", "describe", "get   /repositories/{workspace}/{repo_slug}/pullrequests "});
  EXPECT_EQ(env.Find("command")->Str(), "api.describe");
  const json::Value* data = env.Find("data");
  EXPECT_EQ(data->Find("operation")->Find("id")->Str(), kPullRequests);
  EXPECT_EQ(Compact(data->Find("risk")->Find("class")), R"("read")");
  // Describing gives a single record, for which runDescribe passes no page, so the key is absent
  // altogether.
  EXPECT_EQ(env.Find("page"), nullptr);

  // The message quotes the normalised selector: "get" was typed and "GET" is reported.
  EXPECT_EQ(
      RunFailure({"api", "describe", "get /nowhere"}),
      (Failure{"invalid_operation",
               "operation: operation is not present in the pinned snapshot: GET /nowhere", 2}));
}

// --- api call ---------------------------------------------------------------------

TEST_F(APICommandTest, CallBindsParametersAndPinsTheRepository) {
  // The answer is scripted for the path alone; the query is checked through the recorded target
  // further down.
  h_.bitbucket.OnJSON("GET", "/2.0/repositories/ws/repo/pullrequests", R"({"values":[],"page":1})");
  json::Value env = RunJSON({"api", "call", kPullRequests, "--param", "workspace=ws", "--param",
                             "repo_slug=repo", "--param", "state=OPEN"});
  // workspace and repo_slug fill the placeholders. state has no placeholder in the path, so the
  // same --param option turns it into the query state=OPEN.
  EXPECT_EQ(h_.bitbucket.Targets(),
            (std::vector<std::string>{"GET /2.0/repositories/ws/repo/pullrequests?state=OPEN"}));
  EXPECT_EQ(env.Find("command")->Str(), "api.call");
  EXPECT_EQ(Compact(env.Find("data")), R"({"values":[],"page":1})");
  EXPECT_TRUE(Warnings(env).empty());
  EXPECT_EQ(env.Find("context")->Find("repository")->Str(), "ws/repo");
  // One session is opened for the call. It requires a repository because the path names ws/repo,
  // and it is not a writing one because the operation is a GET.
  ASSERT_EQ(h_.sessions.opened.size(), 1u);
  EXPECT_TRUE(h_.sessions.opened[0].repositoryRequired);
  EXPECT_FALSE(h_.sessions.opened[0].write);
}

TEST_F(APICommandTest, CallFailuresBeforeAnySession) {
  // The repository slug is left out, so binding fails inside runCall, before the engine could open
  // a session. The unknown operation below fails one step earlier, at the lookup.
  EXPECT_EQ(RunFailure({"api", "call", kPullRequests, "--param", "workspace=ws"}),
            (Failure{"invalid_param", "param: missing path parameter repo_slug", 2}));
  EXPECT_EQ(
      RunFailure({"api", "call", "GET /nowhere"}),
      (Failure{"invalid_operation",
               "operation: operation is not present in the pinned snapshot: GET /nowhere", 2}));
  EXPECT_TRUE(h_.sessions.opened.empty());
}

TEST_F(APICommandTest, CatalogueChecksWarnStrictOff) {
  h_.bitbucket.OnJSON("GET", "/2.0/repositories/ws/repo/pullrequests", "{}");
  // One command line is run under the three validation modes, with a query key that the operation
  // does not describe.
  std::vector<std::string> base = {"api",          "call",    kPullRequests,    "--param",
                                   "workspace=ws", "--param", "repo_slug=repo", "-q",
                                   "bogus=1"};
  json::Value env = RunJSON(base);
  // Warn is the default mode: the request goes out and the remark appears in the envelope. It
  // names the catalogue identity, not the concrete path.
  EXPECT_EQ(Warnings(env),
            (std::vector<std::string>{std::string("query parameter bogus is not described for ") +
                                      kPullRequests}));
  EXPECT_EQ(h_.bitbucket.Requests().size(), 1u);

  auto strict = base;
  // Strict turns the same sentence into an error with exit status 2.
  strict.insert(strict.end(), {"--validation", "strict"});
  EXPECT_EQ(
      RunFailure(strict),
      (Failure{"openapi_validation_failed",
               std::string("query parameter bogus is not described for ") + kPullRequests, 2}));
  EXPECT_EQ(h_.bitbucket.Requests().size(), 1u);  // nothing more was sent

  h_.t.out->clear();
  auto off = base;
  off.insert(off.end(), {"--validation", "off"});
  // Off drops the remark but still sends, which is why the number of requests rises from one to
  // two.
  EXPECT_TRUE(Warnings(RunJSON(off)).empty());
  EXPECT_EQ(h_.bitbucket.Requests().size(), 2u);
}

TEST_F(APICommandTest, RequiredBodyMissingStillSendsInWarnMode) {
  const std::string id =
      "POST /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/comments";
  h_.bitbucket.OnJSON("POST", "/2.0/repositories/ws/repo/pullrequests/7/comments", R"({"id":1})",
                      201);
  // No --body is given for an operation whose description requires one. In warn mode that leaves
  // only a remark.
  json::Value env = RunJSON({"api", "call", id, "--param", "workspace=ws", "--param",
                             "repo_slug=repo", "--param", "pull_request_id=7"});
  EXPECT_EQ(Warnings(env),
            (std::vector<std::string>{"pinned OpenAPI requires a request body for " + id}));
  ASSERT_EQ(h_.bitbucket.Requests().size(), 1u);
  // The request goes out with no body, and no Content-Type is made up for it.
  EXPECT_EQ(h_.bitbucket.Requests()[0].body, "");
  EXPECT_FALSE(h_.bitbucket.Requests()[0].headers.Has("Content-Type"));
}

// --- risk, policy and confirmation ---------------------------------------------------

TEST_F(APICommandTest, CollaborativeWriteNeedsNoConfirmation) {
  h_.bitbucket.OnJSON("POST", "/2.0/repositories/ws/repo/pullrequests/7/comments", R"({"id":1})",
                      201);
  // The body comes from standard input because of "--body -" below.
  h_.SetInput(R"({"content":{"raw":"hi"}})");
  json::Value env = RunJSON({"api", "request", "POST",
                             "/2.0/repositories/ws/repo/pullrequests/7/comments", "--body", "-"});
  EXPECT_EQ(env.Find("command")->Str(), "api.request");
  // The concrete path matched a catalogue entry, so there is no remark about the snapshot. The run
  // also succeeds without --yes, although its session is opened for writing.
  EXPECT_TRUE(Warnings(env).empty());
  ASSERT_EQ(h_.bitbucket.Requests().size(), 1u);
  EXPECT_EQ(h_.bitbucket.Requests()[0].body, R"({"content":{"raw":"hi"}})");
  EXPECT_EQ(h_.bitbucket.Requests()[0].headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(h_.sessions.opened[0].write);
}

TEST_F(APICommandTest, HighImpactNeedsYesWithoutATerminal) {
  h_.bitbucket.On("DELETE", "/2.0/repositories/ws/repo", {204, {}, ""});
  // The harness gives no terminal on which to ask, so without --yes the command fails with exit
  // status 9 and the scripted DELETE is not reached.
  EXPECT_EQ(
      RunFailure({"api", "request", "DELETE", "/2.0/repositories/ws/repo"}),
      (Failure{"confirmation_required",
               "DELETE /repositories/{workspace}/{repo_slug} requires --yes in noninteractive "
               "use",
               9}));
  EXPECT_TRUE(h_.bitbucket.Requests().empty());

  // The method is typed in lower case; runRequest upper-cases it before matching and sending. The
  // empty 204 answer is shown as an object that holds just the status.
  json::Value env = RunJSON({"api", "request", "delete", "/2.0/repositories/ws/repo", "--yes"});
  EXPECT_EQ(Compact(env.Find("data")), R"({"status":204})");
  EXPECT_EQ(h_.bitbucket.Targets(), (std::vector<std::string>{"DELETE /2.0/repositories/ws/repo"}));
}

TEST_F(APICommandTest, PolicyRefusesBeforeAnyRequest) {
  // The profile allows reading only. The command below passes --yes, which shows that a
  // confirmation does not override the policy.
  h_.sessions.policy = "read-only";
  Failure f = RunFailure({"api", "call",
                          "POST /repositories/{workspace}/{repo_slug}/pullrequests/"
                          "{pull_request_id}/merge",
                          "--param", "workspace=ws", "--param", "repo_slug=repo", "--param",
                          "pull_request_id=1", "--yes"});
  EXPECT_EQ(f.code, "local_policy_denied");
  EXPECT_EQ(f.exit, 4);
  // Only part of the message is compared, so the rest of its wording can change without breaking
  // this test.
  EXPECT_NE(f.message.find("profile policy \"read-only\" does not allow operational operations"),
            std::string::npos)
      << f.message;
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
}

TEST_F(APICommandTest, UnmatchedRequests) {
  h_.bitbucket.OnJSON("GET", "/2.0/brand-new", R"({"ok":true})");
  // A read outside the snapshot is sent in warn mode, with a remark. Its path names no repository,
  // so the session does not require one.
  json::Value env = RunJSON({"api", "request", "GET", "/2.0/brand-new"});
  EXPECT_EQ(Warnings(env),
            (std::vector<std::string>{"request does not match the pinned OpenAPI snapshot"}));
  EXPECT_FALSE(h_.sessions.opened[0].repositoryRequired);

  h_.t.out->clear();
  EXPECT_TRUE(Warnings(RunJSON({"api", "request", "GET", "/2.0/brand-new", "--validation", "off"}))
                  .empty());

  // Both counts are taken before the five refusals below and compared after them, which proves
  // that none of those sent a request or opened a session.
  size_t sent = h_.bitbucket.Requests().size();
  size_t opened = h_.sessions.opened.size();
  EXPECT_EQ(RunFailure({"api", "request", "GET", "/2.0/brand-new", "--validation", "strict"}),
            (Failure{"operation_not_in_snapshot",
                     "request does not match the pinned OpenAPI snapshot", 2}));
  // An unmatched method other than GET is refused whatever the validation mode: the default and
  // "off" give the same failure, with exit status 4.
  EXPECT_EQ(RunFailure({"api", "request", "POST", "/2.0/brand-new"}),
            (Failure{"unclassified_operation",
                     "unrecognized non-read operations fail closed pending risk review", 4}));
  EXPECT_EQ(RunFailure({"api", "request", "POST", "/2.0/brand-new", "--validation", "off"}),
            (Failure{"unclassified_operation",
                     "unrecognized non-read operations fail closed pending risk review", 4}));
  // An unknown mode is an error and does not fall back to warn.
  EXPECT_EQ(RunFailure({"api", "request", "GET", "/2.0/user", "--validation", "loose"}),
            (Failure{"invalid_validation", "validation: expected warn, strict, or off", 2}));
  // The path check runs before the match, so the user is told about the route and gets no remark
  // about the snapshot.
  EXPECT_EQ(RunFailure({"api", "request", "GET", "/3.0/user"}),
            (Failure{"invalid_path",
                     "path: only /2.0 routes are supported; use --allow-removed-v1 for the "
                     "unsupported escape hatch",
                     2}));
  EXPECT_EQ(h_.bitbucket.Requests().size(), sent);
  EXPECT_EQ(h_.sessions.opened.size(), opened);
}

TEST_F(APICommandTest, RemovedRoutes) {
  h_.bitbucket.OnJSON("GET", "/1.0/user", "{}");
  json::Value env = RunJSON({"api", "request", "GET", "/1.0/user", "--allow-removed-v1"});
  // The order of the two remarks is part of the expectation: runRequest adds the first, and the
  // engine puts its own after it.
  EXPECT_EQ(Warnings(env),
            (std::vector<std::string>{"request does not match the pinned OpenAPI snapshot",
                                      "removed REST 1.0 route is outside Quinda compatibility "
                                      "coverage"}));
  // The option opens /1.0 for reading only as far as targets can be checked. A DELETE there is
  // refused even with --yes, and the count below stays at one.
  EXPECT_EQ(RunFailure({"api", "request", "DELETE", "/1.0/repositories/ws/repo",
                        "--allow-removed-v1", "--yes"}),
            (Failure{"mutation_target_unverifiable",
                     "mutation target cannot be verified from the request path", 9}));
  EXPECT_EQ(h_.bitbucket.Requests().size(), 1u);
}

TEST_F(APICommandTest, RawRequestMatchesTheMostSpecificEntry) {
  h_.bitbucket.OnJSON("GET", "/2.0/repositories/ws/repo/pullrequests/3/activity", "{}");
  // The undescribed key x is there to provoke a remark, because the remark quotes the identity
  // that was matched. It shows the activity entry, with 3 standing for pull_request_id.
  json::Value env = RunJSON(
      {"api", "request", "GET", "/2.0/repositories/ws/repo/pullrequests/3/activity", "-q", "x=1"});
  EXPECT_EQ(Warnings(env),
            (std::vector<std::string>{"query parameter x is not described for GET "
                                      "/repositories/{workspace}/{repo_slug}/pullrequests/"
                                      "{pull_request_id}/activity"}));
}

// --- targets ------------------------------------------------------------------------

TEST_F(APICommandTest, RepoFlagMustNameTheTarget) {
  // The path names ws/repo while --repo says ws/other. The conflict is found from the arguments
  // alone, so it ends with exit status 6 before any session is opened.
  EXPECT_EQ(RunFailure({"--repo", "ws/other", "api", "request", "GET",
                        "/2.0/repositories/ws/repo/pullrequests/1"}),
            (Failure{"api_target_context_mismatch",
                     "--repo does not match the actual API request target", 6}));
  EXPECT_TRUE(h_.sessions.opened.empty());
}

TEST_F(APICommandTest, WorkspaceMutationIsVerifiedAgainstAFreshUUID) {
  const std::string hook = "/2.0/workspaces/ws/hooks/abc";
  // The uuid in this answer is what the expected value is compared with, so verifying costs one
  // GET ahead of the PUT.
  h_.bitbucket.OnJSON("GET", "/2.0/workspaces/ws", R"({"uuid":"{w-1}"})");
  h_.bitbucket.OnJSON("PUT", hook, R"({"uuid":"{hook}"})");
  // Without an expected UUID there is nothing to compare with, so the command stops before even
  // the verifying read.
  EXPECT_EQ(RunFailure({"api", "request", "PUT", hook, "--yes"}),
            (Failure{"invalid_expected-target-uuid",
                     "expected-target-uuid: is required for workspace-scoped mutations", 2}));
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
  // "w-1" lacks the braces of "{w-1}" and does not match, as the comparison takes the text as it
  // stands. The recorded targets show that the workspace was read and the PUT was held back.
  EXPECT_EQ(RunFailure({"api", "request", "PUT", hook, "--yes", "--expected-target-uuid", "w-1"}),
            (Failure{"api_target_uuid_mismatch",
                     "fresh mutation target UUID does not match the expected UUID", 6}));
  EXPECT_EQ(h_.bitbucket.Targets(), (std::vector<std::string>{"GET /2.0/workspaces/ws"}));

  h_.SetInput("{}");
  json::Value env = RunJSON(
      {"api", "request", "PUT", hook, "--yes", "--expected-target-uuid", "{w-1}", "--body", "-"});
  // Only the last target is compared, because the verifying reads of this run and the one before
  // it are recorded as well.
  EXPECT_EQ(h_.bitbucket.Targets().back(), "PUT " + hook);
  EXPECT_EQ(env.Find("context")->Find("sources")->Find("mutation_target_uuid")->Str(),
            "bitbucket_verified");
}

TEST_F(APICommandTest, RepositoryCreationNamesNoRepository) {
  h_.bitbucket.OnJSON("GET", "/2.0/workspaces/ws", R"({"uuid":"{w-1}"})");
  h_.bitbucket.OnJSON("POST", "/2.0/repositories/ws/new", R"({"slug":"new"})", 201);
  // The repository does not exist yet, so --repo cannot vouch for it, even though it names exactly
  // the path being created.
  EXPECT_EQ(RunFailure({"--repo", "ws/new", "api", "request", "POST", "/2.0/repositories/ws/new",
                        "--yes", "--expected-parent-uuid", "{w-1}"}),
            (Failure{"api_target_context_mismatch",
                     "--repo cannot authorize a workspace, user, or not-yet-created repository "
                     "target",
                     6}));
  // The App keeps the value of --repo from the run before. Left in place, it would make the next
  // command fail with the same mismatch.
  h_.t.app->Repo.clear();
  EXPECT_EQ(RunFailure({"api", "request", "POST", "/2.0/repositories/ws/new", "--yes"}),
            (Failure{"invalid_expected-parent-uuid",
                     "expected-parent-uuid: is required when creating a repository", 2}));
  // With the parent workspace confirmed the creation goes through. The context reports how the
  // target was verified but names no repository.
  json::Value env = RunJSON({"api", "request", "POST", "/2.0/repositories/ws/new", "--yes",
                             "--expected-parent-uuid", "{w-1}"});
  const json::Value* context = env.Find("context");
  EXPECT_EQ(context->Find("repository"), nullptr);
  EXPECT_EQ(Compact(context->Find("sources")),
            R"({"mutation_target_uuid":"bitbucket_verified","profile":"active_profile"})");
}

TEST_F(APICommandTest, SelectionWarningsGoToStandardError) {
  // Remarks from choosing a session are kept apart from those about the request: they go to
  // standard error as plain text, and the envelope's list stays empty.
  h_.sessions.warnings = {"another login was remembered"};
  h_.bitbucket.OnJSON("GET", "/2.0/user", R"({"uuid":"{me}"})");
  json::Value env = RunJSON({"api", "request", "GET", "/2.0/user"});
  EXPECT_EQ(h_.Err(), "Warning: another login was remembered\n");
  EXPECT_TRUE(Warnings(env).empty());
}

// --- bodies and headers ---------------------------------------------------------------

TEST_F(APICommandTest, EveryCodecReachesBitbucket) {
  const std::string path = "/2.0/repositories/ws/repo/pullrequests/7/comments";
  h_.bitbucket.OnJSON("POST", path, "{}", 201);
  std::string upload = File("notes.txt", "upload-bytes");
  // The rows include edge cases: empty standard input gives no body and no Content-Type, YAML keys
  // come out sorted as JSON, YAML without --body is sent as null, a repeated form key keeps both
  // values in order, and a Content-Type given with -H wins over the codec's own.
  struct Case {
    std::vector<std::string> flags;
    std::string stdin_bytes;
    std::string body;          // exact, or a prefix for multipart
    std::string content_type;  // exact, or a prefix for multipart
  } cases[] = {
      {{"--body", "-"}, R"({"a":1})", R"({"a":1})", "application/json"},
      {{"--body", "-"}, "", "", ""},
      {{"--input", "yaml", "--body", "-"},
       "b: [1, two]\na: x\n",
       R"({"a":"x","b":[1,"two"]})",
       "application/json"},
      {{"--input", "yaml"}, "", "null", "application/json"},
      {{"--input", "form", "--field", "k=v", "--field", "k=w"},
       "",
       "k=v&k=w",
       "application/x-www-form-urlencoded"},
      {{"--input", "binary", "--body", "-"},
       std::string("\x01\x02", 2),
       std::string("\x01\x02", 2),
       "application/octet-stream"},
      {{"--input", "multipart", "--file", "f=" + upload},
       "",
       "--",
       "multipart/form-data; boundary="},
      {{"--body", "-", "-H", "Content-Type: text/plain"}, "{}", "{}", "text/plain"},
  };
  for (const auto& c : cases) {
    h_.SetInput(c.stdin_bytes);
    h_.t.out->clear();
    // Validation is off because some rows send a body that differs from what the catalogue
    // describes, or none; here only the encoding counts.
    std::vector<std::string> args = {"api", "request", "POST", path, "--validation", "off"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    json::Value env = RunJSON(args);
    // Every row posts to the same path, so the last recorded request is the one that belongs to
    // this row.
    const httpx::Request sent = h_.bitbucket.Requests().back();
    std::string label = c.flags.size() > 1 ? c.flags[1] : c.flags[0];
    // A missing header becomes an empty string, which is how the row without a body expects it.
    std::string type = sent.headers.Get("Content-Type").value_or("");
    // The boundary is not known beforehand, so the multipart type is compared as a prefix and the
    // body is searched for the file's name and bytes.
    if (c.content_type.rfind("multipart", 0) == 0) {
      EXPECT_EQ(type.rfind(c.content_type, 0), 0u) << type;
      EXPECT_NE(sent.body.find("filename=\"notes.txt\""), std::string::npos);
      EXPECT_NE(sent.body.find("upload-bytes"), std::string::npos);
    } else {
      EXPECT_EQ(sent.body, c.body) << label;
      EXPECT_EQ(type, c.content_type) << label;
    }
  }
}

TEST_F(APICommandTest, RangeFlagReplacesARangeHeader) {
  const std::string src = "/2.0/repositories/ws/repo/src/main/README.md";
  h_.bitbucket.On("GET", src, {206, {{"Content-Type", "text/plain"}}, "part"});
  RunJSON({"api", "request", "GET", src, "-H", "Range: bytes=0-1", "--range", "bytes=5-9"});
  // Values gives every Range header that was sent. A single entry shows that --range took the
  // place of the one from -H and was not added beside it.
  EXPECT_EQ(h_.bitbucket.Requests().back().headers.Values("Range"),
            (std::vector<std::string>{"bytes=5-9"}));
}

TEST_F(APICommandTest, BodyIsReadOnlyAfterConfirmation) {
  h_.SetInput(R"({"x":1})");
  // Gives access to the counter of consumed bytes. The cast relies on SetInput having installed a
  // StringInput as the App's input.
  auto* input = static_cast<StringInput*>(h_.t.app->In.get());
  EXPECT_EQ(
      RunFailure({"api", "request", "DELETE", "/2.0/repositories/ws/repo", "--body", "-"}).code,
      "confirmation_required");
  // The refusal for want of --yes comes before standard input is touched, so a refused command
  // does not use up what was piped to it.
  EXPECT_EQ(input->Consumed(), 0u);
}

// --- responses ------------------------------------------------------------------------

TEST_F(APICommandTest, EmptyAndNonJSONResponses) {
  const std::string src = "/2.0/repositories/ws/repo/src/main/a.txt";
  h_.bitbucket.On("DELETE", "/2.0/repositories/ws/repo", {204, {{"X-Request-Id", "r1"}}, ""});
  h_.bitbucket.On("GET", src, {200, {{"Content-Type", "text/plain"}}, "line\x1b[31m red\n"});

  json::Value env = RunJSON(
      {"api", "request", "DELETE", "/2.0/repositories/ws/repo", "--yes", "--response-headers"});
  // With --response-headers the data becomes a wrapper of status, headers and body. The empty body
  // keeps its usual form inside it, so the status appears twice.
  EXPECT_EQ(Compact(env.Find("data")),
            R"({"status":204,"headers":{"X-Request-Id":["r1"]},"body":{"status":204}})");

  h_.t.out->clear();
  env = RunJSON({"api", "request", "GET", src});
  EXPECT_EQ(env.Find("data")->Str().find('\x1b'), std::string::npos);  // sanitised text

  h_.t.out->clear();
  // Raw mode passes the escape sequence through, since the output is not a terminal; the JSON run
  // above removed it from the same answer.
  ASSERT_TRUE(h_.Run({"--output", "raw", "api", "request", "GET", src}));
  EXPECT_EQ(h_.Out(), "line\x1b[31m red\n");  // exact bytes off a terminal
}

TEST_F(APICommandTest, FollowDownloadWritesContent) {
  const std::string src = "/2.0/repositories/ws/repo/src/main/a.txt";
  h_.bitbucket.On("GET", src, {200, {{"Content-Type", "text/plain"}}, "a\x1b]0;x\x07b"});
  ASSERT_TRUE(h_.Run({"api", "request", "GET", src, "--follow-download"}));
  EXPECT_EQ(h_.Out(), "a\x1b]0;x\x07b");  // auto off a terminal: the exact bytes

  h_.t.out->clear();
  // Choosing text mode asks for a readable form, so here the escape sequences are removed even
  // though the output is not a terminal.
  ASSERT_TRUE(h_.Run({"--output", "text", "api", "request", "GET", src, "--follow-download"}));
  EXPECT_EQ(h_.Out().find('\x1b'), std::string::npos);

  h_.t.out->clear();
  json::Value env = RunJSON({"api", "request", "GET", src, "--follow-download"});
  EXPECT_EQ(env.Find("command")->Str(), "api.request");  // json mode keeps the envelope
}

TEST_F(APICommandTest, OutputFileIsNeverClobbered) {
  const std::string src = "/2.0/repositories/ws/repo/src/main/a.txt";
  h_.bitbucket.On("GET", src, {200, {}, "content"});
  std::string dir = tmp_ / "out";
  // The directory does not exist yet, so the command has to create it. The "/./" in the path
  // checks that the reported name is tidied.
  std::string target = dir + "/./a.txt";
  json::Value env = RunJSON({"api", "request", "GET", src, "--output-file", target});
  // The envelope describes the file and leaves the content out; bytes is 7, the length of
  // "content".
  EXPECT_EQ(Compact(env.Find("data")),
            R"({"status":200,"output_file":")" + dir + R"(/a.txt","bytes":7})");
  std::ifstream in(dir + "/a.txt");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "content");

  std::string existing = File("existing.txt", "keep me");
  // The path is already taken, so the command fails with exit status 2. The file is read again
  // below because the message alone would not prove that it was left untouched.
  EXPECT_EQ(RunFailure({"api", "request", "GET", src, "--output-file", existing}),
            (Failure{"output_file_failed", "could not write output file without clobbering", 2}));
  std::ifstream kept(existing);
  std::stringstream still;
  still << kept.rdbuf();
  EXPECT_EQ(still.str(), "keep me");
}

TEST_F(APICommandTest, RawOutputRefusals) {
  // The three options share one refusal, so a single expected value serves the loop and the
  // separate --output-file case, which needs a path as its argument.
  const Failure rawWithOptions{
      "invalid_output",
      "output: Raw returns only the response body. With --paginate, --response-headers or "
      "--output-file, choose auto, json, jsonl, text, or table for the result.",
      2};
  for (const char* flag : {"--paginate", "--response-headers"}) {
    EXPECT_EQ(FailureOf(h_.Run({"--output", "raw", "api", "request", "GET", "/2.0/user", flag})),
              rawWithOptions)
        << flag;
  }
  EXPECT_EQ(FailureOf(h_.Run({"--output", "raw", "api", "request", "GET", "/2.0/user",
                              "--output-file", tmp_ / "x"})),
            rawWithOptions);
  // The check sits in the command's pre-run step, so nothing was opened for any of the three.
  EXPECT_TRUE(h_.sessions.opened.empty());
}

TEST_F(APICommandTest, RawOutputIsRefusedOnATerminal) {
  output::testing::PseudoTerminal tty;
  ASSERT_TRUE(tty.ok());
  // Output goes to a real pseudo-terminal, because the refusal depends on what kind of file the
  // output is.
  h_.t.app->Out = std::make_shared<output::FdSink>(tty.slave());
  h_.bitbucket.OnJSON("GET", "/2.0/user", "{}");
  EXPECT_EQ(
      FailureOf(h_.Run({"--output", "raw", "api", "request", "GET", "/2.0/user"})),
      (Failure{"raw_tty_refused",
               "refusing exact untrusted bytes on a TTY; pipe output or use --unsafe-tty", 9}));
  // The refusal comes before sending, so a request is not spent on an answer that could not be
  // shown. With --unsafe-tty the same command prints the exact body.
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
  ASSERT_TRUE(h_.Run({"--output", "raw", "--unsafe-tty", "api", "request", "GET", "/2.0/user"}));
  EXPECT_EQ(tty.Drain(), "{}");
}

TEST_F(APICommandTest, PaginationRules) {
  // The method alone decides this refusal: the operation is in the catalogue and its path
  // parameters are complete.
  EXPECT_EQ(RunFailure({"api", "call", "POST /repositories/{workspace}/{repo_slug}/commits",
                        "--param", "workspace=ws", "--param", "repo_slug=repo", "--paginate"}),
            (Failure{"invalid_paginate", "paginate: pagination is supported only for GET", 2}));
  EXPECT_EQ(RunFailure({"api", "request", "GET", "/2.0/user", "--paginate", "--follow-download"}),
            (Failure{"invalid_follow-download",
                     "follow-download: cannot be combined with pagination", 2}));
  // The method is GET, but the path is not in the catalogue, so the operation does not count as
  // recognised.
  EXPECT_EQ(RunFailure({"api", "request", "GET", "/2.0/brand-new", "--follow-download"}),
            (Failure{"invalid_follow-download",
                     "follow-download: requires a recognized read-only GET operation", 2}));
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
}

TEST_F(APICommandTest, PaginateGivesItemsAndAPageRecord) {
  // The answer has no "next" link, so following pages ends after one: two items, one page and no
  // more to come. The data is the bare list without its "values" wrapper.
  h_.bitbucket.OnJSON("GET", "/2.0/repositories/ws/repo/pullrequests",
                      R"({"values":[{"id":1},{"id":2}]})");
  json::Value env =
      RunJSON({"api", "request", "GET", "/2.0/repositories/ws/repo/pullrequests", "--paginate"});
  EXPECT_EQ(Compact(env.Find("data")), R"([{"id":1},{"id":2}])");
  const json::Value* page = env.Find("page");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Compact(page->Find("has_more")), "false");
  EXPECT_EQ(Compact(page->Find("items")), "2");
  EXPECT_EQ(Compact(page->Find("pages")), "1");
}

// Items of several pages, written from their texts in the JSON modes and one
// at a time in the human ones, give what the list of the parsed items gives
// in every mode; an item with a repeated key is written as its parsed value.
TEST_F(APICommandTest, PaginateWritesTheItemsOfEveryPageInEveryMode) {
  const std::string path = "/2.0/repositories/ws/repo/pullrequests";
  // The "next" link leads to the second answer. The title has an escaped letter, which must come
  // out as the two bytes C3 A9, and "extra" is a nested value that the table has no column for.
  const std::string first = R"({"values":[{"id":1,"title":"one","state":"OPEN"},{"id":2,"title":)"
                            R"("two \u00e9","state":"MERGED","extra":{"k":[1,2]}}],)"
                            R"("next":"https://api.bitbucket.org)" +
                            path + R"(?page=2"})";
  // This item has "id" twice. The later value 4 wins but stays in the place of the first, as the
  // expected item shows.
  const std::string second = R"({"values":[{"id":3,"title":"three","id":4,"state":"OPEN"}]})";
  const std::vector<std::string> items = {
      R"({"id":1,"title":"one","state":"OPEN"})",
      "{\"id\":2,\"title\":\"two \xC3\xA9\",\"state\":\"MERGED\",\"extra\":{\"k\":[1,2]}}",
      R"({"id":4,"title":"three","state":"OPEN"})"};
  for (const char* mode : {"json", "jsonl", "text", "table"}) {
    SCOPED_TRACE(mode);
    // Each mode gets its own harness, so the scripted sequence starts again at the first page and
    // no output carries over.
    apiHarness h;
    h.bitbucket.OnSequence("GET", path,
                           {testsupport::JSONAnswer(first), testsupport::JSONAnswer(second)});
    Status run = h.Run({"--output", mode, "api", "request", "GET", path, "--paginate"});
    ASSERT_TRUE(run) << run.error().Message();
    const std::string out = h.Out();
    if (std::string_view(mode) == "json") {
      auto env = json::Parse(out);
      ASSERT_TRUE(env) << out;
      std::vector<std::string> got;
      // Items are compared as written text, so the order of the keys is checked along with their
      // values.
      for (const json::Value& v : env->Find("data")->Items()) got.push_back(json::Write(v));
      EXPECT_EQ(got, items);
      EXPECT_EQ(Compact(env->Find("page")->Find("items")), "3");
      EXPECT_EQ(Compact(env->Find("page")->Find("pages")), "2");
    } else if (std::string_view(mode) == "jsonl") {
      std::istringstream lines(out);
      std::string line;
      std::vector<std::string> got;
      while (std::getline(lines, line)) {
        auto v = json::Parse(line);
        ASSERT_TRUE(v) << line;
        // The stream also has lines of other types, so only those marked "item" are collected.
        if (v->Find("type")->Str() == "item") got.push_back(json::Write(*v->Find("item")));
      }
      EXPECT_EQ(got, items);
    } else {
      // The human modes show three chosen columns. The padding is part of the expectation, as is
      // the id 4 of the item with the repeated key.
      EXPECT_NE(out.find("ID  STATE   TITLE\n1   OPEN    one\n2   MERGED  two \xC3\xA9\n"
                         "4   OPEN    three\n"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("Returned: 3."), std::string::npos) << out;
    }
  }
}

TEST_F(APICommandTest, NoSessionLayerIsAnInternalFailure) {
  // Uses a bare TestApp, because the harness would supply a session opener and this case needs the
  // dependency to be empty.
  testing::TestApp t;
  std::unique_ptr<cli::Command> root = t.app->Root();
  root->AddCommand(apiCommand(*t.app, apiDependencies{}));
  Status s = cli::Execute(*root, {"--output", "json", "api", "request", "GET", "/2.0/user"});
  ASSERT_FALSE(s);
  // No command-line error is found in the status, so the failure carries none of the codes that
  // the other tests compare. It counts as an internal fault, not as a mistake of the user.
  EXPECT_EQ(clierr::Find(s.error()), nullptr);
}

}  // namespace
}  // namespace quinda::app
