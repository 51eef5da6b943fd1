// Start-up cost of the program: `quinda version` and `quinda --help`, each
// measured beside /bin/true in the same run and reported as a ratio, so the
// figure says what the program adds over starting any process at all.
//
// Built with -DQUINDA_BENCH=ON; run bench/quinda_startup_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the program once with output to /dev/null; gives the wall time taken.
double runOnce(const std::string& program, const std::vector<std::string>& args) {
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
  if (rc == 0) ::waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(end - start).count();
}

void startup(benchmark::State& state, std::vector<std::string> args) {
  double program = 0, baseline = 0;
  for (auto _ : state) {
    double p = runOnce(QUINDA_BINARY, args);
    double b = runOnce("/bin/true", {});
    if (p < 0 || b < 0) {
      state.SkipWithError("a child process failed");
      return;
    }
    program += p;
    baseline += b;
    state.SetIterationTime(p);
  }
  state.counters["quinda_ms"] =
      benchmark::Counter(program * 1000, benchmark::Counter::kAvgIterations);
  state.counters["true_ms"] =
      benchmark::Counter(baseline * 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = baseline > 0 ? program / baseline : 0;
  // version and --help must not touch the configuration folder.
  if (::access((benchHome() + "/config").c_str(), F_OK) == 0) {
    state.SkipWithError("start-up created the configuration folder");
  }
}

BENCHMARK_CAPTURE(startup, version, std::vector<std::string>{"version"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(startup, help, std::vector<std::string>{"--help"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
