/*
 * Parses a run, decodes it into the record and encodes it again, so one comparison covers both
 * reading and writing, then checks the completion test on four states.
 */
#include "internal/pipelinex/records.hpp"

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::pipelinex {
namespace {

TEST(PipelineRecord, KeepsItsMembersInOrderAndDropsTheRest) {
  auto v = json::Parse(
      R"({"type":"pipeline","uuid":"{u}","build_number":7,"state":{"name":"IN_PROGRESS",)"
      R"("stage":{"name":"RUNNING","type":"x"}},"target":{"ref_name":"main"},"creator":{}})");
  ASSERT_TRUE(v);
  Pipeline p;
  json::DecodeOptions lenient;
  // The input's type and creator members have no field in the records.
  lenient.allow_unknown_fields = true;
  ASSERT_TRUE(json::Decode(*v, p, lenient));
  // The input has no result, yet one with an empty name is written; the absent dates and links are
  // left out.
  EXPECT_EQ(json::Write(json::Encode(p)),
            R"({"uuid":"{u}","build_number":7,"state":{"name":"IN_PROGRESS",)"
            R"("stage":{"name":"RUNNING"},"result":{"name":""}},"target":{"ref_name":"main"}})");
}

TEST(PipelineRecord, CompletedInAnyLetterCase) {
  EXPECT_TRUE(Completed(State{"COMPLETED", {}, {}}));
  EXPECT_TRUE(Completed(State{"completed", {}, {}}));
  EXPECT_FALSE(Completed(State{"IN_PROGRESS", {}, {}}));
  EXPECT_FALSE(Completed(State{}));
}

}  // namespace
}  // namespace quinda::pipelinex
