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

#include "bench/spawn.hpp"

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
  return quinda::bench::runChild(
             program, args,
             {"HOME=" + benchHome(), "XDG_CONFIG_HOME=" + benchHome() + "/config",
              "PATH=/usr/bin:/bin"})
      .seconds;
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
