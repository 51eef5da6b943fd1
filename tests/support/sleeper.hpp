// A sleeper that never waits: it records each pause asked for, runs the
// test's hook, and ends with the context's error when the context is done.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quinda::testsupport {

class RecordingSleeper final : public Sleeper {
 public:
  // Called with the number of the pause (from 1) before the context is
  // checked; a failure it returns ends the pause with that failure.
  using Hook = std::function<Status(const Context&, int call)>;

  RecordingSleeper() = default;
  explicit RecordingSleeper(Hook hook) : hook_(std::move(hook)) {}

  Status Sleep(const Context& ctx, std::chrono::milliseconds d) override;

  void OnSleep(Hook hook);
  // The pauses asked for, in order.
  std::vector<std::chrono::milliseconds> Waits() const;
  int Count() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  Hook hook_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace quinda::testsupport
