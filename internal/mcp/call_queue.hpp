// The tool calls of a server session: a queue in arrival order and a bounded
// set of workers that take calls from it, each call with its own cancellable
// context. The queue is bounded in calls: a call beyond the bound is refused
// at once. Each call holds its share of the session's memory budget
// (memory_budget.hpp) until it has run or been dropped, so what the calls
// waiting and running take is bounded too, and a client that sends calls
// faster than they run cannot grow the server's memory without end. A worker
// hands each call's answer on before it takes the next, so the answers
// waiting to be written are at most one per worker.
// A call may be pushed as one that lingers (a call that may change something
// outside the server): when the session's peer leaves, such a call in
// progress keeps its context for a grace while every other call's ends at
// once, and its answer is handed on apart as well when it was abandoned or
// could not be delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/mcp/answer.hpp"
#include "internal/mcp/memory_budget.hpp"
#include "internal/mcp/protocol.hpp"

namespace quinda::mcp {

struct QueueBounds {
  size_t maxWorkers = 8;
  // A call is refused once this many wait.
  size_t maxQueuedCalls = 4096;
};

class CallQueue {
 public:
  // Runs one call and gives its answer.
  using Work = std::function<Answer(const Context& ctx, const Request& request)>;
  // Writes an answer; called on a worker, one answer at a time per worker.
  // False when its line could not be written.
  using Deliver = std::function<bool(Answer answer)>;
  // Gets the answer of a lingering call that was in progress when the peer
  // left, when the call was abandoned or its answer could not be delivered:
  // the tool's name and the answer line.
  using LeftBehind = std::function<void(std::string_view tool, const std::string& line)>;
  // Starts a thread as std::thread does, throwing std::system_error when it cannot.
  using StartThread = std::function<std::thread(std::function<void()>)>;

  CallQueue(QueueBounds bounds, StartThread start, Work work, Deliver deliver,
            LeftBehind leftBehind = {});
  ~CallQueue();  // Stop(true) and Join, if not done
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  enum class Refusal { None, Full, NoWorker };
  struct Pushed {
    Refusal refusal = Refusal::None;
    Error err;  // NoWorker: why no worker could be started
  };
  // Push, Stop and Join are called from one thread, the session's own.
  // Queues a call holding `hold` of the budget until it has run, under a
  // context derived from ctx; starts a worker when none is idle and there is
  // room for one. A refused call is not kept: the caller answers it.
  // A call that lingers names its tool.
  Pushed Push(const Context& ctx, Request request, MemoryBudget::Hold hold = {},
              std::string lingering = {});
  // The client cancelled the call with this id: its context ends, it gets no
  // answer, and a call still queued never runs. False when no such call.
  bool Cancel(const json::Value& id);
  // Whether a call with this id is queued or in progress and not cancelled.
  bool Holds(const json::Value& id);
  // How Stop ends the calls queued and in progress.
  enum class StopMode {
    kFinish,     // each runs and is answered as it comes
    kDrop,       // the queued are dropped; the context of those in progress ends
    kInterrupt,  // every call's context ends; the queued still run under it and are answered
    // As kInterrupt, but a lingering call in progress keeps its context until
    // Abandon; a lingering call still queued has not begun and ends as any other.
    kLeave,
  };
  // No more calls come: the workers end the calls as mode says, then end.
  void Stop(StopMode mode);
  void Stop(bool drop) { Stop(drop ? StopMode::kDrop : StopMode::kFinish); }
  // After Stop(kLeave): waits until the lingering calls have run, until
  // `until` or until ctx ends; true when none is left.
  bool WaitLingering(const Context& ctx, std::chrono::steady_clock::time_point until);
  // Ends the context of the lingering calls still in progress: they are
  // abandoned, and their answers go to LeftBehind as well.
  void Abandon();
  void Join();

  // For tests.
  size_t Queued();
  size_t Workers();

 private:
  struct InFlight {
    Context ctx;
    bool cancelled = false;
    std::string lingering;  // the tool, for a call that lingers
    bool running = false;   // taken by a worker
    bool left = false;      // lingering in progress when the peer left
    bool abandoned = false;
  };
  struct Job {
    Request request;
    std::shared_ptr<InFlight> flight;
    std::string key;
    MemoryBudget::Hold hold;
  };
  // Under mu_: whether a call that lingered after the peer left still runs.
  bool lingers() const;
  void workerLoop();

  QueueBounds bounds_;
  StartThread start_;
  Work work_;
  Deliver deliver_;
  LeftBehind leftBehind_;

  std::mutex mu_;
  std::condition_variable changed_;  // a job queued, or stop
  std::condition_variable settled_;  // a job has run
  std::deque<Job> queue_;
  // Calls in progress or queued, by the key of their id (IdKey), until they
  // end or are cancelled.
  std::map<std::string, std::shared_ptr<InFlight>> inFlight_;
  size_t idle_ = 0;  // workers waiting for a job
  bool stop_ = false;
  size_t started_ = 0;  // workers started
  // Touched only by the thread that calls Push, Stop and Join.
  std::vector<std::thread> workers_;
  bool joined_ = false;
};

}  // namespace quinda::mcp
