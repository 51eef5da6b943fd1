/*
 * Splits a time point into whole seconds, rendered as a UTC calendar date, and a nanosecond
 * fraction.
 */
#include "internal/base/utc_time.hpp"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>
#include <ctime>

namespace quinda::utctime {

std::string Format(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so half a second before the epoch gives 0 and -500000000;
  // borrowing a second makes it 23:59:59.5 of the day before.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes .005.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

}  // namespace quinda::utctime
