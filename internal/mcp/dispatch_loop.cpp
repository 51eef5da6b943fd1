// The dispatch loop of one session: takes the reader's lines in order, reads
// each as a JSON-RPC message, hands tool calls to the call queues and
// answers everything else itself, before it takes the next line.
#include <atomic>
#include <chrono>
#include <utility>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/server.hpp"

namespace quinda::mcp {

namespace {

json::Value objectOf(json::Value::Object members) {
  return json::Value::MakeObject(std::move(members));
}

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
  json::Value out = objectOf({{"jsonrpc", json::Value::String("2.0")}, {"id", id}});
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
          objectOf({{"code", json::Value::Int(code)}, {"message", json::Value::String(message)}}));
  return json::Write(out);
}

std::string errorReply(const json::Value& id, int code, std::string message) {
  return replyFor(id, Result<MethodResult>(Fail(RPCFailure(code, std::move(message)))));
}

Error threadFailure(const std::exception& e) {
  return Error::Msg(std::string("mcp: cannot start a thread: ") + e.what());
}

// The writing end: one answer at a time; the first failure is kept and
// every later answer dropped.
class answerWriter {
 public:
  answerWriter(WriteCloser& out, LineReader& reader) : out_(out), reader_(reader) {}
  void Write(std::string line) {
    line.push_back('\n');
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      auto n = out_.Write(line);
      if (n && *n == line.size()) return;
      err_ = n ? Error::Msg("mcp: short write to the transport") : n.error();
      failed_ = true;
    }
    // Nothing more can reach the client: the loop ends the session now.
    reader_.Wake();
  }
  bool Failed() const { return failed_; }
  Error Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  WriteCloser& out_;
  LineReader& reader_;
  std::mutex mu_;
  Error err_;
  std::atomic<bool> failed_{false};
};

}  // namespace

Result<MethodResult> Server::handle(const Context& ctx, const Request& request) {
  try {
    return chain_(ctx, request.method, request);
  } catch (const std::exception& e) {
    return Fail(Error::Msg(std::string("mcp: ") + e.what()));
  }
}

// The state one Run shares with its reader thread and request workers.
struct Server::Session {
  Session(Server& server, const Context& ctx, Reader& in, WriteCloser& out)
      : ctx(ctx), reader(in, server.options_.lines), writer(out, reader) {
    auto work = [&server](const Context& c, const Request& request) {
      try {
        return replyFor(request.id, server.handle(c, request));
      } catch (const std::exception& e) {
        return errorReply(request.id, kInternalError, std::string("mcp: ") + e.what());
      }
    };
    auto deliver = [this](std::string line) { writer.Write(std::move(line)); };
    const ServerOptions& o = server.options_;
    calls.emplace(QueueBounds{o.maxWorkers, o.maxQueuedCalls, o.maxQueuedBytes}, o.startThread,
                  work, deliver);
    if (o.ownLane) {
      ownLane = o.ownLane;
      apart.emplace(QueueBounds{o.ownLaneWorkers, o.maxQueuedCalls, o.maxQueuedBytes},
                    o.startThread, work, deliver);
    }
  }

  // The queue a tool call waits in.
  CallQueue& queueFor(const Request& request) {
    if (apart) {
      if (auto params = RawCallToolParams(request); params && ownLane(params->name)) return *apart;
    }
    return *calls;
  }
  // Reads one line as a message and answers it or hands it on.
  void serve(Server& server, std::string line);

  const Context& ctx;
  LineReader reader;
  answerWriter writer;
  std::optional<CallQueue> calls;
  std::optional<CallQueue> apart;  // the own lane's calls
  std::function<bool(std::string_view)> ownLane;
};

void Server::Session::serve(Server& server, std::string line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  const size_t bytes = line.size();
  json::ParseOptions po;
  po.duplicates = json::Duplicates::LastWins;
  auto parsed = json::Parse(line, po);
  line = std::string();  // the message's memory is its parsed form's alone from here
  if (!parsed) {
    writer.Write(
        errorReply(json::Value(), kParseError, "Parse error: " + parsed.error().Message()));
    return;
  }
  const json::Value& msg = *parsed;
  if (!msg.IsObject()) {
    // A batch among them: none of the versions offered has them.
    writer.Write(errorReply(json::Value(), kInvalidRequest, "Invalid Request"));
    return;
  }
  const json::Value* version = msg.Find("jsonrpc");
  const json::Value* method = msg.Find("method");
  const json::Value* id = msg.Find("id");
  bool idOK = id == nullptr || id->IsString() || id->IsNumber();
  if (method == nullptr) {
    // A response to the server (none are asked for) needs nothing; anything
    // else without a method is an invalid request.
    if (msg.Find("result") == nullptr && msg.Find("error") == nullptr) {
      writer.Write(
          errorReply(idOK && id ? *id : json::Value(), kInvalidRequest, "Invalid Request"));
    }
    return;
  }
  const json::Value* params = msg.Find("params");
  bool paramsOK = params == nullptr || params->IsObject() || params->IsArray();
  if (version == nullptr || !version->IsString() || version->Str() != "2.0" ||
      !method->IsString() || !idOK || !paramsOK) {
    if (id != nullptr || !method->IsString()) {
      writer.Write(
          errorReply(idOK && id ? *id : json::Value(), kInvalidRequest, "Invalid Request"));
    }
    return;
  }
  Request request;
  request.method = method->Str();
  if (params != nullptr) request.params = *params;
  request.notification = id == nullptr;
  if (id != nullptr) request.id = *id;

  if (request.notification && request.method == "notifications/cancelled") {
    const json::Value* rid = request.params.IsObject() ? request.params.Find("requestId") : nullptr;
    if (rid != nullptr && !calls->Cancel(*rid) && apart) apart->Cancel(*rid);
    return;
  }
  if (request.method == "tools/call") {
    // A call sent as a notification could tell nobody what it did: it is
    // not run.
    if (request.notification) return;
    json::Value rid = request.id;
    CallQueue::Pushed pushed = queueFor(request).Push(ctx, std::move(request), bytes);
    if (pushed.refusal == CallQueue::Refusal::Full) {
      writer.Write(errorReply(rid, kInternalError,
                              "Internal error: too many tool calls are waiting; send this one "
                              "again once earlier calls are answered"));
    } else if (pushed.refusal == CallQueue::Refusal::NoWorker) {
      writer.Write(replyFor(rid, Result<MethodResult>(Fail(pushed.err))));
    }
    return;
  }
  // Everything else is answered before the next message is read: an
  // initialize before the requests sent right after it, a ping even while
  // every worker is busy.
  Result<MethodResult> r = server.handle(ctx, request);
  if (!request.notification) writer.Write(replyFor(request.id, r));
}

Status Server::Run(const Context& ctx, Reader& in, WriteCloser& out) {
  Session s(*this, ctx, in, out);
  std::thread reader;
  try {
    auto body = [&s] { s.reader.Run(); };
    reader = options_.startThread ? options_.startThread(body) : std::thread(body);
  } catch (const std::exception& e) {
    (void)in.Close();
    (void)out.Close();
    return Fail(threadFailure(e));
  }

  Status result;
  for (;;) {
    std::optional<LineReader::Line> line = s.reader.Next(std::chrono::milliseconds(50));
    if (ctx.Done()) {
      result = Fail(ctx.Err());
      break;
    }
    if (s.writer.Failed()) break;
    if (!line) continue;
    if (line->kind == LineReader::Line::End) break;
    if (line->kind == LineReader::Line::TooLong) {
      s.writer.Write(errorReply(json::Value(), kParseError, "Parse error: message too long"));
      continue;
    }
    try {
      s.serve(*this, std::move(line->text));
    } catch (const std::exception& e) {
      // Memory, most likely, for this one message: the session goes on.
      s.writer.Write(errorReply(json::Value(), kInternalError, std::string("mcp: ") + e.what()));
    }
  }

  const bool drop = !result || s.writer.Failed();
  s.reader.Stop();
  for (auto* q : {&s.calls, &s.apart}) {
    if (*q) (*q)->Stop(drop);
  }
  for (auto* q : {&s.calls, &s.apart}) {
    if (*q) (*q)->Join();
  }
  reader.join();
  (void)in.Close();
  (void)out.Close();
  if (!result) return result;
  if (Error err = s.writer.Err()) return Fail(err);
  if (Error err = s.reader.ReadError()) return Fail(err);
  return {};
}

}  // namespace quinda::mcp
