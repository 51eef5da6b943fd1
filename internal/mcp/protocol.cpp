/*
 * Turns tool records and tool-call results into the JSON a client receives, and reads ids,
 * versions and tools/call parameters out of what a client sends. A tool has two writers, one
 * building a value and one appending text straight to a string; both take their annotations from
 * the same helper and have to agree member for member. Results built from a value or an error pass
 * through the result writer, which the size calculation also uses to measure a whole answer. The
 * only state that changes between calls is the atomic request counter.
 */
#include "internal/mcp/protocol.hpp"

#include <atomic>
#include <charconv>
#include <system_error>

#include "internal/json/write.hpp"

namespace quinda::mcp {

uint64_t NextRequestOrder() {
  static std::atomic<uint64_t> next{0};
  // The first call gets 0. Relaxed order is enough: the addition alone makes each number distinct,
  // and no other data is published through the counter.
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The leading letter keeps the kinds apart: the string "1" gives s1 and the number 1 gives n1, so
// neither can be taken for the other.
std::string IdKey(const json::Value& id) {
  if (id.IsString()) return "s" + std::string(id.Str());
  if (!id.IsNumber()) return "j" + json::Write(id);
  const std::string_view text = id.NumberText();
  double v = 0;
  auto read = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out of range: one of the infinities, or a value too small to tell from 0.
  if (read.ec == std::errc::result_out_of_range) return "n" + std::string(text);
  if (v == 0) v = 0;  // -0 is 0
  char buf[64];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double, so 1, 1.0 and 1e0 all end as n1. Integers that round to the same double share a key
  // too.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "n" + std::string(text);
  return "n" + std::string(buf, end);
}

Error RPCFailure(int code, std::string message) {
  return Error(std::make_shared<RPCError>(code, std::move(message)));
}

namespace {
// YYYY-MM-DD, the form every protocol version has, which orders as text.
bool datedVersion(std::string_view v) {
  // The length is settled first, so the fixed dash positions 4 and 7 are in range. Only the shape
  // is checked: 2025-99-99 passes.
  if (v.size() != 10) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? v[i] != '-' : (v[i] < '0' || v[i] > '9')) return false;
  }
  return true;
}
}  // namespace

std::string_view NegotiatedVersion(std::string_view asked) {
  for (std::string_view v : kProtocolVersions) {
    // Returns the table's own entry, not the argument, so the view stays valid after the caller's
    // text is gone.
    if (asked == v) return v;
  }
  // Relies on the table being newest first: the first entry below the asked one is the nearest
  // older version, so 2025-07-01 gets 2025-06-18. A date older than every entry leaves the loop
  // without a match and falls through to the newest.
  if (datedVersion(asked) && asked < kProtocolVersions[0]) {
    for (std::string_view v : kProtocolVersions) {
      if (v < asked) return v;
    }
  }
  return kProtocolVersions[0];
}

std::optional<CallToolParams> RawCallToolParams(const Request& request) {
  if (request.method != "tools/call" || !request.params.IsObject()) return std::nullopt;
  const json::Value* name = request.params.Find("name");
  if (name == nullptr || !name->IsString()) return std::nullopt;
  // Static because the returned record holds a reference: a local null would dangle once this
  // returns.
  static const json::Value absent;
  const json::Value* args = request.params.Find("arguments");
  return CallToolParams{std::string(name->Str()), args != nullptr ? *args : absent};
}

namespace {
void setHint(json::Value& out, const char* key, const std::optional<bool>& hint) {
  // An unset hint writes no member at all, while one set to false is written as false.
  if (hint) out.Set(key, json::Value::Bool(*hint));
}

json::Value annotationsJSON(const ToolAnnotations& annotations) {
  json::Value a = json::Value::MakeObject();
  if (!annotations.title.empty()) a.Set("title", json::Value::String(annotations.title));
  setHint(a, "readOnlyHint", annotations.readOnlyHint);
  setHint(a, "destructiveHint", annotations.destructiveHint);
  setHint(a, "idempotentHint", annotations.idempotentHint);
  setHint(a, "openWorldHint", annotations.openWorldHint);
  return a;
}

constexpr std::string_view kAnyObject = R"({"type":"object"})";

}  // namespace

// Schemas are moved out of the by-value record; a null input schema becomes one that accepts any
// object, while a null output schema is left out.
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
  if (tool.annotations) out.Set("annotations", annotationsJSON(*tool.annotations));
  return out;
}

void AppendTool(std::string& out, const Tool& tool, const json::Value& inputSchema,
                const json::Value& outputSchema) {
  // Starts with a comma, so it serves only members after the first; the name, which is always
  // present, is written by hand before it.
  auto key = [&out](std::string_view name) {
    out += ',';
    json::AppendString(out, name);
    out += ':';
  };
  out += R"({"name":)";
  json::AppendString(out, tool.name);
  if (!tool.title.empty()) {
    key("title");
    json::AppendString(out, tool.title);
  }
  if (!tool.description.empty()) {
    key("description");
    json::AppendString(out, tool.description);
  }
  key("inputSchema");
  // The constant is the compact form of the object ToJSON builds for a null input schema; change
  // both together.
  out += inputSchema.IsNull() ? std::string(kAnyObject) : json::Write(inputSchema);
  if (!outputSchema.IsNull()) {
    key("outputSchema");
    out += json::Write(outputSchema);
  }
  if (tool.annotations) {
    key("annotations");
    out += json::Write(annotationsJSON(*tool.annotations));
  }
  out += '}';
}

json::Value ToJSON(const CallToolResult& result) {
  json::Value out = json::Value::MakeObject();
  // Content is always written, as an empty array when null. The err field is not sent.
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
  // The text is written from value before the next line moves it away; the two steps can't be
  // swapped.
  r.content = json::Value::MakeArray({TextContent(json::Write(value))});
  r.structuredContent = std::move(value);
  return r;
}

std::size_t AnswerRoom(const json::Value& id, const json::Value& value) {
  // The answer as the dispatch loop writes a tool result.
  json::Value line = json::Value::MakeObject();
  line.Set("jsonrpc", json::Value::String("2.0"));
  line.Set("id", id);
  line.Set("result", ToJSON(StructuredResult(value)));
  const std::size_t used = json::Write(line).size();
  // The check keeps the unsigned subtraction from wrapping: a 1000-byte line leaves 4193304 of the
  // 4194304 bytes, and one at or over the limit leaves 0.
  return used < kAnswerLineBytes ? kAnswerLineBytes - used : 0;
}

CallToolResult ErrorResult(Error err) {
  CallToolResult r;
  r.isError = true;
  // Reads the message while err still holds it; the move into the result has to come after.
  r.content = json::Value::MakeArray({TextContent(err.Message())});
  r.err = std::move(err);
  return r;
}

}  // namespace quinda::mcp
