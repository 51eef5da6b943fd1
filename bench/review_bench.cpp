// Diff coverage of the review tools over large diffs: the strict parse alone
// and the whole reconciliation with a manifest of 100 files, at 4 to 32 MiB
// (the largest diff the tools read), so the bytes-per-second figure shows
// whether the cost stays linear in the size.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/review_diff.hpp"
#include "internal/app/mcp/review/coverage.hpp"
#include "internal/unidiff/parse.hpp"

namespace {

void BM_ParseReviewDiff(benchmark::State& state) {
  const quinda::bench::reviewDiff g =
      quinda::bench::ReviewDiff(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto parsed = quinda::unidiff::parseReviewDiff(g.diff);
    if (!parsed.Reasons.empty()) state.SkipWithError("the generated diff has reasons");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.diff.size()));
}
BENCHMARK(BM_ParseReviewDiff)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_ReconcileReviewCoverage(benchmark::State& state) {
  const quinda::bench::reviewDiff g =
      quinda::bench::ReviewDiff(static_cast<size_t>(state.range(0)) << 20);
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
