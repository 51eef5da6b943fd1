// Cancellation and deadlines for every operation that waits.
//
// A Context is a cheap handle to a node in a tree: cancelling a node cancels
// its descendants, and a child's deadline is never later than its parent's.
// Sleeps, lock retries, HTTP transfers and child processes poll or wait on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.hpp"

namespace quinda {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled by itself, no deadline.
  static Context Background();

  // A child that ends when Cancel() is called on it or when the parent ends.
  Context WithCancel() const;
  // A child that also ends at the given deadline (the earlier of it and the parent's).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(DeadlineAfter(Clock::now(), timeout));
  }

  // from + timeout, held at the clock's first or last instant instead of
  // wrapping around, so that no duration a flag accepts ends a wait early.
  static Clock::time_point DeadlineAfter(Clock::time_point from, Clock::duration timeout);

  // Ends this context and its descendants with Canceled(). Idempotent.
  void Cancel() const;

  // Canceled(), DeadlineExceeded() or the empty handle while still running.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // Waits for the duration, returning early with Err() when the context ends.
  Status SleepFor(Clock::duration d) const;
  // Waits until the context ends or the time passes; true when it ended.
  bool WaitDone(Clock::duration d) const;
  // Waits, without a time limit of its own, until ready() gives true or the
  // context ends, whichever comes first; true when ready() did. ready() runs
  // under the process-wide wait lock, so it must not wait itself; whoever
  // changes what it reads calls Wake() afterwards.
  bool WaitUntil(const std::function<bool()>& ready) const;
  // Makes every waiting WaitUntil look at its condition again.
  static void Wake();

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Waits between retries; injectable so retry tests run without real time.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual Status Sleep(const Context& ctx, std::chrono::milliseconds d) = 0;
};

// The real sleeper: Context::SleepFor.
Sleeper& RealSleeper();

// Wall-clock source; injectable for expiry and timestamp tests.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

WallClock& SystemWallClock();

}  // namespace quinda
