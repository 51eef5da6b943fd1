// Start-up cost of the program: `quinda version`, `quinda --help` and a usage
// error, each measured beside a C++ hello program (built here with the same
// compiler and flags) in the same run and reported as a ratio, so the figure
// says what the program adds over starting any C++ program at all, with the
// peak memory of both.
//
// Built with -DQUINDA_BENCH=ON; run bench/quinda_startup_bench.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/spawn.hpp"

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

quinda::bench::childRun runOnce(const std::string& program, const std::vector<std::string>& args,
                                int expected_exit) {
  return quinda::bench::runChild(program, args,
                                 {"HOME=" + benchHome(),
                                  "XDG_CONFIG_HOME=" + benchHome() + "/config",
                                  "PATH=/usr/bin:/bin"},
                                 "/dev/null", expected_exit);
}

void startup(benchmark::State& state, std::vector<std::string> args, int expected_exit) {
  double program = 0, baseline = 0;
  long peak = 0, hello_peak = 0;
  for (auto _ : state) {
    auto p = runOnce(QUINDA_BINARY, args, expected_exit);
    auto b = runOnce(QUINDA_BENCH_HELLO, {}, 0);
    if (p.seconds < 0 || b.seconds < 0) {
      state.SkipWithError("a child process failed");
      return;
    }
    program += p.seconds;
    baseline += b.seconds;
    peak = std::max(peak, p.maxRSSKiB);
    hello_peak = std::max(hello_peak, b.maxRSSKiB);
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
