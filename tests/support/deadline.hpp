// How long a test waits for what it expects. Every bound a test sets on
// something that has to happen (a child to end, a request to reach the fake,
// a helper to answer, a deadline that must outlast a start-up) is the figure
// of a quiet developer machine times one factor, so a small or busy machine
// stretches them all alike and a test never fails only because the machine
// was slow. A broken guard still fails at once: these bounds only decide how
// long a test waits before it gives up on something that did not happen.
//
// The factor is QUINDA_TEST_TIME_SCALE, a number from 1 to 100 (default 1);
// scripts/test sets it from the processors the run has.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace quinda::testsupport {

inline double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("QUINDA_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 1.0) || v > 100.0) return 1.0;
    return v;
  }();
  return scale;
}

// d times the machine's factor, in milliseconds.
template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> d) {
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d);
  return std::chrono::milliseconds(static_cast<long long>(ms.count() * TimeScale()));
}

// Polls cond every `step` until it holds or Scaled(bound) has passed, and
// gives its last answer: a wait that ends as soon as what it waits for is
// there, however generous its bound.
template <class Cond, class Rep, class Period>
bool Eventually(Cond&& cond, std::chrono::duration<Rep, Period> bound,
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + Scaled(bound);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace quinda::testsupport
