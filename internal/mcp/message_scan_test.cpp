#include "internal/mcp/message_scan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "tests/support/heap_use.hpp"

namespace quinda::mcp {
namespace {

// The id is read wherever it stands at the top level, in pieces of any size,
// as it was written; an id that is no string or number, one inside another
// value, or one longer than an answer would repeat, is none.
TEST(MessageScan, ReadsTheTopLevelId) {
  struct Case {
    std::string text;
    std::string id;  // its JSON, or "" for none
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "7"},
      {R"({"method":"tools/call","params":{"id":1,"x":[{"id":2}]},"jsonrpc":"2.0","id":"a\"b"})",
       R"("a\"b")"},
      {R"( { "id" : -1.5e3 } )", "-1.5e3"},
      {R"({"id":1,"id":2})", "2"},
      {R"({"id":1,"id":{"x":1}})", ""},
      {R"({"id":[1],"method":"ping"})", ""},
      {R"({"id":null})", ""},
      {R"({"identity":3})", ""},
      {R"({"params":{"id":3}})", ""},
      {R"([{"id":3}])", ""},
      {R"({"id":")" + std::string(300, 'x') + R"("})", R"(")" + std::string(300, 'x') + R"(")"},
      {R"({"id":")" + std::string(70000, 'x') + R"("})", ""},
      // The key in any spelling of escapes.
      {R"({"\u0069d":5})", "5"},
      {R"({"\u0069\u0064":"e"})", R"("e")"},
      {R"({"i\u0064":1.0})", "1.0"},
      {R"({"\u0069":5})", ""},
      {R"({"\u0069dx":5})", ""},
      {R"({"id":"cut)", ""},
  };
  for (const Case& c : cases) {
    for (size_t step : {c.text.size(), size_t{1}, size_t{3}}) {
      MessageScan scan;
      for (size_t at = 0; at < c.text.size(); at += step) scan.Feed(c.text.substr(at, step));
      auto id = scan.Id();
      EXPECT_EQ(id ? json::Write(*id) : "", c.id) << c.text << " in steps of " << step;
      EXPECT_EQ(scan.Bytes(), c.text.size());
    }
  }
}

// The cost is an upper bound of what the parse takes beside its text, at its
// peak, for the shapes a client can send: many small values, long strings,
// escapes, objects with many members, deep nesting.
TEST(MessageScan, TheCostBoundsWhatTheParseTakes) {
  auto repeat = [](const std::string& item, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
  };
  std::string members;
  for (int i = 0; i < 20000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  const std::string cases[] = {
      "[" + repeat("0", 200000) + "]",
      "[" + repeat("[]", 100000) + "]",
      "[" + repeat("{}", 100000) + "]",
      R"({"s":")" + std::string(1 << 20, 'x') + R"("})",
      R"({"s":")" + repeat("\\u00e9", 100000) + R"("})",
      "[" + repeat(R"("abcdefghijklmnopq")", 50000) + "]",
      "{" + members + "}",
      std::string(500, '[') + std::string(500, ']'),
  };
  json::ParseOptions po;
  po.duplicates = json::Duplicates::LastWins;
  for (const std::string& text : cases) {
    MessageScan scan;
    scan.Feed(text);
    testsupport::HeapPeak heap;
    size_t peak = 0;
    {
      auto v = json::Parse(text, po);
      ASSERT_TRUE(v) << text.substr(0, 40);
      peak = heap.Bytes();
    }
    // The text itself is part of the cost while the parse runs.
    EXPECT_LE(peak + text.size(), scan.Cost()) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace quinda::mcp
