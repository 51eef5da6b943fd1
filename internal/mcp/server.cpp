#include "internal/mcp/server.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::mcp {

namespace {

// A line longer than this is answered as a parse error and dropped unread.
constexpr size_t kMaxLineBytes = 16u << 20;

json::Value member(json::Value::Object members) {
  return json::Value::MakeObject(std::move(members));
}

std::string negotiate(const json::Value& params) {
  const json::Value* asked = params.IsObject() ? params.Find("protocolVersion") : nullptr;
  if (asked != nullptr && asked->IsString()) {
    for (std::string_view v : kProtocolVersions) {
      if (asked->Str() == v) return std::string(v);
    }
  }
  return std::string(kProtocolVersions[0]);
}

}  // namespace

struct Server::Registered {
  // The tool record; a schema it lists that is its checking schema's source
  // is kept only as that source (inputListed, outputListed).
  Tool tool;
  std::shared_ptr<const Schema> input;
  std::shared_ptr<const Schema> output;
  bool inputListed = false;
  bool outputListed = false;
  ToolHandler handler;

  const json::Value& listedInput() const { return inputListed ? input->Source() : tool.inputSchema; }
  const json::Value& listedOutput() const {
    return outputListed ? output->Source() : tool.outputSchema;
  }
  // The tool record as registered.
  Tool listed() const {
    Tool t = tool;
    if (inputListed) t.inputSchema = input->Source();
    if (outputListed) t.outputSchema = output->Source();
    return t;
  }
};

// The state one Run shares with its reader thread and request workers.
struct Server::Session {
  std::mutex mu;
  std::condition_variable changed;               // a line read, the input ended, a write failed
  std::deque<std::optional<std::string>> lines;  // nullopt: a line over the cap
  bool eof = false;
  bool stop = false;
  Error readErr;

  std::mutex writeMu;
  Error writeErr;
  std::atomic<bool> writeFailed{false};

  // Tool calls in progress or queued, by the compact JSON of their id.
  struct InFlight {
    Context ctx;
    bool cancelled = false;
  };
  std::map<std::string, std::shared_ptr<InFlight>> inFlight;

  // Tool calls waiting for a worker, in arrival order.
  struct Job {
    Request request;
    std::shared_ptr<InFlight> flight;
    std::string key;
  };
  std::deque<Job> queue;
  std::condition_variable work;  // a job queued, or stop
  size_t idle = 0;               // workers waiting for a job
};

Server::Server(Implementation impl, ServerOptions options)
    : impl_(std::move(impl)), options_(std::move(options)) {
  chain_ = [this](const Context& ctx, const std::string& method, const Request& request) {
    return dispatch(ctx, method, request);
  };
}

Server::~Server() = default;

Status Server::AddTool(Tool tool, ToolHandler handler) {
  std::shared_ptr<const Schema> input, output;
  // Moved, not copied: a schema left null in the record is listed as the
  // source of the schema it is checked with.
  if (!tool.inputSchema.IsNull()) input = Schema::Deferred(std::exchange(tool.inputSchema, {}));
  if (!tool.outputSchema.IsNull()) output = Schema::Deferred(std::exchange(tool.outputSchema, {}));
  return AddTool(std::move(tool), std::move(input), std::move(output), std::move(handler));
}

Status Server::AddTool(Tool tool, std::shared_ptr<const Schema> input,
                       std::shared_ptr<const Schema> output, ToolHandler handler) {
  if (tool.name.empty()) return Fail("mcp: a tool needs a name");
  for (const auto& t : tools_) {
    if (t->tool.name == tool.name) return Fail("mcp: tool " + tool.name + " registered twice");
  }
  if (input == nullptr && !tool.inputSchema.IsNull()) return Fail("mcp: input schema missing");
  auto r = std::make_shared<Registered>();
  r->tool = std::move(tool);
  r->input = std::move(input);
  r->output = std::move(output);
  // A record that lists the very schema it is checked with keeps one copy.
  auto listedAs = [](json::Value& listed, const std::shared_ptr<const Schema>& checked) {
    if (checked == nullptr) return false;
    if (listed.IsNull()) return true;
    if (listed != checked->Source()) return false;
    listed = json::Value();
    return true;
  };
  r->inputListed = listedAs(r->tool.inputSchema, r->input);
  r->outputListed = listedAs(r->tool.outputSchema, r->output);
  r->handler = std::move(handler);
  tools_.push_back(std::move(r));
  std::lock_guard lock(toolsListMu_);
  toolsList_ = nullptr;
  return {};
}

void Server::AddReceivingMiddleware(Middleware middleware) {
  chain_ = middleware(std::move(chain_));
}

std::vector<Tool> Server::Tools() const {
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& t : tools_) out.push_back(t->listed());
  return out;
}

Result<MethodResult> Server::dispatch(const Context& ctx, const std::string& method,
                                      const Request& request) {
  MethodResult out;
  if (method == "initialize") {
    out.value = member({
        {"protocolVersion", json::Value::String(negotiate(request.params))},
        {"capabilities", member({{"tools", member({{"listChanged", json::Value::Bool(false)}})}})},
        {"serverInfo", member({{"name", json::Value::String(impl_.name)},
                               {"version", json::Value::String(impl_.version)}})},
    });
    return out;
  }
  if (method == "ping") {
    out.value = json::Value::MakeObject();
    return out;
  }
  if (method == "tools/list") {
    out.encoded = toolsList();
    return out;
  }
  if (method == "tools/call") return callTool(ctx, request);
  if (method == "notifications/initialized") {
    if (options_.initializedHandler) options_.initializedHandler(ctx);
    return out;
  }
  if (request.notification) return out;  // other notifications need nothing
  return Fail(RPCFailure(kMethodNotFound, "Method not found: " + method));
}

std::shared_ptr<const std::string> Server::toolsList() {
  std::lock_guard lock(toolsListMu_);
  if (toolsList_ == nullptr) {
    std::string text = R"({"tools":[)";
    for (size_t i = 0; i < tools_.size(); ++i) {
      if (i > 0) text += ',';
      const Registered& r = *tools_[i];
      AppendTool(text, r.tool, r.listedInput(), r.listedOutput());
    }
    text += "]}";
    toolsList_ = std::make_shared<const std::string>(std::move(text));
  }
  return toolsList_;
}

Result<MethodResult> Server::callTool(const Context& ctx, const Request& request) {
  auto params = RawCallToolParams(request);
  if (!params) return Fail(RPCFailure(kInvalidParams, "Invalid params: tools/call needs a name"));
  const Registered* tool = nullptr;
  for (const auto& t : tools_) {
    if (t->tool.name == params->name) tool = t.get();
  }
  if (tool == nullptr) {
    return Fail(
        RPCFailure(kInvalidParams, "Invalid params: unknown tool \"" + params->name + "\""));
  }
  CallToolRequest call{&request, params->name, params->arguments};
  if (call.arguments.IsNull()) call.arguments = json::Value::MakeObject();

  auto finish = [](CallToolResult r) {
    MethodResult m;
    m.tool = std::make_shared<CallToolResult>(std::move(r));
    return m;
  };
  Status valid = tool->input                 ? tool->input->Validate(call.arguments)
                 : call.arguments.IsObject() ? Status{}
                                             : Status(Fail("arguments must be an object"));
  if (!valid) {
    return finish(ErrorResult(
        Error::WithText(std::string(kArgumentsInvalid) + valid.error().Message(), valid.error())));
  }
  auto result = tool->handler(ctx, call);
  if (!result) return finish(ErrorResult(result.error()));
  if (!result->isError && tool->output) {
    if (!result->structuredContent) {
      return finish(ErrorResult(Error::Msg("tool " + tool->tool.name +
                                           " gave no structured content for its output schema")));
    }
    if (Status s = tool->output->Validate(*result->structuredContent); !s) {
      return finish(ErrorResult(
          Error::WithText("validating tool output: " + s.error().Message(), s.error())));
    }
  }
  return finish(std::move(*result));
}

namespace {

// The compact JSON of the answer to a request.
std::string replyFor(const json::Value& id, const Result<MethodResult>& r) {
  if (r && r->encoded) {
    // What writing the whole answer would give, around the written result,
    // made in one piece with room for the line feed: the result may be large.
    std::string head = R"({"jsonrpc":"2.0","id":)" + json::Write(id) + R"(,"result":)";
    std::string line;
    line.reserve(head.size() + r->encoded->size() + 2);
    line.append(head).append(*r->encoded).push_back('}');
    return line;
  }
  json::Value out = member({{"jsonrpc", json::Value::String("2.0")}, {"id", id}});
  if (r) {
    out.Set("result", r->tool ? ToJSON(*r->tool)
                              : (r->value.IsNull() ? json::Value::MakeObject() : r->value));
    return json::Write(out);
  }
  int code = kInternalError;
  std::string message = r.error().Message();
  if (const auto* rpc = r.error().As<RPCError>()) {
    code = rpc->Code;
    message = rpc->Message;
  }
  out.Set("error",
          member({{"code", json::Value::Int(code)}, {"message", json::Value::String(message)}}));
  return json::Write(out);
}

std::string errorReply(const json::Value& id, int code, std::string message) {
  return replyFor(id, Result<MethodResult>(Fail(RPCFailure(code, std::move(message)))));
}

Error threadFailure(const std::exception& e) {
  return Error::Msg(std::string("mcp: cannot start a thread: ") + e.what());
}

}  // namespace

Status Server::Run(const Context& ctx, Reader& in, WriteCloser& out) {
  auto session = std::make_shared<Session>();
  Session& s = *session;
  auto start = [this](std::function<void()> body) {
    return options_.startThread ? options_.startThread(std::move(body))
                                : std::thread(std::move(body));
  };

  auto readLines = [&in, &s] {
    std::string partial;
    bool skipping = false;  // inside a line over the cap
    char buf[65536];
    for (;;) {
      if (auto fd = in.Descriptor()) {
        // Wait in steps so that stop is seen while no input comes.
        for (;;) {
          {
            std::lock_guard lock(s.mu);
            if (s.stop) return;
          }
          pollfd p{*fd, POLLIN, 0};
          int n = ::poll(&p, 1, 100);
          if (n != 0) break;
        }
      }
      auto n = in.Read(buf, sizeof buf);
      std::lock_guard lock(s.mu);
      if (!n) {
        s.readErr = n.error();
        s.eof = true;
        s.changed.notify_all();
        return;
      }
      if (*n == 0) {
        if (!partial.empty() && !skipping) s.lines.push_back(std::move(partial));
        s.eof = true;
        s.changed.notify_all();
        return;
      }
      std::string_view chunk(buf, *n);
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl);
        if (!skipping) {
          if (partial.size() + piece.size() > kMaxLineBytes) {
            skipping = true;
            partial.clear();
            s.lines.push_back(std::nullopt);
          } else {
            partial.append(piece);
          }
        }
        if (nl == std::string_view::npos) break;
        if (!skipping) s.lines.push_back(std::move(partial));
        partial.clear();
        skipping = false;
        chunk.remove_prefix(nl + 1);
      }
      s.changed.notify_all();
      if (s.stop) return;
    }
  };
  std::thread reader;
  try {
    reader = start(readLines);
  } catch (const std::exception& e) {
    (void)in.Close();
    (void)out.Close();
    return Fail(threadFailure(e));
  }

  auto write = [&out, &s](std::string line) {
    line.push_back('\n');
    {
      std::lock_guard lock(s.writeMu);
      if (s.writeErr) return;
      auto n = out.Write(line);
      if (n && *n == line.size()) return;
      s.writeErr = n ? Error::Msg("mcp: short write to the transport") : n.error();
      s.writeFailed = true;
    }
    // Nothing more can reach the client: the session ends now.
    std::lock_guard lock(s.mu);
    s.changed.notify_all();
  };

  // Runs one message through the middlewares and the methods. A handler that
  // throws (a thread it could not start, memory) fails that message alone.
  auto handle = [this](const Context& c, const Request& request) -> Result<MethodResult> {
    try {
      return chain_(c, request.method, request);
    } catch (const std::exception& e) {
      return Fail(Error::Msg(std::string("mcp: ") + e.what()));
    }
  };

  // The request workers: each takes the next queued call until the session
  // stops and the queue is empty.
  std::vector<std::thread> workers;
  auto work = [&s, &write, &handle] {
    std::unique_lock lock(s.mu);
    for (;;) {
      ++s.idle;
      s.work.wait(lock, [&s] { return s.stop || !s.queue.empty(); });
      --s.idle;
      if (s.queue.empty()) return;
      Session::Job job = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      Result<MethodResult> r = handle(job.flight->ctx, job.request);
      lock.lock();
      // A call the client cancelled gets no answer.
      const bool answer = !job.flight->cancelled;
      auto it = s.inFlight.find(job.key);
      if (it != s.inFlight.end() && it->second == job.flight) s.inFlight.erase(it);
      lock.unlock();
      if (answer) write(replyFor(job.request.id, r));
      lock.lock();
    }
  };
  auto enqueue = [&](Request request) {
    std::string key = json::Write(request.id);
    auto flight = std::make_shared<Session::InFlight>(Session::InFlight{ctx.WithCancel()});
    std::unique_lock lock(s.mu);
    s.inFlight[key] = flight;
    s.queue.push_back(Session::Job{std::move(request), flight, key});
    s.work.notify_one();
    if (s.queue.size() <= s.idle || workers.size() >= std::max<size_t>(options_.maxWorkers, 1)) {
      return;
    }
    lock.unlock();
    try {
      workers.push_back(start(work));
      return;
    } catch (const std::exception& e) {
      lock.lock();
      // The workers there are take the call in their turn.
      if (!workers.empty()) return;
      Session::Job job = std::move(s.queue.back());
      s.queue.pop_back();
      s.inFlight.erase(job.key);
      lock.unlock();
      write(replyFor(job.request.id, Result<MethodResult>(Fail(threadFailure(e)))));
    }
  };

  Status result;
  for (;;) {
    std::optional<std::string> line;
    {
      std::unique_lock lock(s.mu);
      while (s.lines.empty() && !s.eof && !ctx.Done() && !s.writeFailed) {
        s.changed.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (ctx.Done()) {
        result = Fail(ctx.Err());
        break;
      }
      if (s.writeFailed || s.lines.empty()) break;  // a failed write, or the end of input
      line = std::move(s.lines.front());
      s.lines.pop_front();
    }
    if (!line) {
      write(errorReply(json::Value(), kParseError, "Parse error: message too long"));
      continue;
    }
    if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
    json::ParseOptions po;
    po.duplicates = json::Duplicates::LastWins;
    auto parsed = json::Parse(*line, po);
    if (!parsed) {
      write(errorReply(json::Value(), kParseError, "Parse error: " + parsed.error().Message()));
      continue;
    }
    const json::Value& msg = *parsed;
    if (!msg.IsObject()) {
      write(errorReply(json::Value(), kInvalidRequest, "Invalid Request"));
      continue;
    }
    const json::Value* version = msg.Find("jsonrpc");
    const json::Value* method = msg.Find("method");
    const json::Value* id = msg.Find("id");
    if (method == nullptr) continue;  // a response to the server: none are asked for
    bool idOK = id == nullptr || id->IsString() || id->IsNumber();
    const json::Value* params = msg.Find("params");
    bool paramsOK = params == nullptr || params->IsObject() || params->IsArray();
    if (version == nullptr || !version->IsString() || version->Str() != "2.0" ||
        !method->IsString() || !idOK || !paramsOK) {
      if (id != nullptr || !method->IsString()) {
        write(errorReply(idOK && id ? *id : json::Value(), kInvalidRequest, "Invalid Request"));
      }
      continue;
    }
    Request request;
    request.method = method->Str();
    if (params != nullptr) request.params = *params;
    request.notification = id == nullptr;
    if (id != nullptr) request.id = *id;

    if (request.notification && request.method == "notifications/cancelled") {
      const json::Value* rid =
          request.params.IsObject() ? request.params.Find("requestId") : nullptr;
      if (rid != nullptr) {
        std::lock_guard lock(s.mu);
        auto it = s.inFlight.find(json::Write(*rid));
        if (it != s.inFlight.end()) {
          it->second->cancelled = true;
          it->second->ctx.Cancel();
          // A call still in the queue never runs.
          auto queued = std::find_if(s.queue.begin(), s.queue.end(),
                                     [&](const Session::Job& j) { return j.flight == it->second; });
          if (queued != s.queue.end()) {
            s.queue.erase(queued);
            s.inFlight.erase(it);
          }
        }
      }
      continue;
    }
    if (!request.notification && request.method == "tools/call") {
      enqueue(std::move(request));
      continue;
    }
    // Everything else is answered before the next message is read: an
    // initialize before the requests sent right after it, a ping even while
    // every worker is busy.
    Result<MethodResult> r = handle(ctx, request);
    if (!request.notification) write(replyFor(request.id, r));
  }

  {
    std::lock_guard lock(s.mu);
    s.stop = true;
    if (!result || s.writeFailed) {
      s.queue.clear();
      for (auto& [key, flight] : s.inFlight) flight->ctx.Cancel();
    }
    s.work.notify_all();
  }
  for (auto& w : workers) w.join();
  reader.join();
  (void)in.Close();
  (void)out.Close();
  if (!result) return result;
  {
    std::lock_guard lock(s.writeMu);
    if (s.writeErr) return Fail(s.writeErr);
  }
  if (s.readErr) return Fail(s.readErr);
  return {};
}

}  // namespace quinda::mcp
