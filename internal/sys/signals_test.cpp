/*
 * Raises real signals in the test process to check that a watcher cancels the context, keeps the
 * first number and puts back the earlier handler.
 */
#include "internal/sys/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace quinda::sys {
namespace {

// Does nothing; its address identifies the handler that has to be back at the end.
void Marker(int) {}

TEST(SignalWatcherTest, FirstSignalCancelsTheRootAndHandlersComeBack) {
  struct sigaction mine {
  }, prev{};
  mine.sa_handler = Marker;
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &prev), 0);
  for (int sig : {SIGINT, SIGTERM}) {
    Context root = Context::Background().WithCancel();
    // Cancellation must reach derived contexts too. The hour is far beyond the ten-second wait, so
    // the timeout cannot be what ends it.
    Context child = root.WithTimeout(std::chrono::hours(1));
    {
      auto w = SignalWatcher::Start(root);
      ASSERT_TRUE(w) << w.error().Message();
      EXPECT_FALSE(SignalWatcher::Start(Context::Background().WithCancel()))
          << "two watchers at once";
      EXPECT_EQ((*w)->Received(), 0);
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_TRUE(child.WaitDone(std::chrono::seconds(10)));
      EXPECT_TRUE(child.Err().Is(Canceled()));
      EXPECT_EQ((*w)->Received(), sig);
      ASSERT_EQ(::raise(sig), 0);  // a second one is absorbed, not fatal
      EXPECT_EQ((*w)->Received(), sig);
    }
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &Marker);
  ::sigaction(SIGTERM, &prev, nullptr);
}

}  // namespace
}  // namespace quinda::sys
