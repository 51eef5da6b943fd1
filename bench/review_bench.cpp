// Diff coverage of the review tools over large diffs: the strict parse alone
// and the whole reconciliation with a manifest of 100 files, at 4 to 32 MiB
// (the largest diff the tools read), so the bytes-per-second figure shows
// whether the cost stays linear in the size.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/app/mcp/review/review_coverage.hpp"
#include "internal/unidiff/parse.hpp"

namespace {

// A git diff of about `size` bytes over 100 files: modified, added and
// renamed ones, hunks of context, removed and added lines with some
// non-ASCII text, and the manifest that confirms it.
struct generated {
  std::string diff;
  quinda::app::reviewManifest manifest;
};

generated Generate(size_t size) {
  generated g;
  constexpr int kFiles = 100;
  const size_t perFile = size / kFiles;
  for (int f = 0; f < kFiles; ++f) {
    const std::string path =
        "src/module_" + std::to_string(f) + "/file name " + std::to_string(f) + ".cpp";
    std::string body;
    int64_t added = 0, removed = 0, line = 1;
    while (body.size() < perFile) {
      std::string hunk;
      int oldCount = 0, newCount = 0;
      for (int i = 0; i < 40; ++i) {
        switch (i % 4) {
          case 0:
            hunk +=
                "   context line with some words in it, caf\xc3\xa9 " + std::to_string(i) + "\n";
            ++oldCount, ++newCount;
            break;
          case 1:
            hunk += "-  int old_value_" + std::to_string(i) + " = compute(a, b, c);\n";
            ++oldCount, ++removed;
            break;
          default:
            hunk += "+  auto new_value_" + std::to_string(i) + " = compute(a, b, c, d);\n";
            ++newCount, ++added;
        }
      }
      body += "@@ -" + std::to_string(line) + "," + std::to_string(oldCount) + " +" +
              std::to_string(line) + "," + std::to_string(newCount) + " @@ void f()\n" + hunk;
      line += 100;
    }
    g.diff += "diff --git a/" + path + " b/" + path + "\nindex 1234567..89abcde 100644\n--- a/" +
              path + "\t\n+++ b/" + path + "\t\n" + body;
    quinda::app::reviewFile entry;
    entry.old_path = entry.new_path = path;
    entry.lines_added = added;
    entry.lines_removed = removed;
    g.manifest.files.push_back(std::move(entry));
  }
  return g;
}

void BM_ParseReviewDiff(benchmark::State& state) {
  const generated g = Generate(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto parsed = quinda::unidiff::parseReviewDiff(g.diff);
    if (!parsed.Reasons.empty()) state.SkipWithError("the generated diff has reasons");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.diff.size()));
}
BENCHMARK(BM_ParseReviewDiff)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_ReconcileReviewCoverage(benchmark::State& state) {
  const generated g = Generate(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto c = quinda::app::reconcileReviewCoverage(g.diff, std::nullopt, std::nullopt, g.manifest);
    if (c.status != "verified") state.SkipWithError("the generated diff is not verified");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.diff.size()));
}
BENCHMARK(BM_ReconcileReviewCoverage)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
