/*
 * Checks error chains together with the contexts that produce the sentinel errors. The chain tests
 * show that a match depends on the node and not on its text. The context tests use short real
 * delays against much longer sleeps, so a wakeup that fails to come shows up as a long wait
 * followed by a failed assertion.
 */
#include "internal/base/error.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/context.hpp"

namespace quinda {
namespace {

TEST(ErrorChain, WrapKeepsSentinelReachable) {
  Error sentinel = Error::Msg("boom");
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", sentinel));
  EXPECT_EQ(wrapped.Message(), "outer: inner: boom");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::Msg("boom")));  // identity, not text
  EXPECT_TRUE(wrapped.Cause().Is(sentinel));
  EXPECT_EQ(Error::WithText("x: boom", sentinel).Message(), "x: boom");
  EXPECT_TRUE(Error::WithText("x: boom", sentinel).Is(sentinel));
}

TEST(ContextTest, CancelReachesDescendantsAndWakesSleepers) {
  Context root = Context::Background().WithCancel();
  // The child's own deadline is an hour away, so only the parent's cancel can end its sleep early.
  Context child = root.WithTimeout(std::chrono::hours(1));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    root.Cancel();
  });
  Status s = child.SleepFor(std::chrono::seconds(30));
  // Joined before the assertions: an ASSERT that returned with the thread still joinable would
  // terminate the program.
  t.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(Canceled()));
  // Cancelling a child leaves the shared root running, which the other tests rely on.
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineEndsSleepWithDeadlineError) {
  Context c = Context::Background().WithTimeout(std::chrono::milliseconds(10));
  Status s = c.SleepFor(std::chrono::seconds(30));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(DeadlineExceeded()));
  // A child cannot outlive its parent's deadline.
  Context later = c.WithTimeout(std::chrono::hours(1));
  // The hour asked for is cut to the parent's deadline, which has already passed, so no wait is
  // needed here.
  EXPECT_TRUE(later.Err().Is(DeadlineExceeded()));
}

// The largest duration a flag parses (2562047h47m16.854775807s) ends no wait
// early: the deadline stays at the clock's last instant instead of wrapping.
TEST(ContextTest, HugeTimeoutsSaturateInsteadOfWrapping) {
  using Clock = Context::Clock;
  const Clock::duration huge = Clock::duration::max();
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(Context::DeadlineAfter(now, huge), Clock::time_point::max());
  EXPECT_EQ(Context::DeadlineAfter(now, std::chrono::seconds(5)), now + std::chrono::seconds(5));
  // One second above the minimum less two seconds would land a second below it, so the result is
  // held at the minimum.
  EXPECT_EQ(Context::DeadlineAfter(Clock::time_point::min() + std::chrono::seconds(1),
                                   -std::chrono::seconds(2)),
            Clock::time_point::min());

  Context c = Context::Background().WithTimeout(huge);
  EXPECT_FALSE(c.Err());
  ASSERT_TRUE(c.Deadline());
  EXPECT_EQ(*c.Deadline(), Clock::time_point::max());
  // False means the millisecond ran out while the context was still running.
  EXPECT_FALSE(c.WaitDone(std::chrono::milliseconds(1)));
  // A wait of that length still ends with its context.
  Context stop = Context::Background().WithCancel();
  std::thread cancel([&stop] { stop.Cancel(); });
  // The result is the same whether the cancel comes before the wait or during it, as WaitDone
  // checks the context before it first sleeps.
  EXPECT_TRUE(stop.WaitDone(huge));
  cancel.join();
}

TEST(IsStopTest, AnInterruptOrADeadlineAnywhereInTheChainIsAStop) {
  struct Case {
    Error err;
    bool stop;
  };
  // The row with a plain "context canceled" message expects false: it has the sentinel's text but
  // is a different node.
  const Case cases[] = {
      {Canceled(), true},
      {DeadlineExceeded(), true},
      {Error::Wrap("read page", Canceled()), true},
      {Error::Wrap("send", Error::Wrap("connect", DeadlineExceeded())), true},
      {Error::Msg("context canceled"), false},
      {Error::Wrap("read page", Error::Msg("broken pipe")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsStop(c.err), c.stop) << c.err.Message();
  }
}

}  // namespace
}  // namespace quinda
