// The records of the Model Context Protocol that the server speaks: requests,
// JSON-RPC errors, tools and tool-call results.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"

namespace quinda::mcp {

// Protocol versions this server speaks, newest first. 2025-03-26 is not
// among them: it alone requires a server to receive JSON-RPC batches, and this
// server answers a batch as one invalid request.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2024-11-05"};
// The version answered to a client that asks for `asked`: that version when
// it is offered; for another dated version, the newest offered that is not
// newer, since a client asks for its own newest and also speaks the older
// ones (2024-11-05 for 2025-03-26); the newest for anything else, a version
// newer than all or older than all, or text that is no version.
std::string_view NegotiatedVersion(std::string_view asked);

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A JSON-RPC error answer travelling as an error value; any other error a
// method handler returns is answered as an internal error with its text.
class RPCError final : public WrappedNode {
 public:
  RPCError(int code, std::string message)
      : WrappedNode({}), Code(code), Message(std::move(message)) {}
  int Code;
  std::string Message;
  std::string Text() const override { return Message; }
};
Error RPCFailure(int code, std::string message);

// What tells one request id from another: a string by its text, a number by
// its value, so that 1, 1.0 and 1e0, which a JavaScript client reads as one
// id, are one id here too.
std::string IdKey(const json::Value& id);

// A number that grows with every call: the order in which requests were made.
uint64_t NextRequestOrder();

// One message from the client that asks for something: a request (with an
// id) or a notification (without). A session makes each request as it reads
// its message, so order and received tell when the message arrived, before
// any time it spent waiting for a worker.
struct Request {
  std::string method;
  json::Value params;  // null when absent
  json::Value id;      // null for a notification
  bool notification = false;
  uint64_t order = NextRequestOrder();
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
};

// The parameters of a tools/call request as the client sent them: the tool's
// name and its arguments before any decoding, which stay the request's own
// (they may be large), so the record lives no longer than the request.
struct CallToolParams {
  std::string name;
  const json::Value& arguments;  // null when absent
};
// The call-tool parameters of a tools/call request, or nothing when the
// request is another method or its parameters are not of that form.
std::optional<CallToolParams> RawCallToolParams(const Request& request);

struct ToolAnnotations {
  std::string title;  // empty: none
  // Absent differs from false: an absent hint leaves the client's default.
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;
};

struct Tool {
  std::string name;
  std::string title;  // empty: none
  std::string description;
  json::Value inputSchema;   // null: generated from the input record, or any object
  json::Value outputSchema;  // null: none
  std::optional<ToolAnnotations> annotations;
};
// By value: a record made for the listing gives its schemas up, not copies.
json::Value ToJSON(Tool tool);
// Appends the compact JSON of ToJSON(tool) with the schemas given in place of
// the record's own, which a server keeps apart from it: the listing is written
// without copying them.
void AppendTool(std::string& out, const Tool& tool, const json::Value& inputSchema,
                const json::Value& outputSchema);

// The result of one tool call.
struct CallToolResult {
  json::Value content = json::Value::MakeArray();  // content items
  std::optional<json::Value> structuredContent;
  bool isError = false;
  // The error an error result was made from, when the server made it from
  // one (a handler's error, an argument check); results a handler builds
  // itself may be marked as errors without one.
  Error err;
};
json::Value ToJSON(const CallToolResult& result);

// A text content item.
json::Value TextContent(std::string text);
// A result carrying value as structured content and its compact JSON as the
// one text item.
CallToolResult StructuredResult(json::Value value);

// The most one answer line takes: well within the 10 MiB beyond which some
// clients refuse a line and close the session.
inline constexpr std::size_t kAnswerLineBytes = 4 << 20;
// What is left of kAnswerLineBytes in the answer, to the request of this id,
// that carries StructuredResult(value) (0 when nothing is): the room for
// what a tool adds to a string of value, counted by json::EscapedSize with
// twice, as the text item writes the value again.
std::size_t AnswerRoom(const json::Value& id, const json::Value& value);

// The error result the server makes from a handler's error: isError, the
// error kept, its text as the one text item.
CallToolResult ErrorResult(Error err);

// What a method handler gives: the result of a tools/call request as a
// tool-call result, anything else as a plain JSON value, or in place of the
// value its compact JSON, already written.
struct MethodResult {
  json::Value value;
  std::shared_ptr<CallToolResult> tool;
  std::shared_ptr<const std::string> encoded;
};

}  // namespace quinda::mcp
