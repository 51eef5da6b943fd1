// A wall clock that stands still until the test moves it.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/base/context.hpp"

namespace quinda::testsupport {

// 2026-01-01T00:00:00Z, the default "now" of the tests.
inline constexpr std::int64_t kNow = 1767225600;

class FixedClock final : public WallClock {
 public:
  explicit FixedClock(std::int64_t unix_seconds = kNow)
      : now_(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds))) {}
  std::chrono::system_clock::time_point Now() const override { return now_; }
  void Set(std::chrono::system_clock::time_point t) { now_ = t; }

 private:
  std::chrono::system_clock::time_point now_;
};

}  // namespace quinda::testsupport
