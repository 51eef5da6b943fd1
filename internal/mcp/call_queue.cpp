#include "internal/mcp/call_queue.hpp"

#include <algorithm>
#include <utility>

namespace quinda::mcp {

CallQueue::CallQueue(QueueBounds bounds, StartThread start, Work work, Deliver deliver,
                     LeftBehind leftBehind)
    : bounds_(bounds),
      start_(std::move(start)),
      work_(std::move(work)),
      deliver_(std::move(deliver)),
      leftBehind_(std::move(leftBehind)) {
  if (!start_) start_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
  // Room for every worker now, so that keeping a started one never fails.
  workers_.reserve(std::max<size_t>(bounds_.maxWorkers, 1));
}

CallQueue::~CallQueue() {
  if (!joined_) {
    Stop(true);
    Join();
  }
}

CallQueue::Pushed CallQueue::Push(const Context& ctx, Request request, MemoryBudget::Hold hold,
                                  std::string lingering) {
  std::string key = IdKey(request.id);
  std::unique_lock lock(mu_);
  if (!queue_.empty() && queue_.size() >= bounds_.maxQueuedCalls) return {Refusal::Full, {}};
  auto flight = std::make_shared<InFlight>(InFlight{ctx.WithCancel()});
  flight->lingering = std::move(lingering);
  auto at = inFlight_.insert_or_assign(key, flight).first;
  try {
    queue_.push_back(Job{std::move(request), flight, key, std::move(hold)});
  } catch (...) {
    inFlight_.erase(at);
    throw;
  }
  changed_.notify_one();
  if (queue_.size() <= idle_ || started_ >= std::max<size_t>(bounds_.maxWorkers, 1)) return {};
  ++started_;
  lock.unlock();
  try {
    workers_.push_back(start_([this] { workerLoop(); }));
    return {};
  } catch (const std::exception& e) {
    lock.lock();
    --started_;
    // The workers there are take the call in their turn.
    if (started_ > 0) return {};
    Job job = std::move(queue_.back());
    queue_.pop_back();
    inFlight_.erase(job.key);
    lock.unlock();
    return {Refusal::NoWorker, Error::Msg(std::string("mcp: cannot start a thread: ") + e.what())};
  }
}

void CallQueue::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    job.flight->running = true;
    lock.unlock();
    Answer answer;
    try {
      answer = work_(job.flight->ctx, job.request);
    } catch (...) {
      // Not even an error answer could be made: the call goes unanswered
      // rather than ending the process.
    }
    // The call's memory goes before its answer is written.
    job.request = Request();
    job.hold.Release();
    lock.lock();
    // A call the client cancelled gets no answer.
    const bool deliver = !job.flight->cancelled && !answer.line.empty();
    auto it = inFlight_.find(job.key);
    if (it != inFlight_.end() && it->second == job.flight) inFlight_.erase(it);
    job.flight->running = false;
    const bool left = job.flight->left;
    // Cut off, not ended by itself within its grace: abandoned, or its
    // context ended first (a stop of the session in the middle of the grace
    // ends it before Abandon is reached).
    const bool abandoned = job.flight->abandoned || job.flight->ctx.Done();
    settled_.notify_all();
    lock.unlock();
    bool delivered = false;
    if (deliver) {
      try {
        // Kept for the hand-off apart, which is rare.
        std::string line = left && leftBehind_ ? answer.line : std::string();
        delivered = deliver_(std::move(answer));
        if (!line.empty()) answer.line = std::move(line);
      } catch (...) {
        // As above: the answer is lost, the session goes on.
      }
    }
    if (deliver && left && leftBehind_ && (abandoned || !delivered)) {
      try {
        leftBehind_(job.flight->lingering, answer.line);
      } catch (...) {
      }
    }
    lock.lock();
  }
}

bool CallQueue::Holds(const json::Value& id) {
  std::string key = IdKey(id);
  std::lock_guard lock(mu_);
  return inFlight_.contains(key);
}

bool CallQueue::Cancel(const json::Value& id) {
  std::lock_guard lock(mu_);
  auto it = inFlight_.find(IdKey(id));
  if (it == inFlight_.end()) return false;
  it->second->cancelled = true;
  it->second->ctx.Cancel();
  auto queued = std::find_if(queue_.begin(), queue_.end(),
                             [&](const Job& j) { return j.flight == it->second; });
  if (queued != queue_.end()) queue_.erase(queued);
  // The client is done with the id: a later request may use it again.
  inFlight_.erase(it);
  return true;
}

void CallQueue::Stop(StopMode mode) {
  std::lock_guard lock(mu_);
  stop_ = true;
  if (mode == StopMode::kDrop) {
    for (const Job& j : queue_) {
      auto it = inFlight_.find(j.key);
      if (it != inFlight_.end() && it->second == j.flight) inFlight_.erase(it);
    }
    queue_.clear();
  }
  if (mode != StopMode::kFinish) {
    for (auto& [key, flight] : inFlight_) {
      if (mode == StopMode::kLeave && flight->running && !flight->lingering.empty()) {
        flight->left = true;
      } else {
        flight->ctx.Cancel();
      }
    }
  }
  changed_.notify_all();
}

bool CallQueue::lingers() const {
  for (const auto& [key, flight] : inFlight_) {
    if (flight->left) return true;
  }
  return false;
}

bool CallQueue::WaitLingering(const Context& ctx, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  while (lingers()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || ctx.Done()) return false;
    // In steps, so that the end of ctx is seen soon.
    settled_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(50)));
  }
  return true;
}

void CallQueue::Abandon() {
  std::lock_guard lock(mu_);
  for (auto& [key, flight] : inFlight_) {
    if (!flight->left) continue;
    flight->abandoned = true;
    flight->ctx.Cancel();
  }
}

void CallQueue::Join() {
  for (auto& w : workers_) w.join();
  workers_.clear();
  joined_ = true;
}

size_t CallQueue::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t CallQueue::Workers() {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace quinda::mcp
