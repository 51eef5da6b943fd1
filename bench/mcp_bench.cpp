// One MCP session of `quinda mcp serve` on a version 2 connection file:
// initialize, notifications/initialized, tools/list, end of input. Measured
// beside starting a C++ hello program in the same run; reports the added
// wall time and the server's peak resident memory, with `quinda version` as
// the program's own start-up. Then the official SDK client's listTools() on
// the development connection, with Node and tests/mcp_client installed.
//
// Built with -DQUINDA_BENCH=ON; run bench/quinda_mcp_bench.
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
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/mcp_session.hpp"
#include "bench/spawn.hpp"

namespace {

const std::string& benchHome() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/quinda-mcp-bench-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    std::string h = made ? made : "/tmp";
    quinda::bench::writeMCPSession(h);
    return h;
  }();
  return home;
}

using Run = quinda::bench::childRun;

Run runOnce(const std::string& program, const std::vector<std::string>& args,
            const std::string& input) {
  return quinda::bench::runChild(
      program, args,
      {"HOME=" + benchHome(), "XDG_CONFIG_HOME=" + benchHome() + "/config",
       "XDG_CACHE_HOME=" + benchHome() + "/cache", "PATH=/usr/bin:/bin",
       "QUINDA_NO_UPDATE_CHECK=1"},
      input);
}

// Alternates the two programs so that machine noise hits both alike.
void BM_MCPSessionOverHello(benchmark::State& state) {
  double session = 0, hello = 0, version = 0;
  long peak = 0, versionPeak = 0;
  int64_t n = 0;
  const std::string input = benchHome() + "/session.jsonl";
  for (auto _ : state) {
    Run h = runOnce(QUINDA_BENCH_HELLO, {}, "/dev/null");
    Run s = runOnce(QUINDA_BINARY, {"mcp", "serve", "--config", benchHome() + "/v2.json"}, input);
    Run v = runOnce(QUINDA_BINARY, {"version"}, "/dev/null");
    if (h.seconds < 0 || s.seconds < 0 || v.seconds < 0) {
      state.SkipWithError("a run failed");
      return;
    }
    hello += h.seconds;
    session += s.seconds;
    version += v.seconds;
    peak = std::max(peak, s.maxRSSKiB);
    versionPeak = std::max(versionPeak, v.maxRSSKiB);
    ++n;
  }
  state.counters["session_ms"] = session / static_cast<double>(n) * 1e3;
  state.counters["hello_ms"] = hello / static_cast<double>(n) * 1e3;
  state.counters["added_ms"] = (session - hello) / static_cast<double>(n) * 1e3;
  state.counters["server_peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
  // The program's own start-up (`quinda version`), so the session's share
  // can be told from what every command pays.
  state.counters["version_ms"] = version / static_cast<double>(n) * 1e3;
  state.counters["version_peak_rss_mib"] = static_cast<double>(versionPeak) / 1024.0;
}
BENCHMARK(BM_MCPSessionOverHello)->Iterations(50)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The number after "key": in the summary line, or -1.
double member(const std::string& line, const std::string& key) {
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

// The official SDK client's listTools() on the development connection (the
// longest list), through tests/mcp_client/list_tools_bench.mjs: each
// iteration is a fresh Node process whose first list compiles the output
// schemas' validators cold, as an agent's host does once, then five more
// sessions warm. QUINDA_BENCH_PROGRAM names another build of the program to
// measure instead. Each iteration then runs the same over the one-tool
// server made with the same SDK (tests/mcp_client/one_tool_server.mjs), and
// the ratios of the two are counters too.
void BM_SDKListTools(benchmark::State& state) {
  const char* other = std::getenv("QUINDA_BENCH_PROGRAM");
  const std::string program = other != nullptr ? other : QUINDA_BINARY;
  const std::string config = quinda::bench::writeMCPDevelopmentConnection(benchHome());
  const std::string client = "env -i HOME=" + benchHome() + " XDG_CONFIG_HOME=" + benchHome() +
                             "/config" + " XDG_CACHE_HOME=" + benchHome() +
                             "/cache PATH=/usr/local/bin:/usr/bin:/bin" +
                             " QUINDA_NO_UPDATE_CHECK=1 node " + QUINDA_SOURCE_DIR +
                             "/tests/mcp_client/list_tools_bench.mjs ";
  // The summary line of one client process, empty when it failed.
  auto summary = [](const std::string& command) {
    std::string line;
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char buf[4096];
      while (std::fgets(buf, sizeof buf, out) != nullptr) line += buf;
      if (::pclose(out) != 0) line.clear();
    }
    return line.find("\"ok\":true") == std::string::npos ? std::string() : line;
  };
  std::vector<double> first, warm, firstCompile, warmCompile, oneFirst, oneWarm;
  double bytes = 0;
  for (auto _ : state) {
    const std::string line = summary(client + program + " " + config + " 6");
    const std::string yardstick = summary(client + "--one-tool 6");
    if (line.empty() || yardstick.empty()) {
      state.SkipWithError(
          "the SDK client failed (is node with tests/mcp_client installed?)");
      return;
    }
    first.push_back(member(line, "first_list_ms"));
    warm.push_back(member(line, "list_ms"));
    firstCompile.push_back(member(line, "first_compile_ms"));
    warmCompile.push_back(member(line, "compile_ms"));
    bytes = member(line, "list_bytes");
    oneFirst.push_back(member(yardstick, "first_list_ms"));
    oneWarm.push_back(member(yardstick, "list_ms"));
  }
  state.counters["first_list_ms"] = median(first);
  state.counters["list_ms"] = median(warm);
  state.counters["first_compile_ms"] = median(firstCompile);
  state.counters["compile_ms"] = median(warmCompile);
  state.counters["list_bytes"] = bytes;
  state.counters["one_tool_first_list_ms"] = median(oneFirst);
  state.counters["one_tool_list_ms"] = median(oneWarm);
  state.counters["first_list_ratio"] = median(first) / median(oneFirst);
  state.counters["list_ratio"] = median(warm) / median(oneWarm);
}
BENCHMARK(BM_SDKListTools)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
