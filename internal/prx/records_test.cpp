/*
 * Compares the exact JSON text of encoded records and sorted values with literal strings, so
 * member order, nulls and omitted members all count as behaviour under test.
 */
#include "internal/prx/records.hpp"

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::prx {
namespace {

TEST(PullRequestRecord, KeepsItsMembersInOrderAndDropsTheRest) {
  auto v = json::Parse(
      R"({"links":{"self":{"href":"s","name":"x"}},"id":42,"extra":1,"TITLE":"T",)"
      R"("participants":[{"user":{"z":1,"a":2},"role":"REVIEWER","approved":true,"state":null}],)"
      R"("source":{"commit":{"hash":"abc"},"branch":{"name":"f"},"repository":{"uuid":"{u}"}}})");
  ASSERT_TRUE(v);
  PullRequest pr;
  // Without this option decoding would meet "extra" and the link's "name", which no field takes.
  json::DecodeOptions lenient;
  lenient.allow_unknown_fields = true;
  ASSERT_TRUE(json::Decode(*v, pr, lenient));
  // "TITLE" still fills title, and a null state stays "". The absent destination is written with
  // empty members, while the empty reason is left out. The user object keeps z before a, since
  // encoding does not sort.
  EXPECT_EQ(json::Write(json::Encode(pr)),
            R"({"id":42,"title":"T","description":"","state":"",)"
            R"("source":{"branch":{"name":"f"},"commit":{"hash":"abc"},)"
            R"("repository":{"uuid":"{u}","full_name":""}},)"
            R"("destination":{"branch":{"name":""},"commit":{"hash":""},)"
            R"("repository":{"uuid":"","full_name":""}},)"
            R"("participants":[{"role":"REVIEWER","approved":true,"state":"",)"
            R"("user":{"z":1,"a":2}}],"links":{"self":{"href":"s"}}})");
}

TEST(ReviewContextRecord, WritesNullsAndEmptyListsAsPublished) {
  ReviewContext rc;
  rc.completeness["metadata"] = Completeness{true, 0, 1, {}};
  std::string text = json::Write(json::Encode(rc));
  EXPECT_NE(text.find(R"("participants":null,"checks":[],"unresolved_tasks":[],"diffstat":[],)"
                      R"("file_manifest":null,"completeness":{"metadata":{"complete":true,)"
                      R"("items":1,"omissions":[]}}})"),
            std::string::npos)
      << text;
  // The closing quote matters: "diffstat" is in the text and would match a bare diff.
  EXPECT_EQ(text.find("\"diff\""), std::string::npos);
  EXPECT_EQ(text.find("\"comments\""), std::string::npos);
}

TEST(SortedKeys, SortsEveryObjectAndKeepsNumberText) {
  // 1e400 overflows a double and 12345678901234567890 exceeds int64_t, so both survive only if
  // numbers stay text.
  auto v = json::Parse(R"([{"b":{"y":1,"x":[{"d":1e400,"c":0.10}]},"a":12345678901234567890}])");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::Write(SortedKeys(*v)),
            R"([{"a":12345678901234567890,"b":{"x":[{"c":0.10,"d":1e400}],"y":1}}])");
}

}  // namespace
}  // namespace quinda::prx
