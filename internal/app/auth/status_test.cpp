/*
 * Drives the status command at three levels: building the report from stubbed dependencies,
 * turning a record into text, and running the command through the tree. The fixture tests set a
 * configuration, a lookup result or labels on the fixture and then call buildAuthStatus, whose
 * callbacks read those fields at that moment. The text tests compare whole messages, so line
 * order, wording and omitted lines are all pinned. The last test replaces the app's loader,
 * resolver and environment instead, to cover argument handling and the JSON output.
 */
#include <gtest/gtest.h>

#include "internal/app/auth/commands.hpp"
#include "internal/app/command_testing.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/write.hpp"
#include "tests/support/runtime.hpp"

namespace quinda::app {
namespace {

using json::Value;
using testing::FailureOf;

constexpr const char* kStatusUUID = "{11111111-2222-3333-4444-555555555555}";

// A non-text item becomes a marker instead of being dropped, so a malformed command fails the
// comparison rather than passing with a word missing. A missing list reads as empty.
std::vector<std::string> statusStrings(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->IsArray()) return out;
  for (const Value& i : v->Items()) out.emplace_back(i.IsString() ? i.Str() : "<not text>");
  return out;
}

// Keeps the members' order, so comparing the result checks the order of the output as well as its
// keys.
std::vector<std::string> statusKeys(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.Members()) out.push_back(k);
  return out;
}

// The callbacks capture this and copy the fields on each call, so a test may change rc, lookup or
// labels after construction, or between two builds, and the next build sees the change.
struct StatusFixture : ::testing::Test {
  config::RuntimeConfig rc;
  // The default is a credential found in the vault with no error; tests that need another outcome
  // replace the whole value.
  credentialLookup lookup{"credential_vault", Error()};
  config::AccountLabels labels;
  // Names for which the OAuth diagnostic was read, in call order, so a test can also prove that no
  // read took place.
  std::vector<std::string> diagnosed;
  authStatusDeps deps;

  StatusFixture() {
    deps.load = [this] { return Result<config::RuntimeConfig>(rc); };
    deps.resolve = [this](const std::string&, const config::Profile&, const config::ProfileV2*) {
      return lookup;
    };
    deps.labels = [this] { return Result<config::AccountLabels>(labels); };
    deps.oauthDiagnostic = [this](const std::string& name) {
      diagnosed.push_back(name);
      return auth::OAuthFailureReport{"none", std::nullopt};
    };
  }
  void unavailable() {
    // An ordinary failure rather than an interrupt: the source is empty and the message is the
    // text that later appears as the report's warning.
    lookup = {"", clierr::ToError(clierr::New("credential_reauthorization_required",
                                              "profile is not active and requires authentication "
                                              "repair",
                                              3))};
  }
};

TEST_F(StatusFixture, NoProfileAndNoActiveIsNotFound) {
  // One login is saved but none is the default, so an empty flag leaves no name to look up.
  rc = testsupport::V2Config({{"work", config::testing::APITokenProfile()}});
  auto got = buildAuthStatus("", deps);
  ASSERT_FALSE(got);
  EXPECT_EQ(FailureOf(Status(unexpected<Error>(got.error()))),
            (testing::Failure{"profile_not_found", "profile does not exist", 3}));
  // A name that is not saved fails too, even though another login exists.
  EXPECT_FALSE(buildAuthStatus("other", deps));
}

TEST_F(StatusFixture, VersionTwoAPITokenLogin) {
  config::ProfileV2 p = config::testing::APITokenProfile();
  p.DefaultRepository = "acme/widgets";
  p.RepositoryUUID = config::testing::kRepoUUID;
  // Two logins share one record and "work" is the default, so asking for "other" separates the
  // chosen login from the active one.
  rc = testsupport::V2Config({{"work", p}, {"other", p}}, "work");
  // Labels are keyed by account UUID, not by login name; this key matches the account in the test
  // profile, which is how "Alice" is found.
  labels = {{"{11111111-2222-3333-4444-555555555555}", {"Alice", "2025-01-02T03:04:05Z"}}};
  auto got = buildAuthStatus("other", deps);
  ASSERT_TRUE(got);
  const Value& d = got->data;
  // The optional members are absent here: no expiry, OAuth mode, resource or diagnostic. The
  // account label comes last because it is added after the record's own members.
  EXPECT_EQ(statusKeys(d), (std::vector<std::string>{
                               "schema_version", "profile", "active", "auth_type", "policy",
                               "state", "credential_source", "credential_available", "repository",
                               "repository_uuid", "actions", "account_bound", "account_label"}));
  EXPECT_EQ(d.Find("schema_version")->Str(), "quinda.auth-status.v4");
  EXPECT_FALSE(d.Find("active")->AsBool());
  EXPECT_EQ(d.Find("state")->Str(), "active");
  EXPECT_EQ(d.Find("credential_source")->Str(), "credential_vault");
  EXPECT_TRUE(d.Find("actions")->Items().empty());
  EXPECT_EQ(d.Find("account_label")->Find("label")->Str(), "Alice");
  // --profile chose the login, but the source still reads active_profile.
  EXPECT_EQ(got->context.profile, "other");
  EXPECT_EQ(got->context.repository, "acme/widgets");
  EXPECT_EQ(got->context.sources,
            (std::map<std::string, std::string>{{"profile", "active_profile"}}));
  EXPECT_TRUE(got->warnings.empty());
  // An API token login must not touch the OAuth diagnostic at all.
  EXPECT_TRUE(diagnosed.empty());
}

// A lookup an interrupt ended tells nothing about the credential: the
// command is interrupted, with no record of an unavailable credential.
TEST_F(StatusFixture, AnInterruptedLookupIsAnInterrupt) {
  rc = testsupport::V2Config({{"work", config::testing::APITokenProfile()}}, "work");
  // The cancellation is wrapped in another error, so this also checks that it is recognised
  // through the wrapping.
  lookup = {"", Error::Wrap("keyring lookup", Canceled())};
  auto got = buildAuthStatus("", deps);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(Canceled()));
  // 130 is the usual shell code for a program ended by an interrupt: 128 plus signal 2.
  EXPECT_EQ(clierr::Exit(got.error()), 130);
  unavailable();
  // With the same configuration, an ordinary lookup failure still yields a report; only the
  // interrupt ends the command.
  EXPECT_TRUE(buildAuthStatus("", deps));
}

TEST_F(StatusFixture, VersionOneLoginIsLegacy) {
  config::Profile v1;
  v1.AuthType = "api-token";
  v1.Username = "a@example.com";
  v1.Policy = "read-only";
  rc = testsupport::V1Config({{"old", v1}}, "old");
  auto got = buildAuthStatus("", deps);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.Find("state")->Str(), "legacy_config");
  // The member is missing, not false, because a version 1 record cannot say whether an account is
  // bound.
  EXPECT_EQ(got->data.Find("account_bound"), nullptr);
  const Value* label = got->data.Find("account_label");
  // The label is still a record for this login, with a null account ID and an unavailable source,
  // since there is no account to look a name up by.
  EXPECT_TRUE(label->Find("account_uuid")->IsNull());
  EXPECT_EQ(label->Find("source")->Str(), "unavailable");
}

// Each case gives a saved record and the exact command expected when its credential is missing.
// The login name "w k" contains a space, so comparing word by word shows that it stays one
// argument.
TEST_F(StatusFixture, RepairActions) {
  struct Case {
    const char* name;
    config::ProfileV2 profile;
    std::vector<std::string> argv;
    const char* code;
  };
  config::ProfileV2 quarantined = config::testing::APITokenProfile();
  quarantined.State = "quarantined";
  config::ProfileV2 no_mode = config::testing::DirectOAuthProfile();
  // With the mode cleared, the expected command must fall back to "direct".
  no_mode.OAuthMode = "";
  no_mode.State = "reauthorization_required";
  config::ProfileV2 broker = config::testing::BrokerOAuthProfile();
  // This protocol value is what sets the case apart from the next one: here the command also names
  // the broker's address, while the older broker record gets only the mode.
  broker.OAuthProtocolVersion = "quinda.oauth.simple.v1";
  broker.State = "reauthorization_required";
  config::ProfileV2 legacy_broker = config::testing::BrokerOAuthProfile();
  legacy_broker.State = "quarantined";
  // Its state is neither quarantined nor awaiting a new sign-in, so doctor is suggested instead of
  // login.
  config::ProfileV2 active = config::testing::APITokenProfile();
  const Case cases[] = {
      {"quarantined api token",
       quarantined,
       {"quinda", "auth", "login", "--name", "w k", "--type", "api-token", "--policy", "read-only"},
       "reauthorize"},
      {"oauth without mode",
       no_mode,
       {"quinda", "auth", "login", "--name", "w k", "--type", "oauth", "--policy", "automation",
        "--oauth-mode", "direct"},
       "reauthorize"},
      {"organization broker",
       broker,
       {"quinda", "auth", "login", "--name", "w k", "--type", "oauth", "--policy", "admin",
        "--oauth-mode", "organization", "--oauth-broker", "https://broker.example.com"},
       "reauthorize"},
      {"older broker protocol",
       legacy_broker,
       {"quinda", "auth", "login", "--name", "w k", "--type", "oauth", "--policy", "admin",
        "--oauth-mode", "organization"},
       "reauthorize"},
      {"active login missing its secret",
       active,
       {"quinda", "auth", "doctor", "--profile", "w k"},
       "repair_authentication"},
  };
  // One call serves all the cases, because the fixture keeps the failed lookup and the loop
  // replaces only the configuration.
  unavailable();
  for (const Case& c : cases) {
    rc = testsupport::V2Config({{"w k", c.profile}}, "w k");
    auto got = buildAuthStatus("", deps);
    ASSERT_TRUE(got) << c.name;
    EXPECT_FALSE(got->data.Find("credential_available")->AsBool()) << c.name;
    EXPECT_EQ(got->data.Find("credential_source")->Str(), "unavailable") << c.name;
    const Value& actions = *got->data.Find("actions");
    // Checked with ASSERT because the lines below index the first action, which would be out of
    // bounds on an empty list.
    ASSERT_EQ(actions.Items().size(), 1u) << c.name;
    EXPECT_EQ(actions.Items()[0].Find("code")->Str(), c.code) << c.name;
    EXPECT_EQ(statusStrings(actions.Items()[0].Find("argv")), c.argv) << c.name;
    EXPECT_EQ(got->warnings, (std::vector<std::string>{"profile is not active and requires "
                                                       "authentication repair"}))
        << c.name;
  }
}

TEST_F(StatusFixture, ResourceAndOAuthMembers) {
  config::ProfileV2 token = config::testing::WorkspaceTokenProfile();
  rc = testsupport::V2Config({{"ci", token}}, "ci");
  auto got = buildAuthStatus("", deps);
  ASSERT_TRUE(got);
  EXPECT_NE(got->data.Find("resource_uuid"), nullptr);
  EXPECT_NE(got->data.Find("workspace_uuid"), nullptr);
  // This token belongs to a workspace, so the project ID is left out rather than written empty.
  EXPECT_EQ(got->data.Find("project_uuid"), nullptr);
  // The member is present but null: a resource token has no person's account to name.
  EXPECT_TRUE(got->data.Find("account_label")->IsNull());

  rc = testsupport::V2Config({{"o", config::testing::DirectOAuthProfile()}}, "o");
  lookup = {"environment", Error()};
  got = buildAuthStatus("", deps);
  ASSERT_TRUE(got);
  // The source reported by the lookup is passed on as it is when the lookup succeeds.
  EXPECT_EQ(got->data.Find("credential_source")->Str(), "environment");
  EXPECT_EQ(got->data.Find("expires_at")->Str(), "2030-01-02T03:04:05Z");
  EXPECT_EQ(got->data.Find("scope_verification")->Str(), "not_checked");
  EXPECT_EQ(got->data.Find("oauth_refresh_diagnostic")->Find("record_status")->Str(), "none");
  // Only the OAuth login was read, and once; the earlier build for "ci" left no entry.
  EXPECT_EQ(diagnosed, (std::vector<std::string>{"o"}));
}

TEST_F(StatusFixture, HumanTextOfAQuarantinedLogin) {
  config::ProfileV2 p = config::testing::APITokenProfile();
  p.State = "quarantined";
  // The name holds a terminal escape sequence that clears the screen, so printing it raw would act
  // on the user's terminal.
  rc = testsupport::V2Config({{"w\x1b[2Jk", p}}, "w\x1b[2Jk");
  unavailable();
  auto got = buildAuthStatus("", deps);
  ASSERT_TRUE(got);
  std::string text = authDiagnosticMessage("auth.status", got->data);
  // The expected name comes from the same function the text uses, so the test pins where cleaning
  // happens, not its exact result.
  std::string clean = setupLabel("w\x1b[2Jk");
  EXPECT_EQ(text,
            "Saved login: " + clean +
                "\n"
                "Recorded account: {11111111-2222-3333-4444-555555555555}; no recorded name.\n"
                "Saved default: true\n"
                "Method: api-token\n"
                "Permissions: Read only\n"
                "Saved state: quarantined\n"
                "Credential source: unavailable\n"
                "Credential available: false\n"
                "Account bound: true\n"
                "Next (reauthorize): quinda auth login --name " +
                clean +
                " --type api-token --policy read-only\n"
                "Account names are recorded, not checked now. Run quinda auth doctor --profile " +
                clean + " to verify and refresh.");
  // The raw name stays in the data.
  EXPECT_EQ(got->data.Find("profile")->Str(), "w\x1b[2Jk");
}

// Uses a hand-written doctor record, since the fixture builds only status reports. It mixes good
// and odd members: an empty scope list still prints its label, a scope member that is not a list
// prints nothing, and the line feed in a check's message becomes a space. The closing note about
// recorded names must be absent.
TEST(AuthDiagnosticMessage, DoctorRecordWithScopesChecksAndHistory) {
  auto data = json::Parse(R"({
    "profile": "work", "auth_type": "oauth", "policy": "automation", "status": "needs_repair",
    "credential_source": "credential_vault_refreshed", "scope_verification": "verified",
    "account_label": {"label": "Alice", "account_uuid": "{u}", "source": "verified_now",
                      "verified_at": "2025-01-02T03:04:05Z"},
    "effective_scopes": ["account", "pullrequest:write"], "required_scopes": [],
    "missing_scopes": "not a list",
    "checks": [{"status": "ok", "safe_message": "Token\nworks"}],
    "oauth_refresh_diagnostic": {"record_status": "available", "last_failure": {
        "schema_version": "quinda.oauth-refresh-failure.v1", "recorded_at": "2025-01-02T03:04:05Z",
        "stage": "exchange", "category": "invalid_client", "outcome": "confirmed_rejected",
        "http_status": 401}}
  })");
  ASSERT_TRUE(data);
  EXPECT_EQ(authDiagnosticMessage("auth.doctor", *data),
            "Saved login: work\n"
            "Checked account: Alice ({u})\n"
            "Account observed: 2025-01-02T03:04:05Z\n"
            "Method: oauth\n"
            "Permissions: Everyday development\n"
            "Status: needs repair\n"
            "Credential source: credential vault refreshed\n"
            "Scope verification: verified\n"
            "effective scopes: account, pullrequest:write\n"
            "required scopes: \n"
            "ok: Token works\n"
            "Last recorded OAuth refresh failure (historical): 2025-01-02T03:04:05Z; exchange; "
            "invalid client; confirmed_rejected. HTTP status: 401. For that recorded failure, "
            "contact the OAuth service operator. Current recovery instructions still apply.");
  // A label of the wrong type reads as no label.
  auto odd = json::Parse(R"({"profile": "p", "account_label": "Alice"})");
  ASSERT_TRUE(odd);
  // The text prints the same account line as for a login without a person's account, and nothing
  // else, as the record has no other members.
  EXPECT_EQ(authDiagnosticMessage("auth.doctor", *odd),
            "Saved login: p\nChecked account: Resource token (no person account).");
}

TEST(AuthStatusCommand, RunsThroughTheTree) {
  testing::CommandApp t;
  config::ProfileV2 p = config::testing::APITokenProfile();
  t.app->runtimeLoader = [p] {
    return Result<config::RuntimeConfig>(testsupport::V2Config({{"work", p}}, "work"));
  };
  t.app->credentialResolver = [](const std::string&, const config::Profile&,
                                 const config::ProfileV2*) {
    return credentialLookup{"credential_vault", Error()};
  };
  t.app->environment = [](const std::string& n) -> std::optional<std::string> {
    // "ignored" is not a saved login, so if status did consult this variable, the command would
    // fail with profile_not_found instead of reporting "work".
    if (n == "QUINDA_PROFILE") return "ignored";
    return std::nullopt;
  };
  authDependencies deps = productionAuthDependencies(*t.app);
  // Replaces the production label reader with an empty map, so the result does not depend on names
  // recorded on the machine running the test.
  deps.status.labels = [] { return Result<config::AccountLabels>(config::AccountLabels{}); };
  t.Add(authCommand(*t.app, std::move(deps)));
  ASSERT_TRUE(t.Exec({"auth", "status", "-o", "json"}));
  Value v = t.OutJSON();
  EXPECT_EQ(v.Find("command")->Str(), "auth.status");
  EXPECT_EQ(v.Find("data")->Find("profile")->Str(), "work");
  // The command takes no positional arguments, so an extra word must be refused.
  EXPECT_FALSE(t.Exec({"auth", "status", "extra"}));
}

}  // namespace
}  // namespace quinda::app
