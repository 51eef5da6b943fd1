#include "internal/app/mcp/records/envelopes.hpp"

#include "internal/clierr/error.hpp"
#include "internal/output/writer.hpp"

namespace quinda::app {

json::Value mcpResultEnvelope(const model::Context& context, json::Value data) {
  json::Value env = json::Value::MakeObject();
  env.Set("context", model::ToJSON(context));
  env.Set("data", std::move(data));
  env.Set("schema_version", json::Value::String(kMCPResultSchema));
  env.Set("warnings", json::Value::MakeArray());
  return env;
}

model::ErrorEnvelope mcpErrorEnvelope(const Error& err) {
  const clierr::Error* rec = clierr::Find(err);
  if (rec != nullptr && !rec->Outcome.empty()) return output::EnvelopeForError(err);
  if (err.Is(DeadlineExceeded())) {
    auto r = clierr::New("request_timeout", "request timed out", 7);
    r->Retryable = true;
    return output::EnvelopeForError(clierr::ToError(r));
  }
  if (err.Is(Canceled())) {
    return output::EnvelopeForError(
        clierr::ToError(clierr::New("request_interrupted", "request was interrupted", 130)));
  }
  return output::EnvelopeForError(err);
}

}  // namespace quinda::app
