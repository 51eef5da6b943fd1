/*
 * Builds the success envelope from a context and a tool's data, and the error envelope from
 * whatever error a call ended with. Member order is fixed by the order of the pairs listed here,
 * so moving one changes the bytes a client reads.
 */
#include "internal/app/mcp/records/envelopes.hpp"

#include "internal/clierr/error.hpp"
#include "internal/clierr/stop.hpp"
#include "internal/output/writer.hpp"

namespace quinda::app {

json::Value mcpResultEnvelope(const model::Context& context, json::Value data,
                              mcpEnvelopeOrder order) {
  json::Value version = json::Value::String(kMCPResultSchema);
  json::Value ctx = model::ToJSON(context);
  if (order == mcpEnvelopeOrder::schemaFirst) {
    return json::Value::MakeObject({{"schema_version", std::move(version)},
                                    {"context", std::move(ctx)},
                                    {"data", std::move(data)},
                                    {"warnings", json::Value::MakeArray()}});
  }
  return json::Value::MakeObject({{"context", std::move(ctx)},
                                  {"data", std::move(data)},
                                  {"schema_version", std::move(version)},
                                  {"warnings", json::Value::MakeArray()}});
}

// An error record that already states an outcome is written as it is, before the stop check, so a
// stop can't replace that outcome. Other errors are tried as a stop first and otherwise written
// unchanged.
model::ErrorEnvelope mcpErrorEnvelope(const Error& err) {
  const clierr::Error* rec = clierr::Find(err);
  if (rec != nullptr && !rec->Outcome.empty()) return output::EnvelopeForError(err);
  if (clierr::Record stop = clierr::Stopped(clierr::StopSurface::kAgentCall, err)) {
    return output::EnvelopeForError(clierr::ToError(stop));
  }
  return output::EnvelopeForError(err);
}

}  // namespace quinda::app
