// The documents the JSON benchmarks read: Bitbucket-shaped pages of pull
// requests, a long list of small numbers and a mixed document, generated
// from fixed seeds so every run reads the same bytes.
#pragma once

#include <fmt/format.h>

#include <random>
#include <string>
#include <string_view>

namespace quinda::bench {

inline std::string PullRequest(std::mt19937& rng, int id) {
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

// A page of pull requests of about target bytes; records counts them.
inline std::string Page(std::size_t target, std::size_t* records = nullptr) {
  std::mt19937 rng(42);
  std::string out = "{\"pagelen\":50,\"size\":100000,\"page\":1,\"values\":[";
  for (int id = 1; out.size() < target; ++id) {
    if (id > 1) out += ',';
    out += PullRequest(rng, id);
    if (records != nullptr) *records = static_cast<std::size_t>(id);
  }
  out += "],\"next\":\"https://api.example/2.0/?page=2\"}";
  return out;
}

// A mixed document: nested objects and arrays, numbers of every form, long
// and escaped strings, deep-ish nesting.
inline std::string Mixed(std::size_t target) {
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

// {"values":[item,item,...]} with count items.
inline std::string Values(std::size_t count, std::string_view item) {
  std::string out = "{\"values\":[";
  out.reserve(count * (item.size() + 1) + 16);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  out += "]}";
  return out;
}

// {"values":[0,0,...]} with count numbers.
inline std::string Numbers(std::size_t count) {
  return Values(count, "0");
}

// {"values":[{},{},...]} with count empty objects.
inline std::string EmptyObjects(std::size_t count) {
  return Values(count, "{}");
}

}  // namespace quinda::bench
