#include "internal/mcp/protocol.hpp"

#include "internal/json/write.hpp"

namespace quinda::mcp {

Error RPCFailure(int code, std::string message) {
  return Error(std::make_shared<RPCError>(code, std::move(message)));
}

std::optional<CallToolParams> RawCallToolParams(const Request& request) {
  if (request.method != "tools/call" || !request.params.IsObject()) return std::nullopt;
  const json::Value* name = request.params.Find("name");
  if (name == nullptr || !name->IsString()) return std::nullopt;
  CallToolParams p;
  p.name = name->Str();
  if (const json::Value* args = request.params.Find("arguments")) p.arguments = *args;
  return p;
}

namespace {
void setHint(json::Value& out, const char* key, const std::optional<bool>& hint) {
  if (hint) out.Set(key, json::Value::Bool(*hint));
}
}  // namespace

json::Value ToJSON(Tool tool) {
  json::Value out = json::Value::MakeObject();
  out.Set("name", json::Value::String(tool.name));
  if (!tool.title.empty()) out.Set("title", json::Value::String(tool.title));
  if (!tool.description.empty()) out.Set("description", json::Value::String(tool.description));
  json::Value input = std::move(tool.inputSchema);
  if (input.IsNull()) {
    input = json::Value::MakeObject();
    input.Set("type", json::Value::String("object"));
  }
  out.Set("inputSchema", std::move(input));
  if (!tool.outputSchema.IsNull()) out.Set("outputSchema", std::move(tool.outputSchema));
  if (tool.annotations) {
    json::Value a = json::Value::MakeObject();
    if (!tool.annotations->title.empty()) {
      a.Set("title", json::Value::String(tool.annotations->title));
    }
    setHint(a, "readOnlyHint", tool.annotations->readOnlyHint);
    setHint(a, "destructiveHint", tool.annotations->destructiveHint);
    setHint(a, "idempotentHint", tool.annotations->idempotentHint);
    setHint(a, "openWorldHint", tool.annotations->openWorldHint);
    out.Set("annotations", std::move(a));
  }
  return out;
}

json::Value ToJSON(const CallToolResult& result) {
  json::Value out = json::Value::MakeObject();
  out.Set("content", result.content.IsNull() ? json::Value::MakeArray() : result.content);
  if (result.structuredContent) out.Set("structuredContent", *result.structuredContent);
  if (result.isError) out.Set("isError", json::Value::Bool(true));
  return out;
}

json::Value TextContent(std::string text) {
  json::Value item = json::Value::MakeObject();
  item.Set("type", json::Value::String("text"));
  item.Set("text", json::Value::String(std::move(text)));
  return item;
}

CallToolResult StructuredResult(json::Value value) {
  CallToolResult r;
  r.content = json::Value::MakeArray({TextContent(json::Write(value))});
  r.structuredContent = std::move(value);
  return r;
}

CallToolResult ErrorResult(Error err) {
  CallToolResult r;
  r.isError = true;
  r.content = json::Value::MakeArray({TextContent(err.Message())});
  r.err = std::move(err);
  return r;
}

}  // namespace quinda::mcp
