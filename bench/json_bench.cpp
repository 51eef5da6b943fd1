// Parse and write throughput of internal/json beside nlohmann-json, on a
// generated ~200 KB mixed document and a 4 MiB page of pull-request-like
// objects (the shape of a Bitbucket list answer); and parse, secret masking
// and the result writer's write (two-space indent, masked while written) of
// a 1 MB page, a 27 MB answer of 23,846 pull requests, a 30 MB list of
// 15 million numbers and one of 10 million empty objects; and, where
// RapidJSON is installed (Debian's rapidjson-dev), the tree parse beside
// RapidJSON's on the records, the numbers, the empty objects and a 4 MiB
// mixed document, whose tokens alone are read as well.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>
#if defined(QUINDA_BENCH_RAPIDJSON)
#include <rapidjson/document.h>
#endif

#include "bench/json_shapes.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/reformat.hpp"
#include "internal/json/tokenizer.hpp"
#include "internal/json/write.hpp"
#include "internal/security/secret_values.hpp"
#include "internal/sys/heap.hpp"

namespace {

using quinda::bench::Mixed;
using quinda::bench::Numbers;
using quinda::bench::Page;

const std::string& Doc200K() {
  static const std::string s = Mixed(200 * 1024);
  return s;
}
const std::string& Page4M() {
  static const std::string s = Page(4 * 1024 * 1024);
  return s;
}

const std::string& Page1M() {
  static const std::string s = Page(1000 * 1000);
  return s;
}
const std::string& Records27M() {
  static const std::string s = Page(27 * 1000 * 1000);
  return s;
}
const std::string& Numbers15M() {
  static const std::string s = Numbers(15'000'000);
  return s;
}
const std::string& Empty10M() {
  static const std::string s = quinda::bench::EmptyObjects(10'000'000);
  return s;
}
const std::string& Mixed4M() {
  static const std::string s = Mixed(4 * 1024 * 1024);
  return s;
}

// The mask of one API token and its Authorization value, as a session has it.
const quinda::security::SecretMask& Mask() {
  static const quinda::security::SecretMask m(quinda::security::SecretForms(
      {"ATATT3xFfGF0-bench-token-value-0123456789", "YWRhQGV4YW1wbGUuY29tOmVudi10b2tlbi00Mg=="}));
  return m;
}

quinda::json::ParseOptions Options() {
  quinda::json::ParseOptions o;
  o.max_depth = 512;
  return o;
}

void ParseOurs(benchmark::State& state, const std::string& text,
               const quinda::json::ParseOptions& options = Options()) {
  for (auto _ : state) {
    auto v = quinda::json::Parse(text, options);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ParseNlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void WriteOurs(benchmark::State& state, const std::string& text, int indent) {
  auto v = quinda::json::Parse(text, Options());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = quinda::json::Write(*v, {.indent = indent});
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void WriteNlohmann(benchmark::State& state, const std::string& text, int indent) {
  auto v = nlohmann::ordered_json::parse(text);  // keeps member order, like ours
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = indent ? v.dump(indent) : v.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The options `api request` parses an answer with.
quinda::json::ParseOptions AnswerOptions() {
  quinda::json::ParseOptions o;
  o.duplicates = quinda::json::Duplicates::LastWins;
  o.require_utf8 = false;
  return o;
}

// Masking in place over the parsed tree (the human modes' way).
void MaskAnswer(benchmark::State& state, const std::string& text) {
  auto v = quinda::json::Parse(text, AnswerOptions());
  for (auto _ : state) {
    Mask().Mask(*v);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Masking the written text (the output sinks' way).
void MaskText(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto masked = Mask().Rewrite(text);
    benchmark::DoNotOptimize(masked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The pieces a result goes out in, as the result writer cuts them; they are
// dropped, and bytes counts them.
constexpr std::size_t kPieceBytes = 256 * 1024;
quinda::json::PieceWriter Dropped(std::size_t& bytes) {
  return [&bytes](std::string_view piece) {
    bytes += piece.size();
    benchmark::DoNotOptimize(piece.data());
    return true;
  };
}

// The result writer's write: two-space indent, strings masked as written,
// the text handed on in pieces as the writer does.
void WriteAnswer(benchmark::State& state, const std::string& text) {
  auto v = quinda::json::Parse(text, AnswerOptions());
  std::size_t bytes = 0;
  const quinda::json::PieceWriter put = Dropped(bytes);
  for (auto _ : state) {
    quinda::json::WritePieces(*v, {.indent = 2, .filter = &Mask(), .final_newline = true},
                              kPieceBytes, put);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Parse_200K_quinda(benchmark::State& s) {
  ParseOurs(s, Doc200K());
}
void BM_Parse_200K_nlohmann(benchmark::State& s) {
  ParseNlohmann(s, Doc200K());
}
void BM_Parse_4M_quinda(benchmark::State& s) {
  ParseOurs(s, Page4M());
}
void BM_Parse_4M_nlohmann(benchmark::State& s) {
  ParseNlohmann(s, Page4M());
}
void BM_Write_200K_quinda(benchmark::State& s) {
  WriteOurs(s, Doc200K(), 0);
}
void BM_Write_200K_nlohmann(benchmark::State& s) {
  WriteNlohmann(s, Doc200K(), 0);
}
void BM_Write_4M_quinda(benchmark::State& s) {
  WriteOurs(s, Page4M(), 0);
}
void BM_Write_4M_nlohmann(benchmark::State& s) {
  WriteNlohmann(s, Page4M(), 0);
}
void BM_WriteIndent_4M_quinda(benchmark::State& s) {
  WriteOurs(s, Page4M(), 2);
}
void BM_WriteIndent_4M_nlohmann(benchmark::State& s) {
  WriteNlohmann(s, Page4M(), 2);
}

// The answer's text written as -o json writes it, without a parsed value: in
// pieces of 256 KiB, as it hands them to standard output, after a first
// reading that checks the answer.
void ReformatAnswerPieces(benchmark::State& state, const std::string& text) {
  std::size_t bytes = 0;
  const quinda::json::PieceWriter put = Dropped(bytes);
  for (auto _ : state) {
    auto r = quinda::json::ReformatPieces(text, AnswerOptions(), {.indent = 2, .filter = &Mask()},
                                          1, kPieceBytes, put);
    if (!r) state.SkipWithError("not JSON");
  }
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The answer's text written as -o jsonl writes it, without a parsed value:
// its lines (one, for these answers are objects) in pieces of 256 KiB, after
// a first reading that checks the answer.
void ReformatAnswerLines(benchmark::State& state, const std::string& text) {
  std::size_t bytes = 0;
  const quinda::json::PieceWriter put = Dropped(bytes);
  std::string after;
  const quinda::json::LineFrame frame{R"({"item":)", [&after](std::size_t n) -> std::string_view {
                                        after =
                                            R"(,"schema_version":"quinda.jsonl.v1","sequence":)" +
                                            std::to_string(n) + R"(,"type":"item"})" + "\n";
                                        return after;
                                      }};
  for (auto _ : state) {
    auto r = quinda::json::ReformatLines(text, AnswerOptions(), {.filter = &Mask()}, frame,
                                         kPieceBytes, put);
    if (!r) state.SkipWithError("not JSON");
  }
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The tokens alone: what reading the answer costs before anything is built.
void TokenizeAnswer(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    quinda::json::Tokenizer tz(text, {.require_utf8 = false});
    quinda::json::Token tok;
    std::size_t n = 0;
    while (tz.Next(tok) && tok.kind != quinda::json::TokenKind::End) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

#if defined(QUINDA_BENCH_RAPIDJSON)
// The tree parse against RapidJSON's (its DOM, default flags) on one shape,
// the two run in turn within each iteration so that the load of the machine
// falls on both alike; counters: each one's median milliseconds and ours /
// RapidJSON's.
void ParseAgainstRapidJSON(benchmark::State& state, const std::string& text) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      auto v = quinda::json::Parse(text, AnswerOptions());
      if (!v) state.SkipWithError(v.error().Message().c_str());
      benchmark::DoNotOptimize(v);
    }
    const auto t1 = Clock::now();
    {
      rapidjson::Document d;
      d.Parse(text.data(), text.size());
      if (d.HasParseError()) state.SkipWithError("RapidJSON refused the text");
      benchmark::DoNotOptimize(d);
    }
    const auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double a = median(ours), b = median(theirs);
  state.counters["quinda_ms"] = a;
  state.counters["rapidjson_ms"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0;
}

void BM_ParseVsRapidJSON_Records27M(benchmark::State& s) {
  ParseAgainstRapidJSON(s, Records27M());
}
void BM_ParseVsRapidJSON_Numbers15M(benchmark::State& s) {
  ParseAgainstRapidJSON(s, Numbers15M());
}
void BM_ParseVsRapidJSON_Empty10M(benchmark::State& s) {
  ParseAgainstRapidJSON(s, Empty10M());
}
void BM_ParseVsRapidJSON_Mixed4M(benchmark::State& s) {
  ParseAgainstRapidJSON(s, Mixed4M());
}
BENCHMARK(BM_ParseVsRapidJSON_Records27M)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ParseVsRapidJSON_Numbers15M)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ParseVsRapidJSON_Empty10M)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ParseVsRapidJSON_Mixed4M)->Unit(benchmark::kMillisecond)->Iterations(15);
#endif

#define ANSWER_BENCHMARKS(name, doc)                                         \
  void BM_Answer_Parse_##name(benchmark::State& s) {                         \
    ParseOurs(s, doc(), AnswerOptions());                                    \
  }                                                                          \
  void BM_Answer_Mask_##name(benchmark::State& s) {                          \
    MaskAnswer(s, doc());                                                    \
  }                                                                          \
  void BM_Answer_MaskText_##name(benchmark::State& s) {                      \
    MaskText(s, doc());                                                      \
  }                                                                          \
  void BM_Answer_Write_##name(benchmark::State& s) {                         \
    WriteAnswer(s, doc());                                                   \
  }                                                                          \
  void BM_Answer_ReformatPieces_##name(benchmark::State& s) {                \
    ReformatAnswerPieces(s, doc());                                          \
  }                                                                          \
  void BM_Answer_ReformatLines_##name(benchmark::State& s) {                 \
    ReformatAnswerLines(s, doc());                                           \
  }                                                                          \
  void BM_Answer_Tokenize_##name(benchmark::State& s) {                      \
    TokenizeAnswer(s, doc());                                                \
  }                                                                          \
  BENCHMARK(BM_Answer_Parse_##name)->Unit(benchmark::kMillisecond);          \
  BENCHMARK(BM_Answer_Tokenize_##name)->Unit(benchmark::kMillisecond);       \
  BENCHMARK(BM_Answer_ReformatPieces_##name)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_Answer_ReformatLines_##name)->Unit(benchmark::kMillisecond);  \
  BENCHMARK(BM_Answer_Mask_##name)->Unit(benchmark::kMillisecond);           \
  BENCHMARK(BM_Answer_MaskText_##name)->Unit(benchmark::kMillisecond);       \
  BENCHMARK(BM_Answer_Write_##name)->Unit(benchmark::kMillisecond);
ANSWER_BENCHMARKS(Page1M, Page1M)
ANSWER_BENCHMARKS(Records27M, Records27M)
ANSWER_BENCHMARKS(Numbers15M, Numbers15M)
ANSWER_BENCHMARKS(Empty10M, Empty10M)
// The tokens of the mixed document: its long, escaped and UTF-8 strings and
// its numbers of every form, read without building anything.
void BM_Answer_Tokenize_Mixed4M(benchmark::State& s) {
  TokenizeAnswer(s, Mixed4M());
}
BENCHMARK(BM_Answer_Tokenize_Mixed4M)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Parse_200K_quinda);
BENCHMARK(BM_Parse_200K_nlohmann);
BENCHMARK(BM_Parse_4M_quinda)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_4M_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_200K_quinda);
BENCHMARK(BM_Write_200K_nlohmann);
BENCHMARK(BM_Write_4M_quinda)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_4M_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteIndent_4M_quinda)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteIndent_4M_nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

// The heap is set up as quinda's main sets it up, unless --default-heap asks
// for the C library's defaults, to compare.
int main(int argc, char** argv) {
  bool default_heap = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--default-heap") {
      default_heap = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (!default_heap) quinda::sys::ConfigureHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
