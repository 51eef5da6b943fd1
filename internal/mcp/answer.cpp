#include "internal/mcp/answer.hpp"

#include <optional>
#include <utility>

#include "internal/json/parse.hpp"

namespace quinda::mcp {

namespace {

json::Value objectOf(json::Value::Object members) {
  return json::Value::MakeObject(std::move(members));
}

json::WriteOptions maskedBy(const json::StringFilter* mask) {
  json::WriteOptions o;
  o.filter = mask;
  return o;
}

bool holdsSecret(const json::StringFilter* mask, std::string_view text) {
  return mask != nullptr && text.size() >= mask->ShortestRewritten() && mask->Rewrite(text);
}

// The result of a tool call; a text item that repeats the structured content
// and holds a secret becomes the content as masked.
json::Value toolResult(const CallToolResult& tool, const json::StringFilter* mask) {
  json::Value out = ToJSON(tool);
  if (mask == nullptr || !tool.structuredContent) return out;
  json::Value* content = out.Find("content");
  if (content == nullptr || !content->IsArray()) return out;
  std::optional<std::string> plain;
  for (json::Value& item : content->Items()) {
    const json::Value* text = item.Find("text");
    if (text == nullptr || !text->IsString() || !holdsSecret(mask, text->Str())) continue;
    if (!plain) plain = json::Write(*tool.structuredContent);
    if (text->Str() != *plain) continue;
    item.Set("text", json::Value::String(json::Write(*tool.structuredContent, maskedBy(mask))));
  }
  return out;
}

}  // namespace

std::string AnswerLine(const json::Value& id, const Result<MethodResult>& r,
                       const json::StringFilter* mask) {
  const json::WriteOptions o = maskedBy(mask);
  if (r && r->encoded) {
    // What writing the whole answer would give, around the written result,
    // made in one piece with room for the line feed: the result may be large.
    std::string line = R"({"jsonrpc":"2.0","id":)" + json::Write(id, o) + R"(,"result":)";
    if (!holdsSecret(mask, *r->encoded)) {
      line.reserve(line.size() + r->encoded->size() + 2);
      line.append(*r->encoded).push_back('}');
      return line;
    }
    // Written once for every session, before the secrets of this one were
    // known: written again, masked.
    json::ParseOptions po;
    po.max_depth = 10000;
    auto parsed = json::Parse(*r->encoded, po);
    if (!parsed) return ErrorLine(id, kInternalError, "mcp: the written result is not JSON", mask);
    json::Append(line, *parsed, o);
    line.push_back('}');
    return line;
  }
  json::Value out = objectOf({{"jsonrpc", json::Value::String("2.0")}, {"id", id}});
  if (r) {
    out.Set("result", r->tool ? toolResult(*r->tool, mask)
                              : (r->value.IsNull() ? json::Value::MakeObject() : r->value));
    return json::Write(out, o);
  }
  int code = kInternalError;
  std::string message = r.error().Message();
  if (const auto* rpc = r.error().As<RPCError>()) {
    code = rpc->Code;
    message = rpc->Message;
  }
  out.Set("error",
          objectOf({{"code", json::Value::Int(code)}, {"message", json::Value::String(message)}}));
  return json::Write(out, o);
}

std::string ErrorLine(const json::Value& id, int code, std::string message,
                      const json::StringFilter* mask) {
  return AnswerLine(id, Result<MethodResult>(Fail(RPCFailure(code, std::move(message)))), mask);
}

}  // namespace quinda::mcp
