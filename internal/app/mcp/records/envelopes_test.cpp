#include "internal/app/mcp/records/envelopes.hpp"

#include <gtest/gtest.h>

#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

// The bytes a client reads: a tool's envelope in alphabetical order, a paged
// list's with schema_version first.
TEST(MCPResultEnvelope, WritesItsMembersInTheOrderAsked) {
  model::Context context;
  context.profile = "work";
  const json::Value data = json::Value::MakeObject({{"b", json::Value::Int(1)}});
  EXPECT_EQ(json::Write(mcpResultEnvelope(context, data)),
            R"({"context":{"profile":"work","sources":{}},"data":{"b":1},)"
            R"("schema_version":"quinda.v1","warnings":[]})");
  EXPECT_EQ(json::Write(mcpResultEnvelope(context, data, mcpEnvelopeOrder::schemaFirst)),
            R"({"schema_version":"quinda.v1","context":{"profile":"work","sources":{}},)"
            R"("data":{"b":1},"warnings":[]})");
}

}  // namespace
}  // namespace quinda::app
