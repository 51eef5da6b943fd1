/*
 * Exercises tool calls that name their repository, from the schemas a client sees down to the
 * requests that leave the process. The fixture shapes a login, serves it through a fake session
 * opener and puts a fake Bitbucket sender behind each client, so a test can also assert that
 * nothing was sent. Some tests build a whole server and call a tool with JSON, while others run
 * the steps of mcpTargets directly on a hand-made session. Configurations and sessions copy the
 * login when they are made, so a test has to change login_ or credentialSource_ before it asks for
 * either.
 */
#include "internal/app/mcp/server/targeted_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/mcp/assembly/server.hpp"
#include "internal/app/mcp/assembly/tools_testing.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/server/connection.hpp"
#include "internal/app/mcp/server/targets.hpp"
#include "internal/app/pr/testing.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/testing.hpp"
#include "tests/support/client.hpp"
#include "tests/support/error_record.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using testsupport::JSONAnswer;

// The braces belong to the identifier: the write guards refuse the same digits without them.
constexpr const char* kTargetRepo = "{11111111-2222-3333-4444-555555555555}";
// Differs from the target in its first group only and is equally well formed, so a refusal comes
// from the comparison and not from the format.
constexpr const char* kOtherRepo = "{99999999-2222-3333-4444-555555555555}";
constexpr const char* kTargetWorkspace = "{aaaaaaaa-0000-0000-0000-000000000001}";
constexpr const char* kTargetProject = "{aaaaaaaa-0000-0000-0000-000000000002}";
// Where a verified call's requests go: the immutable identifiers, escaped.
const std::string kPinned =
    "/2.0/repositories/%7Baaaaaaaa-0000-0000-0000-000000000001%7D/"
    "%7B11111111-2222-3333-4444-555555555555%7D";

// Builds the metadata Bitbucket returns for a repository. With the defaults it describes the
// target used throughout. A test changes one value to break one check, and an empty workspace
// gives an answer whose workspace UUID is blank. Values go in without JSON escaping, so they must
// not contain quotes or backslashes.
std::string repositoryAnswer(const std::string& fullName = "ws/repo",
                             const std::string& uuid = kTargetRepo,
                             const std::string& workspace = kTargetWorkspace) {
  return R"({"uuid":")" + uuid + R"(","full_name":")" + fullName +
         R"(","name":"Repo","workspace":{"uuid":")" + workspace +
         R"(","slug":"ws"},"project":{"uuid":")" + kTargetProject + R"("},"is_private":true})";
}

// A version 2 connection over a login the test shapes, its sessions over
// the fake Bitbucket sender.
class MCPTargetedTest : public ::testing::Test {
 protected:
  // Holds the fake sender that the sessions' clients send to. It is shared by all calls of one
  // test, so the requests seen add up over a loop of cases.
  testing::prHarness h_;
  // The admin policy lets writes past the policy guard, so a test about a later guard is not
  // stopped early. Tests of the policy itself lower it.
  config::ProfileV2 login_ = [] {
    config::ProfileV2 p = config::testing::APITokenProfile();
    p.Policy = "admin";
    return p;
  }();
  // Where the session claims its credential came from. The login check accepts this value and
  // refuses "environment".
  std::string credentialSource_ = "credential_vault";
  testsupport::RecordingSleeper sleeper_;

  // The login's current state goes into the connection, so a test that wants another policy or
  // identity sets login_ first. Accessible mode makes each call name its repository, while
  // repository mode permits the target alone.
  mcpConfigV2 Config(std::string mode = "accessible", std::vector<std::string> tools = {}) {
    return V2Connection(login_, std::move(mode), kTargetRepo, std::move(tools));
  }
  // A session as the stored-login loader gives it.
  Session LoadedSession() {
    Session s;
    s.Context.profile = "work";
    // Deliberately not the source a connection reports. The tests can then see that the login
    // check rewrites it to "mcp_connection".
    s.Context.sources = {{"profile", "flag"}};
    // The authentication type and policy appear both here and in the full login below. They must
    // agree at the start, because the login check refuses a session whose loaded type differs.
    s.Profile.AuthType = login_.AuthType;
    s.Profile.Policy = login_.Policy;
    s.ProfileV2 = login_;
    s.CredentialSource = credentialSource_;
    s.Client = testsupport::ClientOver(h_.bitbucket, bitbucket::kCredentialAPIToken, &sleeper_);
    return s;
  }
  // Stands in for the loader of stored logins and builds a new session each time it runs, so one
  // call's changes do not reach the next. It captures the fixture, which must outlive any server
  // built with it.
  sessionOpener Opener() {
    return [this](const Context&, const contextx::Options&, bool, bool,
                  const sessionOptions& options) -> Result<Session> {
      // The caller's check sees the login before a session exists, and its refusal is returned
      // unchanged.
      if (options.checkProfile) {
        if (Status s = options.checkProfile(login_); !s) return Fail(s.error());
      }
      return LoadedSession();
    };
  }
  // A failed build is recorded as a test failure with its message, and the result is then null.
  std::unique_ptr<mcp::Server> Server(const mcpConfigV2& cfg) {
    auto s = buildRecoveringMCPServerV2(*h_.t.app, Opener(), cfg);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }
  // The structured content of one call on a new server.
  json::Value Call(const mcpConfigV2& cfg, const std::string& name, const std::string& args,
                   bool* isError = nullptr) {
    // The temporary server lives until the end of this full expression, long enough for the call
    // to finish.
    return CallTool(*Server(cfg), name, args, isError);
  }
  // Joins code and message so that one comparison covers both. An answer lacking either yields its
  // whole JSON, which makes a failed comparison readable.
  static std::string Code(const json::Value& v) {
    const json::Value* c = v.Find("code");
    const json::Value* m = v.Find("message");
    return c && m ? std::string(c->Str()) + ": " + std::string(m->Str())
                  : "<no code> " + json::Write(v);
  }
  // Counts each request that is not a GET as a write, in the order sent. Target reads therefore do
  // not disturb a check that nothing was written.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const std::string& seen : h_.bitbucket.Seen()) {
      if (!seen.starts_with("GET ")) out.push_back(seen);
    }
    return out;
  }
  void AllowRepository() {
    h_.bitbucket.Allow("GET", "/2.0/repositories/ws/repo", JSONAnswer(repositoryAnswer()));
  }
  // Builds the targets without a server, for tests that call a single step. An unset tool list
  // becomes an empty list of active actions.
  mcpTargets Targets(const mcpConfigV2& cfg) {
    mcpTargets t;
    t.config = cfg;
    t.activeActions = cfg.enabled_tools.value_or(std::vector<std::string>{});
    return t;
  }
};

// The pointer refers into the caller's vector, which has to stay alive and unchanged while it is
// used.
const mcp::Tool* findTool(const std::vector<mcp::Tool>& tools, std::string_view name) {
  for (const mcp::Tool& t : tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Compares as JSON text, so the order of the names counts too. A schema without the member reads
// as an empty list.
std::string required(const mcp::Tool& t) {
  const json::Value* r = t.inputSchema.Find("required");
  return r ? json::Write(*r) : "[]";
}

TEST_F(MCPTargetedTest, SchemasGainTheTargetingArguments) {
  // Both modes offer the same targeting properties and differ in which of them are required.
  for (const std::string mode : {"accessible", "repository"}) {
    SCOPED_TRACE(mode);
    auto server = Server(Config(mode, {"pr_merge"}));
    const auto tools = server->Tools();
    const mcp::Tool* get = findTool(tools, "pr_get");
    const mcp::Tool* merge = findTool(tools, "pr_merge");
    const mcp::Tool* context = findTool(tools, "context_get");
    ASSERT_TRUE(get && merge && context);
    const bool open = mode == "accessible";
    // The tool's own required names keep their order and the targeting ones are appended. For
    // pr_get that turns ["pull_request_id"] into ["pull_request_id","repository"] in accessible
    // mode.
    EXPECT_EQ(required(*get),
              open ? R"(["pull_request_id","repository"])" : R"(["pull_request_id"])");
    EXPECT_EQ(required(*merge), open ? R"(["pull_request_id","expected_source_head",)"
                                       R"("expected_destination_head","repository",)"
                                       R"("expected_repository_uuid"])"
                                     : R"(["pull_request_id","expected_source_head",)"
                                       R"("expected_destination_head"])");
    // Expected in restricted mode as well, where a caller may still supply the one permitted name.
    EXPECT_EQ(
        json::Write(*get->inputSchema.Find("properties")->Find("repository")),
        R"({"type":"string","minLength":3,"maxLength":257,"description":"Explicit workspace/repository. No current-directory inference or shared current repository."})");
    // A read has no expected UUID to compare, so its schema must not offer one.
    EXPECT_EQ(get->inputSchema.Find("properties")->Find("expected_repository_uuid"), nullptr);
    EXPECT_EQ(
        json::Write(*merge->inputSchema.Find("properties")->Find("expected_repository_uuid")),
        R"({"type":"string","description":"Verified repository UUID from a read. A mismatch sends no write."})");
    // Shows the wording replacement: the registered text says "selected repository" where the
    // tool's own said "frozen repository".
    EXPECT_EQ(get->description, "Read one pull request from the selected repository.");
    EXPECT_EQ(context->description,
              "Read this connection's login, repository access, configured actions and current "
              "local permissions. This does not select a current repository.");
    // The connection tool keeps its schema as given, since it answers without any repository.
    EXPECT_EQ(context->inputSchema.Find("properties")->Find("repository"), nullptr);
    // The pipeline read and stop share one input record; only the stop is a write.
    const mcp::Tool* pipeline = findTool(tools, "pipeline_get");
    EXPECT_EQ(pipeline->inputSchema.Find("properties")->Find("expected_repository_uuid"), nullptr);
  }
}

TEST_F(MCPTargetedTest, ContextGetAnswersFromTheTargetsWithoutARequest) {
  // This policy permits the comment but not the merge. The configured list below keeps both
  // actions, while the effective list drops pr_merge.
  login_.Policy = "review-write";
  // Starts as true so that the check below also fails if the call never sets it.
  bool isError = true;
  json::Value v =
      Call(Config("repository", {"pr_merge", "pr_comment_create"}), "context_get", "{}", &isError);
  EXPECT_FALSE(isError) << json::Write(v);
  // Only the profile is reported. No repository appears, even though this connection is restricted
  // to one, because none has been verified.
  EXPECT_EQ(json::Write(*v.Find("context")),
            R"({"profile":"work","sources":{"profile":"mcp_connection"}})");
  const json::Value& d = *v.Find("data");
  EXPECT_EQ(json::Write(*d.Find("configured_actions")), R"(["pr_merge","pr_comment_create"])");
  EXPECT_EQ(json::Write(*d.Find("effective_actions")), R"(["pr_comment_create"])");
  EXPECT_EQ(d.Find("access_mode")->Str(), "repository");
  EXPECT_EQ(d.Find("repository_uuid")->Str(), kTargetRepo);
  EXPECT_EQ(d.Find("policy")->Str(), "review-write");
  EXPECT_EQ(d.Find("target_instructions")->Str(),
            "This connection is restricted to ws/repo. Omit repository, or supply that exact "
            "name. Repository reads return its verified UUID.");
  EXPECT_EQ(json::Write(*d.Find("identity")),
            json::Write(json::Encode(profileMCPIdentity(login_))));
  // The answer comes from the configuration and the login alone, so not even the target read may
  // happen.
  EXPECT_TRUE(h_.bitbucket.Seen().empty());
  // Nothing enabled: an empty list, not null.
  json::Value none = Call(Config(), "context_get", "{}");
  EXPECT_EQ(json::Write(*none.Find("data")->Find("effective_actions")), "[]");
}

TEST_F(MCPTargetedTest, TheLoginCheckRefusesAChangedOrUnusableLogin) {
  const mcpConfigV2 cfg = Config();
  struct Case {
    std::string name;
    // Breaks or alters one thing in a session that would otherwise pass.
    std::function<void(Session&)> change;
    // The expected code and message. Empty means the changed session must still be accepted.
    std::string want;
  } cases[] = {
      {"environment credential", [](Session& s) { s.CredentialSource = "environment"; },
       "connection_profile_unavailable: The saved login did not produce a usable stored "
       "session."},
      {"another profile", [](Session& s) { s.Context.profile = "Work"; },
       "connection_profile_unavailable: The saved login did not produce a usable stored "
       "session."},
      {"no client", [](Session& s) { s.Client.reset(); },
       "connection_profile_unavailable: The saved login did not produce a usable stored "
       "session."},
      {"auth type", [](Session& s) { s.Profile.AuthType = "oauth"; },
       "connection_identity_changed: The loaded authentication type changed."},
      {"reauthorization", [](Session& s) { s.ProfileV2->State = "reauthorization_required"; },
       "connection_profile_unavailable: This connection's login is unavailable. Run quinda auth "
       "doctor, then sign in again if needed."},
      {"pending generation", [](Session& s) { s.ProfileV2->PendingCredentialGeneration = 2; },
       "connection_profile_busy: This login is being updated. Retry after it finishes; use "
       "quinda auth doctor if it stays busy."},
      {"incomplete", [](Session& s) { s.ProfileV2->Username.clear(); },
       "connection_profile_unavailable: This connection's login is incomplete. Run quinda auth "
       "doctor before reconnecting."},
      {"another account",
       [](Session& s) { s.ProfileV2->AccountUUID = "{bbbbbbbb-0000-0000-0000-000000000009}"; },
       "connection_identity_changed: This login now identifies a different account, token "
       "boundary or OAuth application. Run MCP setup again to choose it explicitly."},
      {"refreshed credential",
       [](Session& s) { s.CredentialSource = "credential_vault_refreshed"; }, ""},
      {"new generation", [](Session& s) { s.ProfileV2->CredentialGeneration = 7; }, ""},
  };
  // The last two cases are accepted: a refreshed credential or a new credential generation leaves
  // the account the same. A different account UUID is refused even though everything else matches.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that one change cannot hide or cause the result of another.
    Session s = LoadedSession();
    // This line and the next leave traces of an earlier target. A passing check has to clear the
    // request repository, and a failing one has to leave it alone.
    s.repositoryPreference.reset();
    s.requestRepository = "x/y";
    c.change(s);
    Status got = Targets(cfg).check(Context::Background(), s);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << testsupport::CodeAndMessage(got.error());
      // The whole context is compared, so a leftover repository name, UUID or source would fail
      // here.
      EXPECT_EQ(s.Context, (model::Context{"work", "", "", {{"profile", "mcp_connection"}}}));
      EXPECT_EQ(s.requestRepository, "");
      // The policy survives the rebuilt context, since the write guards read it afterwards.
      EXPECT_EQ(s.Profile.Policy, "admin");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(testsupport::CodeAndMessage(got.error()), c.want);
      EXPECT_EQ(s.requestRepository, "x/y");  // a failed check leaves the session as it was
    }
  }
  // The setup check loads the one login under test, whatever its session.
  EXPECT_TRUE(mcpProfileCheck(cfg)(login_));
  // The same login in a state that cannot be used. The setup check must refuse it with the text a
  // running call gives.
  config::ProfileV2 other = login_;
  other.State = "quarantined";
  EXPECT_EQ(testsupport::CodeAndMessage(mcpProfileCheck(cfg)(other).error()),
            "connection_profile_unavailable: This connection's login is unavailable. Run quinda "
            "auth doctor, then sign in again if needed.");
}

TEST_F(MCPTargetedTest, AnEnvironmentCredentialIsRefusedOverTheServer) {
  // Set before the call, because the opener reads it when it makes the session.
  credentialSource_ = "environment";
  bool isError = false;
  json::Value v =
      Call(Config(), "pr_get", R"({"pull_request_id":42,"repository":"ws/repo"})", &isError);
  EXPECT_TRUE(isError);
  EXPECT_EQ(Code(v),
            "connection_profile_unavailable: The saved login did not produce a usable stored "
            "session.");
  // The repository argument is well formed and would be looked up next, so an empty list shows
  // that the login check runs ahead of the target read.
  EXPECT_TRUE(h_.bitbucket.Seen().empty());
}

TEST_F(MCPTargetedTest, TargetResolution) {
  // A token tied to one repository adds a boundary of its own, even on a connection whose mode is
  // accessible.
  config::ProfileV2 repoToken = config::testing::RepositoryTokenProfile();
  // This and the next two identifiers match the default repository answer. In the slug case only
  // the repository UUID then differs, and that difference alone causes the refusal.
  repoToken.ResourceUUID = kTargetRepo;
  repoToken.WorkspaceUUID = kTargetWorkspace;
  repoToken.ProjectUUID = kTargetProject;
  struct Case {
    // Labels the case in failure output.
    std::string name;
    std::string mode;
    std::optional<config::ProfileV2> identity;  // the login's, by default
    // The repository argument as the caller wrote it. Empty means that it was left out.
    std::string requested;
    std::string answer;  // empty: no request may be sent
    std::string want;    // empty: verified
  } cases[] = {
      {"accessible without name",
       "accessible",
       {},
       "",
       "",
       "invalid_repository: repository: supply workspace/repository for this call; use "
       "repository_list to discover names"},
      {"restricted in other case",
       "repository",
       {},
       "WS/repo",
       "",
       "invalid_repository: repository: this connection only permits ws/repo"},
      {"restricted by default", "repository", {}, "", repositoryAnswer(), ""},
      {"by immutable identifiers",
       "accessible",
       {},
       std::string(kTargetWorkspace) + "/" + kTargetRepo,
       repositoryAnswer(),
       ""},
      {"repository token, other repository by UUID", "accessible", repoToken,
       std::string("ws/") + kOtherRepo, "",
       "repository_not_permitted: The target does not match this connection or token's "
       "repository boundary. Use a connection that permits it."},
      {"repository token, other repository by slug", "accessible", repoToken, "ws/repo",
       repositoryAnswer("ws/repo", kOtherRepo),
       "repository_not_permitted: The target does not match this connection or token's "
       "repository boundary. Use a connection that permits it."},
      {"repository token, other workspace by UUID", "accessible", repoToken,
       std::string("{bbbbbbbb-0000-0000-0000-000000000001}/repo"), "",
       "repository_not_permitted: The target does not match this connection or token's "
       "repository boundary. Use a connection that permits it."},
      {"name differs in case",
       "accessible",
       {},
       "ws/repo",
       repositoryAnswer("ws/Repo"),
       "repository_identity_mismatch: Bitbucket returned a different repository. Read the "
       "target again before continuing."},
      {"no workspace UUID",
       "accessible",
       {},
       "ws/repo",
       repositoryAnswer("ws/repo", kTargetRepo, ""),
       "repository_identity_incomplete: Bitbucket did not return the repository's name and "
       "immutable identity. The requested work was not sent."},
      {"unreadable",
       "accessible",
       {},
       "ws/repo",
       "{\"uuid\":",
       "repository_identity_incomplete: Bitbucket returned unreadable repository metadata. The "
       "requested work was not sent."},
      {"restricted, other UUID",
       "repository",
       {},
       "ws/repo",
       repositoryAnswer("ws/repo", kOtherRepo),
       "repository_not_permitted: The target does not match this connection or token's "
       "repository boundary. Use a connection that permits it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own sender, so a path forbidden in one case does not clash with the same
    // path answered in another.
    testsupport::FakeSender bitbucket;
    // An omitted argument on a restricted connection resolves to ws/repo, so that is the path to
    // answer or to forbid.
    const std::string target = c.requested.empty() ? "ws/repo" : c.requested;
    auto path = bitbucket::RepoPath(target);
    ASSERT_TRUE(path);
    if (c.answer.empty()) {
      // The refusal must come from the argument itself. A foreign UUID, for example, already shows
      // that the token cannot reach the repository, so no lookup is needed.
      bitbucket.Never("GET", *path);
    } else {
      bitbucket.On("GET", *path, JSONAnswer(c.answer));
    }
    mcpConfigV2 cfg = Config(c.mode);
    // Only the connection's recorded identity is replaced. Resolution judges the boundary by that
    // record, so the session needs no matching token.
    if (c.identity) cfg.identity = profileMCPIdentity(*c.identity);
    Session s;
    s.Context.profile = "work";
    // The client sends to this case's sender instead of the fixture's.
    s.Client = testsupport::ClientOver(bitbucket, bitbucket::kCredentialAPIToken, &sleeper_);
    auto got = Targets(cfg).repository(Context::Background(), s, c.requested);
    if (!c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(testsupport::CodeAndMessage(got.error()), c.want);
      // A refused target must leave no UUID behind that a later step could take for a verified
      // one.
      EXPECT_EQ(s.Context.repository_uuid, "");
      continue;
    }
    ASSERT_TRUE(got) << testsupport::CodeAndMessage(got.error());
    // The name comes from Bitbucket's answer, so a call that named the target by its UUIDs ends
    // with ws/repo as well.
    EXPECT_EQ(s.Context.repository, "ws/repo");
    EXPECT_EQ(s.Context.repository_uuid, kTargetRepo);
    // Records who chose the target: the connection's restriction or the call's argument.
    EXPECT_EQ(s.Context.sources["repository"],
              c.mode == "repository" ? "mcp_restriction" : "mcp_argument");
    EXPECT_EQ(s.Context.sources["repository_uuid"], "bitbucket_verified");
    // Later requests use the two UUIDs instead of the names the caller gave. This is the unescaped
    // form of the path in kPinned.
    EXPECT_EQ(s.requestRepository, std::string(kTargetWorkspace) + "/" + kTargetRepo);
  }
}

// The transport refuses a longer answer as response_too_large.
TEST_F(MCPTargetedTest, TheTargetReadIsCappedAt64KiB) {
  testsupport::FakeSender bitbucket;
  bitbucket.On("GET", "/2.0/repositories/ws/repo", JSONAnswer(repositoryAnswer()));
  Session s;
  s.Client = testsupport::ClientOver(bitbucket, bitbucket::kCredentialAPIToken, &sleeper_);
  ASSERT_TRUE(Targets(Config()).repository(Context::Background(), s, "ws/repo"));
  // Resolving by name takes one request, and the limit checked next belongs to that request.
  ASSERT_EQ(bitbucket.Requests().size(), 1u);
  // 64 × 1024 bytes. What is checked is the limit set on the request; the answer used here is far
  // shorter.
  EXPECT_EQ(bitbucket.Requests()[0].max_body_bytes, 65536);
}

TEST_F(MCPTargetedTest, HandlerConfigCarriesOnlyTheCallsRepositoryGrants) {
  mcpConfigV2 cfg = Config("accessible", {"pipeline_run"});
  // One grant for another repository stands in front of two for the target. The result must hold B
  // and C in this order, without the repository UUID, and must not let A through.
  cfg.secret_grants = std::vector<scopedSecretGrant>{
      {kOtherRepo, "A", "environment", "A_VAR"},
      {kTargetRepo, "B", "environment", "B_VAR"},
      {kTargetRepo, "C", "credential_vault", "c"},
  };
  // Needs no client, because the call record is built from the configuration and the session's
  // context alone.
  Session s;
  s.Context.repository = "ws/repo";
  s.Context.repository_uuid = kTargetRepo;
  mcpConfig rules = Targets(cfg).handlerConfig(s);
  // The handlers receive a version 1 record even though the connection is version 2.
  EXPECT_EQ(rules.schema_version, "quinda.mcp-config.v1");
  EXPECT_EQ(rules.profile, "work");
  EXPECT_EQ(rules.repository, "ws/repo");
  EXPECT_EQ(rules.repository_uuid, kTargetRepo);
  // Without merge or pipeline grants, writes cover the whole repository. The end of this test adds
  // a merge grant and the scope becomes empty.
  EXPECT_EQ(rules.write_scope, "repository");
  ASSERT_TRUE(rules.secret_grants);
  EXPECT_THAT(*rules.secret_grants, ElementsAre(secretGrant{"B", "environment", "B_VAR"},
                                                secretGrant{"C", "credential_vault", "c"}));
  // Only the last digit differs from the target, A instead of 5. With no grant left the list is
  // absent, not empty.
  s.Context.repository_uuid = "{11111111-2222-3333-4444-55555555555A}";
  EXPECT_FALSE(Targets(cfg).handlerConfig(s).secret_grants);
  // A single merge grant is enough to narrow the scope, whatever repository the session holds.
  cfg.merge_grants = std::vector<mergeGrant>{{1, "a", "b"}};
  EXPECT_EQ(Targets(cfg).handlerConfig(s).write_scope, "");
}

TEST_F(MCPTargetedTest, FollowUpCallsNameTheRepositoryAsTheConnectionStoresIt) {
  mcpConfigV2 fixed = Config("repository");
  // Stores the restriction as UUIDs while the session shows the name. The two are then
  // distinguishable, and a restricted connection must return its stored form.
  fixed.repository = std::string(kTargetWorkspace) + "/" + kTargetRepo;
  Session s;
  s.Context.repository = "ws/repo";
  EXPECT_EQ(Targets(fixed).followUpRepository(s), fixed.repository);
  // With no stored repository the session's resolved name is used.
  EXPECT_EQ(Targets(Config()).followUpRepository(s), "ws/repo");
}

TEST_F(MCPTargetedTest, WriteGuardsRefuseBeforeTheWrite) {
  struct Case {
    std::string name;
    std::string mode;
    std::string policy;
    std::string expected;  // the argument's JSON, empty: omitted
    // True when the refusal depends on the UUID Bitbucket returns. The other cases must fail
    // before any request.
    bool readsTarget;
    std::string want;
  } cases[] = {
      {"policy", "accessible", "read-only", R"("{11111111-2222-3333-4444-555555555555}")", false,
       "mcp_tool_policy_denied: This connection or login does not permit this action. Check "
       "context_get."},
      {"empty", "accessible", "admin", R"("")", false,
       "invalid_expected_repository_uuid: expected_repository_uuid: use the verified UUID "
       "returned by a repository read"},
      {"not a UUID", "accessible", "admin", R"("1234")", false,
       "invalid_expected_repository_uuid: expected_repository_uuid: use the verified UUID "
       "returned by a repository read"},
      {"no braces", "accessible", "admin", R"("11111111-2222-3333-4444-555555555555")", false,
       "invalid_expected_repository_uuid: expected_repository_uuid: use the verified UUID "
       "returned by a repository read"},
      {"another repository", "accessible", "admin", R"("{99999999-2222-3333-4444-555555555555}")",
       true,
       "repository_uuid_mismatch: No write was sent: ws/repo does not match "
       "expected_repository_uuid {99999999-2222-3333-4444-555555555555}. Inspect the intended "
       "repository before retrying; do not automatically adopt another UUID."},
      {"letter case", "accessible", "admin", R"("{11111111-2222-3333-4444-55555555555A}")", true,
       "repository_uuid_mismatch: No write was sent: ws/repo does not match "
       "expected_repository_uuid {11111111-2222-3333-4444-55555555555A}. Inspect the intended "
       "repository before retrying; do not automatically adopt another UUID."},
      {"restricted elsewhere", "repository", "admin", R"("{99999999-2222-3333-4444-555555555555}")",
       false,
       "repository_not_permitted: The target does not match this connection or token's "
       "repository boundary. Use a connection that permits it."},
  };
  // The order of the guards shows in the cases. Policy, UUID format and the connection's
  // restriction need no request, whereas a well-formed but wrong UUID is found out by the target
  // read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must precede Config and Call below, since both copy the login.
    login_.Policy = c.policy;
    if (c.readsTarget) {
      // Reached by "another repository" and "letter case", one read each. The total of two at the
      // end relies on the fixture's sender being shared by all cases.
      h_.bitbucket.On("GET", "/2.0/repositories/ws/repo", JSONAnswer(repositoryAnswer()));
    }
    // The closing brace is left off so that the optional argument can be appended. It is added
    // where the call is made.
    std::string args = R"({"pull_request_id":42,"body":"hi","repository":"ws/repo")";
    if (!c.expected.empty()) args += R"(,"expected_repository_uuid":)" + c.expected;
    bool isError = false;
    json::Value v =
        Call(Config(c.mode, {"pr_comment_create"}), "pr_comment_create", args + "}", &isError);
    EXPECT_TRUE(isError);
    EXPECT_EQ(Code(v), c.want);
    // Even the cases that read the target must stop there.
    EXPECT_TRUE(Writes().empty());
  }
  EXPECT_EQ(h_.bitbucket.Seen().size(), 2u);  // the two target reads
}

// A write's arguments are checked once for their meaning, by the same check
// on both connection kinds: each refusal has one code and one text, and
// nothing is sent.
TEST_F(MCPTargetedTest, BothConnectionKindsRefuseAWritesArgumentsWithOneText) {
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"pr_comment_create", R"({"pull_request_id":42,"body":"   "})",
       "invalid_body: body: provide nonempty text with --body or --body-file"},
      {"pr_merge",
       R"({"pull_request_id":42,"expected_source_head":" ","expected_destination_head":"b"})",
       "invalid_merge: merge: supply a positive PR ID and both expected heads"},
      {"pr_merge",
       R"({"pull_request_id":42,"expected_source_head":"a","expected_destination_head":"b"})",
       "mcp_grant_denied: This PR and heads are not covered by the connection's merge grant."},
      {"pipeline_run", R"({"target_type":"bogus","ref":"main"})",
       "invalid_target: target: supply branch, tag or commit and a ref"},
      {"pipeline_run", R"({"target_type":"commit","ref":"abc"})",
       "invalid_selector: selector: commit targets require a custom selector"},
      {"pipeline_run", R"({"target_type":"branch","ref":"other"})",
       "mcp_grant_denied: This Pipeline target is not permitted by the connection."},
      {"pipeline_run",
       R"({"target_type":"branch","ref":"main","secrets":[{"name":"A","source":"env","reference":"B"}]})",
       "mcp_secret_grant_denied: These secret references are not permitted for the expected "
       "repository UUID."},
      {"pipeline_stop", R"({"pipeline":"  "})",
       "invalid_pipeline: pipeline: supply a Pipeline UUID or #build-number"},
      {"pr_review_submit",
       R"({"pull_request_id":42,"expected_head":" ","submission":{"schema_version":)"
       R"("quinda.review-submission.v1","decision":"approved","summary":"done","findings":[]}})",
       "invalid_review: review: supply a positive PR ID and expected_head from its review "
       "context"},
      {"pr_comment_edit", R"({"pull_request_id":42,"comment_id":1,"body":" "})",
       "invalid_body: body: provide nonempty text with --body or --body-file"},
  };
  std::vector<std::string> writes;
  // Enables each write tool of the table, so no case is refused for a missing tool before its
  // arguments are looked at.
  for (const mcpToolRow& row : mcpToolTable()) {
    if (row.kind == mcpToolKind::write) writes.emplace_back(row.name);
  }
  // The version 1 record and the version 2 connection grant the same targets.
  mcpConfig v1;
  v1.schema_version = std::string(kMCPConfigV1Schema);
  v1.profile = "work";
  v1.repository = "ws/repo";
  v1.repository_uuid = kTargetRepo;
  v1.enabled_tools = writes;
  // Grants pull request 7 with heads a and b. The case for pull request 42 with the same heads
  // must be refused on the number alone.
  v1.merge_grants = std::vector<mergeGrant>{{7, "a", "b"}};
  // Permits the branch main only, so a valid request for the branch "other" reaches the grant
  // check and fails there.
  v1.pipeline_run_grants = std::vector<pipelineRunGrant>{{"branch", "main", ""}};
  // Restricted mode lets both kinds take identical arguments: the repository and its expected UUID
  // come from the connection and need not be named.
  mcpConfigV2 v2 = Config("repository", writes);
  v2.merge_grants = v1.merge_grants;
  v2.pipeline_run_grants = v1.pipeline_run_grants;
  // The version 1 server is handed its session ready-made, so the repository is filled in here
  // instead of being resolved in the call.
  Session session = LoadedSession();
  session.Context.repository = "ws/repo";
  session.Context.repository_uuid = kTargetRepo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    bool isError = false;
    auto first = buildMCPServer(*h_.t.app, session, v1);
    EXPECT_EQ(Code(CallTool(*first, c.tool, c.args, &isError)), c.want);
    EXPECT_TRUE(isError);
    // Reset so that the second call has to report the error itself and cannot inherit the first
    // call's flag.
    isError = false;
    EXPECT_EQ(Code(Call(v2, c.tool, c.args, &isError)), c.want);
    EXPECT_TRUE(isError);
  }
  // The version 2 calls could have read their target. An empty list shows that argument checks
  // come before that read.
  EXPECT_TRUE(h_.bitbucket.Seen().empty());
}

TEST_F(MCPTargetedTest, AWriteIsSentOnceToThePinnedRepository) {
  AllowRepository();
  // Answered at the path with the immutable identifiers, not at ws/repo, so a write sent by name
  // would not find this answer.
  h_.bitbucket.On("POST", kPinned + "/pullrequests/42/comments", JSONAnswer(R"({"id":5})", 201));
  // Restricted: the expected UUID may be omitted and the repository too.
  bool isError = true;
  json::Value v = Call(Config("repository", {"pr_comment_create"}), "pr_comment_create",
                       R"({"pull_request_id":42,"body":"hi"})", &isError);
  EXPECT_FALSE(isError) << json::Write(v);
  // A normal answer to the write makes the outcome "confirmed", in contrast to the lost answer in
  // the next test.
  EXPECT_EQ(json::Write(*v.Find("data")), R"({"comment":{"id":5},"outcome":"confirmed"})");
  EXPECT_EQ(
      json::Write(*v.Find("context")),
      R"({"profile":"work","repository":"ws/repo","repository_uuid":"{11111111-2222-3333-4444-555555555555}","sources":{"profile":"mcp_connection","repository":"mcp_restriction","repository_uuid":"bitbucket_verified"}})");
  // The exact list proves the order and the count: one lookup by name, then one write to the
  // pinned path.
  EXPECT_THAT(h_.bitbucket.Seen(), ElementsAre("GET /2.0/repositories/ws/repo",
                                               "POST " + kPinned + "/pullrequests/42/comments"));
}

TEST_F(MCPTargetedTest, ALostAnswerIsAnUnknownOutcomeAndNeverRepeated) {
  AllowRepository();
  // The connection breaks after the write has been handed over, so nobody can tell whether
  // Bitbucket carried it out.
  h_.bitbucket.On("POST", kPinned + "/pullrequests/42/comments",
                  testsupport::TransportError(Error::Msg("connection reset")));
  bool isError = false;
  json::Value v = Call(Config("accessible", {"pr_comment_create"}), "pr_comment_create",
                       std::string(R"({"pull_request_id":42,"body":"hi","repository":"ws/repo",)") +
                           R"("expected_repository_uuid":")" + kTargetRepo + R"("})",
                       &isError);
  EXPECT_TRUE(isError);
  // Neither success nor plain failure may be claimed here. A caller told that it failed might send
  // the comment twice.
  EXPECT_EQ(v.Find("code")->Str(), "mutation_outcome_unknown") << json::Write(v);
  EXPECT_EQ(v.Find("outcome")->Str(), "outcome_unknown");
  // One entry means that the client did not retry the POST.
  EXPECT_THAT(Writes(), ElementsAre("POST " + kPinned + "/pullrequests/42/comments"));
}

TEST_F(MCPTargetedTest, SecretGrantsAreThoseOfTheExpectedRepository) {
  mcpConfigV2 cfg = Config("accessible", {"pipeline_run"});
  // The grant matches the requested secret in name, source and reference. Only its repository
  // differs, so that has to be the reason for the refusal.
  cfg.secret_grants = std::vector<scopedSecretGrant>{{kOtherRepo, "A", "environment", "A_VAR"}};
  bool isError = false;
  json::Value v =
      Call(cfg, "pipeline_run",
           std::string(R"({"target_type":"branch","ref":"main","repository":"ws/repo",)") +
               R"("expected_repository_uuid":")" + kTargetRepo +
               R"(","secrets":[{"name":"A","source":"environment","reference":"A_VAR"}]})",
           &isError);
  EXPECT_TRUE(isError);
  EXPECT_EQ(Code(v),
            "mcp_secret_grant_denied: These secret references are not permitted for the expected "
            "repository UUID.");
  // The grants are selected by the expected UUID, so the refusal needs no lookup of the target.
  EXPECT_TRUE(h_.bitbucket.Seen().empty());
}

// A tool of this test on a version 2 connection: what its handler is given,
// and a request that leaves the verified repository.
TEST_F(MCPTargetedTest, TheHandlerGetsAPinnedSessionAndItsCallRecord) {
  AllowRepository();
  // Fails the test if the handler's stray request reaches the sender.
  h_.bitbucket.Never("GET", "/2.0/repositories/ws/other");
  // Built by hand, without the server builder, so that the test can register its own handler and
  // look inside it.
  auto conn = std::make_shared<mcpConnection>();
  mcpConfigV2 cfg = Config("accessible", {"pr_edit"});
  // Its presence makes the write scope in the handler's record empty, which is checked at the end.
  cfg.merge_grants = std::vector<mergeGrant>{{1, "a", "b"}};
  conn->targets = Targets(cfg);
  // Each call gets an unpinned session. Whatever the handler finds beyond it was added by the
  // wrapper.
  conn->prepareSession = [this](const Context&) -> Result<Session> { return LoadedSession(); };
  mcp::Server server{mcp::Implementation{"quinda", "t"}};
  // A copy taken inside the handler, because the call's session cannot be inspected after the
  // call.
  Session seen;
  std::string outside;
  int calls = 0;
  // Registers through the ordinary entry point. The target arguments are sent below and must be
  // gone before prEditInput is decoded.
  addMCPTool<prEditInput>(server, conn, mcp::Tool{.name = "pr_edit"},
                          [&](const Context& ctx, Session& session, const mcp::CallToolRequest&,
                              const prEditInput& in) -> Result<mcp::ToolReply> {
                            ++calls;
                            seen = session;
                            // The handler's input holds the tool's own arguments, decoded after
                            // the targeting ones were removed.
                            EXPECT_EQ(in.pull_request_id, 1);
                            bitbucket::Request req;
                            // A path in the same workspace but in another repository, so the pin
                            // must cover more than the workspace.
                            req.Path = "/2.0/repositories/ws/other";
                            auto r = session.Client->Do(ctx, req);
                            // Keeps the error code and drops the message:
                            // "repository_target_changed" is exactly 25 characters long.
                            outside =
                                r ? "sent" : testsupport::CodeAndMessage(r.error()).substr(0, 25);
                            return mcp::ToolReply{nullptr, json::Value::MakeObject()};
                          });
  mcp::testing::Session s(server);
  s.Send(
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pr_edit",)") +
      R"("arguments":{"pull_request_id":1,"title":"t","repository":"ws/repo",)" +
      R"("expected_repository_uuid":")" + kTargetRepo + R"("}}})");
  // A successful reply leaves the flag out altogether, so its absence stands for success.
  EXPECT_THAT(s.Next(), ::testing::Not(::testing::HasSubstr(R"("isError")")));
  // Asserted before the captured values are read, since they mean nothing if the handler did not
  // run.
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(outside, "repository_target_changed");
  EXPECT_EQ(seen.requestRepository, std::string(kTargetWorkspace) + "/" + kTargetRepo);
  ASSERT_TRUE(seen.mcpCallConfig);
  // The fallback passed in is an empty record, so the UUID checked next can only come from the
  // record attached to the session.
  const mcpConfig& rules = mcpWriteRules(seen, mcpConfig{});
  EXPECT_EQ(rules.repository_uuid, kTargetRepo);
  EXPECT_EQ(rules.write_scope, "");
  // The loader's "flag" source is gone, and each remaining entry tells where that part of the
  // target came from.
  EXPECT_EQ(seen.Context.sources,
            (std::map<std::string, std::string>{{"profile", "mcp_connection"},
                                                {"repository", "mcp_argument"},
                                                {"repository_uuid", "bitbucket_verified"}}));
}

}  // namespace
}  // namespace quinda::app
