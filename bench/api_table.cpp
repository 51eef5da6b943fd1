// `quinda api request` of one answer with `-o raw` (the exact bytes) and
// `-o json` (the answer parsed, masked and written in the result envelope),
// through the built program against the fake Bitbucket, with the wall time
// and the program's peak resident memory: the median time of the runs and
// the largest peak. Shapes: a 1 MB page, a 27 MB answer of 23,846 pull
// requests, a 30 MB list of 15 million numbers, a 30 MB list of 10 million
// empty objects; `-o jsonl` of each too, with how far its peak passes
// `-o raw`'s, and with --heap how far its heap's peak does, through one run
// of each under heaptrack. Then `pr view` of a pull request
// that carries the 15 million numbers, and the peak of `api request
// --paginate` of 10,000 pull requests in every result mode against the bytes
// of the pages it read.
//
// Built with -DQUINDA_BENCH=ON; run bench/quinda_api_table [--runs N]
// [--program PATH] [--heap], PATH being another build of quinda to measure the
// same way.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/fake_login.hpp"
#include "bench/json_shapes.hpp"
#include "bench/spawn.hpp"
#include "tests/testbed/testbed.hpp"

namespace {

struct shape {
  std::string name;
  std::string path;
  std::string body;
};

struct measured {
  double seconds = -1;
  long maxRSSKiB = 0;
};

// The pull request of pr view, with the 15 M numbers in a member it does not
// show.
constexpr const char* kPullRequest = "/2.0/repositories/ws/repo/pullrequests/1";
constexpr const char* kRepositoryUUID = "{11111111-2222-3333-4444-555555555555}";

std::string pullRequestWithNumbers() {
  std::string body = quinda::bench::Numbers(15'000'000);
  body.pop_back();  // the list's object stays open for the record's members
  const std::string repository =
      fmt::format(R"("repository":{{"uuid":"{}","full_name":"ws/repo"}})", kRepositoryUUID);
  body += fmt::format(
      R"(,"id":1,"title":"t","description":"d","state":"OPEN",)"
      R"("source":{{"branch":{{"name":"f"}},"commit":{{"hash":"aaaaaaaaaaaa"}},{}}},)"
      R"("destination":{{"branch":{{"name":"main"}},"commit":{{"hash":"bbbbbbbbbbbb"}},{}}},)"
      R"("participants":[]}})",
      repository, repository);
  return body;
}

std::string cell(const measured& m) {
  return m.seconds < 0 ? std::string("failed")
                       : fmt::format("{:.2f} s, {} MB", m.seconds, m.maxRSSKiB / 1024);
}

// Each run goes through /usr/bin/time, whose wait4 sees the program's own
// peak: a child spawned from this process would count this process's
// memory (the answers it serves) in its peak.
measured run(const std::string& program, const std::vector<std::string>& env,
             const std::vector<std::string>& args, int runs) {
  const std::string report = "/tmp/quinda-api-table-" + std::to_string(::getpid());
  std::vector<double> times;
  measured m;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> timed = {"-f", "%M", "-o", report, program};
    timed.insert(timed.end(), args.begin(), args.end());
    quinda::bench::childRun r = quinda::bench::runChild("/usr/bin/time", timed, env);
    if (r.seconds < 0) return {};
    times.push_back(r.seconds);
    long kib = 0;
    std::ifstream(report) >> kib;
    m.maxRSSKiB = std::max(m.maxRSSKiB, kib);
  }
  std::remove(report.c_str());
  std::sort(times.begin(), times.end());
  m.seconds = times[times.size() / 2];
  return m;
}

// The peak of the program's heap over one run under heaptrack, in KiB, or -1
// when heaptrack is not installed or the run failed: exact, where the peak
// resident size also counts pages of code and moves from run to run by a few
// hundred KiB.
long heapPeakKiB(const std::string& program, std::vector<std::string> env,
                 const std::vector<std::string>& args) {
  constexpr const char* kHeaptrack = "/usr/bin/heaptrack";
  constexpr const char* kPrint = "/usr/bin/heaptrack_print";
  if (::access(kHeaptrack, X_OK) != 0 || ::access(kPrint, X_OK) != 0) return -1;
  const std::string base = "/tmp/quinda-api-table-heap-" + std::to_string(::getpid());
  std::vector<std::string> traced = {"-o", base, program};
  traced.insert(traced.end(), args.begin(), args.end());
  env.push_back("PATH=/usr/bin:/bin");  // heaptrack is a script
  const bool ran = quinda::bench::runChild(kHeaptrack, traced, env).seconds >= 0;
  long kib = -1;
  for (const char* ext : {".zst", ".gz"}) {
    const std::string file = base + ext;
    if (::access(file.c_str(), R_OK) != 0) continue;
    FILE* out = ran ? ::popen((std::string(kPrint) + " -f " + file + " 2>/dev/null").c_str(), "r")
                    : nullptr;
    if (out != nullptr) {
      // "peak heap memory consumption: 31.28M", in units of 1000.
      constexpr std::string_view kPeak = "peak heap memory consumption: ";
      char line[512];
      while (std::fgets(line, sizeof line, out) != nullptr) {
        if (std::string_view(line).rfind(kPeak, 0) != 0) continue;
        char* unit = nullptr;
        const double value = std::strtod(line + kPeak.size(), &unit);
        const double scale = *unit == 'G' ? 1e9 : *unit == 'M' ? 1e6 : *unit == 'K' ? 1e3 : 1;
        kib = static_cast<long>(value * scale / 1024);
      }
      ::pclose(out);
    }
    std::remove(file.c_str());
  }
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string program = QUINDA_BINARY;
  bool heap = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--heap") heap = true;
    if (i + 1 == argc) break;
    if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--program") program = argv[i + 1];
  }
  auto bed = quinda::testbed::TestBed::Start();
  if (!bed) {
    std::fprintf(stderr, "test bed: %s\n", bed.error().Message().c_str());
    return 1;
  }
  const std::vector<std::string> env = quinda::bench::fakeLogin(**bed);

  std::size_t records = 0;
  std::vector<shape> shapes;
  shapes.push_back({"1 MB page of pull requests", "/2.0/a", quinda::bench::Page(1000 * 1000)});
  shapes.push_back({"", "/2.0/b", quinda::bench::Page(27 * 1000 * 1000, &records)});
  shapes.back().name = fmt::format("27 MB, {} pull requests", records);
  shapes.push_back({"30 MB, 15 M numbers", "/2.0/c", quinda::bench::Numbers(15'000'000)});
  shapes.push_back(
      {"30 MB, 10 M empty objects", "/2.0/d", quinda::bench::EmptyObjects(10'000'000)});
  for (const shape& s : shapes) {
    (*bed)->Fake().AddRoute(quinda::testbed::JsonRoute("GET", s.path, 200, s.body));
  }

  std::printf(
      "| answer | `-o raw` | `-o json` | json / raw | `-o jsonl` | jsonl / raw | jsonl peak beyond "
      "raw's | jsonl heap peak beyond raw's |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const shape& s : shapes) {
    auto request = [&](const char* mode) {
      return run(program, env, {"-o", mode, "api", "request", "GET", s.path}, runs);
    };
    const measured raw = request("raw");
    const measured json = request("json");
    const measured jsonl = request("jsonl");
    auto ratio = [&raw](const measured& m) {
      return raw.seconds > 0 && m.seconds > 0 ? fmt::format("{:.2f}", m.seconds / raw.seconds)
                                              : std::string("-");
    };
    std::string heapCell = "-";
    if (heap) {
      auto peak = [&](const char* mode) {
        return heapPeakKiB(program, env, {"-o", mode, "api", "request", "GET", s.path});
      };
      const long rawHeap = peak("raw");
      const long jsonlHeap = peak("jsonl");
      if (rawHeap >= 0 && jsonlHeap >= 0) heapCell = fmt::format("{} KiB", jsonlHeap - rawHeap);
    }
    std::printf("| %s (%zu bytes) | %s | %s | %s | %s | %s | %ld KiB | %s |\n", s.name.c_str(),
                s.body.size(), cell(raw).c_str(), cell(json).c_str(), ratio(json).c_str(),
                cell(jsonl).c_str(), ratio(jsonl).c_str(), jsonl.maxRSSKiB - raw.maxRSSKiB,
                heapCell.c_str());
    std::fflush(stdout);
  }
  // `api request --paginate` of 10,000 pull requests in 200 pages, in every
  // result mode: the peak beyond the program's base (its peak on a tiny
  // answer) against the bytes of the pages read.
  {
    constexpr int kPages = 200;
    constexpr int kPerPage = 50;
    std::mt19937 rng(42);
    std::vector<std::vector<std::string>> pages(kPages);
    std::size_t itemBytes = 0;
    for (int p = 0; p < kPages; ++p) {
      for (int i = 0; i < kPerPage; ++i) {
        pages[p].push_back(quinda::bench::PullRequest(rng, p * kPerPage + i + 1));
        itemBytes += pages[p].back().size();
      }
    }
    (*bed)->Fake().AddRoute(quinda::testbed::PaginatedRoute("/2.0/pullrequests/ada", pages));
    (*bed)->Fake().AddRoute(quinda::testbed::JsonRoute("GET", "/2.0/tiny", 200, R"({"a":1})"));
    // The items' bytes: a little less than the pages', which also hold the
    // commas and each page's frame.
    const double read = static_cast<double>(itemBytes);
    const measured tiny =
        run(program, env, {"-o", "json", "api", "request", "GET", "/2.0/tiny"}, runs);
    std::printf(
        "\n`api request --paginate` of %d pull requests in %d pages (%.1f MiB of items); "
        "base (a tiny answer): %ld KiB\n\n",
        kPages * kPerPage, kPages, static_cast<double>(itemBytes) / (1024 * 1024), tiny.maxRSSKiB);
    std::printf("| mode | time, peak | peak beyond the base / bytes read |\n|---|---|---|\n");
    for (const char* mode : {"json", "jsonl", "text", "table"}) {
      const measured m = run(program, env,
                             {"-o", mode, "api", "request", "GET", "/2.0/pullrequests/ada",
                              "--paginate", "--max-pages", "200", "--max-items", "10000"},
                             runs);
      const std::string ratio =
          m.seconds < 0 || tiny.seconds < 0
              ? std::string("-")
              : fmt::format("{:.2f}",
                            static_cast<double>(m.maxRSSKiB - tiny.maxRSSKiB) * 1024 / read);
      std::printf("| paged `-o %s` | %s | %s |\n", mode, cell(m).c_str(), ratio.c_str());
      std::fflush(stdout);
    }
  }

  const std::string pr = pullRequestWithNumbers();
  (*bed)->Fake().AddRoute(quinda::testbed::JsonRoute("GET", kPullRequest, 200, pr));
  (*bed)->Fake().AddRoute(quinda::testbed::JsonRoute(
      "GET", "/2.0/repositories/ws/repo", 200,
      fmt::format(R"({{"uuid":"{}","full_name":"ws/repo"}})", kRepositoryUUID)));
  const measured view =
      run(program, env, {"-o", "json", "pr", "view", "1", "--repo", "ws/repo"}, runs);
  std::printf(
      "\n`pr view` of a pull request of %zu bytes, 15 M numbers in a member it does not "
      "show: %s\n",
      pr.size(), cell(view).c_str());
  std::printf("\nmedian of %d runs each; memory: the largest peak resident size\n", runs);
  return 0;
}
