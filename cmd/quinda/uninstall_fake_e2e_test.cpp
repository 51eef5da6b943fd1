// `quinda uninstall` through the built program, run as an ordinary user (the
// command refuses root) with that user's own private Secret Service: the dry
// run removes nothing, and a data-only cleanup removes exactly the inventory:
// the program's folders and its keychain items, nothing beside them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/json/parse.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/testbed/runner.hpp"

namespace quinda {
namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kUser = 65534;

std::string section(const std::string& out, const std::string& name) {
  auto start = out.find("== " + name + "\n");
  if (start == std::string::npos) return "";
  start += name.size() + 4;
  auto end = out.find("\n== ", start);
  return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A home of the ordinary user with the program's two folders and files of
// other programs beside them.
void makeHome(const testsupport::TempDir& dir, const std::string& home) {
  ::chmod(dir.Path().c_str(), 0755);
  fs::create_directories(home + "/.config/quinda/locks");
  fs::create_directories(home + "/.cache/quinda");
  fs::create_directories(home + "/tmp");
  fs::create_directories(home + "/.local/share/keyrings");
  sys::testing::WriteFile(home + "/.config/quinda/config.json",
                          R"({"schema_version":"quinda.config.v1","profiles":{"work":)"
                          R"({"policy":"admin","auth_type":"api-token","username":"u"}}})",
                          0600);
  sys::testing::WriteFile(home + "/.config/quinda/locks/work.lock", "", 0600);
  sys::testing::WriteFile(home + "/.cache/quinda/update-cache.json", "{}", 0600);
  sys::testing::WriteFile(home + "/.config/other-program.conf", "kept", 0600);
  sys::testing::WriteFile(home + "/notes.txt", "kept", 0600);
  for (const auto& e : fs::recursive_directory_iterator(dir.Path())) {
    ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
  }
  ::chmod((home + "/.config/quinda").c_str(), 0700);
}

// The ordinary user's environment, its folders in the fixture home.
std::map<std::string, std::string> userEnvironment(const std::string& home) {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", home},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_CACHE_HOME", home + "/.cache"},
          {"XDG_DATA_HOME", home + "/.local/share"},
          {"TMPDIR", home + "/tmp"},
          {"TERM", "dumb"},
          {"LANG", "C"}};
}

// Both tests run the program as the same ordinary user, and a cleanup refuses
// while another program of its user runs; the shards of this binary run at
// the same time, so the tests take turns through a lock of the machine.
class userTurn {
 public:
  userTurn()
      : fd_(::open("/tmp/quinda-uninstall-e2e-user.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                   0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~userTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  userTurn(const userTurn&) = delete;
  userTurn& operator=(const userTurn&) = delete;

 private:
  int fd_;
};

bool canRunAsUser() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 &&
         ::access("/usr/bin/secret-tool", X_OK) == 0;
}

// A bash script run as the ordinary user in the fixture home, inside a
// Secret Service of its own.
testbed::RunResult runAsUser(const std::string& home, const std::string& script) {
  testbed::RunSpec spec;
  spec.program = "/usr/bin/setpriv";
  spec.args = {"--reuid=65534",
               "--regid=65534",
               "--clear-groups",
               "--",
               std::string(QUINDA_SOURCE_DIR) + "/scripts/with-secret-service",
               "/bin/bash",
               "-c",
               script};
  spec.env = userEnvironment(home);
  spec.cwd = home;
  spec.timeout = std::chrono::seconds(120);
  return testbed::RunProgram(spec);
}

TEST(UninstallProgram, DryRunAndDataOnlyCleanupAsAnOrdinaryUser) {
  if (!canRunAsUser()) GTEST_SKIP() << "needs root (to run as another user), setpriv, secret-tool";
  userTurn turn;
  testsupport::TempDir dir("quinda-uninstall-e2e");
  const std::string home = dir / "home";
  makeHome(dir, home);
  const std::string q = QUINDA_BINARY;
  const std::string script =
      "printf one | secret-tool store --label=a service quinda account profile:work\n"
      "printf two | secret-tool store --label=b service quinda account secret:deploy\n"
      "printf kept | secret-tool store --label=c service another-program account x\n"
      "echo '== dry-run'; '" +
      q +
      "' uninstall --dry-run -o text; echo \"rc=$?\"\n"
      "echo '== dry-json'; '" +
      q +
      "' uninstall --dry-run -o json; echo \"rc=$?\"\n"
      "echo '== cleanup'; '" +
      q +
      "' uninstall --data-only --yes -o json; echo \"rc=$?\"\n"
      "echo '== after'; secret-tool lookup service quinda account profile:work; "
      "secret-tool lookup service another-program account x; echo\n";
  testbed::RunResult run = runAsUser(home, script);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  std::string dry = section(run.out, "dry-run");
  EXPECT_NE(dry.find("Removal preview only. Nothing was removed.\n\nSaved logins: 1 (not a "
                     "credential count).\nFolder \"" +
                     home +
                     "/.config/quinda\": Present and "
                     "inspected. Observed 2 files,"),
            std::string::npos)
      << dry << run.err;
  EXPECT_NE(dry.find("/keyrings/login.keyring\": Quinda credential entries are present"),
            std::string::npos)
      << dry;
  EXPECT_NE(dry.find("rc=0"), std::string::npos);
  std::string json_text = section(run.out, "dry-json");
  auto envelope = json::Parse(json_text.substr(0, json_text.rfind("\nrc=")));
  ASSERT_TRUE(envelope) << json_text;
  const json::Value* data = envelope->Find("data");
  EXPECT_EQ(data->Find("blockers")->Items().size(), 1u) << json_text;
  EXPECT_TRUE(data->Find("credentials")->Find("complete")->AsBool()) << json_text;

  std::string cleanup = section(run.out, "cleanup");
  EXPECT_NE(cleanup.find("\nrc=0"), std::string::npos) << cleanup << run.err;
  auto result = json::Parse(cleanup.substr(0, cleanup.rfind("\nrc=")));
  ASSERT_TRUE(result) << cleanup << run.err;
  EXPECT_EQ(result->Find("command")->Str(), "uninstall.cleanup");
  EXPECT_EQ(result->Find("data")->Find("state")->Str(), "complete");
  EXPECT_EQ(section(run.out, "after"), "kept\n") << run.out;

  EXPECT_FALSE(fs::exists(home + "/.config/quinda"));
  EXPECT_FALSE(fs::exists(home + "/.cache/quinda"));
  EXPECT_EQ(sys::testing::ReadFile(home + "/.config/other-program.conf"), "kept");
  EXPECT_EQ(sys::testing::ReadFile(home + "/notes.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(home + "/.cache"));
}

// The GNU Stow layout: ~/.config/quinda a link of the user's into a dotfiles
// folder. The cleanup removes the folder where it lives and the link with
// it, says so, and the next command starts afresh instead of refusing a link
// that leads nowhere.
TEST(UninstallProgram, DataOnlyCleanupOfALinkedFolderRemovesTheLinkToo) {
  if (!canRunAsUser()) GTEST_SKIP() << "needs root (to run as another user), setpriv, secret-tool";
  userTurn turn;
  testsupport::TempDir dir("quinda-uninstall-stow");
  const std::string home = dir / "home";
  makeHome(dir, home);
  fs::create_directories(home + "/dotfiles");
  fs::rename(home + "/.config/quinda", home + "/dotfiles/quinda");
  ASSERT_EQ(::symlink("../dotfiles/quinda", (home + "/.config/quinda").c_str()), 0);
  ASSERT_EQ(::lchown((home + "/.config/quinda").c_str(), kUser, kUser), 0);
  ASSERT_EQ(::lchown((home + "/dotfiles").c_str(), kUser, kUser), 0);
  const std::string q = QUINDA_BINARY;
  const std::string script = "echo '== cleanup'; '" + q +
                             "' uninstall --data-only --yes -o json; echo \"rc=$?\"\n"
                             "echo '== after'; '" +
                             q + "' capabilities -o json >/dev/null; echo \"rc=$?\"\n";
  testbed::RunResult run = runAsUser(home, script);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::string cleanup = section(run.out, "cleanup");
  ASSERT_NE(cleanup.find("\nrc=0"), std::string::npos) << cleanup << run.err;
  auto result = json::Parse(cleanup.substr(0, cleanup.rfind("\nrc=")));
  ASSERT_TRUE(result) << cleanup;
  EXPECT_EQ(result->Find("data")->Find("state")->Str(), "complete") << cleanup;
  const json::Value* link = result->Find("data")->Find("removed_link");
  ASSERT_NE(link, nullptr) << cleanup;
  EXPECT_EQ(link->Str(), home + "/.config/quinda");
  EXPECT_FALSE(fs::exists(home + "/dotfiles/quinda"));
  EXPECT_TRUE(fs::is_directory(home + "/dotfiles"));
  EXPECT_EQ(section(run.out, "after"), "rc=0\n") << run.out << run.err;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home + "/.config/quinda")));
  EXPECT_EQ(sys::testing::ReadFile(home + "/.config/other-program.conf"), "kept");
}

// SIGINT while the Secret Service is stopped (SIGSTOP) and the dry run, or
// the data-only cleanup, inspects the keyring for the saved login's items:
// the keychain tool's call is the one bounded call into the Secret Service
// that the credential store makes, so the interrupt ends it within a second,
// and the run as interrupted: nothing is said about the keyring, and nothing
// is removed.
TEST(UninstallProgram, AnInterruptEndsTheKeyringStepOfAStoppedSecretService) {
  if (!canRunAsUser()) GTEST_SKIP() << "needs root (to run as another user), setpriv, secret-tool";
  userTurn turn;
  for (const char* run_args : {"--dry-run", "--data-only --yes"}) {
    SCOPED_TRACE(run_args);
    testsupport::TempDir dir("quinda-uninstall-stopped");
    const std::string home = dir / "home";
    makeHome(dir, home);
    const std::string pidFile = home + "/quinda.pid";
    const std::string script =
        "printf one | secret-tool store --label=a service quinda account profile:work\n"
        "daemon=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus "
        "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "
        "string:org.freedesktop.secrets | awk '/uint32/ { print $2 }')\n"
        "kill -STOP \"$daemon\"\n'" +
        std::string(QUINDA_BINARY) + "' uninstall " + run_args + " -o json >/dev/null 2>'" + home +
        "/err.json' &\necho $! > '" + pidFile + ".new' && mv '" + pidFile + ".new' '" + pidFile +
        "'\nwait $!; echo \"rc=$?\"\nkill -CONT \"$daemon\"\n";
    testbed::e2e::Background b =
        testbed::e2e::Spawn("/usr/bin/setpriv",
                            {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                             std::string(QUINDA_SOURCE_DIR) + "/scripts/with-secret-service",
                             "/bin/bash", "-c", script},
                            userEnvironment(home), home);
    ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(pidFile); },
                                        std::chrono::seconds(60), std::chrono::milliseconds(20)));
    const pid_t pid = static_cast<pid_t>(std::stol(sys::testing::ReadFile(pidFile)));
    EXPECT_TRUE(testsupport::Eventually([&] { return testbed::e2e::TalksDBus(pid); },
                                        std::chrono::seconds(30), std::chrono::milliseconds(20)))
        << "the run never asked the Secret Service";
    ::kill(pid, SIGINT);
    // Gone, or a zombie its shell has yet to reap.
    auto ended = [&] {
      const std::string stat = sys::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
      const std::size_t close = stat.rfind(')');
      return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
    };
    EXPECT_TRUE(testsupport::Eventually(ended, std::chrono::seconds(1)))
        << "the interrupt did not end the wait for the Secret Service";
    testbed::RunResult run = testbed::e2e::Finish(b, std::chrono::seconds(60));
    const std::string err = sys::testing::ReadFile(home + "/err.json");
    EXPECT_THAT(run.out, HasSubstr("rc=130")) << run.out << run.err << err;
    EXPECT_EQ(testbed::e2e::At(testbed::e2e::ParseOrNull(err), "code"), R"("request_interrupted")")
        << err;
    for (const char* word : {"Secret Service", "keyring", "Keychain", "unavailable"}) {
      EXPECT_THAT(err, Not(HasSubstr(word))) << err;
    }
    EXPECT_EQ(sys::testing::ReadFile(home + "/.config/quinda/locks/work.lock"), "");
    EXPECT_TRUE(fs::exists(home + "/.config/quinda/config.json"));
    EXPECT_TRUE(fs::exists(home + "/.cache/quinda/update-cache.json"));
  }
}

}  // namespace
}  // namespace quinda

namespace quinda {
namespace {

// In a terminal the cleanup shows its preview and asks; only "y" or "yes" goes on.
TEST(UninstallProgram, TheTerminalConfirmationShowsThePreview) {
  if (!canRunAsUser()) GTEST_SKIP() << "needs root (to run as another user), setpriv, secret-tool";
  userTurn turn;
  testsupport::TempDir dir("quinda-uninstall-tty");
  const std::string home = dir / "home";
  makeHome(dir, home);
  const std::string q = QUINDA_BINARY;
  // A private session bus without the helper script's error filter, so that
  // the program's error stream stays the terminal.
  const std::string script =
      "eval \"$(printf '\\n' | gnome-keyring-daemon --unlock --components=secrets --daemonize "
      "2>/dev/null)\"; printf one | secret-tool store --label=a service quinda account "
      "profile:work; '" +
      q + "' uninstall --data-only -o text; echo \"declined=$?\"; '" + q +
      "' uninstall --data-only -o text; echo \"confirmed=$?\"; kill \"$GNOME_KEYRING_PID\"";
  testbed::e2e::TerminalSpec spec;
  spec.program = "/usr/bin/setpriv";
  spec.args = {"--reuid=65534",
               "--regid=65534",
               "--clear-groups",
               "--",
               "/usr/bin/dbus-run-session",
               "--",
               "/bin/bash",
               "-c",
               script};
  spec.env = userEnvironment(home);
  spec.cwd = home;
  spec.timeout = std::chrono::seconds(60);
  const std::string ask = "Confirm remove this user's Quinda logins and local data? (y/N)";
  spec.steps = {{ask, "n\n"}, {ask, "yes\n"}};
  testbed::e2e::TerminalRun run = testbed::e2e::RunInTerminal(spec);
  const std::string text = run.Text();
  ASSERT_EQ(run.steps_done, 2u) << text;
  EXPECT_NE(text.find("Remove this user's Quinda data? This cannot be undone.\nSaved logins: 1. "
                      "This is not a count of stored credential entries.\nFolder \"" +
                      home + "/.config/quinda\": 2 observed files.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("remove this user's Quinda logins and local data canceled; nothing was "
                      "published"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("declined=9"), std::string::npos) << text;
  EXPECT_NE(text.find("Removed the selected local data and Quinda credentials for this user."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("confirmed=0"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(home + "/.config/quinda"));
  EXPECT_EQ(sys::testing::ReadFile(home + "/notes.txt"), "kept");
}

}  // namespace
}  // namespace quinda

namespace quinda {
namespace {

// The configuration folder as an ordinary user finds it: each way it can be
// unsafe is refused by a command with the path at fault and what mends it,
// the removal preview names the same, and nothing is changed; a folder kept
// elsewhere and linked in by the user (the GNU Stow layout) is used.
TEST(UninstallProgram, RefusalsOfTheConfigurationFolderNameThePathAndTheMend) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root (to run as another user) and setpriv";
  }
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* name;
    // Lays out the case in the home; gives XDG_CONFIG_HOME when it is not
    // the home's .config.
    std::function<std::string(const std::string& dir, const std::string& home)> setup;
    std::string refusal;  // what the command says, DIR and HOME replaced; empty: it runs
    bool inPreview;       // the removal preview names it too
  };
  auto lock = [](const std::string& home) { return home + "/.config/quinda/.usage.lock"; };
  const Case cases[] = {
      {"configuration base a link that leads nowhere",
       [](const std::string&, const std::string& home) {
         EXPECT_EQ(::symlink((home + "/nowhere").c_str(), (home + "/cfg").c_str()), 0);
         EXPECT_EQ(::lchown((home + "/cfg").c_str(), kUser, kUser), 0);
         return home + "/cfg";
       },
       "HOME/cfg is a symbolic link to HOME/nowhere, which does not exist.", true},
      {"configuration base a link into another user's folder",
       [](const std::string& dir, const std::string& home) {
         fs::create_directories(dir + "/other/quinda");
         EXPECT_EQ(::chown((dir + "/other").c_str(), kOther, kOther), 0);
         EXPECT_EQ(::chown((dir + "/other/quinda").c_str(), kOther, kOther), 0);
         ::chmod((dir + "/other/quinda").c_str(), 0700);
         EXPECT_EQ(::symlink((dir + "/other").c_str(), (home + "/cfg").c_str()), 0);
         EXPECT_EQ(::lchown((home + "/cfg").c_str(), kUser, kUser), 0);
         return home + "/cfg";
       },
       "HOME/cfg is a symbolic link to DIR/other, which belongs to another user (uid 4242), so "
       "what it holds is not yours and Quinda will not use it. Remove the link (rm HOME/cfg) or "
       "point it at a folder of your own (ln -sfn <folder> HOME/cfg)",
       true},
      {"the folder a link of the user's to a folder of root's",
       [](const std::string& dir, const std::string& home) {
         fs::create_directories(dir + "/roots");
         EXPECT_EQ(::symlink((dir + "/roots").c_str(), (home + "/.config/quinda.linked").c_str()),
                   0);
         fs::remove_all(home + "/.config/quinda");
         fs::rename(home + "/.config/quinda.linked", home + "/.config/quinda");
         EXPECT_EQ(::lchown((home + "/.config/quinda").c_str(), kUser, kUser), 0);
         return std::string();
       },
       "HOME/.config/quinda is a symbolic link to DIR/roots, which belongs to another user (uid "
       "0), so what it holds is not yours and Quinda will not use it. Remove the link (rm "
       "HOME/.config/quinda) or point it at a folder of your own",
       true},
      {"the folder a link of the user's to root's home",
       [](const std::string&, const std::string& home) {
         fs::remove_all(home + "/.config/quinda");
         EXPECT_EQ(::symlink("/root", (home + "/.config/quinda").c_str()), 0);
         EXPECT_EQ(::lchown((home + "/.config/quinda").c_str(), kUser, kUser), 0);
         return std::string();
       },
       "HOME/.config/quinda is a symbolic link to /root, which belongs to another user (uid 0)",
       true},
      {"a base two folders below a missing one",
       [](const std::string&, const std::string& home) { return home + "/missing/below"; },
       "HOME/missing does not exist, nor, below it, HOME/missing/below, which holds the "
       "configuration folder. Create them (mkdir -p -m 0700 HOME/missing/below)",
       false},
      {"the folder owned by root",
       [](const std::string&, const std::string& home) {
         EXPECT_EQ(::chown((home + "/.config/quinda").c_str(), 0, 0), 0);
         return std::string();
       },
       "HOME/.config/quinda belongs to another user (uid 0), so what it holds may not be "
       "yours. If it holds your own settings, take it back (sudo chown -R \"$USER\" "
       "HOME/.config/quinda)",
       true},
      {"the lock file owned by root",
       [&](const std::string&, const std::string& home) {
         sys::testing::WriteFile(lock(home), "", 0600);
         return std::string();
       },
       "HOME/.config/quinda/.usage.lock belongs to another user (uid 0). Remove it (sudo rm "
       "HOME/.config/quinda/.usage.lock)",
       true},
      {"the lock file a link",
       [&](const std::string&, const std::string& home) {
         sys::testing::WriteFile(home + "/target", "", 0600);
         EXPECT_EQ(::lchown((home + "/target").c_str(), kUser, kUser), 0);
         EXPECT_EQ(::symlink((home + "/target").c_str(), lock(home).c_str()), 0);
         EXPECT_EQ(::lchown(lock(home).c_str(), kUser, kUser), 0);
         return std::string();
       },
       "HOME/.config/quinda/.usage.lock is a symbolic link, which Quinda does not follow here. "
       "Remove it (rm HOME/.config/quinda/.usage.lock)",
       true},
      {"a lock file that holds something, and that only others may read",
       [&](const std::string&, const std::string& home) {
         sys::testing::WriteFile(lock(home), "x", 0644);
         ::chmod(lock(home).c_str(), 0644);
         EXPECT_EQ(::chown(lock(home).c_str(), kUser, kUser), 0);
         return std::string();
       },
       "HOME/.config/quinda/.usage.lock is not empty (1 byte)", true},
      {"the folder a link of the user's to a folder of the user's",
       [](const std::string&, const std::string& home) {
         fs::create_directories(home + "/dotfiles");
         EXPECT_EQ(::chown((home + "/dotfiles").c_str(), kUser, kUser), 0);
         fs::rename(home + "/.config/quinda", home + "/dotfiles/quinda");
         EXPECT_EQ(
             ::symlink((home + "/dotfiles/quinda").c_str(), (home + "/.config/quinda").c_str()), 0);
         EXPECT_EQ(::lchown((home + "/.config/quinda").c_str(), kUser, kUser), 0);
         return std::string();
       },
       "", false},
  };
  userTurn turn;
  for (const Case& c : cases) {
    testsupport::TempDir dir("quinda-folder-e2e");
    const std::string home = dir / "home";
    makeHome(dir, home);
    std::string config = c.setup(dir.Path(), home);
    std::map<std::string, std::string> env = userEnvironment(home);
    if (!config.empty()) env["XDG_CONFIG_HOME"] = config;
    const std::string lockBefore = sys::testing::ReadFile(lock(home));
    struct stat lockStat {};
    const bool hadLock = ::lstat(lock(home).c_str(), &lockStat) == 0;

    auto run = [&](std::vector<std::string> words) {
      testbed::RunSpec spec;
      spec.program = "/usr/bin/setpriv";
      spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", QUINDA_BINARY};
      spec.args.insert(spec.args.end(), words.begin(), words.end());
      spec.env = env;
      spec.cwd = home;
      spec.timeout = std::chrono::seconds(60);
      return testbed::RunProgram(spec);
    };
    auto replaced = [&](std::string text) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"DIR", dir.Path()},
                                     std::pair<std::string, std::string>{"HOME", home}}) {
        for (size_t at; (at = text.find(from)) != std::string::npos;)
          text.replace(at, from.size(), to);
      }
      return text;
    };

    testbed::RunResult used = run({"capabilities", "-o", "json"});
    if (c.refusal.empty()) {
      EXPECT_EQ(used.exit_code, 0) << c.name << "\n" << used.err;
      EXPECT_TRUE(fs::is_regular_file(home + "/dotfiles/quinda/.usage.lock")) << c.name;
    } else {
      EXPECT_EQ(used.exit_code, 6) << c.name << "\n" << used.err;
      auto record = json::Parse(used.err);
      ASSERT_TRUE(record) << c.name << "\n" << used.err;
      EXPECT_EQ(record->Find("code")->Str(), "local_state_unavailable") << c.name;
      const std::string message(record->Find("message")->Str());
      EXPECT_NE(message.find(replaced(c.refusal)), std::string::npos) << c.name << "\n" << message;
      EXPECT_NE(message.find("Nothing was changed."), std::string::npos) << c.name;
      // Only the user's own configuration folder is ever offered to be taken
      // back; never a folder a link leads to or one on the way.
      if (message.find("chown") != std::string::npos) {
        EXPECT_NE(message.find("chown -R \"$USER\" " + home + "/.config/quinda)"),
                  std::string::npos)
            << c.name << "\n"
            << message;
      }
    }
    // Nothing was changed: the lock file is as it was (its mode too).
    struct stat after {};
    if (hadLock) {
      EXPECT_EQ(::lstat(lock(home).c_str(), &after), 0) << c.name;
      EXPECT_EQ(after.st_mode, lockStat.st_mode) << c.name;
      EXPECT_EQ(sys::testing::ReadFile(lock(home)), lockBefore) << c.name;
    }

    testbed::RunResult preview = run({"uninstall", "--dry-run", "-o", "json"});
    EXPECT_EQ(preview.exit_code, 0) << c.name << "\n" << preview.err;
    auto envelope = json::Parse(preview.out);
    ASSERT_TRUE(envelope) << c.name << "\n" << preview.out << preview.err;
    const json::Value& root = envelope->Find("data")->Find("roots")->Items()[0];
    if (c.inPreview) {
      const json::Value* detail = root.Find("detail");
      ASSERT_NE(detail, nullptr) << c.name << "\n" << preview.out;
      EXPECT_NE(detail->Str().find(replaced(c.refusal)), std::string::npos) << c.name << "\n"
                                                                            << detail->Str();
    } else if (c.refusal.empty()) {
      EXPECT_EQ(root.Find("path")->Str(), home + "/dotfiles/quinda") << c.name;
      EXPECT_EQ(root.Find("state")->Str(), "present") << c.name << "\n" << preview.out;
    }
  }
}

// A file system out of inodes while df -h shows free space: the refusal says
// inodes and names the place, both for the lock file a new configuration
// needs before any command runs and for a save. Each run mounts a small
// tmpfs in a mount namespace of its own.
TEST(UninstallProgram, NoFreeInodesAreNamedAsInodes) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare (to mount a file system with few inodes)";
  }
  testsupport::TempDir dir("quinda-inodes-e2e");
  const std::string mount = dir / "fs";
  fs::create_directories(mount);
  // inodes: how many the file system has; it then holds its root, cfg and
  // cfg/quinda, so 3 leave none for the lock file and 4 leave none past it.
  auto run = [&](int inodes, const std::string& words) {
    testbed::RunSpec spec;
    spec.program = "/usr/bin/unshare";
    spec.args = {"-m", "/bin/sh", "-c",
                 "mount -t tmpfs -o size=4m,nr_inodes=" + std::to_string(inodes) +
                     ",mode=0700 none '" + mount + "' && mkdir -m 700 '" + mount + "/cfg' '" +
                     mount + "/cfg/quinda' && exec '" + QUINDA_BINARY + "' " + words};
    spec.env = {{"PATH", "/usr/bin:/bin"},
                {"HOME", mount},
                {"XDG_CONFIG_HOME", mount + "/cfg"},
                {"XDG_CACHE_HOME", mount + "/cache"},
                {"QUINDA_NO_UPDATE_CHECK", "1"}};
    spec.timeout = std::chrono::seconds(60);
    return testbed::RunProgram(spec);
  };
  const std::string folder = mount + "/cfg/quinda";

  testbed::RunResult lock = run(3, "capabilities -o json");
  EXPECT_EQ(lock.exit_code, 6) << lock.err;
  EXPECT_THAT(lock.err, HasSubstr("Quinda could not create " + folder +
                                  "/.usage.lock, which every command needs: no free inodes are "
                                  "left on its file system (however much space is free). Remove "
                                  "some files on the file system of " +
                                  folder + " (df -i shows its inodes)"));

  testbed::RunResult save = run(4, "update settings --checks manual -o json");
  EXPECT_EQ(save.exit_code, 2) << save.err;
  EXPECT_THAT(save.err, HasSubstr("Could not save the update settings in " + folder +
                                  "/updates: no free inodes are left on its file system"));
  EXPECT_THAT(save.err, Not(HasSubstr("Free some disk space")));
}

}  // namespace
}  // namespace quinda

namespace quinda {
namespace {

// No Secret Service (no session bus, as under SSH, cron or CI, or a bus
// address where nothing listens): a configuration with no saved login can
// have nothing of a login in a keyring, so the data-only cleanup goes on and
// says how to clear what was stored by hand; with a saved login it refuses
// in this platform's words (the Secret Service, secret-tool), never the
// other platform's Keychain Access, and removes nothing.
TEST(UninstallProgram, WithoutASecretServiceOnlyASavedLoginStopsTheCleanup) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root (to run as another user) and setpriv";
  }
  userTurn turn;
  struct Case {
    const char* name;
    const char* bus;  // DBUS_SESSION_BUS_ADDRESS, or nullptr for none
    const char* profiles;
    int exit;
  };
  const Case cases[] = {
      {"no bus, no login", nullptr, "{}", 0},
      {"nothing on the bus, no login", "unix:path=/nonexistent/bus", "{}", 0},
      {"no bus, a saved login", nullptr,
       R"({"work":{"policy":"admin","auth_type":"api-token","username":"u"}})", 3},
      {"nothing on the bus, a saved login", "unix:path=/nonexistent/bus",
       R"({"work":{"policy":"admin","auth_type":"api-token","username":"u"}})", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("quinda-uninstall-nobus");
    const std::string home = dir / "home";
    makeHome(dir, home);
    sys::testing::WriteFile(
        home + "/.config/quinda/config.json",
        std::string(R"({"schema_version":"quinda.config.v1","profiles":)") + c.profiles + "}",
        0600);
    ASSERT_EQ(::lchown((home + "/.config/quinda/config.json").c_str(), kUser, kUser), 0);
    testbed::RunSpec spec;
    spec.program = "/usr/bin/setpriv";
    spec.args = {
        "--reuid=65534", "--regid=65534", "--clear-groups", "--", QUINDA_BINARY,
        "uninstall",     "--data-only",   "--yes",          "-o", c.exit == 0 ? "text" : "json"};
    spec.env = userEnvironment(home);
    if (c.bus != nullptr) spec.env["DBUS_SESSION_BUS_ADDRESS"] = c.bus;
    spec.cwd = home;
    spec.timeout = std::chrono::seconds(60);
    testbed::RunResult run = testbed::RunProgram(spec);
    EXPECT_EQ(run.exit_code, c.exit) << run.out << run.err;
    EXPECT_EQ(run.err.find("Keychain Access"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Keychain Access"), std::string::npos) << run.out;
    if (c.exit == 0) {
      EXPECT_NE(run.out.find("Removed the selected local data for this user."), std::string::npos)
          << run.out;
      EXPECT_NE(run.out.find("secret-tool clear service quinda"), std::string::npos) << run.out;
      EXPECT_FALSE(fs::exists(home + "/.config/quinda"));
      EXPECT_FALSE(fs::exists(home + "/.cache/quinda"));
    } else {
      auto err = json::Parse(run.err);
      ASSERT_TRUE(err) << run.err;
      EXPECT_EQ(err->Find("code")->Str(), "cleanup_credentials_unavailable");
      const std::string message(err->Find("message")->Str());
      EXPECT_NE(message.find("through the Secret Service"), std::string::npos) << message;
      EXPECT_NE(message.find("rerun quinda uninstall --dry-run. Nothing was removed."),
                std::string::npos)
          << message;
      EXPECT_TRUE(fs::exists(home + "/.config/quinda/config.json"));
    }
    EXPECT_EQ(sys::testing::ReadFile(home + "/notes.txt"), "kept");
  }
}

}  // namespace
}  // namespace quinda
