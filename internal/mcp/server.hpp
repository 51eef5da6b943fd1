// An MCP server on one transport: JSON-RPC 2.0 messages, one a line; a reader
// thread that holds a bounded amount of input (line_reader.hpp); tool calls
// handled concurrently by a bounded set of request workers, each call with
// its own cancellable context, the calls beyond them in a bounded queue
// (call_queue.hpp); every other message answered as it is read by the
// dispatch loop (dispatch_loop.cpp), so a ping or a cancellation never waits
// behind tool calls; replies written one at a time.
// The server answers initialize (with version negotiation), ping, tools/list
// and tools/call, and cancels a running or queued call on
// notifications/cancelled. Every call in flight is answered when the session
// ends: at the end of its context (a signal) every call ends under its ended
// context; when the peer leaves (the input ends, or a write fails) the calls
// end at once, but for a change in progress, which has a grace first
// (ServerOptions::lingers).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/value.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/call_queue.hpp"
#include "internal/mcp/line_reader.hpp"
#include "internal/mcp/protocol.hpp"
#include "internal/mcp/schema.hpp"

namespace quinda::mcp {

// The two ends of a transport. The server closes both when the session ends.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes; 0 at the end of input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Close() { return {}; }
  // The operating-system descriptor behind the reader, if any: the reader
  // thread then waits for input in steps, so a cancelled session never leaves
  // it blocked in a read.
  virtual std::optional<int> Descriptor() const { return std::nullopt; }
};
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  // One write of all the bytes; gives how many were taken.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
  // The filter every answer to this writer is written with (answer.hpp): a
  // writer that masks what it writes gives its mask, so the answer is masked
  // as JSON while it is written. Null: nothing to mask.
  virtual std::shared_ptr<const json::StringFilter> Mask() const { return nullptr; }
  // Makes an answer what this writer would write of it in one write, before
  // it goes out in pieces (a writer that masks what it writes masks it here,
  // whole: the last guard). written is the mask the answer was written with
  // (Mask() when its line was made, null for none): the guard finds nothing
  // of that mask's in it, only secrets learned since.
  virtual void Prepare(std::string& answer, const json::StringFilter* written) const {
    (void)answer;
    (void)written;
  }
  virtual Status Close() = 0;
  // The operating-system descriptor behind the writer, if any: answers are
  // then written in steps that never block, so a client that stops reading
  // never holds the session past the end of its context.
  virtual std::optional<int> Descriptor() const { return std::nullopt; }
};

// Handles one request by method name. Receiving middleware wraps it.
using MethodHandler = std::function<Result<MethodResult>(
    const Context& ctx, const std::string& method, const Request& request)>;
using Middleware = std::function<MethodHandler(MethodHandler next)>;

// What a tool's handler gets for one call.
struct CallToolRequest {
  const Request* request = nullptr;  // the tools/call request
  std::string name;
  json::Value arguments;  // as sent; an empty object when absent
};
// A tool's handler. Its error becomes an error result carrying the error.
using ToolHandler =
    std::function<Result<CallToolResult>(const Context& ctx, const CallToolRequest& call)>;

struct Implementation {
  std::string name;
  std::string version;
};

struct ServerOptions {
  // Runs when the client's notifications/initialized arrives.
  std::function<void(const Context& ctx)> initializedHandler;
  // The most tool calls handled at once, each on a request worker; calls
  // beyond them wait in a queue for a free worker, up to maxQueuedCalls; a
  // call beyond those is answered at once with an internal error
  // (call_queue.hpp).
  size_t maxWorkers = 8;
  size_t maxQueuedCalls = QueueBounds{}.maxQueuedCalls;
  // The memory the messages taken from the reader may hold at once, at the
  // cost their scans give (message_scan.hpp), from their parse until they
  // have been answered: those answered at once, those queued and those on a
  // worker, of both lanes. A message that would pass it is refused with its
  // own id: as too large when it would alone, else with an internal error,
  // to be sent again later. A call of the shared lane leaves a sixth of it
  // to the others, so pings, cancellations and the own lane's calls are
  // still taken whatever the shared lane's calls hold.
  size_t maxMessageMemory = 96u << 20;
  // What the reader holds before it stops reading (line_reader.hpp).
  LineBounds lines;
  // Tools whose calls never wait for a worker that another tool's call
  // holds: they are queued apart and run on workers of their own, at most
  // ownLaneWorkers at once.
  std::function<bool(std::string_view tool)> ownLane;
  size_t ownLaneWorkers = 2;
  // Tools whose calls may change something outside the server. When the
  // peer leaves (its input ends, or nothing more can be written to it), such
  // a call in progress has leaveGrace to end by itself before its context
  // ends too, while the context of every other call ends at once. The answer
  // of a change so abandoned, or one that could not be written, goes to
  // leftBehind as well, with the tool's name: the peer may never read it.
  std::function<bool(std::string_view tool)> lingers;
  std::chrono::milliseconds leaveGrace{1000};
  std::function<void(std::string_view tool, const std::string& answer)> leftBehind;
  // Starts one of the server's threads, throwing std::system_error when it
  // cannot, as std::thread does; tests put a failing one here. Empty: std::thread.
  std::function<std::thread(std::function<void()>)> startThread;
};

// The text an argument check failure's error begins with.
inline constexpr std::string_view kArgumentsInvalid = "validating \"arguments\": ";

class Server {
 public:
  explicit Server(Implementation impl, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a tool before serving. Its input schema (an object schema; null
  // means any object) checks the arguments before the handler runs (an
  // explicit null for an argument it lists and does not require is first
  // taken as that argument omitted, for every tool), and its
  // output schema, when given, every structured content of a successful
  // result. The schemas are compiled by their first check, so a schema that
  // does not compile fails the calls of its tool; a name already taken is
  // refused.
  Status AddTool(Tool tool, ToolHandler handler);
  // The same with schemas of the caller's (shared by the process). A schema
  // the record leaves null is listed as the source of the one given.
  Status AddTool(Tool tool, std::shared_ptr<const Schema> input,
                 std::shared_ptr<const Schema> output, ToolHandler handler);
  // Wraps everything added before, so the last added runs first.
  void AddReceivingMiddleware(Middleware middleware);

  // The registered tools in registration order.
  std::vector<Tool> Tools() const;

  // Serves one session until the input ends (success), ctx ends (its error)
  // or the transport fails (its error), and returns once every call in
  // flight has ended, as the header says; the answers are written while the
  // peer takes them, for a short while once the session has ended. A thread that cannot be started
  // never ends the process: without a request worker, the call is answered with an error. Closes
  // both ends before it returns.
  Status Run(const Context& ctx, Reader& in, WriteCloser& out);

 private:
  struct Registered;
  struct Session;
  Result<MethodResult> dispatch(const Context& ctx, const std::string& method,
                                const Request& request);
  Result<MethodResult> callTool(const Context& ctx, const Request& request);
  // Runs one message through the middlewares and the methods; a handler that
  // throws fails that message alone.
  Result<MethodResult> handle(const Context& ctx, const Request& request);
  // The tools/list result, written once: the tools are fixed once serving
  // starts, and the schemas in it are most of a session's first bytes.
  std::shared_ptr<const std::string> toolsList();

  Implementation impl_;
  ServerOptions options_;
  std::vector<std::shared_ptr<Registered>> tools_;
  MethodHandler chain_;
  std::mutex toolsListMu_;
  std::shared_ptr<const std::string> toolsList_;  // null: not written since the last AddTool
};

// --- typed tools ----------------------------------------------------------------

// What a typed tool's handler gives: a result of its own, or else an output
// value delivered as structured content with its JSON as the text item.
struct ToolReply {
  std::shared_ptr<CallToolResult> result;
  json::Value output;
};
template <class In>
using TypedToolHandler =
    std::function<Result<ToolReply>(const Context& ctx, const CallToolRequest& call, const In& in)>;

// Registers a tool whose arguments decode into In. Without an input schema of
// its own the tool gets SchemaFor<In>() (compiled once per process); an
// output schema is compiled once per process for every tool that gives it.
// Each is compiled by its first check.
template <class In>
Status AddTypedTool(Server& server, Tool tool, TypedToolHandler<In> handler) {
  std::shared_ptr<const Schema> input;
  if (tool.inputSchema.IsNull()) {
    input = CompiledSchemaFor<In>();
  } else {
    input = Schema::Deferred(std::exchange(tool.inputSchema, {}));
  }
  std::shared_ptr<const Schema> output;
  if (!tool.outputSchema.IsNull()) output = Schema::Shared(std::exchange(tool.outputSchema, {}));
  return server.AddTool(
      std::move(tool), std::move(input), std::move(output),
      [handler = std::move(handler)](const Context& ctx,
                                     const CallToolRequest& call) -> Result<CallToolResult> {
        In in{};
        if (Status s = json::Decode(call.arguments, in); !s) {
          return ErrorResult(
              Error::WithText(std::string(kArgumentsInvalid) + s.error().Message(), s.error()));
        }
        auto reply = handler(ctx, call, in);
        if (!reply) return Fail(reply.error());
        if (reply->result) return *reply->result;
        return StructuredResult(std::move(reply->output));
      });
}

}  // namespace quinda::mcp
