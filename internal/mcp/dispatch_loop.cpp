// The dispatch loop of one session: takes the reader's lines in order, reads
// each as a JSON-RPC message, hands tool calls to the call queues and
// answers everything else itself, before it takes the next line.
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/answer.hpp"
#include "internal/mcp/memory_budget.hpp"
#include "internal/mcp/message_scan.hpp"
#include "internal/mcp/server.hpp"

namespace quinda::mcp {

namespace {

// The answers to a message refused for the memory it would take.
constexpr std::string_view kTooLarge =
    "Invalid Request: message too large: it would take more memory than the server gives the "
    "messages it handles";
constexpr std::string_view kBusy =
    "Internal error: the requests in progress hold the memory this one would take; send it "
    "again once earlier calls are answered";

// How much of a request id an error message repeats.
constexpr size_t kEchoedIdBytes = 64;

std::string echoedId(const json::Value& id) {
  std::string text = json::Write(id);
  if (text.size() <= kEchoedIdBytes) return text;
  size_t end = kEchoedIdBytes;
  // Never cut a character of several bytes.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

Error threadFailure(const std::exception& e) {
  return Error::Msg(std::string("mcp: cannot start a thread: ") + e.what());
}

// How long the answers of a session that has ended may wait for room.
constexpr std::chrono::milliseconds kAnswersDrain{500};

// The writing end: one answer at a time; the first failure is kept and
// every later answer dropped. On a descriptor that can fill up (a pipe, a
// socket, a terminal) an answer goes out in pieces the descriptor has room
// for, each waited for in steps: a client that stops reading holds the
// writer, never the end of the session. Once the session or its context
// ends, an answer waits for room only until a short limit from then; one
// that finds none by then is dropped with every later one, and that is no
// failure: the peer has stopped reading as it went.
class answerWriter {
 public:
  answerWriter(const Context& ctx, WriteCloser& out, LineReader& reader)
      : ctx_(ctx), out_(out), reader_(reader) {
    fd_ = out.Descriptor();
    struct stat st {};
    if (fd_ && ::fstat(*fd_, &st) == 0 && S_ISREG(st.st_mode)) fd_.reset();
  }
  // False when the answer was not written whole.
  bool Write(Answer answer) {
    // Whole before it may go out in pieces, checked against the mask it was
    // written with.
    out_.Prepare(answer.line, answer.mask.get());
    std::string line = std::move(answer.line);
    // The line feed goes with the line when there is memory for it, else
    // on its own.
    bool fed = false;
    try {
      line.push_back('\n');
      fed = true;
    } catch (const std::bad_alloc&) {
    }
    {
      std::lock_guard lock(mu_);
      if (err_ || late_) return false;
      if (send(line) && (fed || send("\n"))) return true;
      if (late_) return false;
      failed_ = true;
    }
    // Nothing more can reach the client: the loop ends the session now.
    reader_.Wake();
    return false;
  }
  // The session ends: from now on an answer waits for room until `until`.
  void Limit(std::chrono::steady_clock::time_point until) {
    limit_.store(until.time_since_epoch().count());
  }
  bool Failed() const { return failed_; }
  // The mask the answers are written with (WriteCloser::Mask).
  std::shared_ptr<const json::StringFilter> Mask() const { return out_.Mask(); }
  Error Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  // Until the descriptor takes at least PIPE_BUF bytes without blocking:
  // false, with err_ or late_ set, when it fails or the limit passes first.
  bool waitForRoom() {
    for (;;) {
      pollfd p{*fd_, POLLOUT, 0};
      int n = ::poll(&p, 1, 100);
      if (n > 0) return true;  // room, or an error the write reports
      if (n < 0 && errno != EINTR) {
        err_ = Error::Msg("mcp: waiting to write to the transport");
        return false;
      }
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      if (ctx_.Done()) {
        // The session ends with its context, also while the loop itself
        // waits here: the limit runs from now unless the loop set it.
        auto unset = kNoLimit;
        limit_.compare_exchange_strong(unset, now + kDrainTicks);
      }
      if (now >= limit_.load()) {
        late_ = true;
        return false;
      }
    }
  }
  // Under mu_: false, with err_ or late_ set, when the bytes could not all be sent.
  bool send(std::string_view rest) {
    while (!rest.empty()) {
      std::string_view piece = rest;
      if (fd_) {
        if (!waitForRoom()) return false;
        piece = piece.substr(0, PIPE_BUF);
      }
      auto n = out_.Write(piece);
      if (!n || *n != piece.size()) {
        err_ = n ? Error::Msg("mcp: short write to the transport") : n.error();
        return false;
      }
      rest.remove_prefix(piece.size());
    }
    return true;
  }

  static constexpr std::chrono::steady_clock::rep kNoLimit =
      std::chrono::steady_clock::time_point::max().time_since_epoch().count();
  static constexpr std::chrono::steady_clock::rep kDrainTicks =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kAnswersDrain).count();

  const Context& ctx_;
  WriteCloser& out_;
  LineReader& reader_;
  std::optional<int> fd_;  // set when writes must not block
  std::mutex mu_;
  Error err_;
  bool late_ = false;  // an answer found no room before the limit
  std::atomic<bool> failed_{false};
  std::atomic<std::chrono::steady_clock::rep> limit_{kNoLimit};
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
      : ctx(ctx),
        reader(in, server.options_.lines),
        writer(ctx, out, reader),
        budget(server.options_.maxMessageMemory) {
    auto work = [this, &server](const Context& c, const Request& request) {
      try {
        return replyFor(request.id, server.handle(c, request));
      } catch (const std::exception& e) {
        return errorReply(request.id, kInternalError, std::string("mcp: ") + e.what());
      }
    };
    auto deliver = [this](Answer answer) { return writer.Write(std::move(answer)); };
    const ServerOptions& o = server.options_;
    calls.emplace(QueueBounds{o.maxWorkers, o.maxQueuedCalls}, o.startThread, work, deliver,
                  o.leftBehind);
    if (o.ownLane) {
      ownLane = o.ownLane;
      apart.emplace(QueueBounds{o.ownLaneWorkers, o.maxQueuedCalls}, o.startThread, work, deliver,
                    o.leftBehind);
    }
    lingers = o.lingers;
  }

  // The queue a tool call waits in.
  CallQueue& queueFor(const Request& request) {
    if (apart) {
      if (auto params = RawCallToolParams(request); params && ownLane(params->name)) return *apart;
    }
    return *calls;
  }
  // The tool of a call that lingers when the peer leaves; empty for any other.
  std::string lingering(const Request& request) {
    if (!lingers) return {};
    auto params = RawCallToolParams(request);
    return params && lingers(params->name) ? std::string(params->name) : std::string();
  }
  // Ends the calls of both lanes as mode says.
  void stopCalls(CallQueue::StopMode mode) {
    for (auto* q : {&calls, &apart}) {
      if (*q) (*q)->Stop(mode);
    }
  }
  // Whether a call with this id is queued or in progress, in either lane.
  bool holds(const json::Value& id) { return calls->Holds(id) || (apart && apart->Holds(id)); }
  // The answer to a request, and an error answer, each written with the
  // transport's mask as it is now, which goes with it to the writer.
  Answer replyFor(const json::Value& id, const Result<MethodResult>& r) const {
    std::shared_ptr<const json::StringFilter> mask = writer.Mask();
    std::string line = AnswerLine(id, r, mask.get());
    return Answer{std::move(line), std::move(mask)};
  }
  Answer errorReply(const json::Value& id, int code, std::string message) const {
    std::shared_ptr<const json::StringFilter> mask = writer.Mask();
    std::string line = ErrorLine(id, code, std::move(message), mask.get());
    return Answer{std::move(line), std::move(mask)};
  }
  // Serves the reader's lines until the input ends, nothing more can be
  // written, or the context ends (its error).
  Status serveLines(Server& server);
  // Ends the calls of both lanes once the lines are served: at once when
  // the session was stopped, after the grace for a change in progress when
  // the peer left; then the answers have a short while to drain.
  void endCalls(bool stopped, std::chrono::milliseconds leaveGrace);
  // Reads one line as a message and answers it or hands it on.
  void serve(Server& server, std::string line, const MessageScan& scan);
  // The request a line holds, or nothing when it holds none: a line that is
  // no JSON-RPC 2.0 request is answered here if it must be.
  std::optional<Request> readRequest(std::string line);
  // Hands a tool call to its lane, holding the memory of its message until
  // it is answered, or refuses it.
  void queueCall(Request request, MemoryBudget::Hold hold);
  // Answers a message that could not be handled, with its id when the scan
  // read one. Never throws: with no memory even for that, nothing is sent.
  void refuse(const MessageScan& scan, int code, std::string_view message,
              std::string_view detail = {}) noexcept;

  // The budget a call of the shared lane leaves to everything else.
  size_t reserve() const { return budget.Limit() / 6; }

  const Context& ctx;
  LineReader reader;
  answerWriter writer;
  MemoryBudget budget;
  std::optional<CallQueue> calls;
  std::optional<CallQueue> apart;  // the own lane's calls
  std::function<bool(std::string_view)> ownLane;
  std::function<bool(std::string_view)> lingers;
};

void Server::Session::refuse(const MessageScan& scan, int code, std::string_view message,
                             std::string_view detail) noexcept {
  try {
    writer.Write(
        errorReply(scan.Id().value_or(json::Value()), code, std::string(message).append(detail)));
  } catch (...) {
  }
}

void Server::Session::serve(Server& server, std::string line, const MessageScan& scan) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  // What parsing the message takes is held from here until it has been
  // answered: by this loop, or by the worker its call goes to.
  std::optional<MemoryBudget::Hold> hold = budget.Take(scan.Cost());
  if (!hold) {
    if (scan.Cost() > budget.Limit() - reserve()) {
      refuse(scan, kInvalidRequest, kTooLarge);
    } else {
      refuse(scan, kInternalError, kBusy);
    }
    return;
  }
  std::optional<Request> request = readRequest(std::move(line));
  if (!request) return;
  if (request->notification && request->method == "notifications/cancelled") {
    const json::Value& params = request->params;
    const json::Value* rid = params.IsObject() ? params.Find("requestId") : nullptr;
    if (rid != nullptr && !calls->Cancel(*rid) && apart) apart->Cancel(*rid);
    return;
  }
  if (!request->notification && holds(request->id)) {
    // Its answer could not be told from the earlier call's: it is not run.
    writer.Write(errorReply(request->id, kInvalidRequest,
                            "Invalid Request: id " + echoedId(request->id) +
                                " is already in use by a request in progress"));
    return;
  }
  if (request->method == "tools/call") {
    queueCall(std::move(*request), std::move(*hold));
    return;
  }
  // Everything else is answered before the next message is read: an
  // initialize before the requests sent right after it, a ping even while
  // every worker is busy.
  Result<MethodResult> r = server.handle(ctx, *request);
  if (!request->notification) writer.Write(replyFor(request->id, r));
}

std::optional<Request> Server::Session::readRequest(std::string line) {
  json::ParseOptions po;
  po.duplicates = json::Duplicates::LastWins;
  auto parsed = json::Parse(line, po);
  line = std::string();  // the message's memory is its parsed form's alone from here
  if (!parsed) {
    writer.Write(
        errorReply(json::Value(), kParseError, "Parse error: " + parsed.error().Message()));
    return std::nullopt;
  }
  json::Value& msg = *parsed;
  if (!msg.IsObject()) {
    // A batch among them: none of the versions offered has them.
    writer.Write(errorReply(json::Value(), kInvalidRequest, "Invalid Request"));
    return std::nullopt;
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
    return std::nullopt;
  }
  json::Value* params = msg.Find("params");
  bool paramsOK = params == nullptr || params->IsObject() || params->IsArray();
  if (version == nullptr || !version->IsString() || version->Str() != "2.0" ||
      !method->IsString() || !idOK || !paramsOK) {
    if (id != nullptr || !method->IsString()) {
      writer.Write(
          errorReply(idOK && id ? *id : json::Value(), kInvalidRequest, "Invalid Request"));
    }
    return std::nullopt;
  }
  Request request;
  request.method = method->Str();
  if (params != nullptr) request.params = std::move(*params);
  request.notification = id == nullptr;
  if (id != nullptr) request.id = *id;
  return request;
}

void Server::Session::queueCall(Request request, MemoryBudget::Hold hold) {
  // A call sent as a notification could tell nobody what it did: it is
  // not run.
  if (request.notification) return;
  CallQueue& lane = queueFor(request);
  if (&lane == &*calls && budget.Held() > budget.Limit() - reserve()) {
    const bool alone = hold.Cost() > budget.Limit() - reserve();
    writer.Write(errorReply(request.id, alone ? kInvalidRequest : kInternalError,
                            std::string(alone ? kTooLarge : kBusy)));
    return;
  }
  json::Value rid = request.id;
  std::string lingers = lingering(request);
  CallQueue::Pushed pushed = lane.Push(ctx, std::move(request), std::move(hold), std::move(lingers));
  if (pushed.refusal == CallQueue::Refusal::Full) {
    writer.Write(errorReply(rid, kInternalError,
                            "Internal error: too many tool calls are waiting; send this one "
                            "again once earlier calls are answered"));
  } else if (pushed.refusal == CallQueue::Refusal::NoWorker) {
    writer.Write(replyFor(rid, Result<MethodResult>(Fail(pushed.err))));
  }
}

Status Server::Session::serveLines(Server& server) {
  for (;;) {
    std::optional<LineReader::Line> line = reader.Next(std::chrono::milliseconds(50));
    if (ctx.Done()) return Fail(ctx.Err());
    if (writer.Failed()) return {};
    if (!line) continue;
    if (line->kind == LineReader::Line::End) return {};
    try {
      if (line->kind == LineReader::Line::TooLong) {
        // Answered by its id when the scan read one; else it is no message.
        if (line->scan.Id()) {
          refuse(line->scan, kInvalidRequest, "Invalid Request: message too long");
        } else {
          refuse(line->scan, kParseError, "Parse error: message too long");
        }
        continue;
      }
      serve(server, std::move(line->text), line->scan);
    } catch (const std::exception& e) {
      // Memory, most likely, for this one message: the session goes on.
      refuse(line->scan, kInternalError, "mcp: ", e.what());
    }
  }
}

void Server::Session::endCalls(bool stopped, std::chrono::milliseconds leaveGrace) {
  if (stopped) {
    // Stopped (by a signal, as a rule): every call queued or in progress
    // ends under its ended context and is still answered.
    stopCalls(CallQueue::StopMode::kInterrupt);
  } else {
    // The peer has left: its input ended, or nothing more can be written to
    // it. The calls end at once, but a change in progress, which may have
    // reached its service already, has a grace to end by itself first.
    stopCalls(CallQueue::StopMode::kLeave);
    const auto until = std::chrono::steady_clock::now() + leaveGrace;
    for (auto* q : {&calls, &apart}) {
      if (*q) (*q)->WaitLingering(ctx, until);
    }
    for (auto* q : {&calls, &apart}) {
      if (*q) (*q)->Abandon();
    }
  }
  writer.Limit(std::chrono::steady_clock::now() + kAnswersDrain);
  for (auto* q : {&calls, &apart}) {
    if (*q) (*q)->Join();
  }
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

  Status result = s.serveLines(*this);
  s.reader.Stop();
  s.endCalls(!result, options_.leaveGrace);
  reader.join();
  (void)in.Close();
  (void)out.Close();
  // A stop in the middle of a change's grace ends the session as any stop does.
  if (result && ctx.Done()) result = Fail(ctx.Err());
  if (!result) return result;
  if (Error err = s.writer.Err()) return Fail(err);
  if (Error err = s.reader.ReadError()) return Fail(err);
  return {};
}

}  // namespace quinda::mcp
