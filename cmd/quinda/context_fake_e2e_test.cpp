// The context and saved-login commands run as the built program against the
// fake Bitbucket: `context use`, `list`, `show`, `forget` and `bind`, `auth
// list`, `auth switch` (also racing a token refresh of another process), the
// login chooser in a pseudo-terminal, the OAuth refresh history after a
// refused refresh, and saves on a configuration folder that is full, out of
// inodes or read-only.
//
// Saved logins are seeded from this process with the configuration and
// credential libraries. Tests whose names hold "Keyring" put credentials into
// the Secret Service of the surrounding session (scripts/with-secret-service)
// and skip without one.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/auth/credential.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/context.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/path.hpp"
#include "internal/config/repository_accounts.hpp"
#include "internal/config/runtime.hpp"
#include "internal/config/store.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/value.hpp"
#include "internal/json/write.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The JSON expectations below spell out this name and the UUID that goes with it instead of using
// the constants, and the repository token "ci" is bound to the same pair. A change here therefore
// has to be repeated in those literals.
constexpr const char* kRepo = "acme/widgets";
constexpr const char* kRepoUUID = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
// This UUID differs from kRepoUUID in its last group alone. The move test uses it as the
// repository re-created under the old name, and the list tests use it simply as the UUID of a
// second repository.
constexpr const char* kNewRepoUUID = "{aaaaaaaa-bbbb-cccc-dddd-ffffffffffff}";
constexpr const char* kThirdRepoUUID = "{aaaaaaaa-bbbb-cccc-dddd-000000000003}";
// These three come from the configuration library's test helpers, so what the fake Bitbucket
// answers names the same workspace and account as the seeded logins. Values made up here would
// make identity checks fail for the wrong reason.
constexpr const char* kWorkspaceUUID = config::testing::kWorkspaceUUID;
constexpr const char* kProjectUUID = config::testing::kProjectUUID;
constexpr const char* kAccountUUID = config::testing::kAccountUUID;

// Gives whole seconds in UTC, for example "1970-01-01T00:01:00Z" for one minute after the epoch.
// OAuthToken reads expiry times back with the same format string, so the two have to change
// together. A four-digit year takes 20 characters and the terminating zero, which fits the buffer.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// --- the fixture ----------------------------------------------------------------

class ContextFakeE2E : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so this one has to
    // look for the failure itself before it builds on a fixture that is half set up.
    if (HasFatalFailure()) return;
    // The configuration library in this process seeds the same folder the
    // program reads.
    SeedFromThisProcess({"QUINDA_PROFILE", "QUINDA_REPO"});
  }

  // On a pseudo-terminal 100 columns by 40 rows that is standard input,
  // output and error, and the controlling terminal.
  TerminalRun InTerminal(std::vector<std::string> args, const std::vector<TerminalStep>& steps,
                         const EnvOverrides& extra = {}) {
    // Each step pairs a text to wait for on the screen with the keys to send once it is there. The
    // caller's environment changes go in first, and the terminal type is then added with emplace,
    // which leaves a TERM the caller chose as it is.
    TerminalSpec spec;
    spec.args = std::move(args);
    spec.env = QuindaEnvironment(extra);
    spec.env.emplace("TERM", "xterm");
    spec.cwd = bed_->Home();
    spec.rows = 40;
    spec.columns = 100;
    spec.steps = steps;
    TerminalRun r = RunInTerminal(spec);
    r.out = r.Text();  // lines compare with "\n" endings
    return r;
  }

  // The side file of remembered repository logins, kept apart from the configuration. Tests read
  // it as bytes or check that it does not exist, while Remember and LoadRepositoryAccounts reach
  // it through the library.
  std::string AccountsPath() const {
    return bed_->ConfigHome() + "/quinda/repository-accounts.json";
  }
  // Reads the file again on each call. A test can keep one result and compare it with a later one
  // to show that a command left the configuration unchanged to the byte, formatting included.
  std::string ConfigText() const { return ReadFile(ConfigPath()); }
  json::Value ConfigJSON() const { return ParseOrNull(ConfigText()); }

  // The e2e:: is needed: inside the class the member's name hides the free function of the same
  // name, and an unqualified call would find the member, which does not take a path.
  void WriteV2(const config::ConfigV2& cfg) { e2e::WriteV2(ConfigPath(), cfg); }
  void WriteV1(const config::Config& cfg) { e2e::WriteV1(ConfigPath(), cfg); }

  // The credential for the "ci" login. Its token is what the fake sees as "Bearer
  // repo-token-secret", which lets a test tell which login signed a request.
  static auth::Credential AccessToken() {
    auth::Credential c;
    c.Type = "access-token";
    c.AccessToken = "repo-token-secret";
    return c;
  }
  // Builds the keychain half of an OAuth login to match its profile. The access token differs
  // between generations in the tests ("access-1", "access-2"), so the Authorization header shows
  // which one a command picked up.
  static auth::Credential OAuthToken(const config::ProfileV2& p, std::string access,
                                     std::string refresh) {
    auth::Credential c;
    c.Type = "oauth";
    c.AccessToken = std::move(access);
    c.RefreshToken = std::move(refresh);
    c.ClientSecret = "consumer-secret";
    // The profile holds its expiry as text and the credential as Unix seconds, and both have to
    // name the same moment. timegm reads the broken-down time as UTC, so "1970-01-01T00:01:00Z"
    // gives 60 whatever the local zone; mktime would shift it. A profile without an expiry leaves
    // the credential's field at its default.
    if (!p.ExpiresAt.empty()) {
      std::tm tm{};
      strptime(p.ExpiresAt.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
      c.ExpiresAt = static_cast<int64_t>(timegm(&tm));
    }
    return c;
  }

  // A remembered repository login, written through the store as `context
  // use` writes it.
  void Remember(const std::string& repository, const std::string& uuid, const std::string& login,
                const config::ProfileV2& p) {
    // The change is made against the document as it is now, so choices remembered earlier in the
    // test are kept. An ASSERT in this helper ends the helper and not the test that called it; the
    // test goes on with the failure recorded.
    auto now = config::LoadRepositoryAccounts();
    ASSERT_FALSE(now.error) << now.error.Message();
    config::RepositoryAccount entry;
    entry.Repository = repository;
    entry.RepositoryUUID = uuid;
    entry.Profile = login;
    // The identity is worked out from the profile passed in, not looked up under the login name,
    // so callers pass the same profile they saved in the configuration.
    entry.Identity = config::ProfileIdentity(p);
    entry.VerifiedAt = "2026-01-02T03:04:05Z";
    auto changed =
        config::ChangeRepositoryAccount(Context::Background(), now.document, repository, entry);
    ASSERT_FALSE(changed.error) << changed.error.Message();
  }

  void RepositoryRoute(const std::string& repo_path, const std::string& full_name,
                       const std::string& uuid) {
    // The path asked for and the full name in the answer are separate arguments, since a command
    // works with the name Bitbucket reports. The workspace UUID in the answer is the one TwoLogins
    // gives "ci", so a token bound to that workspace finds what it expects.
    bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/" + repo_path, 200,
                                    R"({"uuid":")" + uuid + R"(","full_name":")" + full_name +
                                        R"(","workspace":{"uuid":")" + kWorkspaceUUID +
                                        R"("},"project":{"uuid":")" + kProjectUUID + R"("}})"));
  }
  // By default the answer names the account the seeded person logins are recorded for, so a
  // command that checks who the credential belongs to gets a match.
  void UserRoute(const std::string& uuid = kAccountUUID) {
    bed_->Fake().AddRoute(e2e::UserRoute(uuid, "Alice"));
  }

  // The requests the fake has received so far, in order, as method and path: "GET /2.0/user".
  // Comparing the whole list also shows that nothing else was asked.
  std::vector<std::string> RequestLines() const { return e2e::RequestLines(bed_->Fake()); }
};

// Saved logins as a sign-in leaves them, in the state "active".
config::ProfileV2 WorkProfile() {
  config::ProfileV2 p = config::testing::APITokenProfile();
  p.State = "active";
  return p;
}
// The OAuth login of the refresh tests. They set its expiry themselves, hours ahead where no
// refresh should be due and 20 seconds ahead where one should.
config::ProfileV2 TeamProfile() {
  config::ProfileV2 p = config::testing::DirectOAuthProfile();
  p.State = "active";
  return p;
}

// The seeded logins most tests share: "work" (an API token) and "ci" (a
// repository access token for acme/widgets).
config::ConfigV2 TwoLogins(std::string active = "work") {
  // The active name goes into the document as given: "ci" makes the other login the default, and
  // an empty string leaves the document without a default, which the first sign-in test needs. The
  // workspace is set here so that it agrees with the answer of RepositoryRoute.
  config::ProfileV2 ci = config::testing::RepositoryTokenProfile();
  ci.WorkspaceUUID = kWorkspaceUUID;
  ci.State = "active";
  return config::testing::DocumentWith({{"work", WorkProfile()}, {"ci", ci}}, std::move(active));
}

// --- context list -----------------------------------------------------------------

TEST_F(ContextFakeE2E, ContextListPagesWithADigestBoundCursor) {
  // Three choices at two to a page: alpha and beta come first with a cursor, then gamma alone with
  // has_more false and a null cursor. The cursor is then tried with another page size, without its
  // digest, and after the side file has changed.
  auto cfg = TwoLogins();
  // The login "gone" is in the configuration while its choice is recorded and is taken out before
  // the listing. That leaves a choice whose login no longer exists, which the list has to show as
  // unavailable and not drop.
  config::ProfileV2 gone = WorkProfile();
  (*cfg.Profiles)["gone"] = gone;
  WriteV2(cfg);
  Remember("acme/alpha", kRepoUUID, "work", WorkProfile());
  Remember("acme/beta", kNewRepoUUID, "gone", gone);
  Remember("acme/gamma", kThirdRepoUUID, "ci", (*cfg.Profiles)["ci"]);
  cfg.Profiles->erase("gone");
  WriteV2(cfg);

  RunResult first = Quinda({"context", "list", "--page-size", "2", "-o", "json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  json::Value page = ParseOrNull(first.out);
  EXPECT_EQ(At(page, "command"), R"("context.list")");
  // Listing resolves neither a login nor a repository, so the context of the result has no source
  // to name.
  EXPECT_EQ(At(page, "context"), R"({"sources":{}})");
  EXPECT_EQ(At(page, "data.items"),
            R"([{"repository":"acme/alpha","repository_uuid":")" + std::string(kRepoUUID) +
                R"(","profile":"work","status":"recorded"},)"
                R"({"repository":"acme/beta","repository_uuid":")" +
                kNewRepoUUID + R"(","profile":"gone","status":"repository_account_unavailable"}])");
  EXPECT_EQ(At(page, "data.has_more"), "true");
  // The cursor is read step by step because its value depends on the digest of the side file and
  // cannot be written down here. The assertion after it stops the test before a missing or null
  // cursor is used.
  const json::Value* cursor = page.Find("data") ? page.Find("data")->Find("next_cursor") : nullptr;
  ASSERT_TRUE(cursor != nullptr && cursor->IsString()) << first.out;
  const std::string next(cursor->Str());

  RunResult second =
      Quinda({"context", "list", "--page-size", "2", "--cursor", next, "-o", "json"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  json::Value last = ParseOrNull(second.out);
  EXPECT_EQ(At(last, "data"),
            R"({"items":[{"repository":"acme/gamma","repository_uuid":")" +
                std::string(kThirdRepoUUID) +
                R"(","profile":"ci","status":"recorded"}],"has_more":false,"next_cursor":null})");

  // The cursor belongs to its page size.
  RunResult resized =
      Quinda({"context", "list", "--page-size", "3", "--cursor", next, "-o", "json"});
  // The size is part of what the cursor carries. Were it accepted with another size, offset and
  // size would no longer describe one series of pages, and entries could be skipped or repeated.
  EXPECT_EQ(resized.exit_code, 2);
  EXPECT_EQ(At(ParseOrNull(resized.err), "code"), R"("invalid_cursor")");
  EXPECT_EQ(At(ParseOrNull(resized.err), "message"),
            R"("cursor: invalid continuation; start context list again")");

  // A cursor that lost its digest is malformed, not one of an older side file.
  RunResult undigested = Quinda({"context", "list", "--page-size", "2", "--cursor",
                                 base64::UrlEncode(R"({"offset":2,"size":2})"), "-o", "json"});
  EXPECT_EQ(undigested.exit_code, 2) << undigested.err;
  EXPECT_EQ(At(ParseOrNull(undigested.err), "code"), R"("invalid_cursor")");

  // Any change of the side file retires every outstanding cursor; listing
  // never asked Bitbucket anything.
  RunResult forgot = Quinda({"context", "forget", "--repo", "acme/gamma", "-o", "json"});
  ASSERT_EQ(forgot.exit_code, 0) << forgot.err;
  RunResult stale = Quinda({"context", "list", "--page-size", "2", "--cursor", next, "-o", "json"});
  // The exit status separates the two refusals: 2 for a cursor that does not fit the call, 6 for
  // one that was good until the choices changed. A script can answer the second by starting the
  // listing again.
  EXPECT_EQ(stale.exit_code, 6);
  EXPECT_EQ(At(ParseOrNull(stale.err), "code"), R"("stale_cursor")");
  EXPECT_EQ(At(ParseOrNull(stale.err), "message"),
            R"("Repository choices changed; start context list again.")");
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

TEST_F(ContextFakeE2E, ContextListTextNamesTheNextCommand) {
  WriteV2(TwoLogins());
  Remember("acme/alpha", kRepoUUID, "work", WorkProfile());
  Remember("acme/beta", kNewRepoUUID, "work", WorkProfile());

  RunResult r = Quinda({"context", "list", "--page-size", "1", "-o", "text"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The text output is checked from both ends, since the cursor in the middle is not known in
  // advance. What lies between this prefix and the closing note is taken as the cursor and must
  // work in the next call.
  const std::string prefix =
      "acme/alpha  work (recorded)\nMore: quinda context list --page-size 1 --cursor ";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  const std::string note =
      "\nRecorded choices, not a live access check. Run context show --repo "
      "workspace/repository to check one.\n";
  // Prefix and note must not overlap. The lengths are unsigned, so without this check a short
  // output would make the subtraction below wrap round to a huge number.
  ASSERT_GT(r.out.size(), prefix.size() + note.size());
  EXPECT_EQ(r.out.substr(r.out.size() - note.size()), note);
  std::string cursor = r.out.substr(prefix.size(), r.out.size() - prefix.size() - note.size());
  // The cursor has to be usable on a command line without quoting, so it may hold only the
  // URL-safe base64 letters, with no "=" padding.
  EXPECT_EQ(
      cursor.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << cursor;

  RunResult next =
      Quinda({"context", "list", "--page-size", "1", "--cursor", cursor, "-o", "text"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  // The last page has no "More:" line. The note starts with its own line break, which is what ends
  // the entry's line here.
  EXPECT_EQ(next.out, "acme/beta  work (recorded)" + note);
}

TEST_F(ContextFakeE2E, ContextListWithoutChoices) {
  // No configuration is written first: an empty folder is a normal state for this command and
  // gives a hint and exit status 0, not an error.
  RunResult text = Quinda({"context", "list", "-o", "text"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out,
            "No remembered repository logins. Run quinda context use in a checkout.\n"
            "Recorded choices, not a live access check. Run context show --repo "
            "workspace/repository to check one.\n");
  RunResult js = Quinda({"context", "list", "-o", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  EXPECT_EQ(At(ParseOrNull(js.out), "data"), R"({"items":[],"has_more":false,"next_cursor":null})");
  // One size too small and one too large, both refused as a usage error. The error code is
  // "invalid_" and the flag's name with its hyphens kept, the same form as
  // "invalid_expected-repo-uuid" further down.
  for (const char* size : {"0", "101"}) {
    RunResult bad = Quinda({"context", "list", "--page-size", size, "-o", "json"});
    EXPECT_EQ(bad.exit_code, 2) << size;
    EXPECT_EQ(At(ParseOrNull(bad.err), "code"), R"("invalid_page-size")") << size;
  }
}

// --- context forget ---------------------------------------------------------------

TEST_F(ContextFakeE2E, ContextForgetDropsOnlyTheRememberedChoice) {
  WriteV2(TwoLogins());
  Remember(kRepo, kRepoUUID, "work", WorkProfile());
  // Forgetting touches the side file alone. The saved logins and the default are in the
  // configuration, which must come out byte for byte the same.
  const std::string config_before = ConfigText();

  RunResult r = Quinda({"context", "forget", "--repo", kRepo, "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value env = ParseOrNull(r.out);
  EXPECT_EQ(At(env, "command"), R"("context.forget")");
  EXPECT_EQ(At(env, "context"),
            R"({"repository":"acme/widgets","sources":{"repository":"explicit_choice"}})");
  EXPECT_EQ(At(env, "data.changed"), "true");
  EXPECT_EQ(At(env, "data.previous.profile"), R"("work")");
  EXPECT_EQ(At(env, "data.previous.repository_uuid"), std::string("\"") + kRepoUUID + "\"");
  EXPECT_EQ(At(env, "data.remembered"), "null");
  EXPECT_EQ(ConfigText(), config_before);
  EXPECT_EQ(config::LoadRepositoryAccounts().document.Repositories->size(), 0u);

  // Forgetting a choice that is no longer there succeeds and says that nothing changed, so a
  // script may run the command twice without handling an error.
  RunResult again = Quinda({"context", "forget", "--repo", kRepo, "-o", "text"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "No login choice was remembered for acme/widgets. Nothing changed.\n"
            "Commands use explicit overrides or your global default. Saved logins and existing "
            "MCP connections are unchanged.\n");
}

TEST_F(ContextFakeE2E, ContextForgetRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string code, message;
  };
  // The first case sets QUINDA_REPO and leaves out --repo: the variable must not decide which
  // choice is dropped. The other two give a name of three parts and of one part, where
  // workspace/repository has two.
  const Case cases[] = {
      {{"context", "forget", "-o", "json"},
       {{"QUINDA_REPO", "acme/widgets"}},
       "invalid_repo",
       "repo: supply --repo outside a terminal"},
      {{"context", "forget", "--repo", "acme/widgets/extra", "-o", "json"},
       {},
       "invalid_repo",
       "repo: use workspace/repository"},
      {{"context", "forget", "--repo", "widgets", "-o", "json"},
       {},
       "invalid_repo",
       "repo: use workspace/repository"},
  };
  for (const auto& c : cases) {
    RunResult r = Quinda(c.args, c.env);
    // The shortest argument list has four words, so index 3 exists in each case. It is the value
    // given to --repo, or "json" in the case that has no --repo.
    EXPECT_EQ(r.exit_code, 2) << c.args[3];
    json::Value e = ParseOrNull(r.err);
    EXPECT_EQ(At(e, "code"), "\"" + c.code + "\"") << r.err;
    EXPECT_EQ(At(e, "message"), "\"" + c.message + "\"") << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// --- auth list and auth switch ----------------------------------------------------

TEST_F(ContextFakeE2E, AuthListShowsEveryLoginInByteOrder) {
  // Names sort by their bytes, so "Zed" comes before "ci": capital Z is 0x5A and small c is 0x63.
  // An order that ignored case would put it last.
  auto cfg = TwoLogins("work");
  // A login without a usable credential: no current generation, and one still pending. It has to
  // stay in the list with its state, so that a person can see it.
  config::ProfileV2 quarantined = config::testing::DirectOAuthProfile();
  quarantined.State = "quarantined";
  quarantined.CredentialGeneration = 0;
  quarantined.PendingCredentialGeneration = 4;
  (*cfg.Profiles)["Zed"] = quarantined;
  WriteV2(cfg);

  // QUINDA_PROFILE names "ci" here, yet "work" is the login marked active below. The mark stands
  // for the saved default and not for the login a command would use in this environment.
  RunResult r = Quinda({"auth", "list", "-o", "json"}, {{"QUINDA_PROFILE", "ci"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value env = ParseOrNull(r.out);
  EXPECT_EQ(At(env, "command"), R"("auth.list")");
  EXPECT_EQ(At(env, "context"), R"({"sources":{}})");
  const json::Value* data = env.Find("data");
  ASSERT_TRUE(data != nullptr && data->IsArray()) << r.out;
  ASSERT_EQ(data->Items().size(), 3u);
  // The record is compared as written text, which fixes the order of the fields and which of them
  // appear. This login has a label object with an empty label because its account is known; the
  // repository token after it has null, since no person stands behind it.
  EXPECT_EQ(json::Write(data->Items()[0]),
            R"({"schema_version":"quinda.auth-list-record.v2","account_label":{"label":null,)"
            R"("account_uuid":"{11111111-2222-3333-4444-555555555555}","source":"unavailable",)"
            R"("verified_at":null},"name":"Zed","active":false,"policy":"automation",)"
            R"("auth_type":"oauth","state":"quarantined",)"
            R"("account_uuid":"{11111111-2222-3333-4444-555555555555}"})");
  EXPECT_EQ(json::Write(data->Items()[1]),
            R"({"schema_version":"quinda.auth-list-record.v2","account_label":null,"name":"ci",)"
            R"("active":false,"policy":"review-write","auth_type":"access-token",)"
            R"("state":"active","repository":"acme/widgets",)"
            R"("repository_uuid":"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}",)"
            R"("resource_kind":"repository",)"
            R"("resource_uuid":"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}",)"
            R"("workspace_uuid":"{AAAAAAAA-0000-0000-0000-000000000001}",)"
            R"("project_uuid":"{aaaaaaaa-0000-0000-0000-000000000002}"})");
  EXPECT_EQ(At(data->Items()[2], "name"), R"("work")");
  EXPECT_EQ(At(data->Items()[2], "active"), "true");
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

TEST_F(ContextFakeE2E, AuthListTextForAVersion1Configuration) {
  // A version 1 login has no account UUID and no saved state of its own. The listing must still
  // describe it, with "Unavailable" for the account and "legacy_config" for the state, and must
  // leave the file in its old form to do so.
  WriteV1(V1Work("read-only", "work"));

  RunResult r = Quinda({"auth", "list", "-o", "text"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Saved logins\n"
            "\n"
            "work (default)\n"
            "  Permissions: Read only\n"
            "  Method: api-token\n"
            "  Recorded account: Unavailable (no saved account UUID).\n"
            "  Recorded username: alice@example.com\n"
            "  Saved state: legacy_config\n"
            "\n"
            "Credentials have not been checked. Use quinda auth doctor --profile NAME to check a "
            "login.\n"
            "Use quinda auth switch to choose a default; --profile and QUINDA_PROFILE override "
            "it.\n"
            "Use --output json for all fields.\n");
}

TEST_F(ContextFakeE2E, AuthSwitchByName) {
  WriteV2(TwoLogins("work"));
  RunResult js = Quinda({"auth", "switch", "ci", "-o", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  json::Value env = ParseOrNull(js.out);
  EXPECT_EQ(At(env, "command"), R"("auth.switch")");
  EXPECT_EQ(At(env, "context"), R"({"profile":"ci","sources":{"profile":"argument"}})");
  EXPECT_EQ(At(env, "data"), R"({"active":true})");
  EXPECT_EQ(At(ConfigJSON(), "active_profile"), R"("ci")");

  // The login named on the command line becomes the default even though QUINDA_PROFILE names
  // another one. The variable shows up only as the last line of the output, which warns that it
  // still wins over the default just set.
  RunResult text = Quinda({"auth", "switch", "work", "-o", "text"}, {{"QUINDA_PROFILE", "ci"}});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Default login is now work. Permissions: Read only.\n"
            "Remembered repository logins take precedence. Use context show to see the effective "
            "login.\n"
            "QUINDA_PROFILE is set to ci and still overrides this default.\n");
  EXPECT_EQ(At(ConfigJSON(), "active_profile"), R"("work")");

  // Choosing the default again writes nothing.
  struct stat before {};
  // A save stages a new file and renames it over the old one. Both exist at once for a moment, so
  // the new file has a different inode number, and an unchanged number shows that no save took
  // place. Comparing the text would not, as a rewrite could give the same bytes.
  ASSERT_EQ(::stat(ConfigPath().c_str(), &before), 0);
  RunResult same = Quinda({"auth", "switch", "work", "-o", "json"});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  struct stat after {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Writers killed between staging and rename leave their staged files in the
// configuration folder. The next writer of each kind takes its own away and
// leaves those of the other kinds to their writers.
TEST_F(ContextFakeE2E, WritersTakeAwayWhatKilledWritersOfTheirKindStaged) {
  WriteV2(TwoLogins("work"));
  Remember(kRepo, kRepoUUID, "work", WorkProfile());
  const std::string dir = ConfigDir();
  const std::vector<std::string> staged = {".config-v2-11", ".repository-accounts-22",
                                           ".account-labels-33"};
  for (const auto& name : staged) {
    // Each file holds the start of a JSON document that breaks off, as a writer killed halfway
    // would leave it. It is dated an hour back, far longer than a save under way would take.
    std::ofstream(dir + "/" + name) << "{\"sche";
    std::filesystem::last_write_time(
        dir + "/" + name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  auto present = [&](const std::string& name) { return std::filesystem::exists(dir + "/" + name); };

  // The switch saves the configuration and so clears the first staged file alone. Forgetting,
  // further down, saves the side file and clears the second. Nothing here saves account labels, so
  // the third is still there at the end.
  RunResult sw = Quinda({"auth", "switch", "ci", "-o", "json"});
  ASSERT_EQ(sw.exit_code, 0) << sw.err;
  EXPECT_FALSE(present(".config-v2-11"));
  EXPECT_TRUE(present(".repository-accounts-22"));
  EXPECT_TRUE(present(".account-labels-33"));

  RunResult forget = Quinda({"context", "forget", "--repo", kRepo, "-o", "json"});
  ASSERT_EQ(forget.exit_code, 0) << forget.err;
  EXPECT_FALSE(present(".repository-accounts-22"));
  EXPECT_TRUE(present(".account-labels-33"));
}

// The configuration folder on a small tmpfs (root only): with no space, no
// inodes or mounted read-only, a command whose save fails says so, naming the
// folder, the reason and that nothing changed, and leaves what was saved as it
// was.
class LocalSaveFailureE2E : public ContextFakeE2E {
 protected:
  enum class Fault { kNoSpace, kNoInodes, kReadOnly };

  // A folder cannot be removed while something is mounted on it, so the tmpfs goes before the base
  // class does its own teardown. This also covers a test that a failed assertion ended before it
  // reached its own Unmount.
  void TearDown() override {
    Unmount();
    ContextFakeE2E::TearDown();
  }
  // The lazy unmount takes the tmpfs out of the folder tree at once, even if some process still
  // has a file open on it. Resetting the flag makes a second call harmless, which matters because
  // TearDown calls this again after the tests have.
  void Unmount() {
    if (mounted_) ::umount2(ConfigDir().c_str(), MNT_DETACH);
    mounted_ = false;
  }
  // Mounts the tmpfs as the configuration folder; false where that cannot be.
  bool Mount() {
    // The mount point has to exist before the mount. Each mount starts as an empty file system of
    // one megabyte and 64 inodes, small enough to fill quickly, so configuration and credentials
    // must be seeded after this call.
    std::filesystem::create_directories(ConfigDir());
    mounted_ =
        ::mount("tmpfs", ConfigDir().c_str(), "tmpfs", 0, "size=1m,nr_inodes=64,mode=0700") == 0;
    return mounted_;
  }
  // Breaks the mounted folder in the way asked for. It has to come after the seeding, since
  // nothing can be saved there afterwards, and it relies on Mount: without it the filling would go
  // to the disk that holds the home folder.
  void Inflict(Fault fault) {
    const std::string dir = ConfigDir();
    if (fault == Fault::kReadOnly) {
      // A remount changes the flags of the mount in place and ignores source and type, so the
      // files seeded before stay readable. The comparison after the refused command depends on
      // that.
      ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    } else if (fault == Fault::kNoSpace) {
      // Writes blocks of 4096 bytes until one fails, which on one megabyte happens after 256 at
      // most. Each block is flushed, so a full device is noticed at that block. The file stays in
      // place, as removing it would free the space again.
      std::ofstream fill(dir + "/filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (fill.write(block.data(), block.size()) && fill.flush()) {
      }
    } else {
      // An empty file takes an inode and no data, so the inodes run out while space is still free.
      // O_EXCL makes sure each round creates a new file. With 64 inodes in all, the loop ends
      // after fewer rounds than that, at the first open that fails.
      for (int i = 0;; ++i) {
        int fd = ::open((dir + "/inode-" + std::to_string(i)).c_str(),
                        O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) break;
        ::close(fd);
      }
    }
  }
  // Builds the expected message with its JSON quotes, because At gives a value as JSON text. The
  // place appears twice in the read-only and inode messages and once in the disk space message. It
  // is put in unescaped, so it must not hold characters that JSON escapes.
  static std::string Message(const std::string& place, Fault fault,
                             const std::string& what = "local state") {
    const std::string head = "\"Could not save " + what + " in " + place + ": ";
    if (fault == Fault::kReadOnly) {
      return head +
             "the file system is read-only. Nothing was changed. The command can succeed "
             "only once " +
             place + " is writable again.\"";
    }
    if (fault == Fault::kNoInodes) {
      return head +
             "no free inodes are left on its file system (however much space is free). Nothing "
             "was changed. Remove some files on the file system of " +
             place + " (df -i shows its inodes), then run the command again.\"";
    }
    return head +
           "no space is left on the device. Nothing was changed. Free some disk space, "
           "then run the command again.\"";
  }
  // The command fails with the local save record naming place and leaves each
  // file as it was.
  void ExpectRefused(const std::vector<std::string>& args, Fault fault, const std::string& place,
                     const std::vector<std::string>& kept, const std::string& stdin_data = "",
                     const std::string& what = "local state") {
    // The files are read before the fault is caused and again after the command, and both readings
    // must agree. That is what backs the message's claim that nothing was changed.
    std::vector<std::string> before;
    for (const auto& path : kept) before.push_back(ReadFile(path));
    Inflict(fault);
    std::vector<std::string> full = args;
    full.insert(full.end(), {"-o", "json"});
    RunResult r = Quinda(full, {}, stdin_data);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    json::Value e = ParseOrNull(r.err);
    EXPECT_EQ(At(e, "code"), R"("config_write_failed")") << r.err;
    EXPECT_EQ(At(e, "message"), Message(place, fault, what)) << r.err;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(ReadFile(kept[i]), before[i]) << kept[i];
    }
  }

 private:
  bool mounted_ = false;
};

TEST_F(LocalSaveFailureE2E, SavesOnAFullDiskAreReportedAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> seed;     // a first save of the same kind, before the fault
    std::string kept;                  // relative to the configuration folder
    std::string place;                 // where the save failed, below that folder
    std::string what = "local state";  // what the record says was not saved
  };
  // The seed command runs while saving still works. For the update settings it saves "manual", so
  // there is a file that the refused "auto" could damage. For context forget the side file is
  // already there from Remember, and listing the logins is enough.
  const std::vector<Case> cases = {
      {"context forget",
       {"context", "forget", "--repo", kRepo},
       {"auth", "list"},
       "repository-accounts.json",
       ""},
      {"update settings",
       {"update", "settings", "--checks", "auto"},
       {"update", "settings", "--checks", "manual"},
       "updates/settings.json",
       "/updates",
       "the update settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tmpfs, since the one before was left full. That is also why the
    // logins and the remembered choice are written anew inside the loop. Where mounting is not
    // allowed, for instance in a container, the test is skipped.
    if (!Mount()) GTEST_SKIP() << "no tmpfs here";
    WriteV2(TwoLogins("work"));
    Remember(kRepo, kRepoUUID, "work", WorkProfile());
    std::vector<std::string> seed = c.seed;
    seed.insert(seed.end(), {"-o", "json"});
    RunResult first = Quinda(seed);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // The place is the folder in which the save failed, not the file: the configuration folder
    // itself for context forget, its "updates" folder for the settings.
    ExpectRefused(c.args, Fault::kNoSpace, ConfigDir() + c.place,
                  {ConfigDir() + "/" + c.kept, ConfigPath()}, "", c.what);
    Unmount();
  }
}

// A sign-in of a new login with no inode left, and the edit of a saved agent
// connection on a folder remounted read-only.
TEST_F(LocalSaveFailureE2E, KeyringSignInAndConnectionEditOnABrokenFolder) {
  REQUIRE_SECRET_SERVICE();
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  UserRoute();
  {
    SCOPED_TRACE("login --name NEW");
    if (!Mount()) GTEST_SKIP() << "no tmpfs here";
    WriteV2(TwoLogins("work"));
    ASSERT_EQ(Quinda({"auth", "list", "-o", "json"}).exit_code, 0);
    // The secret comes in on standard input. The sign-in needs a new file under "locks", and with
    // no inode left it stops there, so that folder is the place named and the saved logins stay as
    // they were.
    ExpectRefused({"login", "--name", "fresh", "--type", "api-token", "--username",
                   "alice@example.com", "--yes"},
                  Fault::kNoInodes, ConfigDir() + "/locks", {ConfigPath()}, "api-secret\n");
    Unmount();
  }
  {
    SCOPED_TRACE("mcp edit");
    if (!Mount()) GTEST_SKIP() << "no tmpfs here";
    config::ProfileV2 work = WorkProfile();
    work.Policy = "automation";
    WriteV2(config::testing::DocumentWith({{"work", work}}, "work"));
    StoreV2Credential("work", work, APIToken());
    // Creates the connection while the folder still takes writes. Its file is one of the two that
    // must come through the refused edit unchanged.
    RunResult setup = Quinda({"mcp", "config", "--profile", "work", "--permissions", "review",
                              "--access-mode", "accessible", "--name", "agent", "-o", "json"});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    // Here the place is the lock file itself. On a read-only file system the edit already stops at
    // its lock, before it gets to the connection file.
    ExpectRefused({"mcp", "edit", "agent", "--permissions", "read-only", "--yes"}, Fault::kReadOnly,
                  ConfigDir() + "/mcp/agent.json.edit.lock",
                  {ConfigDir() + "/mcp/agent.json", ConfigPath()});
    Unmount();
  }
}

TEST_F(ContextFakeE2E, AuthSwitchRefusals) {
  WriteV2(TwoLogins("work"));
  const std::string before = ConfigText();
  // Two kinds of refusal with their own exit status: 3 for a name that no saved login has, 2 for a
  // call without a name where no terminal is there to ask. One comparison at the end covers both,
  // as neither may touch the configuration.
  RunResult unknown = Quinda({"auth", "switch", "nobody", "-o", "json"});
  EXPECT_EQ(unknown.exit_code, 3);
  EXPECT_EQ(At(ParseOrNull(unknown.err), "code"), R"("profile_not_found")");
  EXPECT_EQ(At(ParseOrNull(unknown.err), "message"),
            R"("Saved login does not exist. Run quinda auth list.")");
  RunResult unnamed = Quinda({"auth", "switch", "-o", "json"});
  EXPECT_EQ(unnamed.exit_code, 2);
  EXPECT_EQ(At(ParseOrNull(unnamed.err), "code"), R"("invalid_arguments")");
  EXPECT_EQ(At(ParseOrNull(unnamed.err), "message"),
            R"("A saved login name is required outside an interactive terminal. Run quinda auth )"
            R"(list, then quinda auth switch NAME.")");
  EXPECT_EQ(ConfigText(), before);
}

// A person picks the login from the numbered chooser on a terminal.
TEST_F(ContextFakeE2E, AuthSwitchChooserInATerminal) {
  WriteV2(TwoLogins("work"));
  // The digit moves the marker and Enter confirms. The second step waits for "> ci", so Enter is
  // sent only once the screen shows the digit was taken; sent together, the keys could confirm the
  // entry marked at first. A terminal sends Enter as "\r".
  TerminalRun r = InTerminal({"auth", "switch"}, {{"then Enter.", "1"}, {"> ci", "\r"}});
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Choose a saved login\n\n"
                               "  1. ci\n"
                               "     Repository token; Review and comment; acme/widgets\n"
                               "  2. work (default)\n"));
  EXPECT_THAT(r.out, HasSubstr("Default login is now ci. Permissions: Review and comment.\n"));
  EXPECT_EQ(At(ConfigJSON(), "active_profile"), R"("ci")");

  // Ctrl-C leaves everything as it was.
  const std::string before = ConfigText();
  // The byte 3 is what Ctrl-C sends on a terminal. The expected status 130 follows the shell
  // convention of 128 plus the signal number, 2 for an interrupt.
  TerminalRun canceled = InTerminal({"auth", "switch"}, {{"then Enter.", "\x03"}});
  EXPECT_EQ(canceled.exit_code, 130) << canceled.out;
  EXPECT_THAT(canceled.out, HasSubstr("setup canceled; nothing was saved"));
  EXPECT_EQ(ConfigText(), before);
}

// While `auth switch` waits for the configuration lock (it has already read
// the document), another process refreshes the token of the login being made
// the default: a new keychain generation and a new expiry. The switch must
// keep that refresh, or the login's saved generation no longer names its
// keychain credential.
TEST_F(ContextFakeE2E, KeyringAuthSwitchKeepsARefreshThatRacedIt) {
  REQUIRE_SECRET_SERVICE();
  config::ProfileV2 oauth = TeamProfile();
  // Two hours ahead, so no command has reason to refresh the token by itself. The one refresh in
  // this test is the one played by hand below.
  oauth.ExpiresAt = Rfc3339(std::chrono::system_clock::now() + std::chrono::hours(2));
  auto cfg = TwoLogins("work");
  (*cfg.Profiles)["team"] = oauth;
  WriteV2(cfg);
  StoreV2Credential("team", oauth, OAuthToken(oauth, "access-1", "refresh-1"));

  // The test takes the lock before the program starts, which makes the program stop between
  // reading the document and writing it. That window is where the other process's refresh has to
  // fall.
  auto held = config::lockConfigMutation(Context::Background(), ConfigPath());
  ASSERT_TRUE(held) << held.error().Message();
  // The watch is set up after the test has taken the lock, so its own opening of the file does not
  // count, and before the program starts, so the program's opening cannot be missed.
  OpenWatch lock_tries(ConfigPath() + ".lock");
  Background sw = Spawn(QUINDA_BINARY, {"auth", "switch", "team", "-o", "json"},
                        QuindaEnvironment(), bed_->Home());
  // Its first try of the lock comes after it read the document.
  if (!lock_tries.WaitForOpen(std::chrono::seconds(10))) {
    (void)held->Release();
    // The lock has been released by now; otherwise a program still waiting for it could not end,
    // and its output would be missing from the failure message.
    RunResult early = Finish(sw, std::chrono::seconds(20));
    FAIL() << "auth switch never tried the configuration lock: exit " << early.exit_code << " "
           << early.out << early.err;
  }

  // The other process's refresh: the next generation is stored, then the
  // profile that names it replaces the document (it holds the lock).
  config::ProfileV2 refreshed = oauth;
  // The refreshed login is one generation on and has a later expiry. Both values are looked for
  // after the switch, so a switch that wrote back the document it read at the start would show as
  // the old generation and time.
  refreshed.CredentialGeneration = oauth.CredentialGeneration + 1;
  refreshed.ExpiresAt = Rfc3339(std::chrono::system_clock::now() + std::chrono::hours(5));
  // The credential is stored before the document that names its generation. In the other order
  // there would be a moment when the saved login points at a keychain entry that does not exist
  // yet.
  StoreV2Credential("team", refreshed, OAuthToken(refreshed, "access-2", "refresh-2"));
  (*cfg.Profiles)["team"] = refreshed;
  auto bytes = config::encodeConfigV2(cfg);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(config::replaceVerifiedConfig(ConfigPath(), *bytes, config::kSchemaV2));
  ASSERT_TRUE(held->Release());

  RunResult r = Finish(sw, std::chrono::seconds(20));
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(At(ParseOrNull(r.out), "data"), R"({"active":true})");
  json::Value now = ConfigJSON();
  EXPECT_EQ(At(now, "active_profile"), R"("team")");
  // The switch has to apply its change to the document as it stands once it has the lock. The new
  // default and the refreshed generation must both be there, though they came from two processes.
  EXPECT_EQ(At(now, "profiles.team.credential_generation"),
            std::to_string(refreshed.CredentialGeneration));
  EXPECT_EQ(At(now, "profiles.team.expires_at"), "\"" + refreshed.ExpiresAt + "\"");

  // The refreshed credential is the one the next command signs with.
  RepositoryRoute(kRepo, kRepo, kRepoUUID);
  RunResult show = Quinda({"context", "show", "--repo", kRepo, "-o", "json"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(At(ParseOrNull(show.out), "context.profile"), R"("team")");
  EXPECT_EQ(At(ParseOrNull(show.out), "data.credential_source"), R"("credential_vault")");
  auto reqs = bed_->Fake().Requests();
  ASSERT_FALSE(reqs.empty());
  // The header ties the pieces together: "access-2" is stored under the new generation, so the
  // command can only have found it by following the refreshed profile.
  EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer access-2");
}

// --- context use ------------------------------------------------------------------

TEST_F(ContextFakeE2E, KeyringContextUseRemembersAVerifiedLogin) {
  REQUIRE_SECRET_SERVICE();
  // The default is "ci" on purpose. When "work" is chosen for the repository further down, that
  // can come only from the remembered choice.
  WriteV2(TwoLogins("ci"));
  StoreV2Credential("work", WorkProfile(), APIToken());
  UserRoute();
  RepositoryRoute(kRepo, kRepo, kRepoUUID);
  const std::string config_before = ConfigText();

  RunResult r = Quinda({"context", "use", "work", "--repo", kRepo, "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value env = ParseOrNull(r.out);
  EXPECT_EQ(At(env, "command"), R"("context.use")");
  EXPECT_EQ(At(env, "context"),
            R"({"profile":"work","repository":"acme/widgets",)"
            R"("repository_uuid":"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}",)"
            R"("sources":{"profile":"selection","repository":"explicit_choice",)"
            R"("repository_uuid":"bitbucket_verified"}})");
  EXPECT_EQ(At(env, "data.changed"), "true");
  EXPECT_EQ(At(env, "data.previous"), "null");
  EXPECT_EQ(At(env, "data.remembered.repository"), R"("acme/widgets")");
  EXPECT_EQ(At(env, "data.remembered.profile"), R"("work")");
  EXPECT_EQ(At(env, "data.remembered.identity"),
            R"({"auth_type":"api-token","account_uuid":"{11111111-2222-3333-4444-555555555555}"})");
  // The command first asks whose credential it is and then looks at the repository. The list is
  // exact, so any further request would fail the test.
  EXPECT_EQ(RequestLines(),
            (std::vector<std::string>{"GET /2.0/user", "GET /2.0/repositories/acme/widgets"}));
  // Only the side file changed: the default login stays "ci".
  EXPECT_EQ(ConfigText(), config_before);
  auto saved = config::LoadRepositoryAccounts();
  ASSERT_FALSE(saved.error);
  ASSERT_EQ(saved.document.Repositories->size(), 1u);
  EXPECT_EQ(saved.document.Repositories->front().RepositoryUUID, kRepoUUID);

  // The next repository command prefers the remembered login over the default.
  RunResult show = Quinda({"context", "show", "--repo", kRepo, "-o", "json"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  json::Value shown = ParseOrNull(show.out);
  EXPECT_EQ(At(shown, "context.profile"), R"("work")");
  EXPECT_EQ(At(shown, "context.sources.profile"), R"("repository_preference")");
  EXPECT_EQ(At(shown, "data.selection"),
            R"({"effective_profile":"work","remembered_profile":"work","status":"remembered",)"
            R"("account_uuid":"{11111111-2222-3333-4444-555555555555}",)"
            R"("verification":"repository_verified"})");
}

TEST_F(ContextFakeE2E, KeyringContextUseNeedsTheNewUUIDWhenTheNameMoved) {
  REQUIRE_SECRET_SERVICE();
  WriteV2(TwoLogins("work"));
  StoreV2Credential("work", WorkProfile(), APIToken());
  Remember(kRepo, kRepoUUID, "work", WorkProfile());
  UserRoute();
  // The repository was deleted and re-created under the same name.
  RepositoryRoute(kRepo, kRepo, kNewRepoUUID);
  const std::string accounts_before = ReadFile(AccountsPath());

  // Three attempts on a name whose remembered UUID no longer fits. Without a UUID the command asks
  // for the new one (2), with the old one it reports a mismatch (6), and with the new one it
  // saves. A name alone must not carry a choice over to a different repository.
  RunResult refused = Quinda({"context", "use", "work", "--repo", kRepo, "-o", "json"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(At(ParseOrNull(refused.err), "code"), R"("invalid_expected-repo-uuid")");
  EXPECT_EQ(At(ParseOrNull(refused.err), "message"),
            R"("expected-repo-uuid: this name now identifies a different repository; verify its )"
            R"(new UUID and supply it explicitly")");
  // The side file is compared after each refusal, so the earlier choice is known to be still in
  // place when the last attempt replaces it and reports "Previous choice: work".
  EXPECT_EQ(ReadFile(AccountsPath()), accounts_before);

  RunResult wrong = Quinda(
      {"context", "use", "work", "--repo", kRepo, "--expected-repo-uuid", kRepoUUID, "-o", "json"});
  EXPECT_EQ(wrong.exit_code, 6);
  EXPECT_EQ(At(ParseOrNull(wrong.err), "code"), R"("repository_uuid_mismatch")");
  EXPECT_EQ(ReadFile(AccountsPath()), accounts_before);

  RunResult moved = Quinda({"context", "use", "work", "--repo", kRepo, "--expected-repo-uuid",
                            kNewRepoUUID, "-o", "text"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.out,
            "This repository will use work (Read only).\n"
            "Saved for acme/widgets on this computer.\n"
            "Your default login and existing agent connections are unchanged.\n"
            "Previous choice: work.\n");
  auto saved = config::LoadRepositoryAccounts();
  ASSERT_FALSE(saved.error);
  EXPECT_EQ(saved.document.Find(kRepo)->RepositoryUUID, kNewRepoUUID);
}

TEST_F(ContextFakeE2E, KeyringContextUseRefusesAVersion1Login) {
  REQUIRE_SECRET_SERVICE();
  WriteV1(V1Work("read-only", ""));
  StoreV1Credential("work", APIToken());
  RepositoryRoute(kRepo, kRepo, kRepoUUID);

  // The repository has a route, so asking for it would get a good answer; the refusal must come
  // from the login's old format alone. The requests are searched afterwards, since the command may
  // ask about the account but not about the repository.
  RunResult r = Quinda({"context", "use", "work", "--repo", kRepo, "-o", "json"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(At(ParseOrNull(r.err), "code"), R"("profile_migration_required")");
  EXPECT_EQ(At(ParseOrNull(r.err), "message"),
            R"("Use auth doctor to update this saved login first.")");
  for (const auto& line : RequestLines()) EXPECT_THAT(line, Not(HasSubstr("/repositories/")));
  EXPECT_FALSE(std::filesystem::exists(AccountsPath()));
}

TEST_F(ContextFakeE2E, ContextUseScriptedRefusals) {
  WriteV2(TwoLogins("work"));
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string code, message;
  };
  // Mistakes a script can make: relying on QUINDA_REPO in place of --repo, naming two different
  // logins, giving a web address instead of a name, and giving an expected UUID that is none. No
  // credential is stored, as each must be refused from the arguments alone.
  const Case cases[] = {
      {{"context", "use", "work"},
       {{"QUINDA_REPO", "acme/widgets"}},
       "invalid_context",
       "context: supply a login name and --repo outside a terminal; see context use --help"},
      {{"context", "use", "work", "--profile", "ci", "--repo", "acme/widgets"},
       {},
       "invalid_profile",
       "profile: choose one login, not conflicting argument and --profile"},
      {{"context", "use", "work", "--repo", "https://bitbucket.org/acme/widgets"},
       {},
       "invalid_repo",
       "repo: use its canonical workspace/repository name, not a UUID or URL"},
      {{"context", "use", "work", "--repo", "acme/widgets", "--expected-repo-uuid", "abc"},
       {},
       "invalid_expected-repo-uuid",
       "expected-repo-uuid: use the repository UUID"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"-o", "json"});
    RunResult r = Quinda(args, c.env);
    EXPECT_EQ(r.exit_code, 2) << c.code;
    EXPECT_EQ(At(ParseOrNull(r.err), "code"), "\"" + c.code + "\"") << r.err;
    EXPECT_EQ(At(ParseOrNull(r.err), "message"), "\"" + c.message + "\"") << r.err;
  }
  EXPECT_TRUE(bed_->Fake().Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(AccountsPath()));
}

// A person at a terminal picks the login from the list (the sign-in entry
// is offered last) and confirms what is remembered.
TEST_F(ContextFakeE2E, KeyringContextUseChooserInATerminal) {
  REQUIRE_SECRET_SERVICE();
  WriteV2(TwoLogins("ci"));
  StoreV2Credential("work", WorkProfile(), APIToken());
  UserRoute();
  RepositoryRoute(kRepo, kRepo, kRepoUUID);

  // The same chooser as in auth switch, followed by a question. The "2" marks "work", Enter takes
  // it, and "y" with Enter answers a prompt whose capital N stands for no as the default. Each key
  // waits for the screen that asks for it.
  TerminalRun r = InTerminal({"context", "use", "--repo", kRepo},
                             {{"then Enter.", "2"}, {"> work", "\r"}, {"(y/N)", "y\r"}});
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Which login should this repository use?\n\n"
                               "  1. ci (default)\n"
                               "     Repository token; Review and comment; acme/widgets\n"
                               "  2. work\n"));
  EXPECT_THAT(r.out, HasSubstr("  3. Sign in to another account\n"
                               "     Save another login without changing your default\n"));
  EXPECT_THAT(r.out, HasSubstr("Confirm remember login work for acme/widgets "
                               "({aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}), account "
                               "{11111111-2222-3333-4444-555555555555}? (y/N)"));
  EXPECT_THAT(r.out, HasSubstr("This repository will use work (Read only).\n"));
  auto saved = config::LoadRepositoryAccounts();
  ASSERT_FALSE(saved.error);
  ASSERT_TRUE(saved.document.Find(kRepo));
  EXPECT_EQ(saved.document.Find(kRepo)->Profile, "work");
  // Choosing a login for one repository must leave the general default alone, which stays "ci"
  // although "work" was picked.
  EXPECT_EQ(At(ConfigJSON(), "active_profile"), R"("ci")");
}

// --- context show -----------------------------------------------------------------

TEST_F(ContextFakeE2E, KeyringContextShowExplainsAnOverriddenChoice) {
  REQUIRE_SECRET_SERVICE();
  WriteV2(TwoLogins("work"));
  StoreV2Credential("work", WorkProfile(), APIToken());
  // A second call of TwoLogins gives the same profile as the one just saved, so the credential is
  // stored under the generation that the configuration names.
  config::ProfileV2 ci = (*TwoLogins().Profiles)["ci"];
  StoreV2Credential("ci", ci, AccessToken());
  Remember(kRepo, kRepoUUID, "work", WorkProfile());
  RepositoryRoute(kRepo, kRepo, kRepoUUID);

  // Three sources speak at once: the flag names "ci", the environment and the remembered choice
  // name "work". The flag wins, and the text has to say so, name the choice it overrides and
  // mention the variable that would win without the flag.
  RunResult r = Quinda({"context", "show", "--repo", kRepo, "--profile", "ci", "-o", "text"},
                       {{"QUINDA_PROFILE", "work"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Repository: acme/widgets ({aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee})\n"
            "Login: ci\n"
            "Selected by: flag\n"
            "Permissions: Review and comment\n"
            "Remembered login: work (overridden)\n"
            "Recorded account: Resource token (no person account).\n"
            "Repository access checked now. Account name is recorded; use auth doctor to refresh "
            "it.\n"
            "Existing MCP connections keep their own saved login; use context_get in your agent.\n"
            "QUINDA_PROFILE overrides remembered repository choices.\n");
  // The last request has to carry the token of "ci". The text above could name the right login
  // while the request was signed with another one.
  EXPECT_EQ(bed_->Fake().Requests().back().Header("Authorization"), "Bearer repo-token-secret");

  // Run again without QUINDA_PROFILE: the remembered choice counts as overridden by the flag
  // alone.
  RunResult js = Quinda({"context", "show", "--repo", kRepo, "--profile", "ci", "-o", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  EXPECT_EQ(At(ParseOrNull(js.out), "data"),
            R"({"auth_type":"access-token","credential_source":"credential_vault",)"
            R"("policy":"review-write","project_uuid":"{aaaaaaaa-0000-0000-0000-000000000002}",)"
            R"("resource_kind":"repository",)"
            R"("resource_uuid":"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}",)"
            R"("selection":{"effective_profile":"ci","remembered_profile":"work",)"
            R"("status":"overridden","resource_kind":"repository",)"
            R"("resource_uuid":"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}",)"
            R"("verification":"repository_verified"},"state":"active",)"
            R"("workspace_uuid":"{AAAAAAAA-0000-0000-0000-000000000001}"})");
}

// Values from outside reach a person's terminal only cleaned: a recorded
// account name with control sequences is shown without them, and a
// repository name holding them is refused before anything is sent.
TEST_F(ContextFakeE2E, KeyringContextShowSanitisesValuesForPeople) {
  REQUIRE_SECRET_SERVICE();
  WriteV2(TwoLogins("work"));
  StoreV2Credential("work", WorkProfile(), APIToken());
  RepositoryRoute(kRepo, kRepo, kRepoUUID);
  {
    const std::string labels = bed_->ConfigHome() + "/quinda/account-labels.json";
    std::ofstream out(labels, std::ios::binary);
    // The label is written straight into the file, with its control characters as JSON escapes in
    // a raw string. They turn into a real escape sequence, one that sets a terminal's title, only
    // when the program parses the file.
    out << R"({"schema_version":"quinda.account-labels.v1","accounts":{")" << kAccountUUID
        << R"(":{"label":"Alice\u001b]0;owned\u0007\n  Example","verified_at":"2026-01-02T03:04:05Z"}}})";
    // Closed by hand because the stream would otherwise write out its buffer only at the end of
    // the block. The permissions are then narrowed to the owner.
    out.close();
    ::chmod(labels.c_str(), 0600);
  }

  RunResult r = Quinda({"context", "show", "--repo", kRepo, "-o", "text"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Login: work\n"));
  EXPECT_THAT(r.out, HasSubstr("Recorded account: "));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\a'), std::string::npos) << r.out;

  // In a C++ literal \x takes as many hex digits as follow, and the "]" ends it after 1b. The name
  // therefore holds the bytes ESC and BEL in the middle of "widgets".
  const std::string repo = "acme/wid\x1b]0;owned\agets";
  // The command before has already sent requests, so the count is noted here and must be the same
  // after the refusal. An empty list cannot be expected at this point.
  const std::size_t sent = bed_->Fake().Requests().size();
  RunResult bad = Quinda({"context", "show", "--repo", repo, "-o", "text"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.find('\x1b'), std::string::npos) << bad.err;
  EXPECT_EQ(bed_->Fake().Requests().size(), sent);
}

TEST_F(ContextFakeE2E, ContextShowGivesASelectionWarningOnceThroughTheResult) {
  WriteV1(V1Work("read-only", "work"));
  RepositoryRoute(kRepo, kRepo, kRepoUUID);
  std::filesystem::create_directories(std::filesystem::path(AccountsPath()).parent_path());
  // A JSON document that breaks off after its first character, so the remembered choices cannot be
  // read. The command can go on because login and repository are both given by flags.
  WriteFile(AccountsPath(), "{");
  // The token comes from the environment, so this test needs no keychain and runs without a Secret
  // Service.
  const EnvOverrides token{{"QUINDA_API_TOKEN", "env-secret"},
                           {"QUINDA_EMAIL", "alice@example.com"}};
  const std::string warning =
      "Remembered repository choices could not be read; using the explicit profile and "
      "repository without a remembered UUID guard.";

  RunResult text =
      Quinda({"context", "show", "--repo", kRepo, "--profile", "work", "-o", "text"}, token);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // An exact comparison, so a second copy of the warning would fail. People get it on standard
  // error; with JSON output it moves into the "warnings" of the result and standard error stays
  // empty, so a program reading both sees it once.
  EXPECT_EQ(text.err, "Warning: " + warning + "\n");

  RunResult js =
      Quinda({"context", "show", "--repo", kRepo, "--profile", "work", "-o", "json"}, token);
  ASSERT_EQ(js.exit_code, 0) << js.err;
  EXPECT_EQ(js.err, "");
  EXPECT_EQ(At(ParseOrNull(js.out), "warnings"), "[\"" + warning + "\"]");
}

TEST_F(ContextFakeE2E, ContextShowWithoutARepositoryFailsLikeAnyRepositoryCommand) {
  WriteV2(TwoLogins("work"));
  // No --repo is given and "work" has no repository bound to it. The whole error record is
  // compared, its line end included, since scripts read it from standard error while standard
  // output stays empty.
  RunResult r = Quinda({"context", "show", "-o", "json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            R"({"schema_version":"quinda.error.v1","code":"repository_required",)"
            R"("message":"specify --repo or bind a repository to the profile","retryable":false})"
            "\n");
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

// A name that is no saved login is reported as such, not in the wording the
// agent connections get.
TEST_F(ContextFakeE2E, ContextUseWithAnUnknownLogin) {
  WriteV2(TwoLogins("work"));
  // The unknown name must be found in the saved logins before anything is sent or remembered. Code
  // and wording are the same as those of auth switch.
  RunResult r = Quinda({"context", "use", "nobody", "--repo", kRepo, "-o", "json"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err,
            R"({"schema_version":"quinda.error.v1","code":"profile_not_found",)"
            R"("message":"Saved login does not exist. Run quinda auth list.","retryable":false})"
            "\n");
  EXPECT_TRUE(bed_->Fake().Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(AccountsPath()));
}

// --- OAuth refresh history ----------------------------------------------------------

// A token that is due is refreshed before use; the token service refuses the
// client. The failure is recorded beside the login and `auth status` reports
// it as history.
TEST_F(ContextFakeE2E, KeyringRefusedRefreshIsReportedAsHistory) {
  REQUIRE_SECRET_SERVICE();
  config::ProfileV2 oauth = TeamProfile();
  // Twenty seconds ahead: close enough to the end to be due for a refresh, yet still valid, so the
  // held token can be used to ask for its account first.
  oauth.ExpiresAt = Rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(20));
  WriteV2(config::testing::DocumentWith({{"team", oauth}}, "team"));
  StoreV2Credential("team", oauth, OAuthToken(oauth, "access-1", "refresh-1"));
  RepositoryRoute(kRepo, kRepo, kRepoUUID);
  // The held token still proves its account before its refresh token is sent.
  Route user =
      JsonRoute("GET", "/2.0/user", 200,
                R"({"uuid":")" + std::string(kAccountUUID) + R"(","display_name":"Alice"})");
  user.reply.headers.push_back({"X-OAuth-Scopes", "account, pipeline:write, pullrequest:write"});
  bed_->Fake().AddRoute(user);
  Route token = JsonRoute("POST", "/site/oauth2/access_token", 401,
                          R"({"error":"invalid_client","error_description":"no such consumer"})");
  // The token service is on the web host and not on the API host, so the route has to name it;
  // otherwise the refresh would not find its answer.
  token.host = kWebHost;
  bed_->Fake().AddRoute(token);

  // Looking at the status must not cause a refresh, although one is due. It reports that nothing
  // has been recorded yet.
  RunResult before = Quinda({"auth", "status", "--profile", "team", "-o", "json"});
  ASSERT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(At(ParseOrNull(before.out), "data.oauth_refresh_diagnostic"),
            R"({"record_status":"none"})");

  RunResult show = Quinda({"context", "show", "--repo", kRepo, "-o", "json"});
  EXPECT_NE(show.exit_code, 0) << show.out;
  // Counts the refresh attempts over all requests so far, the status command's included. Exactly
  // one is expected: the status sent none, and the refused one was not tried again.
  int exchanges = 0;
  for (const auto& req : bed_->Fake().Requests()) {
    if (req.method == "POST" && req.Host() == kWebHost && req.path == "/site/oauth2/access_token") {
      ++exchanges;
      EXPECT_THAT(req.body, HasSubstr("grant_type=refresh_token"));
    }
  }
  EXPECT_EQ(exchanges, 1);
  for (const auto& line : RequestLines()) EXPECT_THAT(line, Not(HasSubstr("/repositories/")));

  RunResult after = Quinda({"auth", "status", "--profile", "team", "-o", "json"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  json::Value status = ParseOrNull(after.out);
  EXPECT_EQ(At(status, "data.oauth_refresh_diagnostic.record_status"), R"("available")");
  EXPECT_EQ(At(status, "data.oauth_refresh_diagnostic.last_failure.schema_version"),
            R"("quinda.oauth-refresh-failure.v1")");
  EXPECT_EQ(At(status, "data.oauth_refresh_diagnostic.last_failure.category"),
            R"("invalid_client")");
  EXPECT_EQ(At(status, "data.oauth_refresh_diagnostic.last_failure.http_status"), "401");
  const json::Value* failure =
      status.Find("data")->Find("oauth_refresh_diagnostic")->Find("last_failure");
  ASSERT_NE(failure, nullptr);
  // Gives an empty string for a field that is missing or not text, so the sentence can be put
  // together without a check at each field.
  auto text_of = [&](const char* key) {
    const json::Value* v = failure->Find(key);
    return v != nullptr && v->IsString() ? std::string(v->Str()) : std::string();
  };
  auto blanks = [](std::string s) {
    std::replace(s.begin(), s.end(), '_', ' ');
    return s;
  };
  // The expected sentence is built from the JSON record of the same failure, because its time and
  // correlation ID change with each run. Underscores become blanks in the text, as in "invalid
  // client" for invalid_client. The check thus also shows that both outputs tell the same story.
  std::string sentence =
      "Last recorded OAuth refresh failure (historical): " + text_of("recorded_at") + "; " +
      blanks(text_of("stage")) + "; invalid client; " + text_of("outcome") + ". HTTP status: 401.";
  // The correlation ID is optional in the record, and the text must leave out its sentence when
  // there is none.
  if (!text_of("correlation_id").empty()) {
    sentence += " Correlation ID: " + text_of("correlation_id") + ".";
  }
  sentence +=
      " For that recorded failure, contact the OAuth service operator. Current recovery "
      "instructions still apply.\n";

  RunResult text = Quinda({"auth", "status", "--profile", "team", "-o", "text"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr(sentence));
}

// --- context bind -------------------------------------------------------------------

TEST_F(ContextFakeE2E, ContextBindVersion1WithAnEnvironmentToken) {
  WriteV1(V1Work("automation", "work"));
  // The capital letter is deliberate: it has to reach the saved binding as it was typed and as
  // Bitbucket reports it, not in small letters.
  RepositoryRoute("acme/Widgets", "acme/Widgets", kRepoUUID);
  const std::map<std::string, std::optional<std::string>> token{
      {"QUINDA_API_TOKEN", "env-secret"}, {"QUINDA_EMAIL", "alice@example.com"}};
  const std::string before = ConfigText();

  struct Refusal {
    std::vector<std::string> args;
    int exit;
    std::string code;
  };
  // The first three calls each leave out one required flag, the fourth leaves out --yes and gets
  // its own exit status 9, since the call is complete but not confirmed. The last has the right
  // UUID in capitals. One comparison after the loop shows that none of them saved anything.
  const Refusal refusals[] = {
      {{"context", "bind", "--repo", "acme/Widgets", "--expected-repo-uuid", kRepoUUID, "--yes"},
       2,
       "invalid_profile"},
      {{"context", "bind", "--profile", "work", "--expected-repo-uuid", kRepoUUID, "--yes"},
       2,
       "invalid_repo"},
      {{"context", "bind", "--profile", "work", "--repo", "acme/Widgets", "--yes"},
       2,
       "invalid_expected-repo-uuid"},
      {{"context", "bind", "--profile", "work", "--repo", "acme/Widgets", "--expected-repo-uuid",
        kRepoUUID},
       9,
       "confirmation_required"},
      // The UUID is compared byte for byte.
      {{"context", "bind", "--profile", "work", "--repo", "acme/Widgets", "--expected-repo-uuid",
        "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}", "--yes"},
       6,
       "repository_uuid_mismatch"},
  };
  for (const auto& c : refusals) {
    auto args = c.args;
    args.insert(args.end(), {"-o", "json"});
    RunResult r = Quinda(args, token);
    EXPECT_EQ(r.exit_code, c.exit) << c.code << r.err;
    EXPECT_EQ(At(ParseOrNull(r.err), "code"), "\"" + c.code + "\"") << r.err;
  }
  EXPECT_EQ(ConfigText(), before);

  // The ".git" at the end is accepted and dropped: the binding saved below is "acme/Widgets".
  RunResult r = Quinda({"context", "bind", "--profile", "work", "--repo", "acme/Widgets.git",
                        "--expected-repo-uuid", kRepoUUID, "--yes", "-o", "json"},
                       token);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value env = ParseOrNull(r.out);
  EXPECT_EQ(At(env, "command"), R"("context.bind")");
  EXPECT_EQ(At(env, "data"), R"({"bound":true})");
  EXPECT_EQ(At(env, "context"), R"({"profile":"work","repository":"acme/Widgets",)"
                                R"("repository_uuid":"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}",)"
                                R"("sources":{"profile":"flag","repository":"verified_binding",)"
                                R"("repository_uuid":"bitbucket_verified"}})");
  json::Value saved = ConfigJSON();
  EXPECT_EQ(At(saved, "schema_version"), R"("quinda.config.v1")");
  EXPECT_EQ(At(saved, "profiles.work.default_repository"), R"("acme/Widgets")");
  EXPECT_EQ(At(saved, "profiles.work.repository_uuid"), std::string("\"") + kRepoUUID + "\"");
  // With an email address the environment token is sent as Basic authentication. Searching
  // backwards from position 0 tests how the value begins, and a missing header becomes an empty
  // string, which fails the test instead of ending it.
  EXPECT_EQ(bed_->Fake().Requests().back().Header("Authorization").value_or("").rfind("Basic ", 0),
            0u);

  // Binding again to the same repository asks nothing and writes nothing.
  const std::string bound = ConfigText();
  RunResult again = Quinda({"context", "bind", "--profile", "work", "--repo", "acme/Widgets",
                            "--expected-repo-uuid", kRepoUUID, "--yes", "-o", "text"},
                           token);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "Login work is bound to acme/Widgets.\n"
            "Repository ID: {aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\n"
            "Your default login and permissions are unchanged.\n\n");
  EXPECT_EQ(ConfigText(), bound);
}

// Environment tokens are never saved: on version 2 they may only confirm a
// binding that is already in place.
TEST_F(ContextFakeE2E, ContextBindVersion2RefusesAnEnvironmentTokenForAChange) {
  auto cfg = TwoLogins("work");
  WriteV2(cfg);
  RepositoryRoute(kRepo, kRepo, kRepoUUID);
  UserRoute();
  const std::map<std::string, std::optional<std::string>> token{
      {"QUINDA_API_TOKEN", "env-secret"}, {"QUINDA_EMAIL", "alice@example.com"}};
  const std::string before = ConfigText();

  // Both routes would answer, and the UUID is the right one, so the only reason left to refuse is
  // where the token comes from. The refusal happens without a keychain, so the test needs none.
  RunResult r = Quinda({"context", "bind", "--profile", "work", "--repo", kRepo,
                        "--expected-repo-uuid", kRepoUUID, "--yes", "-o", "json"},
                       token);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(At(ParseOrNull(r.err), "code"), R"("saved_credential_required")");
  EXPECT_EQ(At(ParseOrNull(r.err), "message"),
            R"("Unset the environment credential override and use this saved login to change )"
            R"(its repository. Environment tokens are never saved.")");
  EXPECT_EQ(ConfigText(), before);
}

// The version 2 binding goes through the transactional login commit: a new
// keychain generation carries the changed login, and later commands use the
// binding.
TEST_F(ContextFakeE2E, KeyringContextBindVersion2CommitsANewGeneration) {
  REQUIRE_SECRET_SERVICE();
  WriteV2(TwoLogins("ci"));
  config::ProfileV2 work = WorkProfile();
  StoreV2Credential("work", work, APIToken());
  RepositoryRoute(kRepo, kRepo, kRepoUUID);
  UserRoute();

  RunResult r = Quinda({"context", "bind", "--profile", "work", "--repo", kRepo,
                        "--expected-repo-uuid", kRepoUUID, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(At(ParseOrNull(r.out), "data"), R"({"bound":true})");
  json::Value saved = ConfigJSON();
  EXPECT_EQ(At(saved, "active_profile"), R"("ci")");
  EXPECT_EQ(At(saved, "profiles.work.default_repository"), R"("acme/widgets")");
  EXPECT_EQ(At(saved, "profiles.work.repository_uuid"), std::string("\"") + kRepoUUID + "\"");
  // The generation must have moved on, which shows that the login was committed anew and not just
  // edited in the file. The pending mark must be gone, as it would mean that the commit had not
  // been finished; At gives "<absent>" for a field that is not there.
  EXPECT_NE(At(saved, "profiles.work.credential_generation"),
            std::to_string(work.CredentialGeneration));
  EXPECT_EQ(At(saved, "profiles.work.pending_credential_generation"), "<absent>");

  // No --repo here: the repository has to come from the binding just saved, and the credential
  // from the keychain entry of the new generation.
  RunResult show = Quinda({"context", "show", "--profile", "work", "-o", "json"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(At(ParseOrNull(show.out), "context.repository"), R"("acme/widgets")");
  EXPECT_EQ(At(ParseOrNull(show.out), "data.credential_source"), R"("credential_vault")");
}

// A script's first sign-in fills the default only when there is none. While
// its write of the saved logins is held back (under strace), `auth switch` chooses a
// default: the sign-in must leave that choice, as either order of the two
// commands would.
TEST_F(ContextFakeE2E, KeyringFirstSignInLeavesADefaultChosenWhileItRan) {
  REQUIRE_SECRET_SERVICE();
  if (!CanHoldCalls()) GTEST_SKIP() << "needs strace";
  UserRoute();
  // The empty name leaves the document without a default, the one situation in which a scripted
  // sign-in sets it.
  WriteV2(TwoLogins(""));
  // The lock's calls: taken and released to make sure of the document, then
  // taken for the commit's write (the third, held).
  const HeldCall held{"flock", ConfigPath() + ".lock", 3};
  WriteFile(held.path, "");
  int fds[2];
  // Both ends are closed on exec, so no other program started by this process keeps the pipe open.
  // The 11 bytes of the secret and its line break fit into the pipe's buffer, so writing them
  // before there is a reader does not block, and closing the write end lets the sign-in see the
  // end of its input.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "api-secret\n", 11), 11);
  ::close(fds[1]);
  Background login = SpawnHeld(held, QUINDA_BINARY,
                               {"login", "--name", "kx", "--type", "api-token", "--username",
                                "alice@example.com", "--yes", "-o", "json"},
                               QuindaEnvironment(), bed_->Home(), fds[0]);
  ::close(fds[0]);
  if (!WaitUntilHeld(login, held, std::chrono::seconds(10))) {
    RunResult early = Finish(login, std::chrono::seconds(20));
    FAIL() << "the sign-in never reached its write: exit " << early.exit_code << " " << early.err;
  }
  // The sign-in is stopped at its call for the lock and does not have it yet, so this switch can
  // take the lock, save and finish first.
  RunResult sw = Quinda({"auth", "switch", "ci", "-o", "json"});
  ASSERT_EQ(sw.exit_code, 0) << sw.err;

  RunResult r = Finish(login, std::chrono::seconds(30));
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value saved = ConfigJSON();
  // The sign-in had read a document without a default. It has to look again once it has the lock,
  // find "ci" chosen meanwhile, and add its login without making it the default.
  EXPECT_EQ(At(saved, "active_profile"), R"("ci")");
  EXPECT_EQ(At(saved, "profiles.kx.state"), R"("active")");
}

// Processes that write the saved logins at the same time: sign-ins and
// bindings of different names each succeed, or are told that another quinda
// process changed the saved logins (retryable); none ends as an internal error
// or an unknown outcome, and each one that succeeded is saved.
TEST_F(ContextFakeE2E, KeyringParallelLoginsAndBindingsOfDifferentNames) {
  REQUIRE_SECRET_SERVICE();
  UserRoute();
  RepositoryRoute(kRepo, kRepo, kRepoUUID);
  constexpr int kWriters = 6;
  // Starts one program a name at once, then checks each ending.
  auto inParallel = [&](const std::vector<std::string>& names,
                        const std::function<std::vector<std::string>(const std::string&)>& args,
                        const std::string& input) {
    // Two loops, so that all programs are started before the first is waited for; with one loop
    // they would run in turn and not meet. The names that succeeded come back in the order given,
    // not in the order of finishing.
    std::vector<std::pair<std::string, Background>> runs;
    for (const std::string& name : names) {
      int fds[2];
      // An EXPECT and not an ASSERT, because a fatal assertion needs a function that returns
      // nothing and this one returns a list. The closing on exec matters here: the switcher thread
      // starts programs at the same time, and one that inherited a write end would keep a sign-in
      // waiting for the end of its input.
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
      ::close(fds[1]);
      runs.emplace_back(
          name, Spawn(QUINDA_BINARY, args(name), QuindaEnvironment(), bed_->Home(), fds[0]));
      ::close(fds[0]);
    }
    std::vector<std::string> done;
    for (auto& [name, b] : runs) {
      RunResult r = Finish(b, std::chrono::seconds(60));
      SCOPED_TRACE(name);
      if (r.exit_code == 0) {
        done.push_back(name);
        continue;
      }
      json::Value e = ParseOrNull(r.err);
      // Losing the race is allowed but has one accepted form: exit status 6, "config_changed",
      // marked as worth trying again. Any other failure counts as an error.
      EXPECT_EQ(r.exit_code, 6) << r.err;
      EXPECT_EQ(At(e, "code"), R"("config_changed")") << r.err;
      EXPECT_EQ(At(e, "retryable"), "true") << r.err;
    }
    return done;
  };

  // Meanwhile the default moves back and forth between two other logins.
  WriteV2(TwoLogins());
  // Read by the switcher thread and cleared by the test's own thread, hence atomic. The list of
  // exit codes needs no lock, because the thread alone adds to it and it is read only after the
  // join.
  std::atomic<bool> signingIn{true};
  std::vector<int> switches;
  std::thread switcher([&] {
    for (int i = 0; signingIn; ++i) {
      // Even rounds choose "ci" and odd ones "work", so each switch changes the default and really
      // writes the file the sign-ins are writing.
      switches.push_back(Quinda({"auth", "switch", i % 2 == 0 ? "ci" : "work"}).exit_code);
    }
  });
  std::vector<std::string> names;
  for (int i = 0; i < kWriters; ++i) names.push_back("login" + std::to_string(i));
  const std::vector<std::string> signedIn = inParallel(
      names,
      [](const std::string& name) {
        return std::vector<std::string>{
            "login", "--name", name, "--type", "api-token", "--username", "alice@example.com",
            "-o",    "json"};
      },
      "api-secret\n");
  // The flag has to be cleared before the join, or the thread would go on for good. The saved
  // logins are checked after it, when nothing else is writing.
  signingIn = false;
  switcher.join();
  // How many sign-ins win depends on timing, so a number cannot be expected. At least one must, or
  // the checks below would pass with nothing to look at.
  EXPECT_FALSE(signedIn.empty());
  EXPECT_FALSE(switches.empty());
  for (int code : switches) EXPECT_EQ(code, 0);
  for (const std::string& name : signedIn) {
    EXPECT_EQ(At(ConfigJSON(), "profiles." + name + ".state"), R"("active")") << name;
  }

  // Only names that were signed in can be bound. The empty input still goes through a pipe, which
  // gives each program an immediate end of input.
  const std::vector<std::string> bound = inParallel(
      signedIn,
      [](const std::string& name) {
        return std::vector<std::string>{
            "context", "bind",  "--profile", name,  "--repo", kRepo, "--expected-repo-uuid",
            kRepoUUID, "--yes", "-o",        "json"};
      },
      "");
  for (const std::string& name : bound) {
    EXPECT_EQ(At(ConfigJSON(), "profiles." + name + ".default_repository"), R"("acme/widgets")")
        << name;
  }
  json::Value saved = ConfigJSON();
  // Goes over all logins that were signed in, including those whose binding was turned away: a
  // refused change must not leave a half-made generation behind.
  for (const std::string& name : signedIn) {
    EXPECT_EQ(At(saved, "profiles." + name + ".pending_credential_generation"), "<absent>");
  }
}

}  // namespace
}  // namespace quinda::testbed::e2e
