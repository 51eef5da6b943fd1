// RFC 3339 times as the side files and the migration write them: parsed to
// an instant (seconds since the Unix epoch and nanoseconds) and formatted in
// UTC with the zone "Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quinda::config {

struct Instant {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0 to 999,999,999
  friend bool operator==(const Instant&, const Instant&) = default;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Date, "T", time, an optional fraction of 1 to 9 digits, then "Z" or a
// numeric offset; the instant in UTC. nullopt for anything else.
std::optional<Instant> parseRFC3339(std::string_view text);

// The first instant of year 1, which stands for "no time".
bool isZeroTime(const Instant& t);

// UTC with "Z"; a fraction only when it is not zero, without trailing zeros.
std::string formatRFC3339Nano(const Instant& t);
// UTC with "Z", whole seconds.
std::string formatRFC3339Seconds(int64_t unix_seconds);

Instant instantOf(std::chrono::system_clock::time_point t);

}  // namespace quinda::config
