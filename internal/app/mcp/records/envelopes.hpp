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

// How the members of a result envelope are ordered. A tool's envelope is
// built member by member, so its members come in alphabetical order
// (context, data, schema_version, warnings); the paged lists (the list tools
// and the steps list) write theirs as a fixed record, schema_version first
// (schema_version, context, data, warnings), the order their output schemas
// name them in.
enum class mcpEnvelopeOrder { alphabetical, schemaFirst };

// The result envelope of a successful call: context, data, schema_version
// and warnings (always written, here empty), in the order given.
json::Value mcpResultEnvelope(const model::Context& context, json::Value data,
                              mcpEnvelopeOrder order = mcpEnvelopeOrder::alphabetical);
inline json::Value mcpResultEnvelope(const Session& session, json::Value data) {
  return mcpResultEnvelope(session.Context, std::move(data));
}

// Any error as the agent's error envelope.
model::ErrorEnvelope mcpErrorEnvelope(const Error& err);

}  // namespace quinda::app
