// Turning SIGINT and SIGTERM into the cancellation of the root context.
#pragma once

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

}  // namespace quinda::sys
