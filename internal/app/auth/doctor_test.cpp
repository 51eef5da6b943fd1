// `auth doctor` against the fake Bitbucket of the test bed (TLS through the
// CONNECT proxy), with the real session loader over a private configuration
// folder and a memory keychain.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/app/auth/commands.hpp"
#include "internal/app/command_testing.hpp"
#include "internal/app/session/testing.hpp"
#include "internal/httpx/environment.hpp"
#include "tests/support/runtime.hpp"
#include "tests/testbed/connect_proxy.hpp"
#include "tests/testbed/fake_bitbucket.hpp"

namespace quinda::app {
namespace {

using json::Value;
using testbed::JsonRoute;
using testing::Code;
using testing::FailureOf;
using testing::kLogin;

using config::testing::kAccountUUID;
using config::testing::kRepoUUID;
// The X-OAuth-Scopes value that satisfies the policy of the default OAuth login. Doctor splits it
// at the commas into the three entries which the OAuth tests then compare with effective_scopes
// and required_scopes.
constexpr const char* kAutomationScopes = "account, pipeline:write, pullrequest:write";

// Returns a marker instead of crashing or giving an empty list when the value is missing or no
// array. A check that a list is empty, such as the one on missing_scopes, therefore fails if the
// member is absent.
std::vector<std::string> texts(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->IsArray()) return {"<not a list>"};
  for (const Value& i : v->Items()) out.emplace_back(i.IsString() ? i.Str() : "<not text>");
  return out;
}

// The text at a path of members; "<absent>" when any step is missing.
std::string strAt(const Value* v, std::initializer_list<std::string_view> path) {
  // The null check runs before each step, so a missing outer object such as "sources" ends the
  // walk before Find would be called through a null pointer.
  for (std::string_view key : path) {
    if (v == nullptr) return "<absent>";
    v = v->Find(key);
  }
  // The last Find result is checked here, after the loop. A member that exists but holds no text
  // also reads as "<absent>".
  return v != nullptr && v->IsString() ? std::string(v->Str()) : "<absent>";
}

// Keeps the names in the order the object yields them, so comparing against a fixed list also pins
// the order of members in the JSON output.
std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.Members()) out.push_back(k);
  return out;
}

// "code status" of every check, in order.
std::vector<std::string> checkList(const Value& data) {
  std::vector<std::string> out;
  const Value* checks = data.Find("checks");
  if (checks == nullptr || !checks->IsArray()) return {"<no checks>"};
  for (const Value& c : checks->Items()) {
    // Each check must carry both "code" and "status" as text, since the Find results are used
    // without a null check. An entry looks like "config passed".
    out.push_back(std::string(c.Find("code")->Str()) + " " + std::string(c.Find("status")->Str()));
  }
  return out;
}

// Gives the safe_message of the first check with this code. The data must hold a "checks" list; an
// unknown code gives "<absent>", which then shows up in the failed comparison.
std::string messageOf(const Value& data, const std::string& code) {
  for (const Value& c : data.Find("checks")->Items()) {
    if (std::string(c.Find("code")->Str()) == code)
      return std::string(c.Find("safe_message")->Str());
  }
  return "<absent>";
}

// Runs the doctor command with real session loading and real HTTP requests, while the clock, the
// label store and the OAuth refresh history are replaced. The two servers live for the whole
// suite; routes, the request baseline and the recorded labels belong to a single test.
class DoctorTest : public testing::SessionFixture {
 protected:
  static void SetUpTestSuite() {
    // The fake has to be running first because the proxy is started with its port. If it fails to
    // start, fake_ stays null and SetUp stops each test at its own check.
    auto f = testbed::FakeBitbucket::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f);
    auto p = testbed::ConnectProxy::Start(fake_->Port());
    ASSERT_TRUE(p) << p.error().Message();
    proxy_ = std::move(*p);
  }
  static void TearDownTestSuite() {
    // Stopped in the reverse order of starting, so the proxy is gone before the server it was set
    // up for.
    proxy_.reset();
    fake_.reset();
  }

  void SetUp() override {
    SessionFixture::SetUp();
    ASSERT_TRUE(fake_);
    // The fake is shared by the suite, so routes left by an earlier test would otherwise still
    // answer here.
    fake_->ClearRoutes();
    // Clearing routes does not reset the request log as far as these tests are concerned, so the
    // current length is remembered. If 12 requests were logged before, Seen() starts at index 12.
    baseline_ = fake_->Requests().size();
    // The session's client goes out through its own libcurl transport.
    deps.client.send = {};
    // Must be set before Doctor() runs, because DoctorDeps() builds the session opener from deps.
    deps.client.env = Environment();
  }

  static httpx::Environment Environment() {
    // Both servers are dereferenced here, so this may be called only once SetUpTestSuite has
    // succeeded. The proxy variable routes HTTPS to the test bed and the certificate file lets TLS
    // accept the fake's certificate.
    return httpx::FixedEnvironment(
        {{"HTTPS_PROXY", proxy_->Url()}, {"SSL_CERT_FILE", fake_->CaFile()}});
  }

  // Builds a fresh set of dependencies per call. The saveLabel function captures the fixture, so
  // it must not outlive the test.
  authDoctorDeps DoctorDeps() {
    authDoctorDeps d;
    d.sessions = makeSessionOpenerWith(*t.app, deps);
    // Answers "none" for whatever login it is asked about; the tests look for that word in
    // record_status.
    d.oauthDiagnostic = [](const std::string&) {
      return auth::OAuthFailureReport{"none", std::nullopt};
    };
    d.saveLabel = [this](const Context&, std::string_view uuid,
                         const std::optional<std::string>& label,
                         std::chrono::system_clock::time_point) -> Status {
      saved_labels.push_back(std::string(uuid) + " " + label.value_or("<none>"));
      // Read when the save happens, so a test sets save_result before it calls Doctor(). Left at
      // its default, the save succeeds.
      return save_result;
    };
    // A fixed clock lets the tests compare verified_at with a literal time.
    d.now = [] { return std::chrono::system_clock::from_time_t(testing::kNow); };
    return d;
  }

  // Wraps the arguments into a full command line: Doctor({"--refresh"}) runs "doctor --refresh
  // --output json". The command is added again on every call, with newly built dependencies, so a
  // test may run it more than once.
  Status Doctor(std::vector<std::string> args = {}, std::string output = "json") {
    t.Add(authDoctorCommand(*t.app, DoctorDeps()));
    args.insert(args.begin(), "doctor");
    args.push_back("--output");
    args.push_back(output);
    return t.Exec(args);
  }
  // Returns a copy, because d points into the local document. Callers that keep a pointer from
  // Find must first store this result in a variable; a chain within one expression may use the
  // temporary directly.
  Value Data() {
    Value out = t.OutJSON();
    const Value* d = out.Find("data");
    return d != nullptr ? *d : Value::Null();
  }

  // "METHOD path" of every request the fake saw in this test.
  std::vector<std::string> Seen() {
    std::vector<std::string> out;
    auto all = fake_->Requests();
    // Starts at the baseline so that requests from earlier tests in the suite are left out. Two
    // Doctor() runs in one test are both counted.
    for (size_t i = baseline_; i < all.size(); ++i) {
      out.push_back(all[i].method + " " + all[i].path);
    }
    return out;
  }

  // The body is joined as plain text, so uuid and name must not contain characters that need JSON
  // escaping. Without scopes the reply has no X-OAuth-Scopes header, which an OAuth login treats
  // as a failed scope check.
  void User(const std::string& uuid, const std::string& name = "Alice",
            std::optional<std::string> scopes = std::nullopt) {
    testbed::Route r = JsonRoute("GET", "/2.0/user", 200,
                                 R"({"uuid":")" + uuid + R"(","display_name":")" + name + R"("})");
    if (scopes) r.reply.headers.emplace_back("X-OAuth-Scopes", *scopes);
    fake_->AddRoute(std::move(r));
  }
  // The default workspace and project match the token profiles' boundary. Passing another project
  // moves the repository out of it while its own UUID stays the same.
  void Repository(const std::string& uuid,
                  const std::string& workspace = config::testing::kWorkspaceUUID,
                  const std::string& project = config::testing::kProjectUUID) {
    fake_->AddRoute(JsonRoute("GET", "/2.0/repositories/acme/widgets", 200,
                              R"({"uuid":")" + uuid +
                                  R"(","full_name":"acme/widgets","workspace":{"uuid":")" +
                                  workspace + R"("},"project":{"uuid":")" + project + R"("}})"));
  }

  void CommitToken(config::ProfileV2 p = TokenProfile()) { Commit(p, auth::testing::APIToken()); }
  void CommitOAuth(config::ProfileV2 p = OAuthProfile()) {
    // The token expires two hours (7200 seconds) after the fixed clock, so an ordinary run has no
    // reason to refresh it.
    Commit(p, OAuthCredential(testing::kNow + 7200));
  }

  static inline std::unique_ptr<testbed::FakeBitbucket> fake_;
  static inline std::unique_ptr<testbed::ConnectProxy> proxy_;
  size_t baseline_ = 0;
  testing::CommandApp t;
  std::vector<std::string> saved_labels;
  Status save_result;
};

TEST_F(DoctorTest, HealthyAPITokenLoginIsCheckedAndItsLabelSaved) {
  CommitToken();
  User(kAccountUUID);
  ASSERT_TRUE(Doctor()) << t.err->str();
  const Value d = Data();
  // The eight members common to every kind of login. The OAuth test expects the same eight first
  // and its own five after them.
  EXPECT_EQ(keys(d),
            (std::vector<std::string>{"schema_version", "profile", "account_label", "auth_type",
                                      "policy", "status", "checks", "actions"}));
  EXPECT_EQ(d.Find("schema_version")->Str(), "quinda.auth-doctor.v4");
  EXPECT_EQ(d.Find("profile")->Str(), kLogin);
  EXPECT_EQ(d.Find("auth_type")->Str(), "api-token");
  EXPECT_EQ(d.Find("policy")->Str(), "read-only");
  EXPECT_EQ(d.Find("status")->Str(), "healthy");
  EXPECT_EQ(checkList(d), (std::vector<std::string>{"config passed", "credential_vault passed",
                                                    "bitbucket_identity passed"}));
  EXPECT_EQ(messageOf(d, "config"), "Configuration is valid.");
  EXPECT_EQ(messageOf(d, "credential_vault"), "The selected credential source is available.");
  EXPECT_EQ(messageOf(d, "bitbucket_identity"),
            "The Bitbucket account UUID matches the stored profile binding.");
  EXPECT_TRUE(d.Find("actions")->Items().empty());
  const Value* label = d.Find("account_label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->Find("label")->Str(), "Alice");
  EXPECT_EQ(label->Find("account_uuid")->Str(), kAccountUUID);
  EXPECT_EQ(label->Find("source")->Str(), "verified_now");
  EXPECT_EQ(label->Find("verified_at")->Str(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(saved_labels, std::vector<std::string>{std::string(kAccountUUID) + " Alice"});
  // One identity request is enough: a login without a bound repository causes no repository
  // lookup.
  EXPECT_EQ(Seen(), std::vector<std::string>{"GET /2.0/user"});
  EXPECT_EQ(t.OutJSON().Find("command")->Str(), "auth.doctor");
  // Either form is accepted, a missing warnings member or an empty list.
  EXPECT_TRUE(t.OutJSON().Find("warnings") == nullptr ||
              t.OutJSON().Find("warnings")->Items().empty());
}

TEST_F(DoctorTest, BoundRepositoryIsVerifiedFirstAndSetsTheContext) {
  config::ProfileV2 p = TokenProfile();
  p.DefaultRepository = "acme/widgets";
  p.RepositoryUUID = kRepoUUID;
  CommitToken(p);
  Repository(kRepoUUID);
  User(kAccountUUID);
  ASSERT_TRUE(Doctor()) << t.err->str();
  // Checks are listed with the repository before the identity, and the request order below
  // confirms that they also run that way.
  EXPECT_EQ(checkList(Data()),
            (std::vector<std::string>{"config passed", "credential_vault passed",
                                      "repository_binding passed", "bitbucket_identity passed"}));
  EXPECT_EQ(messageOf(Data(), "repository_binding"),
            "The bound repository UUID was verified with Bitbucket.");
  // Kept in a variable because context points into it and is used by several lines below.
  const Value out = t.OutJSON();
  const Value* context = out.Find("context");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(strAt(context, {"repository"}), "acme/widgets") << t.out->str();
  EXPECT_EQ(strAt(context, {"repository_uuid"}), kRepoUUID);
  // The name is taken from the stored profile, whereas the UUID counts as confirmed by the
  // server's reply. The two sources are therefore reported differently.
  EXPECT_EQ(strAt(context, {"sources", "repository"}), "profile_binding");
  EXPECT_EQ(strAt(context, {"sources", "repository_uuid"}), "bitbucket_verified");
  EXPECT_EQ(Seen(),
            (std::vector<std::string>{"GET /2.0/repositories/acme/widgets", "GET /2.0/user"}));
}

TEST_F(DoctorTest, BoundRepositoryWithAnotherUUIDIsTheClientError) {
  config::ProfileV2 p = TokenProfile();
  p.DefaultRepository = "acme/widgets";
  p.RepositoryUUID = kRepoUUID;
  CommitToken(p);
  Repository("{aaaaaaaa-bbbb-cccc-dddd-ffffffffffff}");
  // The identity route would answer if asked. Its absence from the request list shows that the
  // mismatch ends the run before the identity step, and so before a label could be saved.
  User(kAccountUUID);
  auto st = Doctor();
  EXPECT_EQ(FailureOf(st),
            (testing::Failure{"repository_uuid_mismatch",
                              "repository UUID does not match the trusted binding", 6}));
  EXPECT_EQ(t.out->str(), "");
  EXPECT_EQ(Seen(), std::vector<std::string>{"GET /2.0/repositories/acme/widgets"});
  EXPECT_TRUE(saved_labels.empty());
}

TEST_F(DoctorTest, AccessTokenNeedsABindingAndNeverAsksForAnIdentity) {
  config::ProfileV2 p = config::testing::WorkspaceTokenProfile();
  p.CredentialGeneration = 0;
  Commit(p, auth::testing::AccessToken());
  // This route would succeed, so the empty request list proves that the refusal comes before any
  // request is sent, not from a failed one.
  User(kAccountUUID);
  auto st = Doctor();
  EXPECT_EQ(FailureOf(st),
            (testing::Failure{"access_token_binding_required",
                              "access-token doctor requires a verified repository binding", 3}));
  EXPECT_TRUE(Seen().empty());
}

TEST_F(DoctorTest, AccessTokenWithBindingReadsItsAncestry) {
  config::ProfileV2 p = config::testing::RepositoryTokenProfile();
  p.CredentialGeneration = 0;
  Commit(p, auth::testing::AccessToken());
  Repository(kRepoUUID);
  ASSERT_TRUE(Doctor()) << t.err->str();
  const Value d = Data();
  EXPECT_EQ(checkList(d),
            (std::vector<std::string>{"config passed", "credential_vault passed",
                                      "repository_binding passed", "resource_boundary passed"}));
  EXPECT_EQ(messageOf(d, "resource_boundary"),
            "The resource token can read its bound repository ancestry.");
  // The member is present with a null value, not left out. An access token stands for a resource
  // here, so there is no account to name.
  EXPECT_TRUE(d.Find("account_label")->IsNull());
  // Checks each request separately, because the number of repository reads is not what this test
  // fixes.
  for (const std::string& r : Seen()) EXPECT_NE(r, "GET /2.0/user");
  EXPECT_TRUE(saved_labels.empty());
}

// The check says the token's repository lies inside its boundary, so a
// repository since moved to another project is not passed.
TEST_F(DoctorTest, AccessTokenOutsideItsBoundaryFails) {
  config::ProfileV2 p = config::testing::RepositoryTokenProfile();
  p.CredentialGeneration = 0;
  Commit(p, auth::testing::AccessToken());
  // Repository and workspace UUIDs still match; the project alone differs. The failure therefore
  // comes from the boundary and not from the repository binding.
  Repository(kRepoUUID, config::testing::kWorkspaceUUID, "{aaaaaaaa-0000-0000-0000-000000000009}");
  auto st = Doctor();
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "outside_credential_boundary");
  EXPECT_EQ(clierr::Exit(st.error()), 6);
  EXPECT_EQ(t.out->str(), "");
}

TEST_F(DoctorTest, IdentityFailures) {
  // An empty code or message in want means that the field is not compared. The "refused" case, for
  // instance, fixes just exit 3, while "not JSON" expects an error without a record and exit 2.
  struct Case {
    const char* name;
    int status;
    std::string body;
    testing::Failure want;
  };
  // A well-formed UUID in braces, so it passes the format check and fails on the comparison with
  // the binding. The same kind of value without braces counts as missing instead.
  const std::string other = "{11111111-2222-3333-4444-999999999999}";
  const Case cases[] = {
      {"missing uuid",
       200,
       R"({"display_name":"Alice"})",
       {"account_uuid_missing", "Bitbucket did not return a valid account UUID", 7}},
      {"null uuid",
       200,
       R"({"uuid":null})",
       {"account_uuid_missing", "Bitbucket did not return a valid account UUID", 7}},
      {"unbraced uuid",
       200,
       R"({"uuid":"11111111-2222-3333-4444-555555555555"})",
       {"account_uuid_missing", "Bitbucket did not return a valid account UUID", 7}},
      {"other account",
       200,
       R"({"uuid":")" + other + R"("})",
       {"account_uuid_mismatch", "Bitbucket identity does not match the config-v2 account binding",
        6}},
      {"not JSON", 200, "<html>", {"<no record>", "", 2}},
      {"a list", 200, "[]", {"<no record>", "", 2}},
      {"refused", 401, R"({"type":"error","error":{"message":"no"}})", {"", "", 3}},
  };
  // One stored login serves all the cases; a failed identity check leaves it usable for the next
  // one.
  CommitToken();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's reply, so each case is answered by its own route.
    fake_->ClearRoutes();
    fake_->AddRoute(JsonRoute("GET", "/2.0/user", c.status, c.body));
    t.out->clear();
    saved_labels.clear();
    auto st = Doctor();
    ASSERT_FALSE(st);
    testing::Failure got = FailureOf(st);
    if (!c.want.code.empty()) {
      EXPECT_EQ(got.code, c.want.code);
    }
    if (!c.want.message.empty()) {
      EXPECT_EQ(got.message, c.want.message);
    }
    EXPECT_EQ(got.exit, c.want.exit);
    EXPECT_EQ(t.out->str(), "");
    EXPECT_TRUE(saved_labels.empty());
  }
}

// UUIDs are compared exactly: the same account in another letter case is
// not the account the login is bound to.
TEST_F(DoctorTest, AccountUUIDInAnotherLetterCaseIsAMismatch) {
  config::ProfileV2 p = TokenProfile();
  // Differs from the served UUID solely in the case of the first group, so any folding of letters
  // would make this test fail.
  p.AccountUUID = "{AAAAAAAA-2222-3333-4444-555555555555}";
  CommitToken(p);
  User("{aaaaaaaa-2222-3333-4444-555555555555}");
  EXPECT_EQ(FailureOf(Doctor()).code, "account_uuid_mismatch");
  EXPECT_TRUE(saved_labels.empty());
}

TEST_F(DoctorTest, LegacyLoginPassesWithoutAnAccountBindingAndSavesNoLabel) {
  User(kAccountUUID);
  // The legacy login is put together by hand: a version 1 configuration entry, then the token
  // stored in the vault under the same name. The profile holds no account UUID to compare with.
  SaveV1({{kLogin, LegacyToken()}});
  ASSERT_TRUE(auth::StoreWithVault(*vault, kLogin, auth::testing::APIToken()));
  ASSERT_TRUE(Doctor()) << t.err->str();
  EXPECT_EQ(messageOf(Data(), "bitbucket_identity"),
            "The Bitbucket account UUID was verified; this legacy login has no saved account "
            "binding.");
  EXPECT_EQ(Data().Find("account_label")->Find("source")->Str(), "verified_now");
  // The account was verified, yet nothing is saved, since this profile has no binding that the
  // label could belong to.
  EXPECT_TRUE(saved_labels.empty());
}

TEST_F(DoctorTest, EnvironmentCredentialPassesButSavesNoLabel) {
  CommitToken();
  // A complete login is stored first, and these variables then take precedence over it. A label is
  // remembered for a credential from the keychain, so the account name is shown for this run but
  // not saved.
  env["QUINDA_API_TOKEN"] = "env-token";
  env["QUINDA_EMAIL"] = "alice@example.com";
  User(kAccountUUID);
  ASSERT_TRUE(Doctor()) << t.err->str();
  EXPECT_EQ(messageOf(Data(), "credential_vault"), "The selected credential source is available.");
  EXPECT_EQ(Data().Find("status")->Str(), "healthy");
  EXPECT_TRUE(saved_labels.empty());
  auto requests = fake_->Requests();
  ASSERT_FALSE(requests.empty());
  // Looks at the scheme alone: an email with an API token is sent as Basic, not Bearer.
  EXPECT_NE(requests.back().Header("Authorization").value_or("").find("Basic "), std::string::npos);
}

TEST_F(DoctorTest, FailedLabelSaveIsAWarningNotAnError) {
  CommitToken();
  User(kAccountUUID);
  // Set before the run, as the fake store returns it at the moment of saving.
  save_result = Fail("labels file is locked");
  ASSERT_TRUE(Doctor()) << t.err->str();
  const std::string warning =
      "The login is valid, but its account name could not be saved. Run quinda auth doctor "
      "--profile work to try again.";
  EXPECT_EQ(checkList(Data()).back(), "account_label_save warning");
  EXPECT_EQ(messageOf(Data(), "account_label_save"), warning);
  // The same sentence appears as a check and in the warnings list. In JSON mode it stays inside
  // the document, hence the empty error stream below.
  EXPECT_EQ(texts(t.OutJSON().Find("warnings")), std::vector<std::string>{warning});
  EXPECT_EQ(t.err->str(), "");
}

TEST_F(DoctorTest, TextModeWritesTheDiagnosisAndWarningsApart) {
  CommitToken();
  User(kAccountUUID);
  save_result = Fail("labels file is locked");
  ASSERT_TRUE(Doctor({}, "text"));
  const std::string out = t.out->str();
  EXPECT_NE(out.find("Saved login: work\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("Checked account: Alice (") + kAccountUUID + ")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Status: healthy"), std::string::npos) << out;
  EXPECT_NE(out.find("passed: Configuration is valid."), std::string::npos) << out;
  // This one must be absent from the output, unlike the searches above, which must succeed.
  EXPECT_EQ(out.find("Account names are recorded"), std::string::npos) << out;
  // In text mode the warning goes to the error stream, which keeps the diagnosis on standard
  // output free of it.
  EXPECT_NE(t.err->str().find("Warning: The login is valid"), std::string::npos);
}

TEST_F(DoctorTest, OAuthLoginWithItsScopes) {
  CommitOAuth();
  User(kAccountUUID, "Alice", kAutomationScopes);
  ASSERT_TRUE(Doctor()) << t.err->str();
  const Value d = Data();
  // The five OAuth members follow the common eight, and only logins of this type have them.
  EXPECT_EQ(keys(d), (std::vector<std::string>{
                         "schema_version", "profile", "account_label", "auth_type", "policy",
                         "status", "checks", "actions", "oauth_mode", "oauth_refresh_diagnostic",
                         "effective_scopes", "required_scopes", "missing_scopes"}));
  EXPECT_EQ(d.Find("oauth_mode")->Str(), "direct");
  EXPECT_EQ(d.Find("oauth_refresh_diagnostic")->Find("record_status")->Str(), "none");
  EXPECT_EQ(texts(d.Find("effective_scopes")),
            (std::vector<std::string>{"account", "pipeline:write", "pullrequest:write"}));
  EXPECT_EQ(texts(d.Find("required_scopes")),
            (std::vector<std::string>{"account", "pipeline:write", "pullrequest:write"}));
  EXPECT_TRUE(texts(d.Find("missing_scopes")).empty());
  EXPECT_EQ(checkList(d).back(), "oauth_effective_scopes passed");
  EXPECT_EQ(messageOf(d, "oauth_effective_scopes"),
            "The OAuth response scopes satisfy the local policy.");
  EXPECT_EQ(saved_labels.size(), 1u);
  // The stored token is still valid by the fixed clock, so a plain diagnosis must leave it alone.
  EXPECT_EQ(refreshes.load(), 0);
}

TEST_F(DoctorTest, OAuthGrantMissingAScopeNeedsReauthorization) {
  CommitOAuth();
  // Granted are account and pullrequest:write; required are those two and pipeline:write. The
  // difference, pipeline:write, becomes missing_scopes. The command itself still succeeds, since
  // the finding is reported in the data.
  User(kAccountUUID, "Alice", "account, pullrequest:write");
  ASSERT_TRUE(Doctor()) << t.err->str();
  const Value d = Data();
  EXPECT_EQ(d.Find("status")->Str(), "reauthorization_required");
  EXPECT_EQ(texts(d.Find("missing_scopes")), std::vector<std::string>{"pipeline:write"});
  EXPECT_EQ(checkList(d).back(), "oauth_effective_scopes failed");
  EXPECT_EQ(messageOf(d, "oauth_effective_scopes"),
            "The OAuth grant is missing scopes required by the local policy.");
  ASSERT_EQ(d.Find("actions")->Items().size(), 1u);
  const Value& action = d.Find("actions")->Items()[0];
  EXPECT_EQ(action.Find("code")->Str(), "reauthorize");
  // The suggested command repeats the login's name, type, mode and policy, so running it renews
  // the same login with the same settings.
  EXPECT_EQ(
      texts(action.Find("argv")),
      (std::vector<std::string>{"quinda", "auth", "login", "--name", "work", "--type", "oauth",
                                "--oauth-mode", "direct", "--policy", "automation"}));
  // The UUID matched, but a login that needs reauthorization does not get its label saved.
  EXPECT_TRUE(saved_labels.empty());
}

TEST_F(DoctorTest, OAuthScopeHeaderMissingIsAlsoReauthorization) {
  CommitOAuth();
  // No scopes argument, so the header is left out. Unknown scopes count as not granted instead of
  // being passed over.
  User(kAccountUUID);
  ASSERT_TRUE(Doctor()) << t.err->str();
  EXPECT_EQ(Data().Find("status")->Str(), "reauthorization_required");
  EXPECT_EQ(checkList(Data()).back(), "oauth_effective_scopes failed");
}

// The reauthorisation command for each OAuth mode, checked on a session made
// by hand so that every kind of OAuth login can be described.
TEST_F(DoctorTest, ReauthorizationCommandByMode) {
  // The tail holds what follows the seven words shared by every case, from "quinda" to "oauth".
  struct Case {
    const char* name;
    config::ProfileV2 profile;
    std::vector<std::string> tail;
  };
  config::ProfileV2 organization = config::testing::BrokerOAuthProfile();
  // The protocol version decides whether the broker address is part of the command. The last case
  // uses the same broker profile without this change and expects no --oauth-broker.
  organization.OAuthProtocolVersion = "quinda.oauth.simple.v1";
  config::ProfileV2 no_mode = config::testing::DirectOAuthProfile();
  // A profile without a mode is offered the direct one in the command, while the data reports no
  // oauth_mode at all.
  no_mode.OAuthMode.clear();
  const Case cases[] = {
      {"direct",
       config::testing::DirectOAuthProfile(),
       {"--oauth-mode", "direct", "--policy", "automation"}},
      {"no mode", no_mode, {"--oauth-mode", "direct", "--policy", "automation"}},
      {"official broker",
       config::testing::SimpleOAuthProfile(),
       {"--oauth-mode", "official", "--policy", "review-write"}},
      {"organization broker",
       organization,
       {"--oauth-mode", "organization", "--policy", "admin", "--oauth-broker",
        "https://broker.example.com"}},
      {"organization, other protocol",
       config::testing::BrokerOAuthProfile(),
       {"--oauth-mode", "organization", "--policy", "admin"}},
  };
  // A single scope falls short of every policy in the table, so each case yields the reauthorize
  // action that is read below.
  User(kAccountUUID, "Alice", "account");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::RuntimeConfig rc = testsupport::V2Config({{kLogin, c.profile}}, kLogin);
    Session s;
    s.Context.profile = kLogin;
    s.Profile = rc.Profiles.at(kLogin);
    s.ProfileV2 = c.profile;
    bitbucket::ClientOptions options;
    options.env = Environment();
    // The same direct credential is used for every case, because the command is derived from the
    // profile and not from the credential.
    s.Client = bitbucket::Client::New("test", makeSessionCredential(auth::testing::DirectOAuth()),
                                      options);
    s.CredentialSource = "credential_vault";
    // Called directly, without the command line or the session loader, so the session holds
    // exactly what was set above.
    auto d = authDoctorData(Context::Background(), s, DoctorDeps());
    ASSERT_TRUE(d) << d.error().Message();
    std::vector<std::string> want = {"quinda", "auth",   "login", "--name",
                                     "work",   "--type", "oauth"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(texts(d->Find("actions")->Items()[0].Find("argv")), want);
    // Compares two truth values: the member must be missing exactly when the profile has no mode.
    EXPECT_EQ(d->Find("oauth_mode") == nullptr, c.profile.OAuthMode.empty());
  }
}

TEST_F(DoctorTest, UnavailableCredentialSourceIsReportedNotFatal) {
  config::RuntimeConfig rc = testsupport::V2Config({{kLogin, TokenProfile()}}, kLogin);
  User(kAccountUUID);
  Session s;
  s.Context.profile = kLogin;
  s.Profile = rc.Profiles.at(kLogin);
  s.ProfileV2 = TokenProfile();
  bitbucket::ClientOptions options;
  options.env = Environment();
  s.Client =
      bitbucket::Client::New("test", makeSessionCredential(auth::testing::APIToken()), options);
  // An empty source marks the credential as unavailable, although the client above still has a
  // token and can complete the identity request.
  s.CredentialSource = "";
  auto d = authDoctorData(Context::Background(), s, DoctorDeps());
  ASSERT_TRUE(d) << d.error().Message();
  // Index 1 is the check after "config". Its failure does not change the overall status, which
  // stays healthy once the identity is verified.
  EXPECT_EQ(checkList(*d)[1], "credential_vault failed");
  EXPECT_EQ(messageOf(*d, "credential_vault"), "The selected credential source is unavailable.");
  EXPECT_EQ(d->Find("status")->Str(), "healthy");
  // Not read from the keychain: no label is remembered.
  EXPECT_TRUE(saved_labels.empty());
}

TEST_F(DoctorTest, RefreshFlagForcesAnOAuthRefresh) {
  CommitOAuth();
  User(kAccountUUID, "Alice", kAutomationScopes);
  // The first run sets the reference: without the flag the counter stays at 0, so the later 1 is
  // due to --refresh.
  ASSERT_TRUE(Doctor()) << t.err->str();
  EXPECT_EQ(refreshes.load(), 0);
  t.out->clear();
  ASSERT_TRUE(Doctor({"--refresh"})) << t.err->str();
  EXPECT_EQ(refreshes.load(), 1);
  auto requests = fake_->Requests();
  // The log covers both runs; its last entry belongs to the second one. The prefix test below
  // accepts any token that starts with "renewed-".
  ASSERT_FALSE(requests.empty());
  // The renewed token, not the stored one, asked for the identity.
  EXPECT_EQ(requests.back().Header("Authorization").value_or("").rfind("Bearer renewed-", 0), 0u);
  EXPECT_EQ(t.OutJSON().Find("data")->Find("status")->Str(), "healthy");
}

TEST_F(DoctorTest, InterruptedTransitionIsRecoveredOnlyWithRefresh) {
  // Stops the commit part way, leaving a login whose change was not completed. The plain run has
  // to refuse it before sending a request.
  Commit(TokenProfile(), auth::testing::APIToken(), Stop::Verified);
  User(kAccountUUID);
  auto plain = Doctor();
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Seen().empty());

  t.out->clear();
  // The second Doctor call builds the failure message and runs only if the first one fails. On
  // success there is a single run, which is why exactly one request is expected.
  ASSERT_TRUE(Doctor({"--refresh"})) << auth::testing::Describe(Doctor({"--refresh"}).error());
  EXPECT_EQ(Seen(), std::vector<std::string>{"GET /2.0/user"});
}

TEST_F(DoctorTest, SessionFailureOfAnOAuthLoginCarriesItsRefreshHistory) {
  // Saved, but with nothing in the keychain.
  config::ProfileV2 p = OAuthProfile();
  // The profile refers to a credential generation for which no secret was stored, so opening the
  // session fails.
  p.CredentialGeneration = 1;
  SaveV2({{kLogin, p}});
  auto st = Doctor();
  ASSERT_FALSE(st);
  const clierr::Error* r = clierr::Find(st.error());
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->Upstream);
  EXPECT_EQ(r->Upstream->Find("oauth_refresh_diagnostic")->Find("record_status")->Str(), "none");
  // Guards the back() call below, which needs at least one entry. The refresh history is expected
  // as the last note.
  ASSERT_FALSE(r->Reconciliation.empty());
  EXPECT_EQ(r->Reconciliation.back(), "OAuth refresh history: no recorded failure.");
  EXPECT_TRUE(Seen().empty());
}

TEST_F(DoctorTest, IdentityFailureOfAnOAuthLoginCarriesItsRefreshHistory) {
  CommitOAuth();
  // The text "none" is no valid UUID, so the run fails after the session was opened. The refresh
  // history must be attached at this later point as well.
  fake_->AddRoute(JsonRoute("GET", "/2.0/user", 200, R"({"uuid":"none"})"));
  auto st = Doctor();
  ASSERT_FALSE(st);
  const clierr::Error* r = clierr::Find(st.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, "account_uuid_missing");
  ASSERT_TRUE(r->Upstream);
  EXPECT_NE(r->Upstream->Find("oauth_refresh_diagnostic"), nullptr);
}

TEST_F(DoctorTest, ArgumentsAreRefused) {
  CommitToken();
  // The login name is not accepted as a positional argument, and the refusal comes before any
  // request goes out.
  EXPECT_FALSE(Doctor({"work"}));
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
}  // namespace quinda::app
