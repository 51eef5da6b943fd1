// A value handed from a task to whoever still waits for it: a channel of
// capacity one whose sender never blocks, so a task whose result is no
// longer awaited simply ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/base/context.hpp"

namespace quinda {

template <class T>
class Handoff {
 public:
  void Put(T v) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(v);
    cv_.notify_all();
  }
  // The value, or nothing once the context has ended or the time has come.
  std::optional<T> Wait(const Context& ctx, std::chrono::steady_clock::time_point until =
                                                std::chrono::steady_clock::time_point::max()) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!value_) {
      if (ctx.Done() || std::chrono::steady_clock::now() >= until) return std::nullopt;
      cv_.wait_for(lock, kTick);
    }
    return value_;
  }

 private:
  static constexpr std::chrono::milliseconds kTick{5};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace quinda
