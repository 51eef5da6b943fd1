// Turning SIGINT and SIGTERM into the cancellation of the root context, and
// writes that fail instead of raising SIGPIPE.
#pragma once

#include <signal.h>

#include <memory>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quinda::sys {

// While it lives, the first SIGINT or SIGTERM cancels `root` (a context made
// with WithCancel). Later signals are absorbed, so the operation that was
// interrupted can still release its locks and restore the terminal; the
// command runner then ends the process. Destroying the watcher restores the
// previous signal handling. Only one watcher can be active at a time.
class SignalWatcher {
 public:
  static Result<std::unique_ptr<SignalWatcher>> Start(Context root);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // The first signal received, 0 while none.
  int Received() const;

  struct State;

 private:
  explicit SignalWatcher(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// While it lives, SIGPIPE is blocked in this thread, so a write to a pipe
// whose reader has gone fails with EPIPE instead of ending the process. A
// SIGPIPE raised meanwhile is consumed when it ends; one that was pending
// before stays pending.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace quinda::sys
