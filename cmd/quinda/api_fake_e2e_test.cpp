// Runs the built program's api commands black-box against the fake Bitbucket,
// signed in with an environment credential over a saved login seeded on disk.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/auth/vault.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The three identifiers differ from each other, so a check against one of them cannot pass on
// another kind of target. The braces belong to the value:
// WorkspaceMutationsNeedTheFreshWorkspaceUUID passes the same workspace digits without them and
// expects a mismatch.
constexpr const char* kApiRepoUUID = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kApiWorkspaceUUID = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
constexpr const char* kUserUUID = "{99999999-8888-7777-6666-555555555555}";

// Fixture of the black-box runs. SetUp saves a login, run and runOnTerminal start the binary with
// the same environment credential, and seen and expectAllSigned look at what the fake recorded.
// Routes must be registered before the command that needs them starts. The fake's record grows
// over the whole test, so after a second run it still holds the first run's requests; tests either
// list them all or remember the count before a run.
class ApiEndToEnd : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the seeding would go on with a half-prepared test bed.
    if (HasFatalFailure()) return;
    // This sets the policy the tests start from. A test that needs another one calls
    // SeedAPITokenLogin again before its first run. The policy is taken from the saved login
    // although the token comes from the environment, so reseeding is enough to change what a
    // command may do.
    SeedAPITokenLogin("review-write");
  }

  // Both ways of starting the binary use this pair. Tests that swap the token for another do not
  // call expectAllSigned, because that check compares with one fixed header value.
  EnvOverrides credentialEnv() const {
    return {{"QUINDA_API_TOKEN", kToken}, {"QUINDA_EMAIL", kEmail}};
  }

  RunResult run(std::vector<std::string> args, std::string stdin_data = "",
                EnvOverrides extra = {}) {
    auto env = credentialEnv();
    // Entries of `extra` are applied last and replace equal keys: {{"QUINDA_API_TOKEN", token}}
    // changes the token and leaves the e-mail from credentialEnv in place.
    for (auto& [k, v] : extra) env[k] = v;
    return bed_->Run(QUINDA_BINARY, std::move(args), env, std::move(stdin_data));
  }

  // Standard input and output on a pseudo-terminal 100 columns wide and
  // standard error on a pipe; `answer` is typed once `prompt` appears on the
  // error stream (or never when both are empty).
  TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& prompt = "",
                            const std::string& answer = "") {
    TerminalSpec spec;
    spec.args = args;
    EnvOverrides env = credentialEnv();
    env["TERM"] = "xterm";
    // RunInTerminal is given a spec and not the test bed, so the child's environment and working
    // directory have to be filled in here.
    spec.env = ChildEnvironment(*bed_, env);
    spec.cwd = bed_->Home();
    // With standard error on its own pipe, a test can tell prompts and errors in `err` from the
    // page in `out`. It is also why the step below looks for its prompt on the error stream.
    spec.stderr_on_terminal = false;
    spec.raw_lines = true;
    spec.rows = 24;
    spec.columns = 100;
    // With both strings empty no step is added and nothing is typed, which is how the raw output
    // test runs commands that are not meant to ask.
    if (!prompt.empty() || !answer.empty()) {
      spec.steps.push_back({prompt, answer, /*on_error_stream=*/true});
    }
    return RunInTerminal(spec);
  }

  // Registers the read with which a command checks a repository before it acts on it. Most
  // repository tests need it, because that GET precedes the operation itself in the record, and
  // its uuid is what the envelope reports as repository_uuid.
  void addRepository(const std::string& ws = "ws", const std::string& repo = "repo",
                     const std::string& uuid = kApiRepoUUID) {
    bed_->Fake().AddRoute(
        JsonRoute("GET", "/2.0/repositories/" + ws + "/" + repo, 200,
                  R"({"uuid":")" + uuid + R"(","full_name":")" + ws + "/" + repo + R"("})"));
  }

  // The (method, target) pairs the fake received, in order.
  std::vector<std::string> seen() const { return RequestLines(bed_->Fake()); }

  // The check covers the verification reads as well as the operation itself. It passes on an empty
  // record, so callers pair it with a check of which or how many requests arrived.
  void expectAllSigned() const {
    for (const auto& r : bed_->Fake().Requests()) {
      EXPECT_EQ(r.Header("Authorization"), kBasic) << r.method << " " << r.target;
    }
  }
};

// --- the two sending commands on their main roads ---------------------------

TEST_F(ApiEndToEnd, CallOfARepositoryReadIsPinnedAndSigned) {
  addRepository();
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/ws/repo/pullrequests", 200,
                                  R"({"values":[{"id":7}],"pagelen":10})"));
  // The operation is named by its template and filled from --param: workspace=ws and
  // repo_slug=repo give /repositories/ws/repo/pullrequests, and the command puts /2.0 in front.
  RunResult r = run({"api", "call", "GET /repositories/{workspace}/{repo_slug}/pullrequests",
                     "--param", "workspace=ws", "--param", "repo_slug=repo"});
  ASSERT_EQ(r.spawn_error, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The envelope is compared whole, so an added or reordered member fails here. The repository
  // counts as coming from a flag though it was given through --param, and its UUID is marked
  // bitbucket_verified because it comes from the lookup that went out first.
  EXPECT_EQ(Compact(r.out),
            R"({"schema_version":"quinda.v1","command":"api.call","context":{"profile":"work",)"
            R"("repository":"ws/repo","repository_uuid":")" +
                std::string(kApiRepoUUID) +
                R"(","sources":{"profile":"active_profile","repository":"flag",)"
                R"("repository_uuid":"bitbucket_verified"}},)"
                R"("data":{"values":[{"id":7}],"pagelen":10},"warnings":[]})");
  // ElementsAre checks order and count together: the lookup must come before the operation, and no
  // third request is allowed.
  EXPECT_THAT(seen(), ElementsAre("GET /2.0/repositories/ws/repo",
                                  "GET /2.0/repositories/ws/repo/pullrequests"));
  expectAllSigned();
}

TEST_F(ApiEndToEnd, RequestOfTheUserNeedsNoRepository) {
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/user", 200, R"({"uuid":"{u}","nickname":"ada"})"));
  // The method may be typed in lower case; the fake receives GET. The path names no repository, so
  // there is no lookup and the context carries neither a repository nor its UUID.
  RunResult r = run({"api", "request", "get", "/2.0/user"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Compact(r.out),
            R"({"schema_version":"quinda.v1","command":"api.request","context":{"profile":"work",)"
            R"("sources":{"profile":"active_profile"}},"data":{"uuid":"{u}","nickname":"ada"},)"
            R"("warnings":[]})");
  EXPECT_THAT(seen(), ElementsAre("GET /2.0/user"));
  expectAllSigned();
}

TEST_F(ApiEndToEnd, ListAndDescribeReadOnlyTheCatalogue) {
  // No login is needed and nothing reaches Bitbucket.
  ::unlink(ConfigPath().c_str());
  // The filters are written in the wrong case on purpose: `get` must find GET operations, and
  // /MERGE must find paths with /merge.
  RunResult r =
      run({"api", "list", "--method", "get", "--tag", "pullrequests", "--search", "/MERGE"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json::Value out = ParseOrNull(r.out);
  const json::Value* data = out.Find("data");
  ASSERT_NE(data, nullptr) << r.out;
  // An empty list would let the loop below pass without checking a single item.
  ASSERT_FALSE(data->Items().empty()) << r.out;
  for (const json::Value& item : data->Items()) {
    EXPECT_THAT(item.Find("id")->Str(), StartsWith("GET /repositories/")) << json::Write(item);
    EXPECT_THAT(item.Find("id")->Str(), HasSubstr("/merge"));
    EXPECT_EQ(item.Find("risk")->Str(), "read");
  }
  // json::Write turns the number into its digits, so the count in the page is compared as text
  // with the number of items returned.
  EXPECT_EQ(json::Write(*out.Find("page")->Find("items")), std::to_string(data->Items().size()));

  // A search without a hit is a success, not an error: data is an empty list, and the page leaves
  // its items member out instead of reporting 0.
  r = run({"api", "list", "--search", "no-such-operation-anywhere"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  out = ParseOrNull(r.out);
  EXPECT_EQ(json::Write(*out.Find("data")), "[]");
  EXPECT_EQ(out.Find("page")->Find("items"), nullptr) << r.out;

  // The id is matched after tidying: the lower-case method, the run of three spaces and the
  // trailing space all disappear, and the answer carries the catalogue's own spelling.
  r = run({"api", "describe",
           "post   /repositories/{workspace}/{repo_slug}/pullrequests/"
           "{pull_request_id}/merge "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  out = ParseOrNull(r.out);
  EXPECT_EQ(out.Find("command")->Str(), "api.describe");
  EXPECT_EQ(out.Find("data")->Find("risk")->Find("class")->Str(), "operational");
  EXPECT_EQ(out.Find("data")->Find("operation")->Find("id")->Str(),
            "POST /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/merge");

  // The message repeats the tidied id, so `get /nowhere` is reported as GET /nowhere. A refused
  // command leaves standard output empty.
  r = run({"api", "describe", "get /nowhere"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("invalid_operation"));
  EXPECT_THAT(r.err, HasSubstr("operation is not present in the pinned snapshot: GET /nowhere"));
  EXPECT_THAT(seen(), IsEmpty());
}

// --- refusals before the request --------------------------------------------

TEST_F(ApiEndToEnd, RefusalsComeBeforeAnyRequest) {
  // With this policy the user mutation in the first case fails on the local policy, exit 4, before
  // the missing target UUID is complained about.
  SeedAPITokenLogin("read-only");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* text;
  };
  // The mutations among the cases carry --yes, so a missing confirmation cannot be the reason for
  // their refusal. The exit codes group the reasons: 2 for bad input, 4 for the policy, 6 for a
  // target that does not fit --repo, and 9 for a mutation whose target cannot be verified.
  const std::vector<Case> cases = {
      {"policy refuses a user mutation",
       {"api", "call", "PUT /users/{selected_user}/properties/{app_key}/{property_name}", "--param",
        "selected_user=ada", "--param", "app_key=k", "--param", "property_name=p", "--yes"},
       4,
       "local_policy_denied"},
      {"unmatched mutation fails closed",
       {"api", "request", "POST", "/2.0/nothing/here", "--yes"},
       4,
       "unrecognized non-read operations fail closed pending risk review"},
      {"unmatched read under strict validation",
       {"api", "request", "GET", "/2.0/nothing/here", "--validation", "strict"},
       2,
       "operation_not_in_snapshot"},
      {"bad validation mode",
       {"api", "request", "GET", "/2.0/user", "--validation", "loose"},
       2,
       "expected warn, strict, or off"},
      {"target outside --repo",
       {"--repo", "ws/other", "api", "request", "GET", "/2.0/repositories/ws/repo/pullrequests/1"},
       6,
       "--repo does not match the actual API request target"},
      {"--repo with a workspace target",
       {"--repo", "ws/repo", "api", "request", "DELETE", "/2.0/workspaces/ws/hooks/h1", "--yes"},
       6,
       "--repo cannot authorize a workspace, user, or not-yet-created repository target"},
      {"mutation without a target",
       {"api", "request", "POST", "/2.0/snippets", "--yes"},
       9,
       "mutation target cannot be verified from the request path"},
      {"removed route without the escape hatch",
       {"api", "request", "GET", "/1.0/user"},
       2,
       "invalid_path"},
      {"a space in the path", {"api", "request", "GET", "/2.0/ user"}, 2, "invalid_path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.text));
  }
  // The record spans all the runs of the loop, so one check at the end covers each case.
  EXPECT_THAT(seen(), IsEmpty());
}

// A token from the environment is printable ASCII: one pasted with a
// character that shows as little or nothing, or with a space at an end, is
// refused by the variable's name before anything is sent.
TEST_F(ApiEndToEnd, AnEnvironmentTokenOutsidePrintableASCIIIsRefusedBeforeSending) {
  // The first five tokens end in one character given as its UTF-8 bytes, and the message must name
  // the decoded code point, not a byte. For d8 80 that is (0xd8 & 0x1f) << 6, which is U+0600. The
  // last token is plain ASCII throughout and falls under the separate rule about spaces at the
  // ends.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tok\xd8\x80", "a character outside printable ASCII (U+0600)"},
      {"tok\xf0\x9d\x85\xb3", "a character outside printable ASCII (U+1D173)"},
      {"tok\xef\xb8\x8f", "a character outside printable ASCII (U+FE0F)"},
      {"tok\xe3\x85\xa4", "a character outside printable ASCII (U+3164)"},
      {"tok\xcd\x8f", "a character outside printable ASCII (U+034F)"},
      {std::string(kToken) + " ", "a space at its start or end"},
  };
  for (const auto& [token, what] : cases) {
    SCOPED_TRACE(what);
    RunResult r = run({"api", "request", "GET", "/2.0/user", "-o", "json"}, "",
                      {{"QUINDA_API_TOKEN", token}});
    // Exit 3 sets a bad credential apart from bad arguments, which give 2. The message names the
    // variable, so the user knows which of the login's sources to correct, and it describes the
    // character without repeating the token.
    EXPECT_EQ(r.exit_code, 3) << r.err;
    json::Value e = ParseOrNull(r.err);
    EXPECT_EQ(At(e, "code"), R"("invalid_environment_credentials")") << r.err;
    EXPECT_EQ(At(e, "message"), "\"QUINDA_API_TOKEN contains " + what + "\"") << r.err;
  }
  EXPECT_THAT(seen(), IsEmpty());
}

TEST_F(ApiEndToEnd, AnUnsafeBoundPathIsRefusedBeforeTheRepositoryIsRead) {
  // The route is registered although it must not be used: a lookup made too early would then
  // succeed, and the empty record at the end would be the check that catches it.
  addRepository();
  struct Case {
    std::string value, text;
  };
  // A bound value stands for a single path segment. The slash of a/b is therefore reported as an
  // escaped one, while `.` and `..` would still act as dot segments in the finished path.
  const std::vector<Case> cases = {
      {"..", "API path must not contain dot segments"},
      {".", "API path must not contain dot segments"},
      {"a/b", "API path must not contain an escaped slash"},
      {"/", "API path must not contain an escaped slash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RunResult r =
        run({"api", "call", "GET /repositories/{workspace}/{repo_slug}/src/{commit}/{path}",
             "--param", "workspace=ws", "--param", "repo_slug=repo", "--param", "commit=main",
             "--param", "path=" + c.value, "-o", "json"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    json::Value e = ParseOrNull(r.err);
    EXPECT_EQ(At(e, "code"), R"("invalid_path")") << r.err;
    // The message starts with the name of the parameter at fault, here `path`, since a call may
    // bind several.
    EXPECT_EQ(At(e, "message"), "\"path: " + c.text + "\"") << r.err;
  }
  EXPECT_THAT(seen(), IsEmpty());
}

TEST_F(ApiEndToEnd, MessageFramingHeadersAreRefusedBeforeAnyRequest) {
  addRepository();
  struct Case {
    std::vector<std::string> args;
    std::string header;
  };
  // The three argument lists stand for a raw read, a raw mutation with a body and a catalogue
  // call, so the rule is tried on both sending commands.
  const std::vector<std::string> get = {"api", "request", "GET", "/2.0/repositories/ws/repo"};
  const std::vector<std::string> post = {
      "api", "request", "POST", "/2.0/repositories/ws/repo/src", "--yes", "--body", R"({"a":1})"};
  const std::vector<std::string> call = {
      "api",           "call",         "GET /repositories/{workspace}/{repo_slug}",
      "--param",       "workspace=ws", "--param",
      "repo_slug=repo"};
  // Header names are matched without regard to case, as the lower-case content-length shows. The
  // value does not matter: a length of 0 is refused just like one of 5.
  const std::vector<Case> cases = {
      {post, "Content-Length: 0"},          {get, "content-length: 5"},
      {post, "Transfer-Encoding: chunked"}, {get, "Expect: 100-continue"},
      {call, "Host: example.com"},          {call, "Expect: 100-continue"},
      {post, "Authorization: Bearer x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--header", c.header, "-o", "json"});
    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    json::Value e = ParseOrNull(r.err);
    EXPECT_EQ(At(e, "code"), R"("invalid_header")") << r.err;
    // The name is the text before the colon, so "content-length: 5" gives content-length. The
    // message must repeat the user's own spelling, not a normalized one.
    const std::string name = c.header.substr(0, c.header.find(':'));
    EXPECT_EQ(At(e, "message"), "\"header: " + name + " cannot be overridden\"") << r.err;
  }
  EXPECT_THAT(seen(), IsEmpty());
}

TEST_F(ApiEndToEnd, ARepositoryMutationOutsideThePolicyIsReadButNeverSent) {
  SeedAPITokenLogin("read-only");
  addRepository();
  // With --yes given, the refusal can come from the read-only policy alone. Unlike the user
  // mutation in RefusalsComeBeforeAnyRequest, a repository target is looked up before the policy
  // refuses it.
  RunResult r = run({"api", "call", "DELETE /repositories/{workspace}/{repo_slug}", "--param",
                     "workspace=ws", "--param", "repo_slug=repo", "--yes"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_THAT(r.err, HasSubstr("does not allow destructive operations"));
  // Only the repository check of the session; the DELETE never left.
  EXPECT_THAT(seen(), ElementsAre("GET /2.0/repositories/ws/repo"));
}

// --- confirmation -----------------------------------------------------------

TEST_F(ApiEndToEnd, HighImpactRequestsNeedYesWithoutATerminal) {
  // The admin policy permits a deletion, which leaves the confirmation as the one gate under test.
  SeedAPITokenLogin("admin");
  addRepository();
  bed_->Fake().AddRoute(JsonRoute("DELETE", "/2.0/repositories/ws/repo", 204, ""));
  const std::vector<std::string> args = {
      "api",           "call",         "DELETE /repositories/{workspace}/{repo_slug}",
      "--param",       "workspace=ws", "--param",
      "repo_slug=repo"};
  // A "y" on standard input that is not a terminal does not count as an answer: the command still
  // ends with exit 9 and asks for --yes, having made the repository lookup but not sent the
  // DELETE.
  RunResult r = run(args, "y\n");
  EXPECT_EQ(r.exit_code, 9) << r.err;
  EXPECT_THAT(r.err, HasSubstr("confirmation_required"));
  EXPECT_THAT(r.err, HasSubstr("DELETE /repositories/{workspace}/{repo_slug} requires --yes in "
                               "noninteractive use"));
  EXPECT_THAT(seen(), ElementsAre("GET /2.0/repositories/ws/repo"));

  auto withYes = args;
  withYes.push_back("--yes");
  r = run(withYes);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An answer without a body is shown as its status, so data is never missing from the envelope of
  // this success.
  EXPECT_EQ(json::Write(*ParseOrNull(r.out).Find("data")), R"({"status":204})");
  // The first GET belongs to the refused run; the second GET and the DELETE belong to the run with
  // --yes. The lookup is made afresh in each run.
  EXPECT_THAT(seen(), ElementsAre("GET /2.0/repositories/ws/repo", "GET /2.0/repositories/ws/repo",
                                  "DELETE /2.0/repositories/ws/repo"));
  expectAllSigned();
}

TEST_F(ApiEndToEnd, ACollaborativeWriteIsSentWithoutConfirmation) {
  addRepository();
  bed_->Fake().AddRoute(
      JsonRoute("POST", "/2.0/repositories/ws/repo/pullrequests/3/comments", 201, R"({"id":5})"));
  // The value `-` makes the command read its body from standard input. The run has no --yes and no
  // terminal, so an exit of 0 shows that this class of write does not ask for confirmation.
  RunResult r =
      run({"api", "call",
           "POST /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/comments",
           "--param", "workspace=ws", "--param", "repo_slug=repo", "--param", "pull_request_id=3",
           "--body", "-"},
          R"({"content":{"raw":"hi"}})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Write(*ParseOrNull(r.out).Find("data")), R"({"id":5})");
  auto reqs = bed_->Fake().Requests();
  // The size is asserted fatally because the lines below index the second request; the first is
  // the repository lookup.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"content":{"raw":"hi"}})");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
}

TEST_F(ApiEndToEnd, ATerminalAsksAndOnlyYesSends) {
  SeedAPITokenLogin("admin");
  addRepository();
  bed_->Fake().AddRoute(JsonRoute("DELETE", "/2.0/repositories/ws/repo", 204, ""));
  const std::vector<std::string> args = {"-o",      "json",   "api",
                                         "request", "DELETE", "/2.0/repositories/ws/repo"};
  // The command is given a plain path, yet the prompt names the catalogue's template. The path is
  // matched back to its operation before the question is asked.
  const std::string prompt = "Confirm DELETE /repositories/{workspace}/{repo_slug}? (y/N)";
  // Declining gives exit 9, the same as having no terminal to ask on, but under the code
  // confirmation_declined instead of confirmation_required.
  TerminalRun declined = runOnTerminal(args, prompt, "n\n");
  EXPECT_EQ(declined.exit_code, 9) << declined.out << declined.err;
  EXPECT_THAT(declined.err, HasSubstr(prompt));
  EXPECT_THAT(declined.err, HasSubstr("confirmation_declined"));
  EXPECT_THAT(seen(), ElementsAre("GET /2.0/repositories/ws/repo"));

  TerminalRun accepted = runOnTerminal(args, prompt, "y\n");
  EXPECT_EQ(accepted.exit_code, 0) << accepted.out << accepted.err;
  EXPECT_THAT(accepted.out, HasSubstr(R"("status": 204)"));
  // Only the last entry is compared, since the record still begins with the lookup of the declined
  // run.
  EXPECT_EQ(seen().back(), "DELETE /2.0/repositories/ws/repo");
}

// --- verification of workspace, user and new-repository targets ------------

TEST_F(ApiEndToEnd, WorkspaceMutationsNeedTheFreshWorkspaceUUID) {
  SeedAPITokenLogin("admin");
  bed_->Fake().AddRoute(
      JsonRoute("GET", "/2.0/workspaces/ws", 200,
                R"({"uuid":")" + std::string(kApiWorkspaceUUID) + R"(","slug":"ws"})"));
  bed_->Fake().AddRoute(JsonRoute("DELETE", "/2.0/workspaces/ws/hooks/h1", 204, ""));
  // The deletion is confirmed with --yes from the start, so the three runs differ in nothing but
  // the expected UUID: missing, without braces, and exact.
  const std::vector<std::string> base = {
      "api",     "call",         "DELETE /workspaces/{workspace}/hooks/{uid}",
      "--param", "workspace=ws", "--param",
      "uid=h1",  "--yes"};

  // A missing expectation is an argument error and is found without asking Bitbucket, hence exit 2
  // and an empty record.
  RunResult r = run(base);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("is required for workspace-scoped mutations"));
  EXPECT_THAT(seen(), IsEmpty());

  // The expected value is compared with the braces included. The command has to read the workspace
  // to find the mismatch, so one GET is recorded, but the DELETE is held back and the exit is 6.
  auto unbraced = base;
  unbraced.insert(unbraced.end(),
                  {"--expected-target-uuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"});
  r = run(unbraced);
  EXPECT_EQ(r.exit_code, 6) << r.err;
  EXPECT_THAT(r.err, HasSubstr("api_target_uuid_mismatch"));
  EXPECT_THAT(seen(), ElementsAre("GET /2.0/workspaces/ws"));

  auto exact = base;
  exact.insert(exact.end(), {"--expected-target-uuid", kApiWorkspaceUUID});
  r = run(exact);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A workspace target puts no repository into the context. What was checked shows up under the
  // sources as mutation_target_uuid.
  EXPECT_EQ(
      Compact(r.out),
      R"({"schema_version":"quinda.v1","command":"api.call","context":{"profile":"work",)"
      R"("sources":{"mutation_target_uuid":"bitbucket_verified","profile":"active_profile"}},)"
      R"("data":{"status":204},"warnings":[]})");
  // The first GET is left from the mismatch run. The exact run reads the workspace again instead
  // of trusting an earlier answer, and then deletes.
  EXPECT_THAT(seen(), ElementsAre("GET /2.0/workspaces/ws", "GET /2.0/workspaces/ws",
                                  "DELETE /2.0/workspaces/ws/hooks/h1"));
  expectAllSigned();
}

TEST_F(ApiEndToEnd, UserMutationsAndRepositoryCreationAreVerifiedFirst) {
  SeedAPITokenLogin("admin");
  bed_->Fake().AddRoute(
      JsonRoute("GET", "/2.0/users/ada", 200, R"({"uuid":")" + std::string(kUserUUID) + R"("})"));
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/workspaces/ws", 200,
                                  R"({"uuid":")" + std::string(kApiWorkspaceUUID) + R"("})"));
  bed_->Fake().AddRoute(JsonRoute("PUT", "/2.0/users/ada/properties/k/p", 204, ""));
  // Only the POST of the new repository has a route. Its check goes to the parent workspace,
  // because the repository itself does not exist yet and has no UUID to compare.
  bed_->Fake().AddRoute(JsonRoute("POST", "/2.0/repositories/ws/fresh", 200, R"({"uuid":"{n}"})"));

  // Without the expected UUID the user mutation is refused before the user is read, as it is for a
  // workspace.
  RunResult r = run(
      {"api", "call", "PUT /users/{selected_user}/properties/{app_key}/{property_name}", "--param",
       "selected_user=ada", "--param", "app_key=k", "--param", "property_name=p", "--yes"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("is required for user-scoped mutations"));
  EXPECT_THAT(seen(), IsEmpty());

  // The same mutation given as a plain path needs the same check, so the rule does not depend on
  // which of the two commands is used.
  r = run({"api", "request", "PUT", "/2.0/users/ada/properties/k/p", "--yes",
           "--expected-target-uuid", kUserUUID});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(seen(), ElementsAre("GET /2.0/users/ada", "PUT /2.0/users/ada/properties/k/p"));

  // For a creation the required value is the UUID of the parent workspace, a flag of its own:
  // --expected-parent-uuid instead of --expected-target-uuid.
  r = run({"api", "request", "POST", "/2.0/repositories/ws/fresh", "--yes"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("is required when creating a repository"));

  r = run({"api", "request", "POST", "/2.0/repositories/ws/fresh", "--yes",
           "--expected-parent-uuid", kApiWorkspaceUUID, "--body", "-"},
          R"({"scm":"git"})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json::Value out = ParseOrNull(r.out);
  EXPECT_EQ(json::Write(*out.Find("context")),
            R"({"profile":"work","sources":{"mutation_target_uuid":"bitbucket_verified",)"
            R"("profile":"active_profile"}})");
  // Four runs leave four requests. The two refused runs add none, and each successful one adds its
  // check followed by its mutation.
  EXPECT_THAT(seen(), ElementsAre("GET /2.0/users/ada", "PUT /2.0/users/ada/properties/k/p",
                                  "GET /2.0/workspaces/ws", "POST /2.0/repositories/ws/fresh"));
  EXPECT_EQ(bed_->Fake().Requests().back().body, R"({"scm":"git"})");
  expectAllSigned();
}

// --- catalogue checks -------------------------------------------------------

TEST_F(ApiEndToEnd, CatalogueChecksWarnRefuseOrStaySilent) {
  addRepository();
  bed_->Fake().AddRoute(
      JsonRoute("GET", "/2.0/repositories/ws/repo/pullrequests", 200, R"({"values":[]})"));
  // The query parameter `colour` is not described for the operation, which gives the three
  // validation modes one finding to treat differently.
  const std::vector<std::string> base = {"api",
                                         "call",
                                         "GET /repositories/{workspace}/{repo_slug}/pullrequests",
                                         "--param",
                                         "workspace=ws",
                                         "--param",
                                         "repo_slug=repo",
                                         "--query",
                                         "colour=blue"};
  // The same sentence is expected as a warning in the default mode and inside the error in strict
  // mode, so both come from one wording.
  const std::string finding =
      "query parameter colour is not described for GET "
      "/repositories/{workspace}/{repo_slug}/pullrequests";

  RunResult r = run(base);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Write(*ParseOrNull(r.out).Find("warnings")), "[\"" + finding + "\"]");
  // A warning does not alter the request: the undescribed parameter is still sent as the user
  // wrote it.
  EXPECT_EQ(bed_->Fake().Requests().back().target,
            "/2.0/repositories/ws/repo/pullrequests?colour=blue");

  auto off = base;
  off.insert(off.end(), {"--validation", "off"});
  r = run(off);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Write(*ParseOrNull(r.out).Find("warnings")), "[]");

  // The count is taken after the two successful runs, so the comparison below looks at the strict
  // run alone. That run still reads the repository, then stops before the operation.
  const std::size_t before = bed_->Fake().Requests().size();
  auto strict = base;
  strict.insert(strict.end(), {"--validation", "strict"});
  r = run(strict);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("openapi_validation_failed"));
  EXPECT_THAT(r.err, HasSubstr(finding));
  auto reqs = bed_->Fake().Requests();
  ASSERT_EQ(reqs.size(), before + 1);  // the repository check only
  EXPECT_EQ(reqs.back().target, "/2.0/repositories/ws/repo");
}

TEST_F(ApiEndToEnd, AnUnmatchedReadIsSentWithAWarning) {
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/nothing/here", 200, R"({"ok":true})"));
  // Without --validation a read that the catalogue does not know goes out with a warning. A POST
  // to the same path is refused in RefusalsComeBeforeAnyRequest, so being unknown is tolerated for
  // reads only.
  RunResult r = run({"api", "request", "GET", "/2.0/nothing/here"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Write(*ParseOrNull(r.out).Find("warnings")),
            R"(["request does not match the pinned OpenAPI snapshot"])");
  // Turning validation off silences the warning and sends the same request again, which is why the
  // record holds it twice.
  r = run({"api", "request", "GET", "/2.0/nothing/here", "--validation", "off"});
  EXPECT_EQ(json::Write(*ParseOrNull(r.out).Find("warnings")), "[]");
  EXPECT_THAT(seen(), ElementsAre("GET /2.0/nothing/here", "GET /2.0/nothing/here"));
}

// --- body codecs ------------------------------------------------------------

class ApiBodies : public ApiEndToEnd {
 protected:
  void SetUp() override {
    ApiEndToEnd::SetUp();
    // Replaces the login that ApiEndToEnd::SetUp saved with one under whose policy the uploads of
    // these tests are allowed.
    SeedAPITokenLogin("automation");
    addRepository();
    bed_->Fake().AddRoute(JsonRoute("POST", "/2.0/repositories/ws/repo/src", 201, ""));
  }
  // Sends a commit upload (a catalogued operation with no described body).
  RunResult upload(std::vector<std::string> extra, std::string in = "") {
    // The fixed arguments take confirmation and catalogue findings out of play, so a failing
    // upload points to the body or its codec. The caller's flags are added at the end.
    std::vector<std::string> args = {
        "api", "request", "POST", "/2.0/repositories/ws/repo/src", "--yes", "--validation", "off"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, std::move(in));
  }
  // Returns a copy of the newest request. At least one must have been recorded, since back() on an
  // empty vector is undefined. After a refused upload it would still show the request before it,
  // so the refusal tests compare counts instead.
  const RecordedRequest last() const { return bed_->Fake().Requests().back(); }
};

TEST_F(ApiBodies, JsonAndYamlGoOutAsJson) {
  RunResult r = upload({"--body", "-"}, R"({"a": [1, 2]})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(last().body, R"({"a": [1, 2]})");  // unchanged
  EXPECT_EQ(last().Header("Content-Type"), "application/json");

  // The document is converted by type: the item 1 becomes a number and `two` a string, giving
  // [1,"two"].
  WriteFile(bed_->Home() + "/body.yaml", "name: hi\nlist:\n  - 1\n  - two\n");
  r = upload({"--input", "yaml", "--body", bed_->Home() + "/body.yaml"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Mappings carry no order of their own; compare members by name.
  auto yaml = json::Parse(last().body);
  ASSERT_TRUE(yaml) << last().body;
  json::WriteOptions sorted;
  // Sorting the keys fixes an order for the comparison, so `list` comes before `name` whatever
  // order was sent.
  sorted.sort_keys = true;
  EXPECT_EQ(json::Write(*yaml, sorted), R"({"list":[1,"two"],"name":"hi"})");
  EXPECT_EQ(last().Header("Content-Type"), "application/json");

  // YAML input without a --body is an empty document, which is the value null. It is sent as the
  // four bytes `null` and not refused.
  r = upload({"--input", "yaml"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(last().body, "null");

  const std::size_t before = bed_->Fake().Requests().size();
  // The syntax check runs before the repository is looked up, so a broken body costs no request.
  r = upload({"--body", "-"}, "{not json");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("request body is not valid JSON"));
  // Nothing went out, not even the repository check.
  EXPECT_EQ(bed_->Fake().Requests().size(), before);
}

// A body that never comes holds the command only until a signal: the command
// ends as interrupted, certain that nothing went out (the body is read before
// the repository is).
class ApiBodyWaits : public ApiBodies {
 protected:
  // Starts an upload whose body will not arrive or is still being checked, and ends it with
  // SIGTERM. `ready` decides when the signal is due and has to return true only once the command
  // has reached the state under test; a signal that came sooner would test the program's start
  // instead.
  RunResult interruptedUpload(std::vector<std::string> extra,
                              const std::function<bool(int)>& ready) {
    std::vector<std::string> args = {"api",   "request", "POST", "/2.0/repositories/ws/repo/src",
                                     "--yes", "-o",      "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Interrupted(args, ready, SIGTERM, credentialEnv());
  }
  // The run's requests are those after the first `before` ones.
  void expectNothingSent(const RunResult& r, std::size_t before = 0) {
    // The exit is 130 although the signal sent is SIGTERM: the status stands for an interrupted
    // command, not for the number of the signal.
    EXPECT_EQ(r.exit_code, 130) << r.err;
    json::Value err = ParseOrNull(r.err);
    EXPECT_EQ(At(err, "code"), R"("request_interrupted")") << r.err;
    // The outcome member is what tells a caller that repeating the command is harmless. Its
    // counterpart, outcome_unknown, is checked in AnInterruptedMutationStaysUnknown.
    EXPECT_EQ(At(err, "outcome"), R"("not_sent")");
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = seen();
    // Requests from earlier rounds are cut off the front. The record only grows within a test, so
    // a count taken before the run never exceeds its size now.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_THAT(lines, IsEmpty());
  }
};

// A named pipe without a writer: opened without waiting, then waited on with
// the command's context.
TEST_F(ApiBodyWaits, ASignalEndsTheWaitForANamedPipeWithoutAWriter) {
  const std::string fifo = bed_->Home() + "/body.fifo";
  // The same pipe is read as a JSON body, as a YAML body and as a multipart upload file, so each
  // way of opening a file has to give in to the signal.
  const std::vector<std::vector<std::string>> cases = {
      {"--body", fifo},
      {"--input", "yaml", "--body", fifo},
      {"--input", "multipart", "--file", "part=" + fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    const std::size_t before = seen().size();
    ::unlink(fifo.c_str());
    // The pipe is made anew for each case. mkfifo fails if the name exists, which is why the old
    // one is removed first.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The watch has to be in place before the command starts, or its open of the pipe could pass
    // unseen and the wait below would run into its ten seconds.
    OpenWatch opened(fifo);
    ASSERT_TRUE(opened.Watching());
    RunResult r = interruptedUpload(
        c, [&opened](int) { return opened.WaitForOpen(std::chrono::seconds(10)); });
    expectNothingSent(r, before);
  }
}

// Standard input whose writer stays silent: the request was never sent, so
// it is no unknown outcome either.
TEST_F(ApiBodyWaits, ASignalEndsTheWaitForAPipedBody) {
  // Standard input has no path to watch, so FirstByteTaken serves as the ready condition here in
  // place of an OpenWatch.
  RunResult r = interruptedUpload({"--body", "-"}, FirstByteTaken);
  expectNothingSent(r);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("may have reached Bitbucket")));
}

// The body is read whole, and the signal comes once its file is closed, while
// the command still checks the body's syntax: the request is stopped before it
// is handed on, and the error says it was never sent, not that it may have
// reached Bitbucket.
TEST_F(ApiBodyWaits, ASignalAfterTheBodyIsReadStopsTheRequestBeforeItIsSent) {
  const std::string path = bed_->Home() + "/large.json";
  // Megabytes of short strings, so checking them takes a while.
  const std::string item = "\"" + std::string(62, 'x') + "\"";
  // Each further item adds 65 bytes, a comma and 64 bytes of quoted text, so reaching 16 MiB takes
  // about 258,000 of them. The size is what keeps the syntax check running long enough for the
  // signal to land in it.
  std::string body = "[" + item;
  while (body.size() < (std::size_t{16} << 20)) body += "," + item;
  body += "]";
  WriteFile(path, body);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_CLOSE_NOWRITE reports the close of a file that was open for reading, which is the moment
  // the command has read the whole body. The watch is added after WriteFile and before the command
  // starts.
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE), 0);
  // The process id is not needed, as the watch tells when to strike. poll returns 1 once the close
  // is reported and 0 after ten seconds without one, which counts as not ready.
  RunResult r = interruptedUpload({"--body", path}, [watch](int) {
    pollfd closed{watch, POLLIN, 0};
    return ::poll(&closed, 1, 10000) == 1;
  });
  ::close(watch);
  expectNothingSent(r);
  EXPECT_EQ(At(ParseOrNull(r.err), "message"),
            R"("the command was interrupted before the request was sent")")
      << r.err;
}

// A named pipe where the configuration belongs is refused at once, before any
// request, instead of holding every command (and the usage lease) in open.
TEST_F(ApiEndToEnd, ANamedPipeInPlaceOfTheConfigurationIsRefused) {
  ::unlink(ConfigPath().c_str());
  // The seeded configuration has to be gone before this call, because mkfifo does not replace an
  // existing file.
  ASSERT_EQ(::mkfifo(ConfigPath().c_str(), 0600), 0);
  // One command would send a request and the other only lists saved logins; both have to read the
  // configuration and must fail in the same way.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"api", "request", "GET", "/2.0/user", "-o", "json"},
        std::vector<std::string>{"auth", "list", "-o", "json"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The bed is called directly to set a limit of ten seconds. A command stuck in opening the
    // pipe then shows up as timed_out instead of holding up the test.
    RunResult r = bed_->Run(QUINDA_BINARY, args, credentialEnv(), "", std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(At(ParseOrNull(r.err), "code"), R"("config_invalid")") << r.err;
  }
  EXPECT_THAT(seen(), IsEmpty());
}

TEST_F(ApiBodies, FormMultipartAndBinaryBodies) {
  RunResult r = upload({"--input", "form", "--field", "message=a b&c", "--field", "branch=main",
                        "--field", "message=second"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Fields come out grouped by name, with `branch` before `message`, and the two `message` values
  // keep the order they were given in. In "a b&c" the space becomes a plus sign and the ampersand
  // %26, so it cannot be taken for a separator.
  EXPECT_EQ(last().body, "branch=main&message=a+b%26c&message=second");
  EXPECT_EQ(last().Header("Content-Type"), "application/x-www-form-urlencoded");

  const std::string dir = bed_->Home() + "/up load";
  ::mkdir(dir.c_str(), 0700);
  // The folder name has a space and the file name has both a space and accented letters, so the
  // path must open as typed while the name that is sent gets simplified.
  WriteFile(dir + "/r\xc3\xa9sum\xc3\xa9 1.txt", "file-bytes\n");
  r = upload({"--input", "multipart", "--field", "message=hello", "--file",
              "files[0]=" + dir + "/r\xc3\xa9sum\xc3\xa9 1.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string type = last().Header("Content-Type").value_or("");
  ASSERT_THAT(type, StartsWith("multipart/form-data; boundary="));
  // The boundary is chosen by the command, so it is read back from the header. The assertion above
  // makes sure that the first equals sign is the one after `boundary`.
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string body = last().body;
  EXPECT_THAT(body, HasSubstr("--" + boundary + "\r\n"));
  EXPECT_THAT(body, HasSubstr("name=\"message\"\r\n\r\nhello\r\n"));
  // Each character outside the plain set becomes one underscore: the two accented letters, of two
  // bytes each, give one apiece, and the space gives the third, so "résumé 1.txt" turns into
  // r_sum__1.txt.
  EXPECT_THAT(body, HasSubstr("name=\"files[0]\"; filename=\"r_sum__1.txt\""));
  EXPECT_THAT(body, HasSubstr("Content-Type: application/octet-stream\r\n\r\nfile-bytes\n\r\n"));
  EXPECT_THAT(body, HasSubstr("--" + boundary + "--"));

  // The length is given because the data starts with a zero byte; built from the literal alone the
  // string would be empty.
  std::string bytes("\x00\x01\xff\n", 4);
  WriteFile(bed_->Home() + "/blob.bin", bytes);
  r = upload({"--input", "binary", "--body", bed_->Home() + "/blob.bin"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(last().body, bytes);
  EXPECT_EQ(last().Header("Content-Type"), "application/octet-stream");
}

// Codec misuse, and a body or upload file that cannot be opened or read
// (the user's input fault, named with the file and the cause), are refused
// with exit 2 before anything goes out, the repository's read too.
TEST_F(ApiBodies, BodyFaultsAreRefusedBeforeSending) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // This file exists so that its case in the table fails on the form codec's rule and not on a
  // missing file.
  WriteFile(bed_->Home() + "/f.txt", "x");
  const std::string missing = bed_->Home() + "/missing.json";
  const std::string folder = bed_->Home() + "/a-folder";
  ::mkdir(folder.c_str(), 0700);
  // The first three cases tell the failing step apart: a missing file fails in open, while a
  // folder can be opened and fails in read. In the last case `JSON` is refused, so the input names
  // are matched with their case.
  const std::vector<Case> cases = {
      {{"--body", missing},
       R"("code":"invalid_body","message":"body: could not read the body file: open )" + missing +
           R"(: No such file or directory")"},
      {{"--input", "binary", "--body", folder},
       R"("code":"invalid_body","message":"body: could not read the body file: read )" + folder +
           R"(: Is a directory")"},
      {{"--input", "multipart", "--file", "f=" + missing},
       R"("code":"invalid_file","message":"file: could not read the upload file: open )" + missing +
           R"(: No such file or directory")"},
      {{"--field", "a=1"}, "--field and --file require form or multipart input"},
      {{"--input", "form", "--file", "f=" + bed_->Home() + "/f.txt"},
       "file uploads require multipart input"},
      {{"--input", "multipart", "--field", "bad name=1"},
       "multipart field names may contain letters, numbers, dot, dash, underscore, and brackets"},
      {{"--input", "JSON"}, "expected json, yaml, form, multipart, or binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Counting before each run keeps the cases independent of one another and of anything recorded
    // earlier.
    const std::size_t before = bed_->Fake().Requests().size();
    RunResult r = upload(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.text));
    EXPECT_EQ(bed_->Fake().Requests().size(), before);
  }
}

// --- output -----------------------------------------------------------------

TEST_F(ApiEndToEnd, OutputFileIsWrittenOnceAndNeverClobbered) {
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/user", 200, R"({"nickname":"ada"})"));
  // The `out` folder has not been created, yet the path is accepted: `out/..` cancels out in the
  // text, and the answer reports the shortened path.
  const std::string target = bed_->Home() + "/out/../user.json";
  RunResult r = run({"api", "request", "GET", "/2.0/user", "--output-file", target});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With an output file, data describes the file instead of repeating the answer. The 18 bytes are
  // the length of {"nickname":"ada"}.
  EXPECT_EQ(json::Write(*ParseOrNull(r.out).Find("data")),
            R"({"status":200,"output_file":")" + bed_->Home() + R"(/user.json","bytes":18})");
  EXPECT_EQ(ReadFile(bed_->Home() + "/user.json"), R"({"nickname":"ada"})");

  // The file now exists with other content, so the second run must fail with exit 2 and leave
  // those bytes alone.
  WriteFile(bed_->Home() + "/user.json", "keep me");
  r = run({"api", "request", "GET", "/2.0/user", "--output-file", bed_->Home() + "/user.json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("output_file_failed"));
  EXPECT_EQ(ReadFile(bed_->Home() + "/user.json"), "keep me");
}

// Two commands write output files into one folder at once: the second one's
// cleanup of files killed writers left must not take the first one's staged
// file while the first is held between staging and its link.
TEST_F(ApiEndToEnd, OutputFileOfAWriterStillAtWorkIsNotSwept) {
  if (!CanHoldCalls()) GTEST_SKIP() << "needs strace";
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/user", 200, R"({"nickname":"ada"})"));
  const std::string out = bed_->Home() + "/out";
  // The first writer is held for 5000 ms at the link that gives its staged file the final name.
  // After the pause of 2000 ms below, about three seconds remain for the second command to do all
  // its work while the first is still held.
  const HeldCall held{"link", out + "/one.json", 1, std::chrono::milliseconds(5000)};
  Background first = SpawnHeld(held, QUINDA_BINARY,
                               {"api", "request", "GET", "/2.0/user", "--output-file", held.path},
                               ChildEnvironment(*bed_, credentialEnv()), bed_->Home());
  if (!WaitUntilHeld(first, held, std::chrono::seconds(10))) {
    // FAIL leaves the test at once, so the background command is finished first, which also
    // supplies its exit code and error text for the message.
    RunResult early = Finish(first, std::chrono::seconds(20));
    FAIL() << "the first writer never reached its link: exit " << early.exit_code << " "
           << early.err;
  }
  // Long enough that the staged file is plainly older than the second
  // command, as a file a killed writer left would be.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  RunResult second =
      run({"api", "request", "GET", "/2.0/user", "--output-file", out + "/two.json"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // The first writer can only succeed if its staged file was still there when the hold ended, so
  // its exit code and the content of one.json are the actual proof.
  RunResult r = Finish(first, std::chrono::seconds(20));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(out + "/one.json"), R"({"nickname":"ada"})");
  EXPECT_EQ(ReadFile(out + "/two.json"), R"({"nickname":"ada"})");
  // Once both commands have ended, no staged file may be left: each writer has to remove its own.
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".quinda-output-")) << e.path();
  }
}

TEST_F(ApiEndToEnd, RawOutputIsExactOnAPipeAndRefusedOnATerminal) {
  // The bytes hold a terminal control sequence that sets the window title, from the escape
  // character to the bell. Exact output must keep it, and a terminal must not receive it unasked.
  const std::string bytes = "line one\x1b]0;title\x07\n";
  bed_->Fake().AddRoute(TextRoute("/2.0/user", 200, bytes));

  RunResult r = run({"-o", "raw", "api", "request", "GET", "/2.0/user"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, bytes);

  // An answer that is not JSON becomes a string in the envelope. Even after decoding, that string
  // holds no escape character, so the control sequence is made harmless and not merely written as
  // a JSON escape.
  r = run({"-o", "json", "api", "request", "GET", "/2.0/user"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const json::Value out = ParseOrNull(r.out);
  const json::Value* data = out.Find("data");
  ASSERT_NE(data, nullptr) << r.out;
  ASSERT_TRUE(data->IsString());
  EXPECT_EQ(data->Str().find('\x1b'), std::string::npos);

  // Raw output has no envelope to put headers into, so the combination is refused as an argument
  // error.
  r = run({"-o", "raw", "api", "request", "GET", "/2.0/user", "--response-headers"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("Raw returns only the response body."));
  const std::size_t before = bed_->Fake().Requests().size();

  // On a terminal the same command is refused with exit 9, and neither the control sequence nor
  // the harmless part of the body may appear.
  TerminalRun t = runOnTerminal({"-o", "raw", "api", "request", "GET", "/2.0/user"});
  EXPECT_EQ(t.exit_code, 9) << t.out << t.err;
  EXPECT_THAT(t.err, HasSubstr("refusing exact untrusted bytes on a TTY"));
  EXPECT_EQ(t.out.find('\x1b'), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find("line one"), std::string::npos) << t.out;
  // Refused by the output check, before Bitbucket was touched.
  EXPECT_EQ(bed_->Fake().Requests().size(), before);

  // --unsafe-tty lifts the refusal, and the bytes then reach the terminal with the control
  // sequence intact.
  t = runOnTerminal({"--unsafe-tty", "-o", "raw", "api", "request", "GET", "/2.0/user"});
  EXPECT_EQ(t.exit_code, 0) << t.err;
  EXPECT_THAT(t.out, HasSubstr("line one\x1b]0;title\x07"));
}

// An answer that echoes the signing token, in every form a service may use,
// shows it in no output mode; raw bytes included.
TEST_F(ApiEndToEnd, AnEchoedTokenIsShownInNoFormAndNoOutputMode) {
  // The plus sign, the slash and the equals sign are characters that change under URL encoding, so
  // an encoded echo differs from the plain token and has to be recognised separately.
  const std::string token = "Tok+en/Secret=42";
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/user", 200, TokenEchoBody(token)));
  for (const char* mode : {"json", "jsonl", "text", "raw"}) {
    SCOPED_TRACE(mode);
    RunResult r =
        run({"-o", mode, "api", "request", "GET", "/2.0/user"}, "", {{"QUINDA_API_TOKEN", token}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // This shows that the body was printed and masked; the check below alone would also pass on
    // empty output.
    EXPECT_THAT(r.out, HasSubstr("[redacted]"));
    EXPECT_THAT(TokenEchoesIn(r.out + r.err, token), IsEmpty()) << r.out;
  }
}

// A file that holds the signing token, read raw: standard output keeps the
// mask, and standard error says the bytes are not exact and how to get them,
// which --output-file then writes.
TEST_F(ApiEndToEnd, RawContentMaskedForATokenSaysSoAndNamesTheExactWay) {
  const std::string token = "Tok+en/Secret=42";
  const std::string path = "/2.0/repositories/ws/repo/src/main/config.txt";
  const std::string file = "user=ada\ntoken=" + token + "\n";
  bed_->Fake().AddRoute(TextRoute(path, 200, file));
  addRepository();
  const EnvOverrides login{{"QUINDA_API_TOKEN", token}};

  RunResult r = run({"-o", "raw", "api", "request", "GET", path}, "", login);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "user=ada\ntoken=[redacted]\n");
  // The warning goes to standard error, so standard output holds nothing but the masked body and
  // can still be piped on.
  EXPECT_EQ(r.err,
            "Warning: the output is not the exact bytes: secrets of the login in it are shown as "
            "[redacted]. Use --output-file to write the exact bytes.\n");

  const std::string target = bed_->Home() + "/config.txt";
  // The output file receives the token unmasked. That is the exact copy the warning points to, and
  // it is written only because the user named a file.
  r = run({"api", "request", "GET", path, "--output-file", target}, "", login);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(target), file);

  // Raw bytes without a secret go as they are, and nothing is said.
  const std::string other = "/2.0/repositories/ws/repo/src/main/plain.txt";
  bed_->Fake().AddRoute(TextRoute(other, 200, "user=ada\n"));
  r = run({"-o", "raw", "api", "request", "GET", other}, "", login);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "user=ada\n");
  EXPECT_EQ(r.err, "");
}

// A token of digits only is a number where an answer echoes it as one: the
// JSON written is still JSON, in each JSON mode, and shows no digit of it,
// also where it is one of a run of numbers that make the lines of a list.
TEST_F(ApiEndToEnd, ATokenOfDigitsLeavesTheJSONValid) {
  const std::string token = "4455667788";
  // The first body echoes the token as a number, inside a list, as a string and as part of the
  // longer number -4455667788.5. A number has to be replaced by a quoted "[redacted]", since the
  // bare word would not be valid JSON.
  bed_->Fake().AddRoute(
      JsonRoute("GET", "/2.0/user", 200,
                R"({"id":4455667788,"ids":[1,4455667788],"echo":"4455667788","n":-4455667788.5})"));
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/numbers", 200, "[1,4455667788,2]"));
  for (const char* mode : {"json", "jsonl"}) {
    for (const char* path : {"/2.0/user", "/2.0/numbers"}) {
      SCOPED_TRACE(std::string(mode) + " " + path);
      RunResult r =
          run({"-o", mode, "api", "request", "GET", path}, "", {{"QUINDA_API_TOKEN", token}});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
      EXPECT_THAT(r.out, HasSubstr("\"[redacted]\""));
      std::string_view rest = r.out;
      while (!rest.empty()) {
        // In json mode the whole output is one document. In jsonl mode each piece runs to just
        // behind the next newline, so the loop relies on the last line ending in one too. The mode
        // is compared as a std::string because comparing the char pointers would not compare the
        // text.
        const std::size_t end = mode == std::string("json") ? rest.size() : rest.find('\n') + 1;
        EXPECT_TRUE(json::Parse(rest.substr(0, end))) << rest.substr(0, end);
        rest.remove_prefix(end);
      }
    }
  }
}

// -o json writes an answer's text into the envelope without parsing it into
// a value; what it writes must be what writing the parsed answer gives, and
// answers that only the parsed value shows so go that way.
TEST_F(ApiEndToEnd, AnAnswerIsWrittenAsItsParsedValueWouldBe) {
  // The expected value has to be parsed as tolerantly as the command treats an answer: a repeated
  // member takes its last value, and the stray byte FF in `nested` must not make the parse fail.
  json::ParseOptions lenient;
  lenient.duplicates = json::Duplicates::LastWins;
  lenient.require_utf8 = false;
  const std::string nested =
      "{\"values\":[{\"id\":1,\"title\":\"caf\\u00e9 <b>&</b> \\u2028 \xFF\",\"tags\":[],"
      "\"meta\":{},\"n\":-1.5e+3,\"ok\":true,\"none\":null}],\"next\":\"x\"}";
  struct Case {
    std::string path;
    std::string body;
    std::string data;  // the data member as compact JSON
  };
  // The cases cover where copying the text would go wrong. In /2.0/b the second `a` wins but keeps
  // the first one's place; /2.0/c and the cut-off list of /2.0/e become strings; a lone null in
  // /2.0/d is shown as the status; and the spaces of /2.0/g disappear.
  const Case cases[] = {
      {"/2.0/a", nested, json::Write(*json::Parse(nested, lenient))},
      {"/2.0/b", R"({"a":1,"b":[2],"a":{"c":3}})", R"({"a":{"c":3},"b":[2]})"},
      {"/2.0/c", "not json at all", R"("not json at all")"},
      {"/2.0/d", " null ", R"({"status":200})"},
      {"/2.0/e", "[1,2", R"("[1,2")"},
      {"/2.0/g", R"( [ [1,[2]] , [], {"a":[]}, 3 ] )", R"([[1,[2]],[],{"a":[]},3])"},
      {"/2.0/h", "[]", "[]"},
  };
  for (const Case& c : cases) {
    bed_->Fake().AddRoute(JsonRoute("GET", c.path, 200, c.body));
    RunResult r = run({"-o", "json", "api", "request", "GET", c.path});
    ASSERT_EQ(r.exit_code, 0) << c.path << r.err;
    json::Value out = ParseOrNull(r.out);
    ASSERT_NE(out.Find("data"), nullptr) << r.out;
    EXPECT_EQ(json::Write(*out.Find("data")), c.data) << c.path;
    // Writing the parsed output again must give the same bytes, which fixes the indentation, the
    // escapes and the single newline at the end.
    EXPECT_EQ(r.out, json::Write(out, {.indent = 2}) + "\n") << c.path;

    // JSON lines: a line per item of a list, else one, then the summary.
    RunResult lines = run({"-o", "jsonl", "api", "request", "GET", c.path});
    ASSERT_EQ(lines.exit_code, 0) << c.path << lines.err;
    const json::Value data = *json::Parse(c.data);
    // A list gives one line per element and any other value a single line. For /2.0/h the list is
    // empty, so `want` stays empty and the output must begin with the summary line.
    const json::Value::Array items = data.IsArray()
                                         ? json::Value::Array(data.Items().begin(), data.Items().end())
                                         : json::Value::Array{data};
    std::string want;
    // The sequence starts at 1, hence i + 1. Each line has to match to the byte, including the
    // order of its members.
    for (std::size_t i = 0; i < items.size(); ++i) {
      want += R"({"item":)" + json::Write(items[i]) +
              R"(,"schema_version":"quinda.jsonl.v1","sequence":)" + std::to_string(i + 1) +
              R"(,"type":"item"})" + "\n";
    }
    EXPECT_EQ(lines.out.substr(0, want.size()), want) << c.path;
    EXPECT_THAT(lines.out.substr(want.size()), StartsWith(R"({"command":"api.request",)"));
  }

  // An answer of many pieces, an echoed token on every line of it: masked in
  // every piece, and the whole still one envelope.
  const std::string token = "Tok+en/Secret=42";
  std::string many = "[";
  // Each element takes 23 bytes with its quotes, so with commas and brackets the body comes to
  // 960,001 bytes.
  for (int i = 0; i < 40000; ++i)
    many += (i ? "," : "") + std::string(R"("echo Tok+en/Secret=42")");
  many += "]";
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/f", 200, many));
  RunResult r =
      run({"-o", "json", "api", "request", "GET", "/2.0/f"}, "", {{"QUINDA_API_TOKEN", token}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Masking shortens an element from 23 to 17 bytes, which still leaves 680,000 bytes for the
  // elements alone, well above the 524,288 asked for here.
  EXPECT_GT(r.out.size(), std::size_t{2} * 256 * 1024);
  EXPECT_THAT(TokenEchoesIn(r.out, token), IsEmpty());
  json::Value out = ParseOrNull(r.out);
  ASSERT_NE(out.Find("data"), nullptr);
  EXPECT_EQ(out.Find("data")->Items().size(), 40000u);
}

TEST_F(ApiEndToEnd, EmptyAnswersAndResponseHeaders) {
  Route empty = JsonRoute("GET", "/2.0/user", 204, "");
  // The assignment replaces all headers of the route, so the answer carries X-Request-Id and no
  // content type from JsonRoute.
  empty.reply.headers = {{"X-Request-Id", "r-1"}};
  bed_->Fake().AddRoute(empty);
  RunResult r = run({"api", "request", "GET", "/2.0/user", "--response-headers"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json::Value data = *ParseOrNull(r.out).Find("data");
  EXPECT_EQ(json::Write(*data.Find("status")), "204");
  // With --response-headers, data is split into status, headers and body. The body of an empty
  // answer is again the object with the status, so that number appears twice.
  EXPECT_EQ(json::Write(*data.Find("body")), R"({"status":204})");
  ASSERT_NE(data.Find("headers"), nullptr);
  // Header values are lists, even where the header came only once.
  EXPECT_EQ(json::Write(*data.Find("headers")->Find("X-Request-Id")), R"(["r-1"])");
}

TEST_F(ApiEndToEnd, PaginationFollowsNextLinks) {
  addRepository();
  bed_->Fake().AddRoute(PaginatedRoute("/2.0/repositories/ws/repo/pullrequests",
                                       {{R"({"id":1})", R"({"id":2})"}, {R"({"id":3})"}}));
  RunResult r = run({"api", "call", "GET /repositories/{workspace}/{repo_slug}/pullrequests",
                     "--param", "workspace=ws", "--param", "repo_slug=repo", "--paginate"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json::Value out = ParseOrNull(r.out);
  // The items of both pages are joined into one list, and the paging wrapper of the single answers
  // is dropped.
  EXPECT_EQ(json::Write(*out.Find("data")), R"([{"id":1},{"id":2},{"id":3}])");
  EXPECT_EQ(json::Write(*out.Find("page")->Find("pages")), "2");
  EXPECT_EQ(json::Write(*out.Find("page")->Find("has_more")), "false");
  // Three requests are the repository lookup and the two pages; the last page has no next link, so
  // nothing follows it.
  EXPECT_EQ(bed_->Fake().Requests().size(), 3u);
  expectAllSigned();
}

// The human page of a paged answer, laid out from the table's cells a few
// lines at a time, is the table the same items give as one answer, byte for byte,
// with the page's count after it; one of about 600 KB goes out in several
// writes, and a reader that goes after the first of them ends the run
// quietly with the status SIGPIPE gives.
TEST_F(ApiEndToEnd, APagedTableIsTheTableOfTheSameItemsInOneAnswer) {
  std::vector<std::vector<std::string>> pages(3);
  std::string flat = "[";
  for (int i = 0; i < 3000; ++i) {
    // Titles rotate through three kinds: control and direction characters that the table has to
    // neutralise, accented and wide characters followed by 0 to 149 letters, and an empty text.
    // Every seventh item has no title member at all, so a missing cell is covered as well.
    const std::string title = i % 3 == 0   ? "fix \\u001b[31mred\\r\\nline\\ttab\\u202e"
                              : i % 3 == 1 ? "\\u00e9\\u65e5\\u672c " + std::string(i % 150, 'x')
                                           : "";
    std::string item = i % 7 == 0 ? fmt::format(R"({{"id":{},"state":"OPEN"}})", i)
                                  : fmt::format(R"({{"id":{},"title":"{}","state":"MERGED",)"
                                                R"("extra":{{"k":[1]}},"n":{}}})",
                                                i, title, i * 7);
    // The item is added to the flat list first, because the next line moves it into its page. The
    // division by 1000 puts items 0 to 999 on the first page, 1000 to 1999 on the second and the
    // rest on the third.
    flat += (i > 0 ? "," : "") + item;
    pages[static_cast<std::size_t>(i) / 1000].push_back(std::move(item));
  }
  flat += "]";
  bed_->Fake().AddRoute(PaginatedRoute("/2.0/pullrequests/ada", pages));
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/flat", 200, flat));
  const std::string foot = "\nUse --output json for all fields.\n";
  for (const char* mode : {"text", "table"}) {
    SCOPED_TRACE(mode);
    RunResult one = run({"-o", mode, "api", "request", "GET", "/2.0/flat"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    ASSERT_TRUE(one.out.ends_with(foot)) << one.out.substr(0, 200);
    // The closing hint is cut off to get the bare table, since the paged output places its count
    // between the table and that hint.
    const std::string table = one.out.substr(0, one.out.size() - foot.size());
    // The table has to be larger than 512 KiB, or the run could finish in too few writes to test
    // the piecewise output and the reader that leaves.
    EXPECT_GT(table.size(), std::size_t{512} * 1024);
    RunResult paged = run({"-o", mode, "api", "request", "GET", "/2.0/pullrequests/ada",
                           "--paginate", "--max-items", "3000"});
    ASSERT_EQ(paged.exit_code, 0) << paged.err;
    EXPECT_EQ(paged.out, table + "\nReturned: 3000. No more pages reported.\n" + foot);

    int fds[2];
    // The close-on-exec flag keeps the child from inheriting the pipe's read end. Together with
    // the two closes here it makes this test the only reader, so closing it breaks the pipe for
    // the child.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Background b = Spawn(QUINDA_BINARY,
                         {"-o", mode, "api", "request", "GET", "/2.0/pullrequests/ada",
                          "--paginate", "--max-items", "3000"},
                         ChildEnvironment(*bed_, credentialEnv()), bed_->Home(), -1, fds[1]);
    ::close(fds[1]);
    std::string first(4096, '\0');
    // Waiting for the first bytes makes sure the table has begun. The rest is far larger than a
    // pipe holds by default on Linux, so the command still has to write after the reader is gone.
    ASSERT_GT(::read(fds[0], first.data(), first.size()), 0);
    ::close(fds[0]);
    RunResult gone = Finish(b, std::chrono::seconds(30));
    EXPECT_EQ(gone.signal, 0) << "ended by a signal";
    // 141 is 128 plus 13, the number of SIGPIPE. The command returns it as an ordinary exit
    // status, which is why no signal is reported above.
    EXPECT_EQ(gone.exit_code, 141) << gone.err;
    EXPECT_EQ(gone.err, "");
  }
}

// A continuation that leaves the listed collection, or that a hop could turn
// into another route, is refused before it is sent, whatever other
// repository it would have read.
TEST_F(ApiEndToEnd, PaginationStaysInTheListedCollection) {
  const std::string list = "/2.0/repositories/ws/repo/pullrequests";
  // The links try four ways out: a different repository, dot segments, the same with escaped
  // slashes, and a deeper path in the same repository that is not the listed collection.
  const char* const links[] = {
      "/2.0/repositories/ws/other/pullrequests",
      "/2.0/repositories/ws/repo/../other/pullrequests",
      "/2.0/repositories/ws/repo%2F..%2Fother/pullrequests",
      "/2.0/repositories/ws/repo/pullrequests/1/comments",
  };
  for (const char* link : links) {
    SCOPED_TRACE(link);
    // Each round gives the same path a different next link, so the routes of the round before have
    // to go, the repository's included.
    bed_->Fake().ClearRoutes();
    addRepository();
    bed_->Fake().AddRoute(PaginatedRoute(list, {{R"({"id":1})"}, {R"({"id":2})"}}, link));
    // The other repository would answer if asked. A followed link would therefore show up in the
    // record or as item 99, and not hide behind a missing route.
    bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/ws/other/pullrequests", 200,
                                    R"({"values":[{"id":99}]})"));
    const std::size_t before = bed_->Fake().Requests().size();
    const std::vector<std::vector<std::string>> commands = {
        {"api", "call", "GET /repositories/{workspace}/{repo_slug}/pullrequests", "--param",
         "workspace=ws", "--param", "repo_slug=repo", "--paginate"},
        {"api", "request", "GET", list, "--paginate"},
        {"pr", "list", "--all", "--repo", "ws/repo", "-o", "json"},
    };
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      RunResult r = run(args);
      EXPECT_EQ(r.exit_code, 7) << r.err;
      EXPECT_EQ(At(ParseOrNull(r.err), "code"), R"("unsafe_pagination_link")") << r.err;
      // The first page was read in full, yet nothing of it is printed: a listing that cannot be
      // completed gives no partial output.
      EXPECT_EQ(r.out, "");
    }
    const std::vector<RecordedRequest> all = bed_->Fake().Requests();
    for (std::size_t i = before; i < all.size(); ++i) {
      EXPECT_THAT(all[i].path, ::testing::AnyOf(list, "/2.0/repositories/ws/repo"));
      // The first page is asked for without a page parameter, so a request that has one would be a
      // continuation that was sent.
      EXPECT_EQ(all[i].Param("page"), std::nullopt) << all[i].target;
    }
  }
}

// A mutation whose answer is awaited when an interrupt comes stays an unknown
// outcome (exit 10, not 130), for both sending commands, and is sent once.
TEST_F(ApiEndToEnd, AnInterruptedMutationStaysUnknown) {
  addRepository();
  const std::string comments = "/2.0/repositories/ws/repo/pullrequests/3/comments";
  Route slow = JsonRoute("POST", comments, 201, R"({"id":5})");
  // The delay outlasts both the wait for the POST and the ten seconds given to Finish, so the
  // command has to end while the answer is still outstanding.
  slow.reply.delay = std::chrono::seconds(30);
  bed_->Fake().AddRoute(slow);
  const std::vector<std::vector<std::string>> commands = {
      {"api", "call",
       "POST /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/comments",
       "--param", "workspace=ws", "--param", "repo_slug=repo", "--param", "pull_request_id=3",
       "--body", "-"},
      {"api", "request", "POST", comments, "--body", "-"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[1]);
    const std::size_t before = bed_->Fake().Requests().size();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string body = R"({"content":{"raw":"hi"}})";
    // The whole body fits into the pipe, so it can be written before the command starts. Closing
    // the write end gives the command its end of input.
    ASSERT_EQ(::write(fds[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(fds[1]);
    Background b =
        Spawn(QUINDA_BINARY, args, ChildEnvironment(*bed_, credentialEnv()), bed_->Home(), fds[0]);
    ::close(fds[0]);
    bool sent = false;
    // Polls up to 500 times, 20 ms apart, so about ten seconds at most. The search starts at
    // `before`, or the second command would be taken as sent because of the first one's POST.
    for (int i = 0; i < 500 && !sent; ++i) {
      const std::vector<RecordedRequest> all = bed_->Fake().Requests();
      for (std::size_t k = before; k < all.size(); ++k) sent |= all[k].method == "POST";
      if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(sent);
    ::kill(b.pid, SIGINT);
    RunResult r = Finish(b, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 10) << r.err;
    json::Value err = ParseOrNull(r.err);
    EXPECT_EQ(At(err, "code"), R"("mutation_outcome_unknown")");
    EXPECT_EQ(At(err, "outcome"), R"("outcome_unknown")");
    int posts = 0;
    const std::vector<RecordedRequest> all = bed_->Fake().Requests();
    // Each comparison adds 0 or 1, which counts the POSTs of this run. One means the mutation was
    // not repeated after the interrupt.
    for (std::size_t k = before; k < all.size(); ++k) posts += all[k].method == "POST";
    EXPECT_EQ(posts, 1);
  }
}

// A read answered with a whole head whose body then breaks off names the
// lost answer, alike for every command that reads (exit 7, retryable).
TEST_F(ApiEndToEnd, AReadWhoseBodyBreaksOffIsAResponseReadError) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  const std::string pr = "/2.0/repositories/ws/repo/pullrequests/42";
  const Case cases[] = {
      {{"api", "request", "GET", pr}, pr},
      {{"pr", "view", "42", "--repo", "ws/repo", "-o", "json"}, pr},
      {{"pipeline", "list", "--repo", "ws/repo", "-o", "json"},
       "/2.0/repositories/ws/repo/pipelines*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    bed_->Fake().ClearRoutes();
    addRepository();
    // The body is 202 bytes, 200 spaces and an empty object, and breaks off after 10. What arrives
    // is only blank text, so the failure has to be recognised from the cut and not from a syntax
    // error.
    Route cut = JsonRoute("GET", c.path, 200, std::string(200, ' ') + "{}");
    cut.reply.drop = Drop::kCloseMidBody;
    cut.reply.partial_bytes = 10;
    bed_->Fake().AddRoute(cut);
    const std::size_t before = bed_->Fake().Requests().size();
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 7) << r.err;
    json::Value err = ParseOrNull(r.err);
    EXPECT_EQ(At(err, "code"), R"("response_read_error")") << r.err;
    EXPECT_EQ(At(err, "message"), R"("Bitbucket response could not be read")");
    EXPECT_EQ(At(err, "retryable"), "true");
    EXPECT_EQ(r.out, "");
    // One lookup and one read make two. The error is marked retryable for the caller, but the
    // command does not try again by itself.
    EXPECT_EQ(bed_->Fake().Requests().size() - before, 2u) << "the read is not repeated";
  }
}

// A reused connection that closes without an answer is one of the client's
// three attempts: libcurl does not add a fourth send of its own.
TEST_F(ApiEndToEnd, AReadIsSentAtMostThreeTimesWhenReusedConnectionsClose) {
  addRepository();
  const std::string pr = "/2.0/repositories/ws/repo/pullrequests/42";
  Route closed = JsonRoute("GET", pr, 200, "{}");
  closed.reply.drop = Drop::kCloseAfterRequest;
  bed_->Fake().AddRoute(closed);
  RunResult r = run({"api", "request", "GET", pr});
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_EQ(At(ParseOrNull(r.err), "code"), R"("transport_error")") << r.err;
  const std::vector<RecordedRequest> all = bed_->Fake().Requests();
  // Fatal because the first two entries are indexed below: the repository lookup and the first
  // attempt at the read.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/2.0/repositories/ws/repo");
  // This is the condition the test depends on: if the read had opened a new connection, a repeat
  // that libcurl makes on a reused one could not occur.
  EXPECT_EQ(all[1].connection, all[0].connection)
      << "the first read went out on a reused connection";
  std::size_t reads = 0;
  // The lookup has another path and is not counted, so the total is the number of attempts at the
  // read itself.
  for (const RecordedRequest& q : all) reads += q.path == pr;
  EXPECT_EQ(reads, 3u);
}

// --- a stored OAuth login shared by two processes ----------------------------

TEST_F(ApiEndToEnd, KeyringTwoProcessesRefreshASharedLoginOnce) {
  REQUIRE_SECRET_SERVICE();
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  const std::string name = "shared";
  WriteFile(ConfigPath(),
            R"({"schema_version":"quinda.config.v1","active_profile":"shared","profiles":{)"
            R"("shared":{"auth_type":"oauth","policy":"read-only","oauth_client_id":"cid"}}})");
  auth::KeyringVault vault;
  auth::Credential stored;
  stored.Type = "oauth";
  stored.AccessToken = "old-access";
  stored.RefreshToken = "old-refresh";
  stored.ClientSecret = "consumer-secret";
  stored.ExpiresAt = 1000;  // long past: the first loader must refresh
  // The login is stored with an access token that has run out and a refresh token that still
  // works. Both processes therefore start out needing the same refresh.
  stored.Generation = 1;
  Status saved = auth::StoreWithVault(vault, name, stored);
  ASSERT_TRUE(saved) << saved.error().Message();

  Route token;
  token.method = "POST";
  token.path = "/site/oauth2/access_token";
  token.host = kWebHost;
  // The route answers once. A second refresh would find no route and show up in Unmatched, in
  // addition to failing the count below.
  token.times = 1;
  token.reply.status = 200;
  token.reply.headers = {{"Content-Type", "application/json"}};
  token.reply.body =
      R"({"access_token":"new-access","refresh_token":"new-refresh","expires_in":7200,)"
      R"("token_type":"bearer","scopes":"account pipeline pullrequest repository"})";
  token.reply.delay = std::chrono::milliseconds(300);  // keeps the other process waiting
  bed_->Fake().AddRoute(token);
  Route user = JsonRoute("GET", "/2.0/user", 200,
                         R"({"uuid":")" + std::string(kUserUUID) + R"(","nickname":"ada"})");
  user.reply.headers.push_back({"X-OAuth-Scopes", "account, pipeline, pullrequest, repository"});
  bed_->Fake().AddRoute(user);

  // The runs go through bed_->Run and not run(), because a token in the environment would take the
  // place of the stored login under test. The bus address is passed on so that the children can
  // reach the keyring.
  EnvOverrides env = {{"DBUS_SESSION_BUS_ADDRESS", std::string(bus)}};
  RunResult first, second;
  std::thread a([&] {
    first = bed_->Run(QUINDA_BINARY, {"api", "request", "GET", "/2.0/user"}, env);
  });
  std::thread b([&] {
    second = bed_->Run(QUINDA_BINARY, {"api", "request", "GET", "/2.0/user"}, env);
  });
  // Each thread writes its own result, and the results are read only after both joins.
  a.join();
  b.join();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(second.exit_code, 0) << second.err;

  int refreshes = 0;
  for (const auto& r : bed_->Fake().Requests()) {
    if (r.path == "/site/oauth2/access_token") {
      ++refreshes;
      EXPECT_THAT(r.body, HasSubstr("refresh_token=old-refresh"));
      continue;
    }
    // Only the identity check before the refresh may still use the old token.
    if (r.Header("Authorization") != "Bearer new-access") {
      EXPECT_EQ(r.Header("Authorization"), "Bearer old-access");
      EXPECT_LT(refreshes, 1) << "old token used after the refresh";
    }
  }
  EXPECT_EQ(refreshes, 1);
  EXPECT_THAT(bed_->Fake().Unmatched(), IsEmpty());
  // Both commands' own reads went out with the renewed token.
  int renewed = 0;
  for (const auto& r : bed_->Fake().Requests()) {
    if (r.path == "/2.0/user" && r.Header("Authorization") == "Bearer new-access") ++renewed;
  }
  // Two is a lower bound and not an exact count, since an identity check may read the same path
  // with the new token.
  EXPECT_GE(renewed, 2);
  (void)auth::DeleteWithVault(vault, name);
}

// --- a login changed by another process while a command loads it ----------

TEST_F(ApiEndToEnd, ALoginChangedWhileTheCommandWaitsForItsLockIsNotUsed) {
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/user", 200, R"({"nickname":"ada"})"));
  // Hold the login's lock the way another process of the program would.
  auto held = auth::AcquireProfileTransactionAt(Context::Background(), bed_->ConfigHome(), "work");
  // The lock has to be held before the command starts, or the command could load the login without
  // ever waiting.
  ASSERT_TRUE(held) << held.error().Message();
  const std::string lock = (*held)->LockPath();

  // The command has read the configuration once when it opens the lock file.
  OpenWatch opens(lock);
  ASSERT_TRUE(opens.Watching());

  RunResult r;
  std::thread command([&] { r = run({"api", "request", "GET", "/2.0/user"}); });
  // The result is kept and asserted after the join, because its message uses r.err, which the
  // other thread may still be writing.
  const bool waiting = opens.WaitForOpen(std::chrono::seconds(20));

  // The order matters: the command has read the old configuration and waits for the lock, the
  // login is changed, and only then is the lock released. Released sooner, the command could go
  // ahead with a login that nobody had changed yet.
  SeedAPITokenLogin("admin");  // another process changes the login's permissions
  ASSERT_TRUE((*held)->Close());
  command.join();
  ASSERT_TRUE(waiting) << "the command never reached the login's lock: " << r.err;

  // The command must notice the change and stop with exit 6 before it sends anything, instead of
  // going on under the policy it had read first.
  EXPECT_EQ(r.exit_code, 6) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("credential_profile_changed"));
  EXPECT_THAT(r.err, HasSubstr("This saved login changed while the command was running."));
  EXPECT_THAT(seen(), IsEmpty());
}

}  // namespace
}  // namespace quinda::testbed::e2e
