// pr_review_read of a 32 MB diff through the built program against the
// fake Bitbucket: one call of the diff component, and the whole diff read
// through the calls' next_call, beside what one fetch and one parse of the
// same diff cost. Reports the wall times (medians of the runs), the server's
// peak resident memory, and the three ratios:
//   call / (fetch + parse)   one call against fetching and parsing once;
//   peak / diff              the server's peak against the diff's size;
//   whole / (calls x fetch)  the whole read against one fetch per call.
// A call is the second of two in one session, once the connection to
// Bitbucket is open; the whole read is timed from the end of the session's
// handshake; a fetch is the second of two pr_diff_read calls of one byte in
// one session (two reads of the pull request and one of the whole diff, as a
// review read makes); a parse is parseReviewDiff in this process. Then the
// first and second calls of a session against a warm one (the median of the
// next three), and `pr diff -o raw` of the same diff against curl fetching
// it through the fake's proxy: time and peak resident memory.
//
// Built with -DQUINDA_BENCH=ON; run bench/quinda_review_table [--runs N]
// [--size MB] [--limit BYTES] [--program PATH] [--hold]. With --hold it only
// serves: it prints the command lines of `pr diff -o raw` and of curl with the
// environment they run in, for a profiler or a tracer to run by hand, and
// serves them until its standard input ends.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/fake_login.hpp"
#include "bench/review_diff.hpp"
#include "bench/spawn.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/unidiff/parse.hpp"
#include "tests/support/spawn.hpp"
#include "tests/testbed/testbed.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUUID = "{11111111-2222-3333-4444-555555555555}";
const std::string kRepo = "/2.0/repositories/acme/%7B11111111-2222-3333-4444-555555555555%7D";

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// One session of `quinda mcp serve` on pipes, under /usr/bin/time for the
// server's own peak: the handshake, then tools/call requests one at a time.
class session {
 public:
  session(const std::string& program, const std::string& config,
          const std::vector<std::string>& env) {
    report_ = "/tmp/quinda-review-table-" + std::to_string(::getpid());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> args = {"/usr/bin/time", "-f",  "%M",    "-o",       report_,
                                     program,         "mcp", "serve", "--config", config};
    quinda::testsupport::ExecArgs exec(std::move(args), env);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      exec.Exec();
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
         R"("2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    line();
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  // The structured result of one call.
  quinda::json::Value call(const quinda::json::Value& arguments,
                           const std::string& tool = "pr_review_read") {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
         quinda::json::Write(arguments) + "}}");
    auto reply = quinda::json::Parse(line());
    if (!reply || reply->Find("result") == nullptr ||
        reply->Find("result")->Find("structuredContent") == nullptr) {
      std::fprintf(stderr, "no result\n");
      std::exit(1);
    }
    quinda::json::Value out = *reply->Find("result")->Find("structuredContent");
    if (reply->Find("result")->Find("isError") != nullptr) {
      std::fprintf(stderr, "call failed: %s\n", quinda::json::Write(out).c_str());
      std::exit(1);
    }
    return out;
  }
  // Ends the session; gives the server's peak resident memory in KiB.
  long end() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
    long kib = 0;
    std::ifstream(report_) >> kib;
    std::remove(report_.c_str());
    return kib;
  }

 private:
  void send(const std::string& text) {
    std::string l = text + "\n";
    for (size_t done = 0; done < l.size();) {
      const ssize_t n = ::write(to_, l.data() + done, l.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  std::string line() {
    for (;;) {
      if (const size_t at = buf_.find('\n'); at != std::string::npos) {
        std::string l = buf_.substr(0, at);
        buf_.erase(0, at + 1);
        return l;
      }
      char chunk[1 << 16];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "the server ended\n");
        std::exit(1);
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int64_t id_ = 0;
  std::string buf_, report_;
};

struct timed {
  double seconds = -1;  // -1: it could not start or failed
  long peakKiB = 0;
};

// One run of a program under /usr/bin/time, whose wait4 sees the program's
// own peak (a child of this process would count the diff this process serves).
timed timedRun(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
  const std::string report = "/tmp/quinda-review-table-run-" + std::to_string(::getpid());
  std::vector<std::string> all = {"-f", "%M", "-o", report, program};
  all.insert(all.end(), args.begin(), args.end());
  const quinda::bench::childRun r = quinda::bench::runChild("/usr/bin/time", all, env);
  timed t;
  t.seconds = r.seconds;
  std::ifstream(report) >> t.peakKiB;
  std::remove(report.c_str());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  size_t mb = 32;
  int64_t limit = 262144;
  std::string program = QUINDA_BINARY;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--size") mb = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
    if (a == "--limit") limit = std::atoll(argv[i + 1]);
    if (a == "--program") program = argv[i + 1];
  }
  const bool hold = std::find(argv + 1, argv + argc, std::string("--hold")) != argv + argc;
  auto bed = quinda::testbed::TestBed::Start();
  if (!bed) {
    std::fprintf(stderr, "test bed: %s\n", bed.error().Message().c_str());
    return 1;
  }
  const std::vector<std::string> env = quinda::bench::fakeLogin(**bed);
  const std::string config = (*bed)->Home() + "/v1.json";
  std::ofstream(config) << R"({"schema_version":"quinda.mcp-config.v1","profile":"work",)"
                        << R"("repository":"acme/app","repository_uuid":")" << kUUID
                        << R"(","enabled_tools":null})";

  // The world: the repository, pull request 7 within it, its diff and the
  // diff statistics that confirm it.
  // Megabytes, so the largest stays below the 32 MiB cap of a diff read.
  const quinda::bench::reviewDiff g = quinda::bench::ReviewDiff(mb * 1000 * 1000);
  auto& fake = (*bed)->Fake();
  const std::string side =
      fmt::format(R"("repository":{{"uuid":"{}","full_name":"acme/app"}})", kUUID);
  fake.AddRoute(quinda::testbed::JsonRoute(
      "GET", "/2.0/repositories/acme/app", 200,
      fmt::format(R"({{"uuid":"{}","full_name":"acme/app","workspace":{{"uuid":)"
                  R"("{{aaaaaaaa-0000-0000-0000-000000000001}}"}},"project":{{"uuid":)"
                  R"("{{aaaaaaaa-0000-0000-0000-000000000002}}"}}}})",
                  kUUID)));
  for (const std::string& repo : {kRepo, std::string("/2.0/repositories/acme/app")}) {
    fake.AddRoute(quinda::testbed::JsonRoute(
        "GET", repo + "/pullrequests/7", 200,
        fmt::format(
            R"({{"id":7,"title":"T","description":"","state":"OPEN","participants":[],)"
            R"("source":{{"branch":{{"name":"f"}},"commit":{{"hash":"aaaaaaaaaaaa"}},{}}},)"
            R"("destination":{{"branch":{{"name":"main"}},"commit":{{"hash":"bbbbbbbbbbbb"}},{}}}}})",
            side, side)));
  }
  quinda::testbed::Route diff;
  diff.method = "GET";
  diff.path = kRepo + "/diff/aaaaaaaaaaaa..bbbbbbbbbbbb";
  diff.reply.headers = {{"Content-Type", "text/plain"}};
  diff.reply.body = g.diff;
  fake.AddRoute(diff);
  // pr_diff_read names the repository by its slug.
  diff.path = "/2.0/repositories/acme/app/diff/aaaaaaaaaaaa..bbbbbbbbbbbb";
  fake.AddRoute(diff);
  std::string values;
  for (const quinda::app::reviewFile& f : g.manifest.files) {
    const std::string path = quinda::json::Write(quinda::json::Value::String(*f.new_path));
    values += fmt::format(R"({}{{"status":"modified","old":{{"path":{}}},"new":{{"path":{}}},)"
                          R"("lines_added":{},"lines_removed":{}}})",
                          values.empty() ? "" : ",", path, path, *f.lines_added, *f.lines_removed);
  }
  fake.AddRoute(quinda::testbed::JsonRoute("GET", kRepo + "/diffstat/aaaaaaaaaaaa..bbbbbbbbbbbb",
                                           200, R"({"values":[)" + values + "]}"));

  // `pr diff -o raw` of the diff and curl fetching it through the fake's proxy.
  const std::map<std::string, std::string> base = (*bed)->BaseEnvironment();
  const std::vector<std::string> curlArgs = {
      "-s",
      "-f",
      "-o",
      "/dev/null",
      "--proxy",
      base.at("HTTPS_PROXY"),
      "--cacert",
      base.at("SSL_CERT_FILE"),
      "https://api.bitbucket.org/2.0/repositories/acme/app/diff/aaaaaaaaaaaa..bbbbbbbbbbbb"};
  const std::vector<std::string> diffArgs = {"-o", "raw", "pr", "diff", "7", "--repo", "acme/app"};
  if (hold) {
    std::string envText = "env -i";
    for (const std::string& e : env) envText += " '" + e + "'";
    std::string diffLine = program, curlLine = "/usr/bin/curl";
    for (const std::string& a : diffArgs) diffLine += " " + a;
    for (const std::string& a : curlArgs) curlLine += " '" + a + "'";
    std::printf("%s %s >/dev/null\n%s %s\n", envText.c_str(), diffLine.c_str(), envText.c_str(),
                curlLine.c_str());
    std::fflush(stdout);
    for (char c; std::fread(&c, 1, 1, stdin) == 1;) {
    }
    return 0;
  }

  // One fetch: the second of two pr_diff_read calls of one byte in one
  // session, which read the pull request twice and the whole diff once, as
  // a review read does, and check it is UTF-8; one parse.
  const quinda::json::Value byte =
      *quinda::json::Parse(R"({"pull_request_id":7,"limit":1,"offset":0})");
  std::vector<double> fetches, parses;
  for (int i = 0; i < runs; ++i) {
    {
      session s(program, config, env);
      s.call(byte, "pr_diff_read");
      const auto t0 = Clock::now();
      s.call(byte, "pr_diff_read");
      fetches.push_back(seconds(t0, Clock::now()));
      s.end();
    }
    const auto t0 = Clock::now();
    auto parsed = quinda::unidiff::parseReviewDiff(g.diff);
    parses.push_back(seconds(t0, Clock::now()));
    if (!parsed.Reasons.empty()) std::fprintf(stderr, "the diff has reasons\n");
  }
  const double fetch = median(fetches);
  const double parse = median(parses);

  // The first call's arguments, as pr_review_context hands them out.
  const std::string snapshot = fmt::format(
      R"({{"schema_version":"quinda.review-snapshot.v1","repository_uuid":"{}",)"
      R"("pull_request_id":7,"source_hash":"aaaaaaaaaaaa","destination_hash":"bbbbbbbbbbbb"}})",
      kUUID);
  const quinda::json::Value first = *quinda::json::Parse(fmt::format(
      R"({{"pull_request_id":7,"snapshot":{},"component":"diff","limit":{},"offset":0}})", snapshot,
      limit));

  std::vector<double> calls, wholes;
  long callPeak = 0, wholePeak = 0;
  int64_t reads = 0;
  for (int i = 0; i < runs; ++i) {
    {
      // The second of two calls: the first also opens the connection.
      session s(program, config, env);
      s.call(first);
      const auto t0 = Clock::now();
      s.call(first);
      calls.push_back(seconds(t0, Clock::now()));
      callPeak = std::max(callPeak, s.end());
    }
    session s(program, config, env);
    const auto t0 = Clock::now();
    quinda::json::Value args = first;
    std::string joined;
    reads = 0;
    for (;;) {
      quinda::json::Value r = s.call(args);
      ++reads;
      const quinda::json::Value& data = *r.Find("data");
      joined += data.Find("data")->Find("text")->Str();
      const quinda::json::Value* next = data.Find("next_call");
      if (next == nullptr || next->IsNull()) break;
      args = *next->Find("arguments");
    }
    wholes.push_back(seconds(t0, Clock::now()));
    wholePeak = std::max(wholePeak, s.end());
    if (joined != g.diff) std::fprintf(stderr, "the ranges do not join to the diff\n");
  }
  // The first calls of a session against warm ones: the first two calls,
  // then the median of the three after them, in one session per run.
  std::vector<double> firsts, seconds_, warms;
  for (int i = 0; i < runs; ++i) {
    session s(program, config, env);
    std::vector<double> times;
    for (int k = 0; k < 5; ++k) {
      const auto t0 = Clock::now();
      s.call(first);
      times.push_back(seconds(t0, Clock::now()));
    }
    s.end();
    firsts.push_back(times[0]);
    seconds_.push_back(times[1]);
    warms.push_back(median({times[2], times[3], times[4]}));
  }
  const double firstCall = median(firsts), secondCall = median(seconds_), warm = median(warms);

  // `pr diff -o raw` of the same diff beside curl fetching it through the
  // fake's proxy, in pairs, each under /usr/bin/time for its peak.
  std::vector<double> diffs, curls;
  long diffPeak = 0, curlPeak = 0;
  for (int i = 0; i < runs; ++i) {
    const timed d = timedRun(program, diffArgs, env);
    const timed c = timedRun("/usr/bin/curl", curlArgs, env);
    if (d.seconds < 0 || c.seconds < 0) {
      std::fprintf(stderr, "pr diff or curl failed\n");
      return 1;
    }
    diffs.push_back(d.seconds);
    curls.push_back(c.seconds);
    diffPeak = std::max(diffPeak, d.peakKiB);
    curlPeak = std::max(curlPeak, c.peakKiB);
  }
  const double prDiff = median(diffs), curl = median(curls);

  const double call = median(calls), whole = median(wholes);
  const double size = static_cast<double>(g.diff.size());
  std::printf("diff of %zu bytes, limit %lld, median of %d runs\n\n", g.diff.size(),
              static_cast<long long>(limit), runs);
  std::printf("| measure | value | goal |\n|---|---|---|\n");
  std::printf("| one fetch (pr_diff_read of one byte) | %.3f s | |\n", fetch);
  std::printf("| one parse (parseReviewDiff) | %.3f s | |\n", parse);
  std::printf("| one pr_review_read call | %.3f s | |\n", call);
  std::printf("| call / (fetch + parse) | %.2f | at most 1.5 |\n", call / (fetch + parse));
  std::printf("| server peak, one call | %.1f MiB | |\n", static_cast<double>(callPeak) / 1024);
  std::printf("| peak / diff | %.2f | at most 2.5 |\n",
              static_cast<double>(callPeak) * 1024 / size);
  std::printf("| whole diff through next_call: calls, time | %lld, %.2f s | |\n",
              static_cast<long long>(reads), whole);
  std::printf("| whole / (calls x fetch) | %.2f | at most 1.5 |\n",
              whole / (static_cast<double>(reads) * fetch));
  std::printf("| server peak, whole read | %.1f MiB | |\n", static_cast<double>(wholePeak) / 1024);
  std::printf("| first, second and warm call of a session | %.3f, %.3f, %.3f s | |\n", firstCall,
              secondCall, warm);
  std::printf("| first call / warm call | %.2f | at most 1.5 |\n", firstCall / warm);
  std::printf("| second call / warm call | %.2f | at most 1.1 |\n", secondCall / warm);
  std::printf(
      "| `pr diff -o raw`; curl through the proxy | %.3f s, %.1f MiB; %.3f s, %.1f MiB | |\n",
      prDiff, static_cast<double>(diffPeak) / 1024, curl, static_cast<double>(curlPeak) / 1024);
  std::printf("| pr diff / curl | %.2f | at most 1.5 |\n", prDiff / curl);
  std::printf("| pr diff peak beyond the diff | %.1f MiB | at most 16 MiB |\n",
              (static_cast<double>(diffPeak) * 1024 - size) / (1024 * 1024));
  return 0;
}
