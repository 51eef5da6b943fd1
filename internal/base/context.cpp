/*
 * Runs the waits and the tree of states behind Context. A state points up to its parent, so Err
 * finds a cancel by walking towards the root, while a deadline is copied down when the child is
 * made. Cancel sets a flag and calls Wake; waiters sleep on one shared condition variable and
 * check their own context again after each wakeup.
 */
#include "internal/base/context.hpp"

#include <condition_variable>
#include <mutex>

namespace quinda {
namespace {

// Cancellation is rare, so one process-wide condition variable wakes every
// waiter and each re-checks its own chain.
std::mutex& WaitMutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& WaitCV() {
  static std::condition_variable cv;
  return cv;
}

}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // already min'ed with the parent's
  // Guards canceled only; parent and deadline are set before the handle is given out and do not
  // change afterwards.
  mutable std::mutex mu;
  bool canceled = false;
};

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = state_->deadline;
  return Context(s);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  // With a parent ending at 10 s, a request for 30 s gives 10 s and a request for 5 s gives 5 s.
  s->deadline = state_->deadline && *state_->deadline < deadline ? *state_->deadline : deadline;
  return Context(s);
}

void Context::Cancel() const {
  {
    // Released before Wake takes the wait lock. Waiters lock in the other order, wait lock first
    // and then this one through Done(), so holding both here could deadlock.
    std::lock_guard<std::mutex> g(state_->mu);
    state_->canceled = true;
  }
  Wake();
}

Error Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->canceled) return Canceled();
  }
  // Cancellation is looked for first, so a context both cancelled and expired reports Canceled. No
  // ancestor's deadline needs checking, as this one is never later.
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceeded();
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_->deadline;
}

Context::Clock::time_point Context::DeadlineAfter(Clock::time_point from, Clock::duration timeout) {
  // Compares by subtraction because the sum itself could overflow: with a maximum of 100, from 90
  // and timeout 20, 90 > 80 gives 100.
  if (timeout > Clock::duration::zero() && from > Clock::time_point::max() - timeout) {
    return Clock::time_point::max();
  }
  if (timeout < Clock::duration::zero() && from < Clock::time_point::min() - timeout) {
    return Clock::time_point::min();
  }
  return from + timeout;
}

bool Context::WaitDone(Clock::duration d) const {
  auto until = DeadlineAfter(Clock::now(), d);
  std::unique_lock<std::mutex> lk(WaitMutex());
  while (true) {
    if (Done()) return true;
    auto now = Clock::now();
    if (now >= until) return false;
    auto wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    WaitCV().wait_until(lk, wake);
  }
}

bool Context::WaitUntil(const std::function<bool()>& ready) const {
  std::unique_lock<std::mutex> lk(WaitMutex());
  while (true) {
    if (Done()) return false;
    if (ready()) return true;
    if (state_->deadline) {
      WaitCV().wait_until(lk, *state_->deadline);
    } else {
      WaitCV().wait(lk);
    }
  }
}

// A waiter holds the wait lock from its check until it sleeps, so passing through the lock here
// keeps the notify from falling between the two and being lost.
void Context::Wake() {
  { std::lock_guard<std::mutex> g(WaitMutex()); }
  WaitCV().notify_all();
}

Status Context::SleepFor(Clock::duration d) const {
  if (WaitDone(d)) return Fail(Err());
  return {};
}

namespace {
class RealSleeperImpl final : public Sleeper {
 public:
  Status Sleep(const Context& ctx, std::chrono::milliseconds d) override { return ctx.SleepFor(d); }
};
class SystemWallClockImpl final : public WallClock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};
}  // namespace

Sleeper& RealSleeper() {
  static RealSleeperImpl s;
  return s;
}

WallClock& SystemWallClock() {
  static SystemWallClockImpl c;
  return c;
}

}  // namespace quinda
