// Start-up cost of the program: `quinda version`, `quinda --help` and a usage
// error, each measured beside a C++ hello program (built here with the same
// compiler and flags) in the same run and reported as a ratio, so the figure
// says what the program adds over starting any C++ program at all. Peak memory
// (maximum resident set) of each is reported too.
//
// Built with -DQUINDA_BENCH=ON; run bench/quinda_startup_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

// A home folder of its own, so a start-up that wrongly touched the
// configuration would leave a trace there.
const std::string& benchHome() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/quinda-startup-bench-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return home;
}

struct Run {
  double seconds = -1;  // negative: the run failed or exited otherwise than expected
  long peak_kib = 0;
};

// Runs the program once with output to /dev/null; gives the wall time taken
// and the peak resident memory, when it exits with `want`.
Run runOnce(const std::string& program, const std::vector<std::string>& args, int want = 0) {
  std::vector<char*> argv;
  std::string prog = program;
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string home = "HOME=" + benchHome();
  std::string xdg = "XDG_CONFIG_HOME=" + benchHome() + "/config";
  char path[] = "PATH=/usr/bin:/bin";
  std::vector<char*> envp = {home.data(), xdg.data(), path, nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
  int status = 0;
  struct rusage usage {};
  if (rc == 0) ::wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != want) return {};
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

void startup(benchmark::State& state, std::vector<std::string> args, int want) {
  double program = 0, baseline = 0;
  long peak = 0, hello_peak = 0;
  for (auto _ : state) {
    Run p = runOnce(QUINDA_BINARY, args, want);
    Run b = runOnce(QUINDA_HELLO, {});
    if (p.seconds < 0 || b.seconds < 0) {
      state.SkipWithError("a child process failed");
      return;
    }
    program += p.seconds;
    baseline += b.seconds;
    peak = std::max(peak, p.peak_kib);
    hello_peak = std::max(hello_peak, b.peak_kib);
    state.SetIterationTime(p.seconds);
  }
  state.counters["quinda_ms"] =
      benchmark::Counter(program * 1000, benchmark::Counter::kAvgIterations);
  state.counters["hello_ms"] =
      benchmark::Counter(baseline * 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = baseline > 0 ? program / baseline : 0;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["hello_peak_MiB"] = static_cast<double>(hello_peak) / 1024;
  // Start-up must not touch the configuration folder.
  if (::access((benchHome() + "/config").c_str(), F_OK) == 0) {
    state.SkipWithError("start-up created the configuration folder");
  }
}

BENCHMARK_CAPTURE(startup, version, std::vector<std::string>{"version"}, 0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(startup, help, std::vector<std::string>{"--help"}, 0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(startup, usage_error, std::vector<std::string>{"--no-such-flag"}, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
