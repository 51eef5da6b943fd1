// The start-up table in one command: `quinda version`, `quinda --help`, a
// usage error and one MCP session of `quinda mcp serve` (initialize,
// notifications/initialized, tools/list, end of input, on a version 2
// connection file), each timed in paired runs beside a C++ hello program
// (iostream) started in the same run, with the peak memory and the minor page
// faults wait4 reports for every child (on a machine where a fresh page costs
// 100 to 200 us, start-up is mostly its faults). Then the same session held
// open as a host holds it (each message sent once the one before is
// answered), on the version 2 file and on a version 1 start-up from flags,
// whose start-up check loads the transport meanwhile: when the initialize
// and tools/list answers arrive.
//
// The children run in a network namespace of their own that has only the
// loopback interface, when the machine lets an unprivileged user make one;
// the report says which.
//
// Built with -DQUINDA_BENCH=ON; run bench/quinda_startup_table [--runs N]
// [--program PATH], PATH being another build of quinda to measure the same way.
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/mcp_session.hpp"
#include "bench/spawn.hpp"

namespace {

using quinda::bench::childRun;

// Moves this process (and so every child) into new user and network
// namespaces and brings their loopback interface up; gives what the children
// see of the network.
std::string isolateNetwork() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("the machine's own (no private namespace: ") + std::strerror(errno) + ")";
  }
  // The same user and group inside, so the program's ownership checks of its
  // files see what they see outside.
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << uid << ' ' << uid << " 1";
  std::ofstream("/proc/self/gid_map") << gid << ' ' << gid << " 1";
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0 &&
            (lo.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0);
  if (fd >= 0) ::close(fd);
  return up ? "loopback only" : "none (loopback could not be brought up)";
}

struct row {
  std::string what;
  std::vector<std::string> args;
  std::string input = "/dev/null";
  int exit = 0;
  std::vector<double> ms, helloMs, faults, helloFaults;
  long peakKiB = 0, helloPeakKiB = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  std::string program = QUINDA_BINARY;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--program PATH]\n", argv[0]);
      return 2;
    }
  }
  const std::string network = isolateNetwork();

  char tmpl[] = "/tmp/quinda-startup-table-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string home = made;
  const auto [config, input] = quinda::bench::writeMCPSession(home);
  const std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                        "XDG_CACHE_HOME=" + home + "/cache", "PATH=/usr/bin:/bin",
                                        "QUINDA_NO_UPDATE_CHECK=1"};

  std::vector<row> rows = {
      {"`quinda version`", {"version"}},
      {"`quinda --help`", {"--help"}},
      {"usage error (`quinda --no-such-flag`)", {"--no-such-flag"}, "/dev/null", 2},
      {"MCP session, version 2 file", {"mcp", "serve", "--config", config}, input},
  };
  // One warm-up round, so the first figures do not carry the page cache's
  // first reads.
  for (int run = -1; run < runs; ++run) {
    for (row& r : rows) {
      // The two programs alternate which goes first, so that machine noise
      // hits both alike.
      childRun hello, measured;
      if (run % 2 == 0) {
        hello = quinda::bench::runChild(QUINDA_BENCH_HELLO, {}, env);
        measured = quinda::bench::runChild(program, r.args, env, r.input, r.exit);
      } else {
        measured = quinda::bench::runChild(program, r.args, env, r.input, r.exit);
        hello = quinda::bench::runChild(QUINDA_BENCH_HELLO, {}, env);
      }
      if (hello.seconds < 0 || measured.seconds < 0) {
        std::fprintf(stderr, "%s: a run failed or gave another exit code\n", r.what.c_str());
        return 1;
      }
      if (run < 0) continue;
      r.ms.push_back(measured.seconds * 1e3);
      r.helloMs.push_back(hello.seconds * 1e3);
      r.faults.push_back(static_cast<double>(measured.minorFaults));
      r.helloFaults.push_back(static_cast<double>(hello.minorFaults));
      r.peakKiB = std::max(r.peakKiB, measured.maxRSSKiB);
      r.helloPeakKiB = std::max(r.helloPeakKiB, hello.maxRSSKiB);
    }
  }

  std::printf("%s\n%d paired runs each; network of the children: %s\n\n", program.c_str(), runs,
              network.c_str());
  std::printf(
      "| what | quinda ms | hello ms | ratio | quinda minor faults | hello minor faults | "
      "faults ratio | quinda peak MiB | hello peak MiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const row& r : rows) {
    double q = median(r.ms), h = median(r.helloMs);
    double qf = median(r.faults), hf = median(r.helloFaults);
    std::printf("| %s | %.2f | %.2f | %.2fx | %.0f | %.0f | %.2fx | %.1f | %.1f |\n",
                r.what.c_str(), q, h, q / h, qf, hf, qf / hf, mib(r.peakKiB), mib(r.helloPeakKiB));
  }
  const row& version = rows[0];
  const row& session = rows[3];
  std::printf(
      "\nMCP session beyond `quinda version`: %.2f ms (medians); session peak %.1f MiB\n"
      "Targets: version and --help at most 1.3x the hello program; the session within 10 ms of "
      "`quinda version`, peak at most 8 MiB.\n",
      median(session.ms) - median(version.ms), mib(session.peakKiB));

  // The held sessions, in turn with `quinda version` again.
  struct held {
    std::string what;
    std::vector<std::string> args, env;
    std::vector<double> initialized, listed, whole, versionMs;
  };
  std::vector<std::string> flagEnv = env;
  for (const std::string& e : quinda::bench::mcpFlagLoginEnvironment()) flagEnv.push_back(e);
  std::vector<held> sessions = {
      {"version 2 file", {"mcp", "serve", "--config", config}, env},
      {"version 1 flags", quinda::bench::writeMCPFlagStartup(home + "/config"), flagEnv},
  };
  const std::vector<std::string> messages = quinda::bench::mcpSessionMessages();
  for (int run = -1; run < runs; ++run) {
    for (held& h : sessions) {
      quinda::bench::sessionRun s = quinda::bench::runHeldSession(program, h.args, h.env, messages);
      childRun v = quinda::bench::runChild(program, {"version"}, env);
      if (s.listedSeconds < 0 || s.whole.seconds < 0 || v.seconds < 0) {
        std::fprintf(stderr, "held session, %s: a run failed\n", h.what.c_str());
        return 1;
      }
      if (run < 0) continue;
      h.initialized.push_back(s.initializedSeconds * 1e3);
      h.listed.push_back(s.listedSeconds * 1e3);
      h.whole.push_back(s.whole.seconds * 1e3);
      h.versionMs.push_back(v.seconds * 1e3);
    }
  }
  std::printf(
      "\n| held MCP session | initialize answered ms | tools/list answered ms | whole ms | "
      "`quinda version` ms |\n|---|---|---|---|---|\n");
  for (const held& h : sessions) {
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f |\n", h.what.c_str(), median(h.initialized),
                median(h.listed), median(h.whole), median(h.versionMs));
  }
  for (const held& h : sessions) {
    std::printf("\nHeld MCP session, %s: tools/list answered beyond `quinda version`: %.2f ms",
                h.what.c_str(), median(h.listed) - median(h.versionMs));
  }
  std::printf("\nTarget: each within 10 ms of `quinda version`.\n");
  return 0;
}
