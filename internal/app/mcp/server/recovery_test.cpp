/*
 * Checks the recovery guidance attached to failed tool calls, from single functions up to a served
 * call. The first group builds a connection and a call state by hand and reads the record that
 * enrich returns, so no handler runs. The middleware group wraps a canned answer and compares what
 * goes in with what comes out. One fixture test sends a real tool call against a faked HTTP
 * answer, and the last group checks the login texts shown at startup and for repairs. A call state
 * holds its connection as a raw pointer, so each test keeps the shared connection alive for as
 * long as it uses the state.
 */
#include "internal/app/mcp/server/recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/mcp/assembly/tools_testing.hpp"
#include "internal/app/mcp/server/login_guidance.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kRecoveryRepoUUID = "{11111111-2222-3333-4444-555555555555}";
// A pipeline target in UUID form; the stop case expects it to reach pipeline_get unchanged, braces
// included.
constexpr const char* kRecoveryRunUUID = "{aaaaaaaa-1111-2222-3333-444444444444}";

// Selects the shape of the connection under test. With v1 the repository is fixed in the session;
// the other kinds set targets instead, and steps then have to name a repository. v2NoCommentsList
// lacks one read tool, and v2Restricted is bound to kStoredRepository.
enum class kind { v1, v2, v2NoCommentsList, v2Restricted };

// The repository of a restricted connection as it was stored: by its UUIDs.
constexpr const char* kStoredRepository =
    "{aaaaaaaa-0000-0000-0000-000000000001}/{11111111-2222-3333-4444-555555555555}";

// Builds a connection without a server. The order matters: the adjustments for the last two kinds
// work on the tool set and the targets that the earlier lines filled in.
std::shared_ptr<mcpConnection> connection(kind k, const std::string& profile = "team") {
  auto conn = std::make_shared<mcpConnection>();
  conn->session.Context.profile = profile;
  conn->session.Profile.AuthType = "api-token";
  // These are the tools a recovery step may name on this connection. They are reads, so following
  // a step cannot repeat the write whose outcome is in doubt.
  for (const char* t :
       {"pr_get", "pr_list", "context_get", "pipeline_get", "pipeline_list", "pr_comments_list"}) {
    conn->recoverySteps.insert(t);
  }
  // Version 1 leaves targets unset and fills the session's repository, which is why its expected
  // steps carry no repository argument. The other branch leaves the session's repository empty, so
  // a test has to supply a resolved one itself.
  if (k == kind::v1) {
    conn->session.Context.repository = "ws/repo";
    conn->session.Context.repository_uuid = kRecoveryRepoUUID;
  } else {
    mcpTargets targets;
    targets.config.profile = profile;
    targets.config.access_mode = "accessible";
    targets.config.identity.AuthType = "oauth";
    targets.currentSession = true;
    conn->targets = std::move(targets);
  }
  // Without this tool the comment cases cannot list comments, and the expected steps hold a human
  // step in its place while pr_get stays.
  if (k == kind::v2NoCommentsList) conn->recoverySteps.erase("pr_comments_list");
  // Dereferencing targets is valid here because this kind went through the branch above that sets
  // them.
  if (k == kind::v2Restricted) {
    conn->targets->config.access_mode = "repository";
    conn->targets->config.repository = kStoredRepository;
  }
  return conn;
}

// Makes an envelope with only the fields that steer the choice of steps. An empty outcome and a
// status of 0 stand for not given.
model::ErrorEnvelope envelope(std::string code, std::string outcome = "", int status = 0) {
  model::ErrorEnvelope e;
  e.code = std::move(code);
  e.message = "m";
  e.outcome = std::move(outcome);
  e.http_status = status;
  // A line that no recovery step produces. The table test compares the record's reconciliation
  // with the step messages, so it fails if this line survives.
  e.reconciliation = {"quinda api request GET /x"};
  return e;
}

// Each step as "kind tool arguments".
std::vector<std::string> stepsOf(const json::Value& record) {
  // Find results are dereferenced unchecked, so a record without a recovery list, or a tool step
  // without arguments, breaks the test instead of giving a readable mismatch.
  std::vector<std::string> out;
  for (const json::Value& s : record.Find("recovery")->Items()) {
    std::string line(s.Find("kind")->Str());
    // A human step has no tool member and becomes the bare word "human"; a tool step becomes, for
    // example, 'tool pr_get {"pull_request_id":7}'. Arguments are compared as written JSON, so
    // their member order counts too.
    if (const json::Value* t = s.Find("tool")) {
      line += " " + std::string(t->Str()) + " " + json::Write(*s.Find("arguments"));
    }
    out.push_back(line);
  }
  return out;
}

// Runs enrich over combinations of tool, error and connection. For an unknown outcome the expected
// steps read back what the write may have changed: a merge leads to pr_get, a comment to
// pr_comments_list and then pr_get, a run to pipeline_list. A task edit ends with a person, as
// does an error that no rule covers.
TEST(RecoveryTest, StepsFollowTheToolTheErrorAndTheConnection) {
  struct Case {
    std::string name;
    kind conn;
    std::string tool;
    // An unknown outcome outranks the error code: authentication_required with status 401 on a
    // merge still expects pr_get for pull request 7, not a login step.
    model::ErrorEnvelope env;
    // On a version 2 connection the requested repository can fill in when none was resolved, as in
    // the missing list tool case. On a restricted connection the configured repository wins: a run
    // aimed at "ws/other" still expects pipeline_list with kStoredRepository. With neither a
    // resolved nor a requested one, the merge case expects a person.
    mcpRecoveryTarget target;
    std::string repository;  // the call's resolved repository (version 2)
    // The complete list in order, so an extra, missing or swapped step fails the case.
    std::vector<std::string> steps;
  } cases[] = {
      {"merge outcome unknown",
       kind::v1,
       "pr_merge",
       envelope("x", "outcome_unknown"),
       {.pull_request_id = 7},
       "",
       {R"(tool pr_get {"pull_request_id":7})"}},
      {"merge outcome unknown, version 2",
       kind::v2,
       "pr_merge",
       envelope("x", "outcome_unknown"),
       {.pull_request_id = 7},
       "ws/repo",
       {R"(tool pr_get {"pull_request_id":7,"repository":"ws/repo"})"}},
      {"comment outcome unknown, restricted connection",
       kind::v2Restricted,
       "pr_comment_create",
       envelope("x", "outcome_unknown"),
       {.requested_repository = kStoredRepository, .pull_request_id = 7},
       "ws/repo",
       {std::string(R"(tool pr_comments_list {"pull_request_id":7,"repository":")") +
            kStoredRepository + "\"}",
        std::string(R"(tool pr_get {"pull_request_id":7,"repository":")") + kStoredRepository +
            "\"}"}},
      {"run outcome unknown, restricted connection, repository never resolved",
       kind::v2Restricted,
       "pipeline_run",
       envelope("x", "outcome_unknown"),
       {.requested_repository = "ws/other"},
       "",
       {std::string(R"(tool pipeline_list {"repository":")") + kStoredRepository + "\"}"}},
      {"comment outcome unknown",
       kind::v1,
       "pr_comment_create",
       envelope("x", "outcome_unknown"),
       {.pull_request_id = 7},
       "",
       {R"(tool pr_comments_list {"pull_request_id":7})", R"(tool pr_get {"pull_request_id":7})"}},
      {"task edit outcome unknown",
       kind::v1,
       "pr_task_edit",
       envelope("x", "outcome_unknown"),
       {.pull_request_id = 7},
       "",
       {"human"}},
      {"login error on an uncertain write",
       kind::v1,
       "pr_merge",
       envelope("authentication_required", "outcome_unknown", 401),
       {.pull_request_id = 7},
       "",
       {R"(tool pr_get {"pull_request_id":7})"}},
      {"confirmed read",
       kind::v1,
       "pr_get",
       envelope("x", "confirmed"),
       {.pull_request_id = 3},
       "",
       {R"(tool pr_get {"pull_request_id":3})"}},
      {"stop resolved to its UUID",
       kind::v1,
       "pipeline_stop",
       envelope("x", "outcome_unknown"),
       {.pipeline = kRecoveryRunUUID},
       "",
       {std::string(R"(tool pipeline_get {"pipeline":")") + kRecoveryRunUUID + "\"}"}},
      {"pipeline run",
       kind::v1,
       "pipeline_run",
       envelope("x", "outcome_unknown"),
       {},
       "",
       {"tool pipeline_list {}"}},
      {"create",
       kind::v1,
       "pr_create",
       envelope("x", "outcome_unknown"),
       {},
       "",
       {"tool pr_list {}"}},
      {"unresolved repository",
       kind::v2,
       "pr_merge",
       envelope("x", "outcome_unknown"),
       {.pull_request_id = 7},
       "",
       {"human"}},
      {"missing list tool",
       kind::v2NoCommentsList,
       "pr_comment_edit",
       envelope("x", "partial"),
       {.requested_repository = "ws/repo", .pull_request_id = 7},
       "",
       {"human", R"(tool pr_get {"pull_request_id":7,"repository":"ws/repo"})"}},
      {"policy",
       kind::v1,
       "pr_merge",
       envelope("mcp_tool_policy_denied"),
       {},
       "",
       {"tool context_get {}"}},
      {"policy, version 2",
       kind::v2,
       "pr_merge",
       envelope("mcp_tool_policy_denied"),
       {},
       "",
       {"tool context_get {}"}},
      {"stale snapshot",
       kind::v1,
       "pr_review_submit",
       envelope("stale_review_snapshot"),
       {.pull_request_id = 4},
       "",
       {R"(tool pr_get {"pull_request_id":4})"}},
      {"404 of the requested repository",
       kind::v2,
       "pr_get",
       envelope("not_found", "", 404),
       {.requested_repository = "ws/nope"},
       "",
       {"human"}},
      {"version 2 login, retryable",
       kind::v2,
       "pr_get",
       [] {
         // With the same code as the next case, the retryable flag leads to a context_get step,
         // not to a person.
         auto e = envelope("oauth_refresh_failed");
         e.retryable = true;
         return e;
       }(),
       {},
       "",
       {"tool context_get {}"}},
      {"version 2 login, invalid client",
       kind::v2,
       "pr_get",
       [] {
         // An upstream invalid_client on an envelope not marked retryable is expected to need a
         // person, since a client that the login server rejects is not cured by calling again.
         auto e = envelope("oauth_refresh_failed");
         e.upstream = *json::Parse(R"({"current_error":{"error":"invalid_client"}})");
         return e;
       }(),
       {},
       "",
       {"human"}},
      {"anything else", kind::v1, "pr_get", envelope("x"), {}, "", {"human"}},
  };
  for (const Case& c : cases) {
    auto conn = connection(c.conn);
    mcpRecoveryState state;
    state.connection = conn.get();
    state.tool = c.tool;
    state.context = conn->session.Context;
    // Overrides the repository copied from the session. For version 2 an empty value means the
    // call failed before its repository was resolved.
    state.context.repository = c.conn == kind::v1 ? "ws/repo" : c.repository;
    state.target = c.target;
    json::Value record = state.enrich(c.env);
    EXPECT_EQ(stepsOf(record), c.steps) << c.name << " " << json::Write(record);
    std::vector<std::string> messages;
    // Human and tool steps alike need a message, since each one is dereferenced here.
    for (const json::Value& s : record.Find("recovery")->Items()) {
      messages.emplace_back(s.Find("message")->Str());
    }
    std::vector<std::string> reconciliation;
    for (const json::Value& l : record.Find("reconciliation")->Items()) {
      reconciliation.emplace_back(l.Str());
    }
    // The reconciliation list repeats the step messages in the same order, so a client that reads
    // only that list gets the same guidance.
    EXPECT_EQ(reconciliation, messages) << c.name;
    EXPECT_EQ(record.Find("schema_version")->Str(), "quinda.mcp-error.v2") << c.name;
    EXPECT_EQ(record.Find("actions"), nullptr) << c.name;
  }
}

// The profile name holds a single quote, which would end a quoted shell argument early. The
// expected form closes the quote, adds a double-quoted ' and opens it again: o'neil becomes
// 'o'"'"'neil'.
TEST(RecoveryTest, TextsNameExactCommandsAndCutOutsideText) {
  auto v1 = connection(kind::v1, "o'neil");
  mcpRecoveryState state;
  state.connection = v1.get();
  state.tool = "pr_get";
  state.context = v1->session.Context;
  json::Value login = state.enrich(envelope("profile_not_found"));
  EXPECT_EQ(login.Find("recovery")->Items()[0].Find("message")->Str(),
            "A person must inspect login \"o'neil\" (api-token) with quinda auth doctor --profile "
            "'o'\"'\"'neil'. Keep its original login method and server; do not use another active "
            "login.");

  // On a version 2 connection each word of the command is quoted, while the version 1 text above
  // quotes only the profile. The state's context is still the one of the first connection, which
  // has the same profile name.
  auto v2 = connection(kind::v2, "o'neil");
  state.connection = v2.get();
  model::ErrorEnvelope retry = envelope("connection_profile_busy");
  json::Value busy = state.enrich(retry);
  EXPECT_THAT(busy.Find("recovery")->Items()[0].Find("message")->Str(),
              HasSubstr("Local recovery command: 'quinda' 'auth' 'doctor' '--refresh' '--profile' "
                        "'o'\"'\"'neil'. If recovery"));

  state.connection = v1.get();
  // Of the 2000 characters 1024 are kept and the 14-character marker follows, so the text in the
  // record is 1038 characters long and longer than the cut itself.
  state.context.profile = std::string(2000, 'p');
  json::Value cut = state.enrich(envelope("x"));
  EXPECT_EQ(cut.Find("context")->Find("profile")->Str(), std::string(1024, 'p') + "...[truncated]");
}

// Covers how upstream is rebuilt: the original value, whether a plain string or an object, goes
// under current_error so that further facts can stand beside it.
TEST(RecoveryTest, RejectedAuthenticationMovesIntoUpstream) {
  auto conn = connection(kind::v1);
  mcpRecoveryState state;
  state.connection = conn.get();
  state.tool = "pr_get";
  model::ErrorEnvelope e = envelope("x", "confirmed_rejected");
  e.upstream = json::Value::String("denied");
  json::Value record = state.enrich(e);
  // confirmed_rejected tells about the authentication, not about the tool's effect. It therefore
  // leaves the top-level outcome and appears as authentication_outcome.
  EXPECT_EQ(record.Find("outcome"), nullptr);
  EXPECT_EQ(json::Write(*record.Find("upstream")),
            R"({"current_error":"denied","authentication_outcome":"confirmed_rejected"})");

  auto v2 = connection(kind::v2);
  // Stands in for the stored OAuth failure record. A status of "none" with no report yields
  // record_status alone, and it is written ahead of current_error.
  v2->oauthDiagnostic = [] { return auth::OAuthFailureReport{"none", std::nullopt}; };
  state.connection = v2.get();
  model::ErrorEnvelope l = envelope("oauth_refresh_failed");
  l.upstream = *json::Parse(R"({"error":"invalid_grant"})");
  EXPECT_EQ(
      json::Write(*state.enrich(l).Find("upstream")),
      R"({"oauth_refresh_diagnostic":{"record_status":"none"},"current_error":{"error":"invalid_grant"}})");
}

// Arguments arrive as raw JSON text and may be of the wrong type or not JSON at all. A bad one is
// dropped on its own: with pipeline "12" and comment_id -3, the valid task_id 2 is still kept.
TEST(RecoveryTest, TargetsKeepOnlyWellFormedArguments) {
  // A workspace/name pair of 300 + 1 + 297 = 598 characters. It has the right form, so only its
  // length can be the reason it is missing from the target. The same case drops the pipeline "#0"
  // and a pull request number given as a string.
  const std::string longRepo = "\"" + std::string(300, 'a') + "/" + std::string(297, 'b') + "\"";
  struct Case {
    std::map<std::string, std::string> args;
    std::string target;
  } cases[] = {
      {{{"repository", R"("ws/repo")"}, {"pull_request_id", "7"}, {"pipeline", "\"#12\""}},
       R"({"requested_repository":"ws/repo","pull_request_id":7,"pipeline":"#12"})"},
      {{{"repository", longRepo}, {"pipeline", "\"#0\""}, {"pull_request_id", R"("7")"}}, "{}"},
      {{{"pipeline", "\"12\""}, {"comment_id", "-3"}, {"task_id", "2"}}, R"({"task_id":2})"},
      {{{"pipeline", std::string("\"") + kRecoveryRunUUID + "\""}, {"parent_comment_id", "4"}},
       std::string(R"({"pipeline":")") + kRecoveryRunUUID + R"(","parent_comment_id":4})"},
      {{{"pull_request_id", "{"}}, "{}"},
  };
  auto conn = connection(kind::v1);
  for (const Case& c : cases) {
    mcpRecoveryState state;
    state.connection = conn.get();
    state.target = recoveryTarget(c.args);
    // The target is read through enrich, which leaves out empty and zero members, so "{}" means
    // that nothing was accepted.
    EXPECT_EQ(json::Write(*state.enrich(envelope("x")).Find("target")), c.target);
  }
}

// A next handler that answers with a fixed tool result.
mcp::MethodHandler answering(json::Value structured, bool isError) {
  return [structured, isError](const Context&, const std::string&,
                               const mcp::Request&) -> Result<mcp::MethodResult> {
    mcp::MethodResult m;
    m.tool = std::make_shared<mcp::CallToolResult>();
    m.tool->isError = isError;
    // A null argument leaves structuredContent unset, which is how the tests make a failure that
    // has text only.
    if (!structured.IsNull()) m.tool->structuredContent = structured;
    // The text starts out equal to the structured content, so a middleware that rewrites just one
    // of them can be told apart.
    m.tool->content = json::Value::MakeArray({mcp::TextContent(json::Write(structured))});
    return m;
  };
}

// args is pasted in as raw JSON, not escaped as a string, so it has to be valid JSON; Parse is
// dereferenced without a check.
mcp::Request toolRequest(const std::string& tool, const std::string& args) {
  mcp::Request r;
  r.method = "tools/call";
  r.params = *json::Parse(R"({"name":")" + tool + R"(","arguments":)" + args + "}");
  return r;
}

// A partly done review has its error nested under data beside a receipt, so the middleware has to
// rewrite inside the document and leave the receipt's other values as they were.
TEST(RecoveryMiddlewareTest, APartialReviewKeepsItsReceiptNumbersExactly) {
  auto conn = connection(kind::v1);
  // The first ID has 30 digits and fits neither a 64-bit integer nor, exactly, a double; 1.50
  // would lose its last zero if it were reformatted. Both survive only if numbers keep their
  // source text.
  const json::Value partial = *json::Parse(
      R"({"schema_version":"quinda.v1","data":{"receipt":{"outcome":"partial",)"
      R"("remote_ids":[123456789012345678901234567890,1.50],"reconciliation":["old"]},)"
      R"("error":"x","error_details":{"message":"half"}},"context":{"sources":{}},"warnings":[]})");
  auto handler = recoveryMiddleware(conn)(answering(partial, true));
  auto r = handler(Context::Background(), "tools/call",
                   toolRequest("pr_review_submit", R"({"pull_request_id":7})"));
  ASSERT_TRUE(r);
  const json::Value& out = *r->tool->structuredContent;
  // The text content must be written again after the rewrite, since clients may read either form.
  EXPECT_EQ(r->tool->content.Items()[0].Find("text")->Str(), json::Write(out));
  EXPECT_THAT(json::Write(out), HasSubstr("[123456789012345678901234567890,1.50]"));
  const json::Value& details = *out.Find("data")->Find("error_details");
  EXPECT_EQ(details.Find("code")->Str(), "partial_mutation");
  // The fixed text replaces the handler's own message "half".
  EXPECT_EQ(details.Find("message")->Str(), "Review publication partly completed.");
  EXPECT_EQ(details.Find("outcome")->Str(), "partial");
  // The receipt's "old" line is replaced as well, so both places give the same recovery advice.
  EXPECT_EQ(json::Write(*out.Find("data")->Find("receipt")->Find("reconciliation")),
            json::Write(*details.Find("reconciliation")));
  // The input began with schema_version, so finding context first shows that the outer document
  // was sorted.
  EXPECT_EQ(out.Members().front().first, "context");  // members in byte order
  // The record inside keeps the agent error record's own order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : details.Members()) keys.push_back(key);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("schema_version", "code", "message", "retryable", "outcome",
                                     "reconciliation", "context", "target", "recovery"));
}

// A rewrite needs three things together: the method tools/call, the error flag, and structured
// content in a form the middleware knows. Each case after the first takes one of them away.
TEST(RecoveryMiddlewareTest, OnlyFailedEnvelopesAreRewritten) {
  auto conn = connection(kind::v1);
  const json::Value env = model::ToJSON(envelope("x"));
  struct Case {
    std::string name, method;
    json::Value structured;
    bool isError, rewritten;
  } cases[] = {
      {"a failed envelope", "tools/call", env, true, true},
      {"a success that looks like an envelope", "tools/call", env, false, false},
      {"a failure without structured content", "tools/call", json::Value(), true, false},
      {"a partial without receipt", "tools/call", *json::Parse(R"({"data":{"error_details":{}}})"),
       true, false},
      {"another method", "tools/list", env, true, false},
  };
  for (const Case& c : cases) {
    // The flag lives in this iteration and next captures it by reference, so the handler must run
    // before the iteration ends, as it does.
    bool sawState = false;
    mcp::MethodHandler next = [&](const Context& ctx, const std::string& m,
                                  const mcp::Request& req) {
      // Looks for the state while the call runs. The middleware must attach it before calling
      // next, when it is not yet known whether the call will fail, so successful calls have one
      // too.
      sawState = mcpRecoveryOf(ctx) != nullptr;
      return answering(c.structured, c.isError)(ctx, m, req);
    };
    mcp::Request req = toolRequest("pr_get", R"({"pull_request_id":7})");
    req.method = c.method;
    auto r = recoveryMiddleware(conn)(next)(Context::Background(), c.method, req);
    ASSERT_TRUE(r) << c.name;
    // Unset structured content becomes a null value, in which the lookup below finds no
    // schema_version.
    const json::Value got = r->tool->structuredContent.value_or(json::Value());
    EXPECT_EQ(got.Find("schema_version") != nullptr &&
                  got.Find("schema_version")->Str() == "quinda.mcp-error.v2",
              c.rewritten)
        << c.name;
    EXPECT_EQ(sawState, c.method == "tools/call") << c.name;
  }
  EXPECT_EQ(mcpRecoveryOf(Context::Background()), nullptr);
}

// The arguments are an array, so no target can be read by name, and the repository in the record
// must come from the connection's configuration.
TEST(RecoveryMiddlewareTest, ARestrictedConnectionReportsItsRepositoryAsTheTarget) {
  auto conn = connection(kind::v2);
  conn->targets->config.access_mode = "repository";
  conn->targets->config.repository = "ws/only";
  auto r = recoveryMiddleware(conn)(answering(model::ToJSON(envelope("x")), true))(
      Context::Background(), "tools/call", toolRequest("pr_get", "[1]"));
  ASSERT_TRUE(r);
  const json::Value& out = *r->tool->structuredContent;
  EXPECT_EQ(json::Write(*out.Find("target")), R"({"requested_repository":"ws/only"})");
  // No repository was resolved, so the context holds the profile alone, with a note that it came
  // from the connection.
  EXPECT_EQ(json::Write(*out.Find("context")),
            R"({"profile":"team","sources":{"profile":"mcp_connection"}})");
}

class RecoveryServerTest : public mcpToolsTest {};

// Takes a 404 from the faked service through the tool server. The repository UUID is in the
// context although the request failed, so it was settled before the pull request was fetched.
TEST_F(RecoveryServerTest, AFailedCallCarriesTheFrozenContextAndItsTarget) {
  h_.bitbucket.On("GET", "/2.0/repositories/ws/repo/pullrequests/9",
                  JSONAnswer(R"({"error":{"message":"gone"}})", 404));
  bool isError = false;
  json::Value env = Call("pr_get", R"({"pull_request_id":9})", &isError);
  EXPECT_TRUE(isError);
  EXPECT_EQ(env.Find("schema_version")->Str(), "quinda.mcp-error.v2") << json::Write(env);
  // The call passed no repository, and the target lists only what the caller asked for, so the
  // connection's own repository is not added.
  EXPECT_EQ(json::Write(*env.Find("target")), R"({"pull_request_id":9})");
  EXPECT_EQ(env.Find("context")->Find("repository_uuid")->Str(), kPRRepoUUID);
  EXPECT_FALSE(env.Find("recovery")->Items().empty());
}

// A status of 401 turns even not_found into a login error, while 404 does not. config_invalid
// counts as one but mcp_config_invalid does not, so matching on a shared ending would be wrong.
TEST(LoginGuidanceTest, LoginErrorsAndStartupGuidance) {
  struct Case {
    std::string code;
    int status;
    bool login;
  } cases[] = {{"config_invalid", 0, true},      {"connection_profile_busy", 0, true},
               {"oauth_anything", 0, true},      {"credential_vault_unavailable", 0, true},
               {"not_found", 401, true},         {"not_found", 404, false},
               {"mcp_config_invalid", 0, false}, {"profile_not_found", 0, true}};
  for (const Case& c : cases) {
    model::ErrorEnvelope e;
    e.code = c.code;
    e.http_status = c.status;
    EXPECT_EQ(isMCPLoginError(e), c.login) << c.code;
  }
  // An empty identity, as when startup fails before a login could be read; the guidance then has
  // to say that the login method is unavailable.
  config::AccountIdentity none;
  for (auto [code, exit, guided] :
       {std::tuple{"profile_required", 3, true}, std::tuple{"config_invalid", 2, true},
        std::tuple{"mcp_config_invalid", 2, false}}) {
    Error err = clierr::ToError(clierr::New(code, "m", exit));
    Error out = mcpStartupRecovery(err, "team", none);
    // Points at the error record found through out, so out has to stay alive while rec is read.
    const clierr::Error* rec = clierr::Find(out);
    ASSERT_NE(rec, nullptr);
    // Exactly one line of guidance is added for a login problem; other startup errors pass without
    // one.
    EXPECT_EQ(rec->Reconciliation.size(), guided ? 1u : 0u) << code;
    if (guided) {
      EXPECT_THAT(rec->Reconciliation[0], HasSubstr("(original login method unavailable)"));
    }
  }
  EXPECT_EQ(recoveryCommand({"quinda", "auth", "doctor", "--profile", "o'neil"}),
            "'quinda' 'auth' 'doctor' '--profile' 'o'\"'\"'neil'");
}

TEST(LoginGuidanceTest, RepairNamesTheSignInCommandOnlyForTheSameLogin) {
  auto conn = connection(kind::v2);
  // The connection keeps the identity taken from this login now, before the change further down,
  // and that difference is what the test relies on.
  config::ProfileV2 login = config::testing::BrokerOAuthProfile();
  conn->targets->config.identity = profileMCPIdentity(login);
  // Captures login by reference, so a later change to it is what the next guidance call reads as
  // the saved profile.
  conn->targets->profile = [&login](const Context&) -> Result<config::ProfileV2> { return login; };
  const std::string same = loginRepairGuidance(*conn, "team", "authentication_required");
  EXPECT_THAT(same, HasSubstr("'--oauth-broker' 'https://broker.example.com'."));
  EXPECT_THAT(same, ::testing::Not(HasSubstr("private consumer secret")));

  // The saved profile now belongs to another account than the one the connection started with. Its
  // sign-in settings no longer describe the original login, so the guidance must fall back to an
  // inspection command.
  login.AccountUUID = "{aaaaaaaa-0000-0000-0000-000000000002}";
  const std::string changed = loginRepairGuidance(*conn, "team", "authentication_required");
  EXPECT_THAT(changed, HasSubstr("Inspect the current profile with 'quinda' 'auth' 'doctor' "
                                 "'--profile' 'team'; do not guess its login settings."));
  EXPECT_THAT(changed, HasSubstr("no reconnect is needed"));
  EXPECT_THAT(changed, ::testing::Not(HasSubstr("browser authorization for this saved login")));

  // With this error code the text must not promise that the open connection keeps working, unlike
  // the one for authentication_required above.
  const std::string identity = loginRepairGuidance(*conn, "team", "connection_identity_changed");
  EXPECT_THAT(identity, HasSubstr("The identity changed;"));
  EXPECT_THAT(identity, ::testing::Not(HasSubstr("no reconnect is needed")));
}

}  // namespace
}  // namespace quinda::app
