// The main of every test binary: GoogleTest with a watchdog. A test that runs
// longer than QUINDA_TEST_HANG_SECONDS (default 300) is named on standard
// error with the stacks of all its threads (through gdb, when there is one),
// and the process aborts, so a hang in CI says where it hangs instead of
// using up the whole run's timeout.
//
// When QUINDA_TEST_SKIP_LOG names a file, every test adds a line to it (see
// SkipLog), from which scripts/test says how many tests were skipped and why:
// ctest counts a shard whose tests all skipped as passed, and GTEST_BRIEF
// keeps the skip messages out of the shard's own summary.
#include <fcntl.h>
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
#include <string_view>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Lives for the whole process and is never destroyed: its thread still runs
// while static destructors (and the leak check) run at exit.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit) {}

  void Started(const ::testing::TestInfo& info) {
    std::lock_guard<std::mutex> lock(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = Clock::now();
    running_ = true;
  }
  void Ended() {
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

// Owned by GoogleTest, which deletes its listeners at exit.
class WatchdogListener final : public ::testing::EmptyTestEventListener {
 public:
  explicit WatchdogListener(Watchdog& dog) : dog_(dog) {}
  void OnTestStart(const ::testing::TestInfo& info) override { dog_.Started(info); }
  void OnTestEnd(const ::testing::TestInfo&) override { dog_.Ended(); }

 private:
  Watchdog& dog_;
};

// Appends "<entry>\t<Suite.Name>\tran|skipped\t<reason>" for each test, and
// "<entry>\t\tall skipped\t" when every test the process ran was skipped.
// <entry> is the binary's name with its shard as ctest names it. Each line is
// one append, so the shards ctest runs at once can share the file.
class SkipLog final : public ::testing::EmptyTestEventListener {
 public:
  SkipLog(std::string path, std::string entry) : path_(std::move(path)), entry_(std::move(entry)) {}
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const ::testing::TestResult& result = *info.result();
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i) {
      if (result.GetTestPartResult(i).skipped()) {
        reason = OneLine(result.GetTestPartResult(i).message());
        break;
      }
    }
    Append(std::string(info.test_suite_name()) + "." + info.name() +
           (result.Skipped() ? "\tskipped\t" + reason : "\tran\t"));
  }
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) {
      Append("\tall skipped\t");
    }
  }

 private:
  static std::string OneLine(std::string_view text) {
    std::string out(text.substr(0, text.find('\n')));
    for (char& c : out) {
      if (c == '\t') c = ' ';
    }
    return out.empty() ? "(no reason given)" : out;
  }
  void Append(const std::string& rest) const {
    const std::string line = entry_ + "\t" + rest + "\n";
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

  const std::string path_;
  const std::string entry_;
};

// The ctest entry this process runs: quinda_add_gtest names shards
// "<binary>:<n>/<total>"; an entry of one process is named by its binary.
std::string EntryName(const char* argv0) {
  std::string_view name(argv0);
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string entry(name);
  const char* total = std::getenv("GTEST_TOTAL_SHARDS");
  const char* index = std::getenv("GTEST_SHARD_INDEX");
  if (total != nullptr && index != nullptr && std::atoi(total) > 1) {
    entry += ":" + std::to_string(std::atoi(index) + 1) + "/" + total;
  }
  return entry;
}

std::chrono::seconds HangLimit() {
  const char* text = std::getenv("QUINDA_TEST_HANG_SECONDS");
  if (text != nullptr) {
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && value > 0) return std::chrono::seconds(value);
  }
  return std::chrono::seconds(300);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  auto* watchdog = new Watchdog(HangLimit());  // never deleted, see above
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(*watchdog));
  std::thread([watchdog] { watchdog->Watch(); }).detach();
  if (const char* log = std::getenv("QUINDA_TEST_SKIP_LOG"); log != nullptr && *log != '\0') {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipLog(log, EntryName(argv[0])));
  }
  return RUN_ALL_TESTS();
}
