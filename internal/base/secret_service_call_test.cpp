#include "internal/base/secret_service_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace quinda {
namespace {

// The library's loop as a stalled service leaves it: it returns only once
// the hook has cancelled it.
struct stalledLibrary {
  std::atomic<bool> cancelled{false};
  std::function<void()> Hook() {
    return [this] { cancelled = true; };
  }
  void Wait() const {
    while (!cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// The watched context (the interrupt) and the bound each end a call the
// service leaves unanswered, and tell apart why; a call made after the
// interrupt is the command's clean-up and runs under its bound, until a call
// was left unanswered at the interrupt: from then on every such call of the
// process is skipped with the interrupt's error. (One test: that last state
// is the process's.)
TEST(SecretServiceCall, AnInterruptOrTheBoundEndsTheCallAndAStallSkipsTheRest) {
  // A call under watched that the service leaves unanswered: made, and ended
  // by its bound alone.
  auto endedByTheBound = [](const Context& watched) {
    stalledLibrary lib;
    SecretServiceCall call(watched, std::chrono::milliseconds(20), lib.Hook());
    ASSERT_FALSE(call.Skipped());
    lib.Wait();
    EXPECT_FALSE(call.Stopped());
    EXPECT_TRUE(call.TimedOut());
  };
  endedByTheBound(Context::Background());
  const Context root = Context::Background().WithCancel();
  {
    // A call that the service answers is not cancelled.
    stalledLibrary lib;
    SecretServiceCall call(root, std::chrono::hours(1), lib.Hook());
    EXPECT_FALSE(call.Stopped());
    EXPECT_FALSE(call.TimedOut());
    EXPECT_FALSE(lib.cancelled.load());
  }
  root.Cancel();
  // Clean-up after the interrupt, before any stall: made, under its bound.
  endedByTheBound(root);
  const Context second = Context::Background().WithCancel();
  {
    stalledLibrary lib;
    SecretServiceCall call(second, std::chrono::hours(1), lib.Hook());
    std::thread interrupt([&] { second.Cancel(); });
    lib.Wait();
    interrupt.join();
    EXPECT_TRUE(call.Stopped().Is(Canceled()));
    EXPECT_FALSE(call.TimedOut());
  }
  {
    stalledLibrary lib;
    SecretServiceCall call(second, std::chrono::hours(1), lib.Hook());
    EXPECT_TRUE(call.Skipped());
    EXPECT_TRUE(call.Stopped().Is(Canceled()));
  }
}

}  // namespace
}  // namespace quinda
