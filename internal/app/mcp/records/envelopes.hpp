// The envelopes every agent tool result is written in, shared by the call
// runtime, the tools and the assembly: the result envelope of a successful
// call and the error envelope of a failed one.
#pragma once

#include "internal/app/session/session.hpp"
#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

inline constexpr const char* kMCPResultSchema = "quinda.v1";

// The result envelope of a successful call: context, data, schema_version
// and warnings (always written, here empty), members in alphabetical order.
json::Value mcpResultEnvelope(const model::Context& context, json::Value data);
inline json::Value mcpResultEnvelope(const Session& session, json::Value data) {
  return mcpResultEnvelope(session.Context, std::move(data));
}

// Any error as the agent's error envelope.
model::ErrorEnvelope mcpErrorEnvelope(const Error& err);

}  // namespace quinda::app
