// Waits of the built program that only another process can end, and results
// it cannot write, against the fake Bitbucket: an output file's folder that
// another process holds (flock), standard output on a pipe that nobody reads,
// and standard output on a full device after a saved change.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/auth/vault.hpp"
#include "internal/json/value.hpp"
#include "tests/support/deadline.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kComments = "/2.0/repositories/ws/repo/pullrequests/42/comments";
constexpr const char* kRead = "/2.0/repositories/ws/repo/pullrequests/42";

// A request, the signal sent while its result waits, and how the command ends.
struct Interrupt {
  const char* method;
  const char* path;
  int signal;
  int exit;
  const char* code;
};

// Polls cond every 20 ms until it holds, for at most the bound (scaled).
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds bound) {
  return testsupport::Eventually(cond, bound, std::chrono::milliseconds(20));
}

// `flock -x folder sleep 600`, as a shell script holds a folder. flock runs
// sleep as its child, so both go in a process group of their own that is
// ended whole, and neither keeps the test's output open.
class FolderHolder {
 public:
  explicit FolderHolder(const std::string& folder) : folder_(folder) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      ::execl("/usr/bin/flock", "flock", "-x", folder.c_str(), "sleep", "600", nullptr);
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~FolderHolder() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Whether the holder has the folder by now (tried without waiting).
  bool Holds() const {
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return busy;
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
};

class InterruptedWritesE2E : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    if (HasFatalFailure()) return;
    SeedAPITokenLogin("admin");
    Fake().AddRoute(JsonRoute("GET", "/2.0/repositories/ws/repo", 200,
                              R"({"uuid":"{11111111-2222-3333-4444-555555555555}",)"
                              R"("full_name":"ws/repo"})"));
  }
  FakeBitbucket& Fake() { return bed_->Fake(); }
  EnvOverrides Credentials() const {
    return {{"QUINDA_API_TOKEN", kToken}, {"QUINDA_EMAIL", kEmail}};
  }
  int Posts() const {
    int n = 0;
    for (const RecordedRequest& r : bed_->Fake().Requests()) n += r.method == "POST";
    return n;
  }
  // Signals a program once ready says it waits, and gives how it ended; the
  // program must end within 10 seconds of the signal.
  RunResult SignalWhen(const Background& b, const std::function<bool()>& ready, int signal) {
    const bool reached = Eventually(ready, std::chrono::seconds(60));
    EXPECT_TRUE(reached) << "the program never reached its wait";
    ::kill(b.pid, signal);
    RunResult r = Finish(b, std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out) << "the signal did not end the wait";
    return r;
  }
};

// Another process holds the folder of --output-file: the command says it
// waits, an interrupt or SIGTERM ends the wait, and a change already made is
// reported as made, not as interrupted; a read is interrupted, nothing is
// written either way.
TEST_F(InterruptedWritesE2E, AHeldOutputFolderIsWaitedForOnlyUntilAnInterrupt) {
  Fake().AddRoute(JsonRoute("POST", kComments, 201, R"({"id":5})"));
  Fake().AddRoute(JsonRoute("GET", kRead, 200, R"({"id":42})"));
  const std::string folder = bed_->Home() + "/held";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  FolderHolder holder(folder);
  ASSERT_TRUE(Eventually([&] { return holder.Holds(); }, std::chrono::seconds(30)));
  for (const Interrupt& c : {Interrupt{"POST", kComments, SIGINT, 10, "mutation_result_lost"},
                             Interrupt{"POST", kComments, SIGTERM, 10, "mutation_result_lost"},
                             Interrupt{"GET", kRead, SIGINT, 130, "request_interrupted"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.signal));
    const std::string file = folder + "/answer-" + std::to_string(c.signal) + c.method;
    Background b = Spawn(QUINDA_BINARY,
                         {"api", "request", c.method, c.path, "--validation", "off",
                          "--output-file", file, "-o", "json"},
                         QuindaEnvironment(Credentials()), bed_->Home());
    RunResult r = SignalWhen(
        b,
        [&] {
          return ReadFile(b.err_path).find("Another process holds the folder") != std::string::npos;
        },
        c.signal);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Another process holds the folder " + folder +
                                 "; waiting for it to let go (Ctrl-C stops waiting).\n"));
    EXPECT_EQ(At(ParseOrNull(r.err.substr(r.err.find('\n') + 1)), "code"),
              std::string("\"") + c.code + "\"")
        << r.err;
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
  }
  EXPECT_EQ(Posts(), 2);
  EXPECT_TRUE(holder.Holds());
}

// A folder that others may write to is never locked, so a hold there stalls
// nothing: the answer is written at once.
TEST_F(InterruptedWritesE2E, AHoldOnASharedFolderStallsNothing) {
  Fake().AddRoute(JsonRoute("GET", kRead, 200, R"({"id":42})"));
  const std::string folder = bed_->Home() + "/shared";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  FolderHolder holder(folder);
  ASSERT_TRUE(Eventually([&] { return holder.Holds(); }, std::chrono::seconds(30)));
  const std::string file = folder + "/answer.json";
  RunResult r =
      Quinda({"api", "request", "GET", kRead, "--output-file", file, "-o", "json"}, Credentials());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(file), R"({"id":42})");
  EXPECT_THAT(r.err, Not(HasSubstr("waiting")));
}

// The user's own folder of 0755 can be opened, and so held, by any other
// user: a script with no terminal that writes there is told of the wait,
// waits only a bounded time, and then writes its answer without the hold.
TEST_F(InterruptedWritesE2E, AHoldOthersCouldTakeStallsAScriptOnlyABoundedTime) {
  Fake().AddRoute(JsonRoute("GET", kRead, 200, R"({"id":42})"));
  const std::string folder = bed_->Home() + "/readable";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  FolderHolder holder(folder);
  ASSERT_TRUE(Eventually([&] { return holder.Holds(); }, std::chrono::seconds(30)));
  const std::string file = folder + "/answer.json";
  Background b =
      Spawn(QUINDA_BINARY, {"api", "request", "GET", kRead, "--output-file", file, "-o", "json"},
            QuindaEnvironment(Credentials()), bed_->Home());
  RunResult r = Finish(b, std::chrono::seconds(30));
  EXPECT_FALSE(r.timed_out) << "the writer waited for ever for a folder another user holds";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(file), R"({"id":42})");
  EXPECT_THAT(r.err, HasSubstr("Another process holds the folder " + folder +
                               "; waiting for it to let go (Ctrl-C stops waiting).\n"));
  EXPECT_TRUE(holder.Holds());
}

// Standard output is a pipe that nobody reads (`quinda ... | less`, then
// Ctrl-C): the signal ends the command; a change already made is reported
// as made.
TEST_F(InterruptedWritesE2E, AFullPipeIsWaitedForOnlyUntilAnInterrupt) {
  const std::string big = "\"" + std::string(1 << 20, 'x') + "\"";
  Fake().AddRoute(JsonRoute("POST", kComments, 201, big));
  Fake().AddRoute(JsonRoute("GET", kRead, 200, big));
  for (const Interrupt& c : {Interrupt{"GET", kRead, SIGINT, 130, "request_interrupted"},
                             Interrupt{"GET", kRead, SIGTERM, 130, "request_interrupted"},
                             Interrupt{"POST", kComments, SIGINT, 10, "mutation_result_lost"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.signal));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Background b = Spawn(QUINDA_BINARY,
                         {"api", "request", c.method, c.path, "--validation", "off", "-o", "raw"},
                         QuindaEnvironment(Credentials()), bed_->Home(), -1, fds[1]);
    ::close(fds[1]);
    const int capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
    RunResult r = SignalWhen(
        b,
        [&] {
          int queued = 0;
          return ::ioctl(fds[0], FIONREAD, &queued) == 0 && queued >= capacity;
        },
        c.signal);
    ::close(fds[0]);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    // Raw output: the record is told in words.
    EXPECT_THAT(r.err, HasSubstr(std::string("  code: ") + c.code + "\n")) << r.err;
  }
  EXPECT_EQ(Posts(), 1);
}

// Standard output on a full device after the default login was saved: the
// record says the result could not be written, why, and that the login was
// saved, which it was.
TEST_F(InterruptedWritesE2E, AResultThatCannotBeWrittenSaysWhatWasSaved) {
  WriteFile(ConfigPath(),
            R"({"schema_version":"quinda.config.v1","active_profile":"work","profiles":{)"
            R"("work":{"auth_type":"api-token","username":"ada@example.com","policy":"admin"},)"
            R"("home":{"auth_type":"api-token","username":"ada@example.com","policy":"admin"}}})");
  struct Case {
    const char* to;
    const char* mode;
  };
  for (const Case& c : {Case{"home", "json"}, Case{"work", "text"}}) {
    SCOPED_TRACE(c.to);
    RunResult r = QuindaIntoFullDevice({"auth", "switch", c.to, "-o", c.mode});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const std::string message = std::string(
                                    "Could not write the result to standard output: no "
                                    "space left on device. The default login was saved: "
                                    "it is ") +
                                c.to + ".";
    if (std::string(c.mode) == "json") {
      json::Value err = ParseOrNull(r.err);
      EXPECT_EQ(At(err, "code"), R"("output_write_failed")") << r.err;
      EXPECT_EQ(At(err, "message"), "\"" + message + "\"") << r.err;
    } else {
      EXPECT_THAT(r.err, HasSubstr(message)) << r.err;
    }
    EXPECT_THAT(r.err, Not(HasSubstr("internal")));
    EXPECT_THAT(ReadFile(ConfigPath()), HasSubstr(std::string("\"active_profile\": \"") + c.to));
  }
}

// The folder sync after the rename fails (EIO, injected under strace into
// every fsync of the configuration folder): the new file is in place, and
// the record says it was saved but the disk did not confirm it, where and
// why, instead of "nothing was changed".
TEST_F(InterruptedWritesE2E, ASaveWhoseFolderSyncFailsAfterTheRenameSaysItWasSaved) {
  if (!CanHoldCalls()) GTEST_SKIP() << "needs strace";
  WriteFile(ConfigPath(),
            R"({"schema_version":"quinda.config.v1","active_profile":"work","profiles":{)"
            R"("work":{"auth_type":"api-token","username":"ada@example.com","policy":"admin"},)"
            R"("home":{"auth_type":"api-token","username":"ada@example.com","policy":"admin"}}})");
  struct Case {
    std::vector<std::string> args;
    const char* what;
    std::string folder;
    const char* file;
    const char* saved;
  };
  const Case cases[] = {
      {{"auth", "switch", "home"},
       "the default login",
       ConfigDir(),
       "config.json",
       "\"active_profile\": \"home\""},
      {{"update", "settings", "--checks", "manual"},
       "the update settings",
       ConfigDir() + "/updates",
       "settings.json",
       "manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-f",
                                     "--seccomp-bpf",
                                     "-qq",
                                     "-e",
                                     "signal=none",
                                     "-o",
                                     bed_->Home() + "/sync.trace",
                                     "-P",
                                     c.folder,
                                     "-e",
                                     "trace=fsync",
                                     "-e",
                                     "inject=fsync:error=EIO",
                                     QUINDA_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", "json"});
    RunResult r = bed_->Run("/usr/bin/strace", args,
                            {{"QUINDA_NO_UPDATE_CHECK", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}},
                            "", std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 10) << r.err;
    json::Value err = ParseOrNull(r.err);
    EXPECT_EQ(At(err, "code"), R"("config_save_durability_unknown")") << r.err;
    EXPECT_EQ(At(err, "message"),
              std::string("\"Saved ") + c.what + " in " + c.folder +
                  ", but the disk did not confirm it: the disk reported an input/output error. "
                  "The change is in place, but may not survive a crash; check the disk.\"")
        << r.err;
    EXPECT_THAT(ReadFile(c.folder + "/" + c.file), HasSubstr(c.saved));
  }
}

// The Secret Service is stopped (SIGSTOP) while a command asks it for a
// secret: an interrupt ends the command at once, which says it was
// interrupted and nothing about the bus; nothing is sent.
TEST_F(InterruptedWritesE2E, KeyringStoppedSecretServiceGivesWayToAnInterrupt) {
  REQUIRE_SECRET_SERVICE();
  SeedFromThisProcess();
  ASSERT_TRUE(auth::KeyringVault().Set(auth::kVaultService, "secret:deploy-key", "v4ult-value"));
  const pid_t service = SecretServiceProcess();
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{service};
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    Background b = Spawn(QUINDA_BINARY,
                         {"pipeline", "run", "--tag", "v1", "--secured-vault", "K=deploy-key",
                          "--yes", "--repo", "ws/repo", "-o", "json"},
                         QuindaEnvironment(Credentials()), bed_->Home());
    RunResult r = SignalWhen(
        b, [&] { return TalksDBus(b.pid); }, signal);
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_EQ(At(ParseOrNull(r.err), "code"), R"("request_interrupted")") << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Secret Service")));
    EXPECT_THAT(r.err, Not(HasSubstr("bus")));
  }
  EXPECT_EQ(Posts(), 0);
}

}  // namespace
}  // namespace quinda::testbed::e2e
