#include "internal/mcp/call_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "internal/json/write.hpp"

namespace quinda::mcp {
namespace {

// A queue whose calls run until opened or cancelled; each answer is the
// call's id, or "cancelled:<id>".
struct heldQueue {
  std::mutex mu;
  std::vector<std::string> ran, answers, leftBehind;
  std::atomic<bool> open{false};
  CallQueue queue;
  explicit heldQueue(QueueBounds bounds, CallQueue::StartThread start = nullptr)
      : queue(
            bounds, std::move(start),
            [this](const Context& ctx, const Request& r) {
              std::string id = json::Write(r.id);
              {
                std::lock_guard lock(mu);
                ran.push_back(id);
              }
              while (!open && !ctx.Done())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return Answer{ctx.Done() ? "cancelled:" + id : id, nullptr};
            },
            [this](Answer answer) {
              std::lock_guard lock(mu);
              answers.push_back(std::move(answer.line));
              return true;
            },
            [this](std::string_view tool, const std::string& line) {
              std::lock_guard lock(mu);
              leftBehind.push_back(std::string(tool) + " " + line);
            }) {}
  CallQueue::Refusal push(int id, std::optional<MemoryBudget::Hold> hold = MemoryBudget::Hold(),
                          std::string lingering = {}) {
    Request r;
    r.method = "tools/call";
    r.id = json::Value::Int(id);
    return queue
        .Push(Context::Background(), std::move(r), std::move(hold.value()), std::move(lingering))
        .refusal;
  }
  // Whether n calls have started within a few seconds: a queue that dropped
  // or refused one of them fails the test instead of holding it.
  ::testing::AssertionResult waitForRan(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (ran.size() >= n) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= until) {
          return ::testing::AssertionFailure()
                 << "waited 5 s for " << n << " calls to start; " << ran.size() << " did";
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::multiset<std::string> answered() {
    std::lock_guard lock(mu);
    return {answers.begin(), answers.end()};
  }
};

using R = CallQueue::Refusal;

TEST(CallQueue, RefusesACallPastItsBoundAndHoldsTheBudgetUntilACallHasRun) {
  // One worker, held by call 1; the rest wait.
  MemoryBudget budget(1000);
  heldQueue q({.maxWorkers = 1, .maxQueuedCalls = 2});
  EXPECT_EQ(q.push(1, budget.Take(100)), R::None);
  ASSERT_TRUE(q.waitForRan(1));
  EXPECT_EQ(q.push(2, budget.Take(200)), R::None);
  EXPECT_EQ(q.push(3, budget.Take(300)), R::None);
  EXPECT_EQ(q.push(4, budget.Take(1)), R::Full);  // past the count: its share goes back
  EXPECT_EQ(budget.Held(), 600u);
  EXPECT_TRUE(q.queue.Holds(json::Value::Int(2)));
  q.queue.Cancel(json::Value::Int(2));  // a cancelled call gives its share back at once
  EXPECT_FALSE(q.queue.Holds(json::Value::Int(2)));
  EXPECT_EQ(budget.Held(), 400u);
  EXPECT_EQ(q.push(5, budget.Take(10)), R::None);
  EXPECT_EQ(q.queue.Queued(), 2u);
  q.open = true;
  q.queue.Stop(false);
  q.queue.Join();
  EXPECT_EQ(q.answered(), (std::multiset<std::string>{"1", "3", "5"}));
  EXPECT_EQ(q.ran, (std::vector<std::string>{"1", "3", "5"}));  // in arrival order
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(CallQueue, ACancelledCallIsNeverAnswered) {
  heldQueue q({.maxWorkers = 2});
  for (int id = 1; id <= 4; ++id) q.push(id);
  ASSERT_TRUE(q.waitForRan(2));
  EXPECT_TRUE(q.queue.Cancel(json::Value::Int(1)));  // running: its context ends
  EXPECT_TRUE(q.queue.Cancel(json::Value::Int(3)));  // queued: never runs
  EXPECT_FALSE(q.queue.Cancel(json::Value::Int(9)));
  ASSERT_TRUE(q.waitForRan(3));
  q.open = true;
  q.queue.Stop(false);
  q.queue.Join();
  EXPECT_EQ(q.answered(), (std::multiset<std::string>{"2", "4"}));
  EXPECT_EQ(std::set<std::string>(q.ran.begin(), q.ran.end()),
            (std::set<std::string>{"1", "2", "4"}));
}

TEST(CallQueue, AStopThatDropsCancelsTheRunningAndSkipsTheQueued) {
  heldQueue q({.maxWorkers = 1});
  for (int id = 1; id <= 3; ++id) q.push(id);
  ASSERT_TRUE(q.waitForRan(1));
  q.queue.Stop(true);
  q.queue.Join();
  EXPECT_EQ(q.ran, std::vector<std::string>{"1"});
  EXPECT_EQ(q.answered(), std::multiset<std::string>{"cancelled:1"});
  EXPECT_EQ(q.queue.Queued(), 0u);
}

// A stop that interrupts ends every call, the queued ones included, which
// still run under their ended context: every call in flight is answered.
TEST(CallQueue, AnInterruptEndsEveryCallAndAnswersEachOne) {
  heldQueue q({.maxWorkers = 1});
  for (int id = 1; id <= 3; ++id) q.push(id);
  ASSERT_TRUE(q.waitForRan(1));
  q.queue.Stop(CallQueue::StopMode::kInterrupt);
  q.queue.Join();
  EXPECT_EQ(q.answered(),
            (std::multiset<std::string>{"cancelled:1", "cancelled:2", "cancelled:3"}));
}

// When the peer leaves, the calls end at once but a lingering one in
// progress, which keeps its context until abandoned; then its answer is
// handed on apart as well. A lingering call still queued had not begun: it
// ends as the others do.
TEST(CallQueue, ALingeringCallOutlivesTheLeaveUntilAbandoned) {
  heldQueue q({.maxWorkers = 2});
  q.push(1, MemoryBudget::Hold(), "change");
  q.push(2);
  ASSERT_TRUE(q.waitForRan(2));
  q.push(3, MemoryBudget::Hold(), "change");
  q.queue.Stop(CallQueue::StopMode::kLeave);
  ASSERT_TRUE(q.waitForRan(3));
  EXPECT_FALSE(q.queue.WaitLingering(
      Context::Background(), std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  EXPECT_TRUE(q.queue.Holds(json::Value::Int(1)));
  q.queue.Abandon();
  EXPECT_TRUE(q.queue.WaitLingering(Context::Background(),
                                    std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  q.queue.Join();
  EXPECT_EQ(q.answered(),
            (std::multiset<std::string>{"cancelled:1", "cancelled:2", "cancelled:3"}));
  EXPECT_EQ(q.leftBehind, std::vector<std::string>{"change cancelled:1"});

  // One that ends within its grace is answered as it ends, and is handed on
  // apart only when its answer could not be delivered.
  heldQueue ends({.maxWorkers = 1});
  ends.push(1, MemoryBudget::Hold(), "change");
  ASSERT_TRUE(ends.waitForRan(1));
  ends.queue.Stop(CallQueue::StopMode::kLeave);
  ends.open = true;
  EXPECT_TRUE(ends.queue.WaitLingering(Context::Background(),
                                       std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  ends.queue.Abandon();
  ends.queue.Join();
  EXPECT_EQ(ends.answered(), std::multiset<std::string>{"1"});
  EXPECT_TRUE(ends.leftBehind.empty());
}

TEST(CallQueue, WorkersStartAsNeededUpToTheirBound) {
  std::atomic<int> starts{0};
  heldQueue q({.maxWorkers = 3}, [&](std::function<void()> body) {
    // The second start fails: the first worker takes the call in its turn.
    if (++starts == 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  for (int id = 1; id <= 6; ++id) EXPECT_EQ(q.push(id), R::None);
  ASSERT_TRUE(q.waitForRan(2));
  EXPECT_EQ(q.queue.Workers(), 3u);
  q.open = true;
  q.queue.Stop(false);
  q.queue.Join();
  EXPECT_EQ(q.answered().size(), 6u);

  heldQueue none({.maxWorkers = 2}, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  Request r;
  r.id = json::Value::Int(1);
  CallQueue::Pushed pushed = none.queue.Push(Context::Background(), r);
  EXPECT_EQ(pushed.refusal, R::NoWorker);
  EXPECT_NE(pushed.err.Message().find("cannot start a thread"), std::string::npos);
  EXPECT_EQ(none.queue.Queued(), 0u);
}

}  // namespace
}  // namespace quinda::mcp
