// Parse and write throughput of internal/json beside nlohmann-json, on a
// generated ~200 KB mixed document and a 4 MiB page of pull-request-like
// objects (the shape of a Bitbucket list answer).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace {

std::string PullRequest(std::mt19937& rng, int id) {
  std::uniform_int_distribution<int> d(0, 1'000'000);
  return fmt::format(
      R"({{"id":{},"type":"pullrequest","title":"Fix {} in the \"parser\" \u00e9 module",)"
      R"("description":"Line one\nLine two with <html> & entities, tab\there.\n{}",)"
      R"("state":"OPEN","draft":false,"comment_count":{},"task_count":{},)"
      R"("created_on":"2024-05-0{}T12:34:56.{}+00:00","updated_on":"2024-06-01T00:00:00+00:00",)"
      R"("author":{{"display_name":"User {}","uuid":"{{{:08x}-aaaa-bbbb-cccc-dddddddddddd}}",)"
      R"("account_id":"5f{}","type":"user","links":{{"avatar":{{"href":"https://avatar.example/{}"}}}}}},)"
      R"("source":{{"branch":{{"name":"feature/{}"}},"commit":{{"hash":"{:012x}"}},)"
      R"("repository":{{"full_name":"team/repo-{}","uuid":"{{x}}"}}}},)"
      R"("destination":{{"branch":{{"name":"main"}},"commit":{{"hash":"{:012x}"}}}},)"
      R"("reviewers":[],"participants":[{{"role":"REVIEWER","approved":true,"state":null,)"
      R"("participated_on":"2024-05-03T10:00:00Z"}}],"score":{}.{},"close_source_branch":true,)"
      R"("links":{{"self":{{"href":"https://api.example/2.0/repositories/team/repo/pullrequests/{}"}},)"
      R"("html":{{"href":"https://example.org/team/repo/pull-requests/{}"}}}}}})",
      id, d(rng), std::string(d(rng) % 200, 'x'), d(rng) % 50, d(rng) % 9, 1 + d(rng) % 8, d(rng),
      d(rng), d(rng), d(rng), d(rng), d(rng), d(rng), d(rng), d(rng), d(rng), d(rng) % 100,
      d(rng) % 100, id, id);
}

std::string Page(std::size_t target) {
  std::mt19937 rng(42);
  std::string out = "{\"pagelen\":50,\"size\":100000,\"page\":1,\"values\":[";
  for (int id = 1; out.size() < target; ++id) {
    if (id > 1) out += ',';
    out += PullRequest(rng, id);
  }
  out += "],\"next\":\"https://api.example/2.0/?page=2\"}";
  return out;
}

// A mixed document: nested objects and arrays, numbers of every form, long
// and escaped strings, deep-ish nesting.
std::string Mixed(std::size_t target) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(0, 1'000'000);
  std::string out = "{\"items\":[";
  for (int i = 0; out.size() < target; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"i":{},"neg":-{},"f":{}.{}e-{},"s":"{}","esc":"a\\b\/c\u0041\ud83d\ude00",)"
        R"("u":"日本語テキスト","deep":[[[{{"x":[1,2,3,{{"y":null}}]}}]]],"b":[true,false,null]}})",
        i, d(rng), d(rng) % 100, d(rng), d(rng) % 20, std::string(d(rng) % 64, 'z'));
  }
  out += "]}";
  return out;
}

const std::string& Doc200K() {
  static const std::string s = Mixed(200 * 1024);
  return s;
}
const std::string& Page4M() {
  static const std::string s = Page(4 * 1024 * 1024);
  return s;
}

quinda::json::ParseOptions Options() {
  quinda::json::ParseOptions o;
  o.max_depth = 512;
  return o;
}

void ParseOurs(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = quinda::json::Parse(text, Options());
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

BENCHMARK_MAIN();
