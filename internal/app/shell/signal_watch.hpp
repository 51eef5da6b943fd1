// When the program starts turning SIGINT and SIGTERM into the cancellation
// of the command's context: only once a command that can wait is about to
// run. Help, usage errors and the commands that only write what they hold
// (kWritesOnly: the version, completion scripts) keep the signals' default
// action and start no thread, whose stack and thread-local storage would be
// pages start-up faults in for nothing.
#pragma once

#include <functional>
#include <utility>

namespace quinda::app {

// "true" on a command that only writes what it holds and never waits.
inline constexpr const char* kWritesOnly = "quinda.writes-only";

// The process's starter of the watch, set once by the entry point before any
// command runs; empty (in tests, and in any other program) starts nothing.
inline std::function<void()>& signalWatchStarter() {
  static std::function<void()> start;
  return start;
}

inline void setSignalWatchStarter(std::function<void()> start) {
  signalWatchStarter() = std::move(start);
}

// Starts the watch, when a starter is set; the starter makes it once.
inline void startSignalWatch() {
  if (const auto& start = signalWatchStarter()) start();
}

}  // namespace quinda::app
