// One MCP session of `quinda mcp serve` on a version 2 connection file:
// initialize, notifications/initialized, tools/list, end of input. Measured
// beside starting a C++ hello program in the same run; reports the added
// wall time and the server's peak resident memory.
//
// Built with -DQUINDA_BENCH=ON; run bench/quinda_mcp_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string& benchHome() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/quinda-mcp-bench-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    std::string h = made ? made : "/tmp";
    std::ofstream(h + "/v2.json")
        << R"({"schema_version":"quinda.mcp-config.v2","profile":"work","access_mode":"accessible",)"
           R"("identity":{"auth_type":"api-token","account_uuid":"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"},)"
           R"("enabled_tools":[]})"
        << "\n";
    std::ofstream(h + "/session.jsonl")
        << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
        << "\n"
        << R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        << "\n"
        << R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        << "\n";
    return h;
  }();
  return home;
}

struct Run {
  double seconds = -1;
  long maxRSSKiB = 0;
};

Run runOnce(const std::string& program, const std::vector<std::string>& args,
            const std::string& input) {
  std::vector<char*> argv;
  std::string prog = program;
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string home = "HOME=" + benchHome();
  std::string xdg = "XDG_CONFIG_HOME=" + benchHome() + "/config";
  std::string cache = "XDG_CACHE_HOME=" + benchHome() + "/cache";
  char path[] = "PATH=/usr/bin:/bin";
  char quiet[] = "QUINDA_NO_UPDATE_CHECK=1";
  std::vector<char*> envp = {home.data(), xdg.data(), cache.data(), path, quiet, nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
  int status = 0;
  rusage usage{};
  if (rc == 0) ::wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  Run r;
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.maxRSSKiB = usage.ru_maxrss;
  return r;
}

// Alternates the two programs so that machine noise hits both alike.
void BM_MCPSessionOverHello(benchmark::State& state) {
  double session = 0, hello = 0;
  long peak = 0;
  int64_t n = 0;
  const std::string input = benchHome() + "/session.jsonl";
  for (auto _ : state) {
    Run h = runOnce(QUINDA_BENCH_HELLO, {}, "/dev/null");
    Run s = runOnce(QUINDA_BINARY, {"mcp", "serve", "--config", benchHome() + "/v2.json"}, input);
    if (h.seconds < 0 || s.seconds < 0) {
      state.SkipWithError("a run failed");
      return;
    }
    hello += h.seconds;
    session += s.seconds;
    peak = std::max(peak, s.maxRSSKiB);
    ++n;
  }
  state.counters["session_ms"] = session / static_cast<double>(n) * 1e3;
  state.counters["hello_ms"] = hello / static_cast<double>(n) * 1e3;
  state.counters["added_ms"] = (session - hello) / static_cast<double>(n) * 1e3;
  state.counters["server_peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_MCPSessionOverHello)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
