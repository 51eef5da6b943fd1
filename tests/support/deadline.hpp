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

}  // namespace quinda::testsupport
