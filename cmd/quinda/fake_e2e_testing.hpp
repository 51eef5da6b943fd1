// Fixture helpers shared by the runs of the built program against the fake
// Bitbucket: the Secret Service gate, the program's environment, runs in a
// pseudo-terminal and in the background, the SDK client's scripts, files,
// JSON results and logins seeded from this process.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/credential.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/json/value.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {

// Environment entries laid over the test bed's: an entry without a value
// removes the variable.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// True inside scripts/with-secret-service, which provides a private session
// bus with a keychain.
bool InSecretService();

#define REQUIRE_SECRET_SERVICE()                                                                \
  do {                                                                                          \
    if (!::quinda::testbed::e2e::InSecretService()) {                                           \
      GTEST_SKIP() << "needs a Secret Service session; run inside scripts/with-secret-service"; \
    }                                                                                           \
  } while (0)

// extra, plus DBUS_SESSION_BUS_ADDRESS when this process has one: the program
// reaches the keychain through it.
EnvOverrides WithSessionBus(EnvOverrides extra = {});

// The whole environment of a child: the bed's base with extra laid over it.
std::map<std::string, std::string> ChildEnvironment(const TestBed& bed, const EnvOverrides& extra);

// Removes every item of the program's service, so each test starts with an
// empty keychain inside the one shared Secret Service session. Does nothing
// outside one.
void ClearKeyring();

// Sets and removes variables of this process, restoring them all when it goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();
  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Save(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// --- files and results ----------------------------------------------------------

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// The process that owns org.freedesktop.secrets on the session bus, or -1.
inline pid_t SecretServiceProcess() {
  FILE* p = ::popen(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets "
      "2>/dev/null",
      "r");
  if (p == nullptr) return -1;
  char line[256];
  long pid = -1;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    (void)std::sscanf(line, " uint32 %ld", &pid);
  }
  ::pclose(p);
  return static_cast<pid_t>(pid);
}

// Whether the process has begun to talk D-Bus: GLib's bus thread is running.
inline bool TalksDBus(pid_t pid) {
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (ReadFile(task.path().string() + "/comm") == "gdbus\n") return true;
  }
  return false;
}

// The parsed text, or null when it is no JSON.
json::Value ParseOrNull(const std::string& text);
// The compact JSON of a member path ("data.remembered.profile"), or "<absent>".
std::string At(const json::Value& root, const std::string& dotted);
// The compact form of a JSON text, so results compare whole without depending
// on the indentation of the output mode.
std::string Compact(const std::string& text);

// What the fake received, in order, one "METHOD target" a request; with
// with_query false the path stands for the target.
std::vector<std::string> RequestLines(const FakeBitbucket& fake, bool with_query = true);

// GET /2.0/user answering with the account.
Route UserRoute(const std::string& account_uuid, const std::string& display_name);

// A log at path (a trailing "*" matches a prefix) served by a server that
// honours Range: 206 with the asked bytes, 416 at or past the end. With grow
// above 0 the log is still being written: each request lets grow more of its
// bytes out, so a reader gets it in pieces.
Route RangedLog(const std::string& path, std::string log, std::size_t grow = 0);

// --- logins seeded from this process ------------------------------------------------

// A version 1 document with the one API-token login "work" of
// alice@example.com; active empty leaves the default's choice.
config::Config V1Work(const std::string& policy, const std::string& active = "");

void WriteV2(const std::string& config_path, const config::ConfigV2& cfg);
void WriteV1(const std::string& config_path, const config::Config& cfg);

// Stores the credential as the generation the version 2 login names, bound to
// that login exactly as a sign-in leaves it.
void StoreV2Credential(const std::string& name, const config::ProfileV2& p, auth::Credential c);
void StoreV1Credential(const std::string& name, const auth::Credential& c);

// An API token of "alice@example.com".
auth::Credential APIToken(std::string secret = "api-secret");

// --- a program in a pseudo-terminal -------------------------------------------------

// One step of a terminal conversation: once `expect` has appeared (after the
// previous step's match) on the terminal, or on the error pipe when
// on_error_stream, `send` is typed, or with signal set that signal is sent to
// the program from outside, as `kill` or a supervisor would.
struct TerminalStep {
  std::string expect;
  std::string send;
  bool on_error_stream = false;
  int signal = 0;
};

struct TerminalSpec {
  std::string program = QUINDA_BINARY;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::string cwd;                         // empty: the caller's
  // Standard input is the terminal, or else a pipe given stdin_data and then
  // closed.
  bool stdin_on_terminal = true;
  std::string stdin_data;
  // Standard error is the terminal, or else a pipe collected apart.
  bool stderr_on_terminal = true;
  // The terminal becomes the child's controlling terminal.
  bool controlling = true;
  // Raw mode but for line input with echo: no carriage return added to the
  // output and no signal keys. Otherwise the terminal's defaults.
  bool raw_lines = false;
  unsigned short rows = 0, columns = 0;  // 0: no size set
  std::vector<TerminalStep> steps;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct TerminalRun {
  int exit_code = -1;
  bool timed_out = false;
  std::size_t steps_done = 0;
  std::string out;  // everything the terminal showed, as sent
  std::string err;  // the error pipe, when standard error is not the terminal
  // The terminal's settings once the program had let go of it.
  std::optional<termios> final_modes;
  // out with "\r\n" made "\n".
  std::string Text() const;
};

TerminalRun RunInTerminal(const TerminalSpec& spec);

// The rows a terminal of this width shows after the bytes, as xterm and tmux
// draw them: printed characters wrap at the last column (the wrap waits for
// the next character), carriage return, line feed, cursor right (ESC [ n C)
// and line erase (ESC [ K, ESC [ 2 K) move and clear; other sequences are
// skipped. Rows never scroll away; trailing blanks are cut.
std::vector<std::string> ScreenRows(std::string_view bytes, int columns);

// --- a program in the background ----------------------------------------------------

struct Background {
  pid_t pid = -1;
  std::string out_path, err_path;
  std::string trace_path;  // SpawnHeld's trace
};

// Starts the program in folder with standard input from /dev/null (or from
// stdin_fd, which the caller keeps and closes) and both output streams in files
// there (standard output on stdout_fd instead, when given).
Background Spawn(const std::string& program, std::vector<std::string> args,
                 const std::map<std::string, std::string>& env, const std::string& folder,
                 int stdin_fd = -1, int stdout_fd = -1);
// Waits for it, killing it after timeout (times the test time scale).
RunResult Finish(const Background& b, std::chrono::milliseconds timeout);

// A system call held back under strace: the nth call of syscall that names
// path (a file path, or a descriptor open on it) waits delay before it runs,
// so another process can act in that gap.
struct HeldCall {
  std::string syscall;
  std::string path;
  int nth = 1;
  std::chrono::milliseconds delay{3000};
};
// Whether strace is there to hold calls.
bool CanHoldCalls();
// Spawn of program under strace holding held; the trace goes into folder.
Background SpawnHeld(const HeldCall& held, const std::string& program,
                     std::vector<std::string> args, const std::map<std::string, std::string>& env,
                     const std::string& folder, int stdin_fd = -1);
// Waits (at most timeout) until the program has entered the held call.
bool WaitUntilHeld(const Background& b, const HeldCall& held, std::chrono::milliseconds timeout);

// Writes one byte into the pipe and waits (at most 10 s) until the program
// has taken it, so a read of standard input is under way; true once it has.
bool FirstByteTaken(int writer);

// Watches a file for being opened: every try of a lock opens its file anew,
// so an open seen after the watch began is another process trying the lock.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path);
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch();
  bool Watching() const { return watching_; }
  bool WaitForOpen(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  bool watching_ = false;
};

// The API-token credential that runs take from the environment, and the
// Authorization field it makes: Basic base64("ada@example.com:env-token-42").
inline constexpr const char* kEmail = "ada@example.com";
inline constexpr const char* kToken = "env-token-42";
inline constexpr const char* kBasic = "Basic YWRhQGV4YW1wbGUuY29tOmVudi10b2tlbi00Mg==";

// --- the fixture ----------------------------------------------------------------------

// A fresh test bed for every test.
class FakeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points HOME and the XDG folders of this process at the bed, so the
  // configuration and credential libraries seed the folders the program
  // reads, removes the variables named in unset, and empties the keychain
  // now and after the test. Everything is restored after the test.
  void SeedFromThisProcess(const std::vector<std::string>& unset = {});

  // The program with the bed's environment, no update check, the session bus
  // and extra.
  RunResult Quinda(std::vector<std::string> args, const EnvOverrides& extra = {},
                   std::string stdin_data = "");
  // The environment Quinda gives the program, whole.
  std::map<std::string, std::string> QuindaEnvironment(const EnvOverrides& extra = {}) const;
  // The program as Quinda runs it, but with standard output on /dev/full, so
  // every write of its result fails; ended after 20 seconds at most.
  RunResult QuindaIntoFullDevice(std::vector<std::string> args, const EnvOverrides& extra = {});
  // The program in the background with standard input on a pipe this test
  // holds open: once ready (given the pipe's writing end) says the program has
  // reached the point to interrupt, it gets the signal from outside. Fails the
  // test when that point is never reached or the signal does not end the
  // program within 10 seconds.
  RunResult Interrupted(std::vector<std::string> args, const std::function<bool(int)>& ready,
                        int signal, const EnvOverrides& extra = {});
  // The one JSON summary line of tests/mcp_client/SCRIPT, the SDK client run
  // by node over the program with args, in the environment Quinda gives it
  // (extra laid over it), ended after bound; a test failure when the script
  // fails.
  json::Value SDKScript(const std::string& script, const std::vector<std::string>& args,
                        const EnvOverrides& extra = {},
                        std::chrono::seconds bound = std::chrono::seconds(60));

  std::string ConfigDir() const { return bed_->ConfigHome() + "/quinda"; }
  std::string ConfigPath() const { return ConfigDir() + "/config.json"; }
  // A saved version 1 API-token login "work" of kEmail, active, with the
  // given policy. Its secret is never read: the environment credential
  // serves it.
  void SeedAPITokenLogin(const std::string& policy);

  std::unique_ptr<TestBed> bed_;

 private:
  std::optional<ScopedEnvironment> seeded_env_;
};

// Bitbucket's refusal (401) of a request, echoing the token and the
// Authorization header that signed it under member names that say nothing.
Reply EchoingRefusalReply(const RecordedRequest& request, const std::string& token);

// A JSON object that echoes the token in the forms services use: as sent,
// percent-escaped as in a URL, with "/" escaped as "\/" in the JSON text, and
// upper-cased; under member names that say nothing.
std::string TokenEchoBody(const std::string& token);
// The spellings of the token that the text holds, found without regard to
// letter case: as sent, percent-escaped, "/" as "\/"; empty when none.
std::vector<std::string> TokenEchoesIn(const std::string& text, const std::string& token);

}  // namespace quinda::testbed::e2e
