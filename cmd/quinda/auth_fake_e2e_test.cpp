// `auth doctor` and `auth logout` run as the built program against the fake
// Bitbucket. Saved logins are seeded from this process with the configuration
// and credential libraries; tests whose names hold "Keyring" put credentials
// into the Secret Service of the surrounding session
// (scripts/with-secret-service) and skip without one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/auth/cleanup_journal.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/auth/transition_steps.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/base64.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/value.hpp"
#include "internal/sys/lock.hpp"
#include "internal/sys/testing.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAuthAccountUUID = config::testing::kAccountUUID;

class AuthFakeE2E : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    if (HasFatalFailure()) return;
    SeedFromThisProcess();
  }

  static config::ProfileV2 WorkProfile() { return config::testing::APITokenProfile(); }

  // Runs the command (in JSON) while this test holds lock, as another quinda
  // process would, and interrupts it once it says that it waits: once, on
  // standard error. The run ends at the interrupt, with nothing on standard
  // output.
  RunResult InterruptedWhileLocked(std::vector<std::string> args, const std::string& lock) {
    const std::string notice = "Another quinda process holds the saved logins and settings";
    const std::string errPath = bed_->Home() + "/spawn.err";
    ::mkdir((ConfigDir() + "/locks").c_str(), 0700);
    auto held = sys::TryLock(lock, sys::LockMode::kExclusive);
    EXPECT_TRUE(held) << held.error().Message();
    args.insert(args.end(), {"-o", "json"});
    ::unlink(errPath.c_str());  // an earlier run's notice is no sign of this one
    RunResult r = Interrupted(
        args,
        [&](int) {
          for (int i = 0; i < 500; ++i) {
            if (ReadFile(errPath).find(notice) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          return false;
        },
        SIGINT);
    EXPECT_EQ(r.exit_code, 130) << r.err;
    const std::size_t first = r.err.find(notice);
    EXPECT_NE(first, std::string::npos) << r.err;
    if (first != std::string::npos) {
      EXPECT_EQ(r.err.find(notice, first + 1), std::string::npos) << "said once";
    }
    EXPECT_NE(r.err.find('{'), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    return r;
  }

  void WriteWork(const std::string& active = "work") {
    WriteV2(ConfigPath(), config::testing::DocumentWith({{"work", WorkProfile()}}, active));
  }
  void StoreWorkCredential() {
    config::ProfileV2 p = WorkProfile();
    auth::Credential c;
    c.Username = p.Username;
    c.AccessToken = "api-secret";
    StoreV2Credential("work", p, c);
  }

  std::vector<std::string> RequestLines() const {
    return e2e::RequestLines(bed_->Fake(), /*with_query=*/false);
  }
};

TEST_F(AuthFakeE2E, LogoutWithoutAnyLoginNeedsAProfile) {
  RunResult r = Quinda({"auth", "logout", "-o", "json"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(At(ParseOrNull(r.err), "code"), R"("profile_required")") << r.err;
  EXPECT_TRUE(RequestLines().empty());
}

// With no login saved at all, the first commands a newcomer tries keep their
// messages and carry the way on: sign in.
TEST_F(AuthFakeE2E, WithoutAnyLoginTheWayOnIsASignIn) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"auth", "status", "-o", "json"},
           {"pr", "list", "--repo", "acme/widgets", "-o", "json"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Quinda(args, {{"QUINDA_PROFILE", std::nullopt}});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    json::Value e = ParseOrNull(r.err);
    EXPECT_EQ(At(e, "actions"), R"([{"code":"sign_in","argv":["quinda","login"]}])") << r.err;
  }
  RunResult status = Quinda({"auth", "status", "-o", "json"});
  EXPECT_EQ(At(ParseOrNull(status.err), "message"), R"("profile does not exist")");
  WriteWork();
  RunResult other = Quinda({"auth", "status", "--profile", "other", "-o", "json"});
  EXPECT_EQ(At(ParseOrNull(other.err), "actions"), "<absent>") << other.err;
  EXPECT_TRUE(RequestLines().empty());
}

// Without a reachable Secret Service, the commands that read a saved
// version 2 login's keychain items say that the vault is unavailable, why,
// and what to do, whichever item they read first; nothing was changed, so no
// outcome is unknown. A host that starts the program without the session bus
// (as agent hosts do), a bus address where nothing listens, and a bus with
// no keyring service on it are each told apart.
TEST_F(AuthFakeE2E, NoSecretServiceIsAnUnavailableVaultForEveryCommand) {
  WriteWork();
  const std::string saved = ReadFile(ConfigPath());
  // A session bus of its own with nothing on it but the bus itself.
  const std::string busConfig = bed_->Home() + "/bus.conf";
  WriteFile(busConfig,
            "<busconfig><type>session</type><listen>unix:path=" + bed_->Home() +
                "/empty-bus</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
  Background bus = Spawn("/usr/bin/dbus-daemon", {"--nofork", "--config-file=" + busConfig},
                         ChildEnvironment(*bed_, {}), bed_->Home());
  const std::string emptyBus = "unix:path=" + bed_->Home() + "/empty-bus";
  for (int i = 0; i < 250 && !std::filesystem::exists(bed_->Home() + "/empty-bus"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(bed_->Home() + "/empty-bus")) << "the bus did not start";
  struct setting {
    std::string name;
    std::optional<std::string> bus;
    std::string why;
  };
  const std::vector<setting> settings = {
      {"no bus", std::nullopt,
       "No Secret Service is reachable: DBUS_SESSION_BUS_ADDRESS is not set, so there is no "
       "D-Bus session bus."},
      {"nothing listens", "unix:path=" + bed_->Home() + "/no-such-bus",
       "No Secret Service is reachable: the D-Bus session bus named by "
       "DBUS_SESSION_BUS_ADDRESS does not answer."},
      {"no keyring", emptyBus,
       "No Secret Service is reachable: nothing on the D-Bus session bus provides "
       "org.freedesktop.secrets. Install and start a keyring such as gnome-keyring (from a "
       "terminal: read -rs -p 'Keyring password: ' pw && printf '%s' \"$pw\" | "
       "gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null; unset pw)"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"auth", "doctor", "--profile", "work", "-o", "json"},
      {"auth", "logout", "--profile", "work", "-o", "json"},
      {"auth", "status", "--profile", "work", "-o", "json"},
      {"pr", "list", "--repo", "acme/widgets", "-o", "json"},
      {"pr", "list", "--repo", "acme/widgets"},
  };
  for (const setting& c : settings) {
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(c.name + ": " + args[0] + " " + args[1] + " " + args.back());
      RunResult r =
          Quinda(args, {{"DBUS_SESSION_BUS_ADDRESS", c.bus}, {"XDG_RUNTIME_DIR", std::nullopt}});
      // The JSON forms write the step's quotes escaped; the text is the same.
      std::string said = r.out + r.err;
      for (std::size_t at = 0; (at = said.find("\\\"", at)) != std::string::npos;) {
        said.erase(at, 1);
        ++at;
      }
      EXPECT_THAT(said, HasSubstr(c.why));
      EXPECT_THAT(said, HasSubstr("An agent host must pass DBUS_SESSION_BUS_ADDRESS in the "
                                  "environment it starts quinda mcp serve with."));
      EXPECT_THAT(said, Not(HasSubstr("journal")));
      if (args[1] == "status") {  // reported in the data, as every resolution failure is
        EXPECT_EQ(r.exit_code, 0) << r.err;
        continue;
      }
      EXPECT_EQ(r.exit_code, 3) << r.err;
      if (args.back() != "json") continue;
      json::Value e = ParseOrNull(r.err);
      EXPECT_EQ(At(e, "code"), R"("credential_vault_unavailable")") << r.err;
      EXPECT_EQ(At(e, "outcome"), "<absent>") << r.err;
    }
  }
  ::kill(bus.pid, SIGTERM);
  (void)Finish(bus, std::chrono::seconds(5));
  EXPECT_EQ(ReadFile(ConfigPath()), saved);
  EXPECT_TRUE(RequestLines().empty());
}

// A migration input that cannot be opened is the user's input error, naming
// the file and why.
TEST_F(AuthFakeE2E, AMissingMigrationInputIsInvalidInput) {
  WriteV1(ConfigPath(), V1Work("read-only"));
  const std::string missing = bed_->Home() + "/no-such-input.json";
  RunResult r = Quinda({"auth", "migrate", "--input", missing, "--dry-run", "-o", "json"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  json::Value e = ParseOrNull(r.err);
  EXPECT_EQ(At(e, "code"), R"("invalid_input")") << r.err;
  EXPECT_EQ(At(e, "message"), "\"input: open " + missing + ": No such file or directory\"");
  EXPECT_TRUE(RequestLines().empty());
}

// Offline: the requirements are the program's own, with or without a login.
// The configuration base reached through a link, as on ordinary machines (a
// linked HOME, XDG_CONFIG_HOME or ~/.config; /home a link to /var/home), and
// quinda's folder left at a wider mode by `chmod -R 755 ~/.config`: commands
// run, the folder narrowed to 0700. A folder others may write to is refused
// with what mends it.
TEST_F(AuthFakeE2E, LinkedBasesAndWidenedFoldersServeCommands) {
  const std::string top = bed_->Home() + "/machine";
  const std::string real = top + "/var/home/ada";
  std::filesystem::create_directories(real + "/.config");
  std::filesystem::create_directories(top + "/elsewhere/config");
  std::filesystem::create_directory_symlink(top + "/var/home", top + "/home");
  std::filesystem::create_directory_symlink(top + "/elsewhere/config", top + "/cfg");
  std::filesystem::create_directories(top + "/other");
  std::filesystem::create_directory_symlink(top + "/elsewhere/config", top + "/other/.config");
  struct Case {
    const char* name;
    EnvOverrides env;
    std::string folder;  // where quinda's folder really is
  };
  const std::vector<Case> cases = {
      {"HOME through a linked /home",
       {{"HOME", top + "/home/ada"}, {"XDG_CONFIG_HOME", std::nullopt}},
       real + "/.config/quinda"},
      {"~/.config a link",
       {{"HOME", top + "/other"}, {"XDG_CONFIG_HOME", std::nullopt}},
       top + "/elsewhere/config/quinda"},
      {"XDG_CONFIG_HOME a link",
       {{"XDG_CONFIG_HOME", top + "/cfg"}},
       top + "/elsewhere/config/quinda"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Quinda({"auth", "list", "-o", "json"}, c.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(sys::testing::ModeOf(c.folder), 0700);
    for (mode_t wide : {0755, 0750, 0711}) {
      ASSERT_EQ(::chmod(c.folder.c_str(), wide), 0);
      r = Quinda({"auth", "list", "-o", "json"}, c.env);
      EXPECT_EQ(r.exit_code, 0) << std::oct << wide << " " << r.err;
      EXPECT_EQ(sys::testing::ModeOf(c.folder), 0700) << std::oct << wide;
    }
  }
  const std::string folder = cases.back().folder;
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  RunResult r = Quinda({"auth", "list", "-o", "json"}, cases.back().env);
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(At(ParseOrNull(r.err), "message"),
            "\"Quinda will not use " + folder +
                ": its mode is 0777, which lets others change what it holds, and it must be "
                "0700. Run chmod 700 " +
                folder + " if nobody else wrote there, then try again. Nothing was changed.\"");
  EXPECT_EQ(sys::testing::ModeOf(folder), 0777);
}

TEST_F(AuthFakeE2E, RequirementsAreAnsweredWithoutALoginOrARequest) {
  RunResult r = Quinda({"auth", "requirements", "--policy", "automation", "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value d = ParseOrNull(r.out);
  EXPECT_EQ(At(d, "command"), R"("auth.requirements")");
  EXPECT_EQ(At(d, "data.schema_version"), R"("quinda.auth-requirements.v2")");
  EXPECT_EQ(At(d, "data.policy"), R"("automation")");
  EXPECT_EQ(At(d, "data.oauth_minimum_scopes"),
            R"(["account","pipeline:write","pullrequest:write"])");
  RunResult bad = Quinda({"auth", "requirements", "--policy", "everything", "-o", "json"});
  EXPECT_EQ(bad.exit_code, 2) << bad.err;
  EXPECT_TRUE(RequestLines().empty());
}

// A version 1 login with its credential in the keychain becomes a version 2
// login bound to the account Bitbucket names, and stays usable.
// The token of a sign-in and the input of a migration, piped or named, end
// their wait at a signal: nothing is asked of Bitbucket and nothing is saved.
// (A sign-in reads its token only once the keychain could be read.)
TEST_F(AuthFakeE2E, KeyringASignalEndsTheWaitForPipedOrNamedInput) {
  REQUIRE_SECRET_SERVICE();
  config::Config v1 = config::Default();
  WriteV1(ConfigPath(), v1);
  const std::string saved = ReadFile(ConfigPath());
  const std::string fifo = bed_->Home() + "/input.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  OpenWatch opened(fifo);
  ASSERT_TRUE(opened.Watching());
  const auto openedNow = [&opened](int) { return opened.WaitForOpen(std::chrono::seconds(10)); };
  const struct {
    std::vector<std::string> args;
    std::function<bool(int)> ready;
    std::string code;
  } cases[] = {
      {{"login", "--name", "work", "--type", "api-token", "--username", "ada@example.com"},
       FirstByteTaken,
       "prompt_canceled"},
      {{"auth", "migrate", "--yes", "--input", "-"}, FirstByteTaken, "interrupted"},
      {{"auth", "migrate", "--yes", "--input", fifo}, openedNow, "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "json"});
    RunResult r = Interrupted(args, c.ready, SIGTERM);
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_EQ(At(ParseOrNull(r.err), "code"), "\"" + c.code + "\"") << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(ConfigPath()), saved);
  }
  EXPECT_TRUE(RequestLines().empty());
}

// A command that waits for a lock another quinda process holds says so once
// on standard error after about a second; an interrupt ends the wait with a
// clear error and nothing written: the configuration lock (the default login
// of auth switch) and a login's own lock (auth logout).
TEST_F(AuthFakeE2E, ALockWaitIsSaidOnceAndEndsAtAnInterrupt) {
  WriteV2(ConfigPath(), config::testing::DocumentWith(
                            {{"work", WorkProfile()}, {"other", WorkProfile()}}, "work"));
  const std::string saved = ReadFile(ConfigPath());
  const struct {
    std::vector<std::string> args;
    std::string lock;
    std::string code;
  } cases[] = {
      {{"auth", "switch", "other"}, ConfigPath() + ".lock", "config_busy"},
      {{"auth", "logout"},
       ConfigDir() + "/locks/oauth-work.lock",
       "credential_profile_wait_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    RunResult r = InterruptedWhileLocked(c.args, c.lock);
    EXPECT_EQ(At(ParseOrNull(r.err.substr(r.err.find('{'))), "code"), "\"" + c.code + "\"")
        << r.err;
    EXPECT_EQ(ReadFile(ConfigPath()), saved);
  }
  EXPECT_TRUE(RequestLines().empty());
}

// A sign-out journals its work in the keychain before it replaces the
// configuration, so it waits for the configuration lock first: interrupted
// there, it has begun nothing and the login stays as it was.
TEST_F(AuthFakeE2E, KeyringLogoutWaitsForTheConfigurationBeforeItBegins) {
  REQUIRE_SECRET_SERVICE();
  WriteWork();
  StoreWorkCredential();
  const std::string saved = ReadFile(ConfigPath());
  RunResult r = InterruptedWhileLocked({"auth", "logout"}, ConfigPath() + ".lock");
  EXPECT_EQ(At(ParseOrNull(r.err.substr(r.err.find('{'))), "code"), R"("config_busy")") << r.err;
  EXPECT_EQ(ReadFile(ConfigPath()), saved);
  auth::KeyringVault vault;
  auto journal = auth::readCleanup(vault, "work");
  ASSERT_TRUE(journal) << journal.error().Message();
  EXPECT_FALSE(journal->exists);
  RunResult status = Quinda({"auth", "status", "--profile", "work", "-o", "json"});
  EXPECT_EQ(At(ParseOrNull(status.out), "data.credential_available"), "true") << status.err;
}

TEST_F(AuthFakeE2E, KeyringMigrateMovesAVersionOneLogin) {
  REQUIRE_SECRET_SERVICE();
  WriteV1(ConfigPath(), V1Work("read-only", "work"));
  StoreV1Credential("work", APIToken());
  bed_->Fake().AddRoute(UserRoute(kAuthAccountUUID, "Alice"));

  RunResult dry = Quinda({"auth", "migrate", "--dry-run", "-o", "json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(At(ParseOrNull(dry.out), "data.dry_run"), "true");
  EXPECT_TRUE(RequestLines().empty());

  RunResult r = Quinda({"auth", "migrate", "--yes", "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value d = ParseOrNull(r.out);
  EXPECT_EQ(At(d, "data.schema_version"), R"("quinda.config.v2")");
  EXPECT_EQ(At(d, "data.profiles.work"), R"("active")");
  EXPECT_EQ(RequestLines(), std::vector<std::string>{"GET /2.0/user"});
  EXPECT_TRUE(std::filesystem::exists(ConfigPath() + ".v1.backup.json"));

  RunResult status = Quinda({"auth", "status", "--profile", "work", "-o", "json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  json::Value s = ParseOrNull(status.out);
  EXPECT_EQ(At(s, "data.account_label.account_uuid"), std::string("\"") + kAuthAccountUUID + "\"");
  EXPECT_EQ(At(s, "data.credential_available"), "true");
}

TEST_F(AuthFakeE2E, KeyringDoctorThenLogout) {
  REQUIRE_SECRET_SERVICE();
  WriteWork();
  StoreWorkCredential();
  bed_->Fake().AddRoute(UserRoute(kAuthAccountUUID, "Alice"));

  RunResult doctor = Quinda({"auth", "doctor", "--profile", "work", "-o", "json"});
  ASSERT_EQ(doctor.exit_code, 0) << doctor.err;
  json::Value d = ParseOrNull(doctor.out);
  EXPECT_EQ(At(d, "command"), R"("auth.doctor")");
  EXPECT_EQ(At(d, "data.status"), R"("healthy")");
  EXPECT_EQ(At(d, "data.account_label.label"), R"("Alice")");
  EXPECT_EQ(RequestLines(), std::vector<std::string>{"GET /2.0/user"});
  EXPECT_TRUE(std::filesystem::exists(bed_->ConfigHome() + "/quinda/account-labels.json"));

  RunResult logout = Quinda({"auth", "logout", "--profile", "work", "-o", "json"});
  ASSERT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(At(ParseOrNull(logout.out), "data"),
            R"({"credential_removed":true,"profile_removed":false})");

  RunResult status = Quinda({"auth", "status", "--profile", "work", "-o", "json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  json::Value s = ParseOrNull(status.out);
  EXPECT_EQ(At(s, "data.state"), R"("quarantined")");
  EXPECT_EQ(At(s, "data.credential_available"), "false");
  EXPECT_EQ(At(s, "data.actions"),
            R"([{"code":"reauthorize","argv":["quinda","auth","login","--name","work",)"
            R"("--type","api-token","--policy","read-only"]}])");
  EXPECT_EQ(RequestLines().size(), 1u) << "logout and status send nothing";
}

// A saved token that Bitbucket no longer takes (revoked: HTTP 401). Every
// command that reads with the login keeps the record of the refusal, with the
// sign-in that replaces the token as its action, and on a terminal says so in
// one line that can be pasted; the action, run as given with a new token,
// makes the same commands work again.
TEST_F(AuthFakeE2E, KeyringARevokedTokenNamesTheSignInThatReplacesIt) {
  REQUIRE_SECRET_SERVICE();
  WriteWork();
  StoreWorkCredential();
  const std::string revoked = "Basic " + base64::StdEncode("alice@example.com:api-secret");
  Route refused;
  refused.path = "*";
  refused.when = [revoked](const RecordedRequest& r) {
    return r.Header("Authorization").value_or("") == revoked;
  };
  refused.reply.status = 401;
  refused.reply.body = R"({"type":"error","error":{"message":"Unauthorized"}})";
  bed_->Fake().AddRoute(refused);
  bed_->Fake().AddRoute(UserRoute(kAuthAccountUUID, "Alice"));
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/acme/widgets", 200,
                                  R"({"uuid":"{33333333-4444-5555-6666-777777777777}",)"
                                  R"("full_name":"acme/widgets"})"));
  bed_->Fake().AddRoute(
      JsonRoute("GET", "/2.0/repositories/acme/widgets/pullrequests", 200, R"({"values":[]})"));

  const std::vector<std::string> replace = {"quinda",    "auth",       "login",
                                            "--name",    "work",       "--type",
                                            "api-token", "--username", "alice@example.com",
                                            "--policy",  "read-only"};
  const std::string line =
      "  Bitbucket refused the saved token; replace it with: quinda auth login --name work "
      "--type api-token --username 'alice@example.com' --policy read-only\n";
  const std::vector<std::vector<std::string>> reads = {
      {"pr", "list", "--repo", "acme/widgets"},
      {"auth", "doctor", "--profile", "work"},
  };
  std::vector<std::string> argv;
  for (const std::vector<std::string>& read : reads) {
    SCOPED_TRACE(read[0] + " " + read[1]);
    std::vector<std::string> json = read;
    json.insert(json.end(), {"-o", "json"});
    RunResult r = Quinda(json);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.out, "");
    json::Value e = ParseOrNull(r.err);
    EXPECT_EQ(At(e, "code"), R"("upstream_http_401")") << r.err;
    EXPECT_EQ(At(e, "message"), R"("Bitbucket returned HTTP 401")") << r.err;
    EXPECT_EQ(At(e, "http_status"), "401") << r.err;
    const json::Value* actions = e.Find("actions");
    ASSERT_TRUE(actions != nullptr && actions->IsArray() && actions->Items().size() == 1) << r.err;
    EXPECT_EQ(At(actions->Items()[0], "code"), R"("replace_token")");
    argv.clear();
    for (const json::Value& word : actions->Items()[0].Find("argv")->Items()) {
      argv.emplace_back(word.Str());
    }
    EXPECT_EQ(argv, replace);

    TerminalSpec spec;
    spec.args = read;
    spec.env = QuindaEnvironment({{"TERM", "xterm"}});
    spec.cwd = bed_->Home();
    spec.stdin_on_terminal = false;
    spec.rows = 24;
    spec.columns = 80;
    TerminalRun t = RunInTerminal(spec);
    EXPECT_EQ(t.exit_code, 3) << t.Text();
    EXPECT_THAT(t.Text(), HasSubstr("quinda: Bitbucket returned HTTP 401\n" + line));
  }

  // The action as the record gives it, the new token on standard input.
  ASSERT_EQ(argv.size(), replace.size());
  RunResult signin =
      Quinda(std::vector<std::string>(argv.begin() + 1, argv.end()), {}, "replacement-secret\n");
  ASSERT_EQ(signin.exit_code, 0) << signin.err;
  for (const std::vector<std::string>& read : reads) {
    SCOPED_TRACE(read[0] + " " + read[1] + " after the new token");
    std::vector<std::string> json = read;
    json.insert(json.end(), {"-o", "json"});
    RunResult r = Quinda(json);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

TEST_F(AuthFakeE2E, KeyringLogoutOfAnUnknownNameRemovesNothingAndKeepsTheSavedLogins) {
  REQUIRE_SECRET_SERVICE();
  WriteWork();
  StoreWorkCredential();
  // Nothing was saved under the name, so nothing is reported removed.
  for (const bool remove : {false, true}) {
    std::vector<std::string> args = {"auth", "logout", "--profile", "nobody", "-o", "json"};
    if (remove) args.push_back("--remove-profile");
    RunResult r = Quinda(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(At(ParseOrNull(r.out), "data"),
              R"({"credential_removed":false,"profile_removed":false})");
  }
  RunResult status = Quinda({"auth", "status", "--profile", "work", "-o", "json"});
  EXPECT_EQ(At(ParseOrNull(status.out), "data.credential_available"), "true") << status.err;
}

// A sign-out whose configuration save fails after the credential went, the
// failure injected under strace: never exit 0, never "nothing was changed".
// A folder sync after the rename that fails (EIO): the record says that the
// sign-out is in place, unconfirmed. The rename of the removal of the saved
// login that fails (ENOSPC: the run's second rename, after the one that
// saved the quarantine and the removal of the credential), or fails as
// busy, a reason no save record names: the record says that the credential
// went and how the login is left, and that nothing else changed.
TEST_F(AuthFakeE2E, KeyringALogoutWhoseSaveFailsSaysTheCredentialWent) {
  REQUIRE_SECRET_SERVICE();
  if (!CanHoldCalls()) GTEST_SKIP() << "needs strace";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> inject;
    int exit;
    std::string code;
    std::string message;
    const char* state;  // the saved login afterwards
  };
  const std::string dir = ConfigDir();
  const Case cases[] = {
      {"sign-out, folder sync fails",
       {"auth", "logout", "--profile", "work"},
       {"-P", dir, "-e", "trace=fsync", "-e", "inject=fsync:error=EIO"},
       10,
       "config_save_durability_unknown",
       "Saved the sign-out of work in " + dir +
           ", but the disk did not confirm it: the disk reported an input/output error. Its "
           "credential was removed from the keyring. The change is in place, but may not survive "
           "a crash; check the disk.",
       "quarantined"},
      {"removal of the saved login, its rename refused",
       {"auth", "logout", "--profile", "work", "--remove-profile"},
       {"-e", "trace=rename", "-e", "inject=rename:error=ENOSPC:when=2"},
       2,
       "config_write_failed",
       "Could not save the removal of the saved login work in " + ConfigPath() +
           ": no space is left on the device. Its credential was removed from the keyring. The "
           "login stays saved, signed out. Nothing else was changed. Free some disk space, then "
           "run the command again.",
       "quarantined"},
      // A reason of no kind the save records name is told in the system's words.
      {"removal of the saved login, its rename refused as busy",
       {"auth", "logout", "--profile", "work", "--remove-profile"},
       {"-e", "trace=rename", "-e", "inject=rename:error=EBUSY:when=2"},
       2,
       "config_write_failed",
       "Could not save the removal of the saved login work in " + ConfigPath() +
           ": device or resource busy. Its credential was removed from the keyring. The login "
           "stays saved, signed out. Nothing else was changed. Check the disk, then run the "
           "command again.",
       "quarantined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWork();
    StoreWorkCredential();
    std::vector<std::string> args = {
        "-f", "--seccomp-bpf", "-qq", "-e", "signal=none", "-o", bed_->Home() + "/logout.trace"};
    args.insert(args.end(), c.inject.begin(), c.inject.end());
    args.push_back(QUINDA_BINARY);
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", "json"});
    RunResult r = bed_->Run(
        "/usr/bin/strace", args,
        WithSessionBus({{"QUINDA_NO_UPDATE_CHECK", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}}), "",
        std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    json::Value e = ParseOrNull(r.err);
    EXPECT_EQ(At(e, "code"), "\"" + c.code + "\"") << r.err;
    EXPECT_EQ(At(e, "message"), "\"" + c.message + "\"") << r.err;
    EXPECT_EQ(At(e, "reconciliation"), R"(["quinda auth status --profile work"])") << r.err;
    EXPECT_EQ(r.out, "");
    RunResult status = Quinda({"auth", "status", "--profile", "work", "-o", "json"});
    EXPECT_EQ(At(ParseOrNull(status.out), "data.state"), std::string("\"") + c.state + "\"")
        << status.err;
    EXPECT_EQ(At(ParseOrNull(status.out), "data.credential_available"), "false");
  }
}

// The keychain items of a login, as the Secret Service holds them.
int ItemsNaming(const std::string& name) {
  auth::KeyringVault vault;
  int n = 0;
  for (const std::string& account :
       {auth::credentialPointerAccount(name), auth::credentialGenerationAccount(name, 1),
        auth::credentialTransitionAccount(name), auth::credentialCleanupAccount(name)}) {
    if (vault.Get(auth::kVaultService, account)) ++n;
  }
  return n;
}

// A login whose active pointer is not JSON: a command that needs the
// credential fails and names `auth logout`, which removes the login's items.
TEST_F(AuthFakeE2E, KeyringDamagedPointerIsLeftByLogout) {
  REQUIRE_SECRET_SERVICE();
  WriteWork();
  StoreWorkCredential();
  auth::KeyringVault vault;
  ASSERT_TRUE(vault.Set(auth::kVaultService, auth::credentialPointerAccount("work"), "{not json"));

  RunResult view = Quinda({"pr", "view", "42", "--repo", "ws/repo", "-o", "json"});
  EXPECT_NE(view.exit_code, 0);
  json::Value e = ParseOrNull(view.err);
  EXPECT_EQ(At(e, "code"), R"("credential_vault_corrupt")") << view.err;
  EXPECT_NE(view.err.find("quinda auth logout --profile work"), std::string::npos) << view.err;

  RunResult logout = Quinda({"auth", "logout", "--profile", "work", "-o", "json"});
  ASSERT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(ItemsNaming("work"), 0);
  EXPECT_TRUE(RequestLines().empty());
}

// A first sign-in killed after staging its credential: the configuration
// holds nothing of the name, the keychain its staged generation and journal.
// `auth logout` of the name removes them.
TEST_F(AuthFakeE2E, KeyringFirstSignInStoppedAfterStagingIsLeftByLogout) {
  REQUIRE_SECRET_SERVICE();
  WriteWork();
  config::ProfileV2 destination = WorkProfile();
  destination.CredentialGeneration = 0;
  auth::KeyringVault vault;
  auto staged = auth::PrepareCredentialTransitionWithVault(vault, "fresh", std::nullopt,
                                                           destination, APIToken("staged"));
  ASSERT_TRUE(staged) << staged.error().Message();
  ASSERT_GT(ItemsNaming("fresh"), 0);

  RunResult logout = Quinda({"auth", "logout", "--profile", "fresh", "-o", "json"});
  ASSERT_EQ(logout.exit_code, 0) << logout.err;
  // The name was never a saved login, but what the killed sign-in staged was
  // a credential of it, and the result says it was removed.
  EXPECT_EQ(At(ParseOrNull(logout.out), "data"),
            R"({"credential_removed":true,"profile_removed":false})");
  EXPECT_EQ(ItemsNaming("fresh"), 0) << "the staged credential was left behind";
}

}  // namespace
}  // namespace quinda::testbed::e2e
