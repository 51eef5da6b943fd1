// The main of every test binary: GoogleTest with a watchdog. A test that runs
// longer than QUINDA_TEST_HANG_SECONDS (default 300) is named on standard
// error with the stacks of all its threads (through gdb, when there is one),
// and the process aborts, so a hang in CI says where it hangs instead of
// using up the whole run's timeout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit) {}

  void Start(const ::testing::TestInfo& info) {
    std::lock_guard<std::mutex> lock(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = Clock::now();
    running_ = true;
  }
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }

  [[noreturn]] void Watch() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::string hung;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (running_ && Clock::now() - started_ > limit_) hung = name_;
      }
      if (!hung.empty()) Bite(hung);
    }
  }

 private:
  [[noreturn]] void Bite(const std::string& name) {
    std::fprintf(stderr, "\nwatchdog: %s has run for more than %lld s; the threads:\n",
                 name.c_str(), static_cast<long long>(limit_.count()));
    std::fflush(stderr);
    PrintStacks();
    std::fprintf(stderr, "watchdog: aborting %s\n", name.c_str());
    std::fflush(stderr);
    std::_Exit(124);
  }

  static void PrintStacks() {
    const std::string pid = std::to_string(::getpid());
    const char* argv[] = {"gdb",  "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", 0, 0);
    pid_t child = -1;
    if (posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      std::fprintf(stderr, "watchdog: no gdb to show the stacks\n");
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    posix_spawn_file_actions_destroy(&actions);
    // gdb gets a minute; a gdb that cannot attach must not hang the run.
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }

  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::string name_;
  Clock::time_point started_;
  bool running_ = false;
};

std::chrono::seconds HangLimit() {
  const char* text = std::getenv("QUINDA_TEST_HANG_SECONDS");
  if (text != nullptr) {
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && value > 0) return std::chrono::seconds(value);
  }
  return std::chrono::seconds(300);
}

// gtest owns and deletes its listeners at exit, while the watchdog's thread
// is still running: the listener only forwards to a watchdog that is never
// freed.
class WatchdogListener final : public ::testing::EmptyTestEventListener {
 public:
  explicit WatchdogListener(Watchdog* watchdog) : watchdog_(watchdog) {}
  void OnTestStart(const ::testing::TestInfo& info) override { watchdog_->Start(info); }
  void OnTestEnd(const ::testing::TestInfo&) override { watchdog_->End(); }

 private:
  Watchdog* watchdog_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  auto* watchdog = new Watchdog(HangLimit());
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(watchdog));
  std::thread([watchdog] { watchdog->Watch(); }).detach();
  return RUN_ALL_TESTS();
}
