// `quinda login` with an API token against the fake Bitbucket, from a script
// (every stream a pipe) and from a terminal session (output on a
// pseudo-terminal, the token still piped in).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/base64.hpp"
#include "internal/json/parse.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {
namespace {

constexpr const char* kLoginAccount = "{0a1b2c3d-1111-2222-3333-444455556666}";

std::optional<std::string> secretService() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!InSecretService() || bus == nullptr) return std::nullopt;
  return std::string(bus);
}

class LoginFake : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    if (HasFatalFailure()) return;
    bed_->Fake().AddRoute(UserRoute(kLoginAccount, "Ada Lovelace"));
  }

  EnvOverrides env(const std::string& bus) { return {{"DBUS_SESSION_BUS_ADDRESS", bus}}; }

  // The stored state after a successful sign-in of the login "work".
  void expectSaved(const std::string& token) {
    std::string config = ReadFile(ConfigPath());
    auto doc = json::Parse(config);
    ASSERT_TRUE(doc) << config;
    EXPECT_EQ(doc->Find("schema_version")->Str(), "quinda.config.v2");
    const json::Value* work = doc->Find("profiles")->Find("work");
    ASSERT_NE(work, nullptr) << config;
    EXPECT_EQ(work->Find("auth_type")->Str(), "api-token");
    EXPECT_EQ(work->Find("account_uuid")->Str(), kLoginAccount);
    EXPECT_EQ(config.find(token), std::string::npos);

    std::string labels = ReadFile(ConfigDir() + "/account-labels.json");
    EXPECT_NE(labels.find("Ada Lovelace"), std::string::npos) << labels;

    auth::KeyringVault vault;
    auto gen = auth::activeCredentialGeneration(vault, "work");
    ASSERT_TRUE(gen && gen->found);
    auto stored = auth::readCredentialGeneration(vault, "work", gen->generation);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->AccessToken, token);
    EXPECT_EQ(stored->Username, "ada@example.com");
    (void)vault.Delete(auth::kVaultService, auth::credentialPointerAccount("work"));
    (void)auth::deleteCredentialGeneration(vault, "work", gen->generation);
  }
};

TEST_F(LoginFake, KeyringScriptSignsInAndSaves) {
  auto bus = secretService();
  if (!bus) GTEST_SKIP() << "needs QUINDA_IN_SECRET_SERVICE=1 and a session bus";
  auto r = bed_->Run(QUINDA_BINARY,
                     {"login", "--name", "work", "--type", "api-token", "--username",
                      "ada@example.com", "-o", "json"},
                     env(*bus), "script-token-1\n");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.spawn_error;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("script-token-1"), std::string::npos);
  auto envl = json::Parse(r.out);
  ASSERT_TRUE(envl) << r.out;
  EXPECT_EQ(envl->Find("command")->Str(), "auth.login");
  EXPECT_EQ(envl->Find("data")->Find("account_label")->Find("label")->Str(), "Ada Lovelace");
  // The token went to Bitbucket as the API token's Basic credential.
  auto requests = bed_->Fake().Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.front().Header("Authorization").value_or("").starts_with("Basic "));
  expectSaved("script-token-1");
}

// The saved login then serves later commands on its own: no environment
// credential, the secret read back from the Secret Service.
TEST_F(LoginFake, KeyringSavedLoginServesLaterCommands) {
  auto bus = secretService();
  if (!bus) GTEST_SKIP() << "needs QUINDA_IN_SECRET_SERVICE=1 and a session bus";
  auto login = bed_->Run(QUINDA_BINARY,
                         {"login", "--name", "work", "--type", "api-token", "--username",
                          "ada@example.com", "-o", "json"},
                         env(*bus), "saved-token-3\n");
  ASSERT_EQ(login.exit_code, 0) << login.err << login.spawn_error;
  const size_t before = bed_->Fake().Requests().size();

  auto api =
      bed_->Run(QUINDA_BINARY, {"api", "request", "GET", "/2.0/user", "-o", "json"}, env(*bus));
  ASSERT_EQ(api.exit_code, 0) << api.err << api.spawn_error;
  EXPECT_EQ(At(ParseOrNull(api.out), "data.uuid"), std::string("\"") + kLoginAccount + "\"");
  auto requests = bed_->Fake().Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().target, "/2.0/user");
  EXPECT_EQ(requests.back().Header("Authorization"),
            "Basic " + base64::StdEncode("ada@example.com:saved-token-3"));

  auto status = bed_->Run(QUINDA_BINARY, {"auth", "status", "-o", "json"}, env(*bus));
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(At(ParseOrNull(status.out), "context.profile"), R"("work")");

  auto logout = bed_->Run(QUINDA_BINARY, {"auth", "logout", "-o", "json"}, env(*bus));
  ASSERT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(At(ParseOrNull(logout.out), "data"),
            R"({"credential_removed":true,"profile_removed":false})");
  auth::KeyringVault vault;
  auto gen = auth::activeCredentialGeneration(vault, "work");
  ASSERT_TRUE(gen);
  EXPECT_FALSE(gen->found);

  auto after =
      bed_->Run(QUINDA_BINARY, {"api", "request", "GET", "/2.0/user", "-o", "json"}, env(*bus));
  EXPECT_NE(after.exit_code, 0) << after.out;
  EXPECT_EQ(bed_->Fake().Requests().size(), before + 1);
}

TEST_F(LoginFake, KeyringTerminalSessionSignsInAndSaves) {
  auto bus = secretService();
  if (!bus) GTEST_SKIP() << "needs QUINDA_IN_SECRET_SERVICE=1 and a session bus";
  // Standard input is the piped token, both output streams the terminal.
  TerminalSpec spec;
  spec.args = {"login", "--name", "work", "--type", "api-token", "--username", "ada@example.com"};
  spec.env = ChildEnvironment(*bed_, {{"DBUS_SESSION_BUS_ADDRESS", *bus}, {"TERM", "dumb"}});
  spec.stdin_on_terminal = false;
  spec.stdin_data = "terminal-token-2\n";
  spec.controlling = false;
  TerminalRun t = RunInTerminal(spec);
  const std::string& shown = t.out;
  ASSERT_EQ(t.exit_code, 0) << shown;
  // Output on a terminal is for people: the account, not an envelope, and no token.
  EXPECT_NE(shown.find("Ada Lovelace"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("quinda.v1"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("terminal-token-2"), std::string::npos) << shown;
  expectSaved("terminal-token-2");
}

// Ctrl-C at the hidden token prompt (a SIGINT from the terminal, which keeps
// its signal keys there) and at the organisation origin prompt cancels the
// prompt like any other: nothing is asked of Bitbucket, nothing is saved.
// The token is asked for only once the keychain could be read.
TEST_F(LoginFake, KeyringCtrlCAtTheTokenOrOriginPromptCancelsIt) {
  REQUIRE_SECRET_SERVICE();
  const struct {
    std::vector<std::string> args;
    std::string prompt;
  } cases[] = {
      {{"login", "--name", "work", "--type", "api-token", "--username", "ada@example.com",
        "--policy", "read-only"},
       "API token: "},
      {{"login", "--name", "work", "--type", "oauth", "--oauth-mode", "organization"},
       "Trusted organization OAuth service origin: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    TerminalSpec spec;
    spec.args = c.args;
    spec.args.insert(spec.args.end(), {"-o", "json"});
    spec.env = ChildEnvironment(*bed_, WithSessionBus({{"TERM", "xterm"}}));
    spec.stderr_on_terminal = false;
    spec.steps = {{c.prompt, "\x03", /*on_error_stream=*/true}};
    spec.timeout = std::chrono::seconds(15);
    TerminalRun t = RunInTerminal(spec);
    EXPECT_FALSE(t.timed_out) << t.out;
    EXPECT_EQ(t.exit_code, 130) << t.err;
    ASSERT_NE(t.err.find('{'), std::string::npos) << t.err;
    json::Value err = ParseOrNull(t.err.substr(t.err.find('{')));
    EXPECT_EQ(At(err, "code"), R"("prompt_canceled")") << t.err;
    ASSERT_TRUE(t.final_modes.has_value());
    EXPECT_NE(t.final_modes->c_lflag & ECHO, 0u);
  }
  EXPECT_TRUE(bed_->Fake().Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
}

TEST_F(LoginFake, ScriptWithoutUsernameFailsBeforeAnyRequest) {
  auto r = bed_->Run(QUINDA_BINARY, {"login", "--type", "api-token", "-o", "json"}, {}, "tok\n");
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("invalid_username"), std::string::npos) << r.err;
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

// An expected repository UUID with no repository to bind could be checked
// against nothing: refused before the token is read or sent.
TEST_F(LoginFake, AnExpectedRepositoryUUIDWithoutARepositoryIsRefusedBeforeSigningIn) {
  auto r =
      bed_->Run(QUINDA_BINARY,
                {"login", "--name", "work", "--type", "api-token", "--username", "ada@example.com",
                 "--expected-repo-uuid", "{11111111-2222-3333-4444-555555555555}", "-o", "json"},
                {}, "tok\n");
  EXPECT_EQ(r.exit_code, 2) << r.err;
  auto err = json::Parse(r.err);
  ASSERT_TRUE(err) << r.err;
  EXPECT_EQ(err->Find("code")->Str(), "invalid_expected-repo-uuid");
  EXPECT_TRUE(bed_->Fake().Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
}

// The words of the README's example that begins with start: its lines up to
// the first that does not end in a backslash, split at blanks (the examples
// quote nothing that holds one), from the word after "quinda" on.
std::vector<std::string> readmeExample(const std::string& start) {
  const std::string readme = ReadFile(std::string(QUINDA_SOURCE_DIR) + "/README.md");
  size_t at = readme.find(start);
  if (at == std::string::npos) return {};
  std::string text;
  for (;;) {
    size_t end = readme.find('\n', at);
    std::string line = readme.substr(at, end - at);
    const bool more = !line.empty() && line.back() == '\\';
    text += more ? line.substr(0, line.size() - 1) : line;
    if (!more || end == std::string::npos) break;
    at = end + 1;
  }
  std::vector<std::string> words;
  bool after = false;
  std::istringstream in(text.substr(text.find("quinda ")));
  for (std::string w; in >> w;) {
    if (after) words.push_back(w);
    after = true;
  }
  return words;
}

// The README's first steps in the order it gives them: the scripted sign-in
// makes a login that the agent connection after it may use.
TEST_F(LoginFake, KeyringReadmeExamplesRunInOrder) {
  auto bus = secretService();
  if (!bus) GTEST_SKIP() << "needs QUINDA_IN_SECRET_SERVICE=1 and a session bus";
  std::vector<std::string> login = readmeExample("printf '%s\\n' \"$TOKEN\" | quinda login");
  ASSERT_FALSE(login.empty()) << "the README has no scripted sign-in";
  auto signedIn = bed_->Run(QUINDA_BINARY, login, env(*bus), "readme-token-1\n");
  ASSERT_EQ(signedIn.exit_code, 0) << signedIn.err;

  std::vector<std::string> setup = readmeExample("quinda mcp setup --profile");
  ASSERT_FALSE(setup.empty()) << "the README has no agent connection";
  auto saved = bed_->Run(QUINDA_BINARY, setup, env(*bus));
  EXPECT_EQ(saved.exit_code, 0) << saved.out << saved.err;

  // Bitbucket refuses the saved token: a read on a terminal shows the lines
  // the README shows, and the sign-in they name, run as shown with a new
  // token, replaces it.
  const std::string readme = ReadFile(std::string(QUINDA_SOURCE_DIR) + "/README.md");
  const std::string refusal = "quinda: Bitbucket returned HTTP 401\n";
  const size_t shownAt = readme.find(refusal);
  ASSERT_NE(shownAt, std::string::npos) << "the README shows no refused token";
  const size_t nextAt = readme.find_first_not_of(' ', shownAt + refusal.size());
  const std::string next = readme.substr(nextAt, readme.find('\n', nextAt) + 1 - nextAt);
  Route refused;
  refused.path = "*";
  refused.when = [](const RecordedRequest& r) {
    return r.Header("Authorization").value_or("") ==
           "Basic " + base64::StdEncode("you@example.com:readme-token-1");
  };
  refused.reply.status = 401;
  bed_->Fake().ClearRoutes();  // the refusal comes first, before the account
  bed_->Fake().AddRoute(refused);
  bed_->Fake().AddRoute(UserRoute(kLoginAccount, "Ada Lovelace"));
  TerminalSpec spec;
  spec.args = {"api", "request", "GET", "/2.0/user"};
  spec.env = ChildEnvironment(*bed_, {{"DBUS_SESSION_BUS_ADDRESS", *bus}, {"TERM", "xterm"}});
  spec.stdin_on_terminal = false;
  spec.rows = 24;
  spec.columns = 80;
  TerminalRun t = RunInTerminal(spec);
  EXPECT_EQ(t.exit_code, 3) << t.Text();
  EXPECT_NE(t.Text().find(refusal + "  " + next), std::string::npos) << t.Text() << next;
  std::vector<std::string> replace = readmeExample("replace it with: quinda");
  ASSERT_FALSE(replace.empty()) << "the README names no sign-in that replaces the token";
  for (std::string& word : replace) std::erase(word, '\'');
  auto replaced = bed_->Run(QUINDA_BINARY, replace, env(*bus), "readme-token-2\n");
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  auto read =
      bed_->Run(QUINDA_BINARY, {"api", "request", "GET", "/2.0/user", "-o", "json"}, env(*bus));
  EXPECT_EQ(read.exit_code, 0) << read.err;

  auth::KeyringVault vault;
  auto named = std::find(login.begin(), login.end(), "--name");
  ASSERT_TRUE(named != login.end() && named + 1 != login.end());
  const std::string name = *(named + 1);
  auto gen = auth::activeCredentialGeneration(vault, name);
  ASSERT_TRUE(gen && gen->found);
  (void)vault.Delete(auth::kVaultService, auth::credentialPointerAccount(name));
  (void)auth::deleteCredentialGeneration(vault, name, gen->generation);
}

// Inside scripts/with-secret-service --locked: the login keyring exists, with
// this password, and the daemon the bus starts on demand keeps it locked.
std::optional<std::string> lockedKeyringPassword() {
  const char* locked = std::getenv("QUINDA_SECRET_SERVICE_LOCKED");
  const char* password = std::getenv("QUINDA_TEST_KEYRING_PASSWORD");
  if (locked == nullptr || std::string_view(locked) != "1" || password == nullptr) {
    return std::nullopt;
  }
  return std::string(password);
}

// The unlocking step a locked keyring's message gives, as a person would
// paste it into a terminal.
std::string unlockStep(const std::string& message) {
  const std::string from = "from a terminal run ";
  const size_t start = message.find(from);
  if (start == std::string::npos) return "";
  const size_t end = message.find(") and run the command again", start);
  if (end == std::string::npos) return "";
  return message.substr(start + from.size(), end - start - from.size());
}

// A session whose keyring is locked (over SSH, with no display for the
// keyring's own prompt): a saved login's read and a new sign-in both say the
// keyring is locked, the sign-in before it asks for the token, and the step
// they give, run as given with the password typed in, unlocks it.
TEST_F(LoginFake, LockedSecretServiceIsNamedWithAStepThatUnlocksIt) {
  auto bus = secretService();
  auto password = lockedKeyringPassword();
  if (!bus || !password) GTEST_SKIP() << "needs scripts/with-secret-service --locked";
  EnvOverrides session = env(*bus);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) session["XDG_RUNTIME_DIR"] = runtime;

  SeedAPITokenLogin("read-only");
  auto read =
      bed_->Run(QUINDA_BINARY, {"api", "request", "GET", "/2.0/user", "-o", "json"}, session);
  EXPECT_EQ(read.exit_code, 3) << read.err;
  EXPECT_NE(read.err.find("credential_vault_unavailable"), std::string::npos) << read.err;
  EXPECT_NE(read.err.find("default keyring is locked"), std::string::npos) << read.err;

  auto login = bed_->Run(QUINDA_BINARY,
                         {"login", "--name", "work", "--type", "api-token", "--username",
                          "ada@example.com", "-o", "json"},
                         session, "locked-token-1\n");
  EXPECT_EQ(login.exit_code, 3) << login.err;
  EXPECT_NE(login.err.find("default keyring is locked"), std::string::npos) << login.err;
  EXPECT_TRUE(bed_->Fake().Requests().empty());  // the token was never sent

  // The step, pasted as the record gives it (its JSON text unescaped by the
  // parse), with the password typed at its prompt.
  auto record = json::Parse(login.err);
  ASSERT_TRUE(record) << login.err;
  const json::Value* message = record->Find("message");
  ASSERT_NE(message, nullptr) << login.err;
  const std::string step = unlockStep(std::string(message->Str()));
  ASSERT_NE(step, "") << message->Str();
  EXPECT_NE(step.find("gnome-keyring-daemon --replace --unlock"), std::string::npos) << step;
  const std::string script = bed_->Home() + "/unlock.sh";
  const std::string typed = bed_->Home() + "/typed";
  WriteFile(script, step + "\n");
  WriteFile(typed, *password + "\n");
  ASSERT_EQ(std::system(("bash '" + script + "' < '" + typed + "'").c_str()), 0) << step;

  // A first sign-in now, as on a new machine.
  ASSERT_EQ(std::remove(ConfigPath().c_str()), 0);

  auto again = bed_->Run(QUINDA_BINARY,
                         {"login", "--name", "work", "--type", "api-token", "--username",
                          "ada@example.com", "-o", "json"},
                         session, "unlocked-token-2\n");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto api =
      bed_->Run(QUINDA_BINARY, {"api", "request", "GET", "/2.0/user", "-o", "json"}, session);
  EXPECT_EQ(api.exit_code, 0) << api.err;
  expectSaved("unlocked-token-2");
}

// A Secret Service with no keyring at all (a daemon that was never given a
// password, as on a new machine over SSH): a saved login's read and a new
// sign-in both say that there is no default keyring, the sign-in before it
// asks for the token, so the token is never sent; the step they give, run as
// given with a password typed in, makes the keyring, and the sign-in saves.
TEST_F(LoginFake, NoDefaultCollectionIsNamedBeforeTheTokenWithAStepThatMakesOne) {
  auto bus = secretService();
  const char* none = std::getenv("QUINDA_SECRET_SERVICE_NO_KEYRING");
  if (!bus || none == nullptr || std::string_view(none) != "1") {
    GTEST_SKIP() << "needs scripts/with-secret-service --no-keyring";
  }
  EnvOverrides session = env(*bus);
  const std::string missing = "The Secret Service has no default keyring";

  SeedAPITokenLogin("read-only");
  auto read =
      bed_->Run(QUINDA_BINARY, {"api", "request", "GET", "/2.0/user", "-o", "json"}, session);
  EXPECT_EQ(read.exit_code, 3) << read.err;
  EXPECT_NE(read.err.find("credential_vault_unavailable"), std::string::npos) << read.err;
  EXPECT_NE(read.err.find(missing), std::string::npos) << read.err;
  ASSERT_EQ(std::remove(ConfigPath().c_str()), 0);

  auto login = bed_->Run(QUINDA_BINARY,
                         {"login", "--name", "work", "--type", "api-token", "--username",
                          "ada@example.com", "-o", "json"},
                         session, "first-token-1\n");
  EXPECT_EQ(login.exit_code, 3) << login.err;
  EXPECT_NE(login.err.find(missing), std::string::npos) << login.err;
  EXPECT_TRUE(bed_->Fake().Requests().empty());  // the token was never sent
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));

  auto record = json::Parse(login.err);
  ASSERT_TRUE(record) << login.err;
  const json::Value* message = record->Find("message");
  ASSERT_NE(message, nullptr) << login.err;
  const std::string step = unlockStep(std::string(message->Str()));
  ASSERT_NE(step, "") << message->Str();
  const std::string script = bed_->Home() + "/make-keyring.sh";
  const std::string typed = bed_->Home() + "/typed";
  WriteFile(script, step + "\n");
  WriteFile(typed, "a-new-keyring-password\n");
  ASSERT_EQ(std::system(("bash '" + script + "' < '" + typed + "'").c_str()), 0) << step;

  auto again = bed_->Run(QUINDA_BINARY,
                         {"login", "--name", "work", "--type", "api-token", "--username",
                          "ada@example.com", "-o", "json"},
                         session, "first-token-2\n");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  expectSaved("first-token-2");
}

TEST_F(LoginFake, KeyringOverlongTokenIsRefused) {
  auto bus = secretService();
  if (!bus) GTEST_SKIP() << "needs QUINDA_IN_SECRET_SERVICE=1 and a session bus";
  auto r = bed_->Run(QUINDA_BINARY,
                     {"login", "--name", "work", "--type", "api-token", "--username",
                      "ada@example.com", "-o", "json"},
                     env(*bus), std::string(65537, 't'));
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("secret_too_long"), std::string::npos) << r.err;
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

}  // namespace
}  // namespace quinda::testbed::e2e
