// RFC 3339 times as the side files, the migration, the credential records and
// version 2 profiles write them: parsed to an instant (seconds since the Unix
// epoch and nanoseconds) and formatted in UTC with the zone "Z".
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

// How long a fraction of a second may be. The side files and the migration
// keep nanoseconds and refuse a longer fraction than they can hold; the
// credential records and profile times keep whole seconds and take any.
enum class FractionDigits { kUpToNine, kAny };

struct ParsedRFC3339 {
  Instant instant;   // nanos from the first nine digits of the fraction
  bool utc = false;  // the zone was written as "Z"
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with every field in
// range (day within its month, seconds below 60) and a fraction of at least
// one digit; the instant in UTC. nullopt for anything else.
std::optional<ParsedRFC3339> readRFC3339(std::string_view text, FractionDigits fraction);

// readRFC3339 with at most nine fraction digits, as the instant alone.
std::optional<Instant> parseRFC3339(std::string_view text);

// The first instant of year 1, which stands for "no time".
bool isZeroTime(const Instant& t);

// UTC with "Z"; a fraction only when it is not zero, without trailing zeros.
std::string formatRFC3339Nano(const Instant& t);
// UTC with "Z", whole seconds (years 0 to 9999).
std::string formatRFC3339Seconds(int64_t unix_seconds);

// True when text is a time in UTC that formatRFC3339Seconds of its parsed
// value gives back exactly: whole seconds, the letter Z, upper-case separators.
bool canonicalRFC3339Seconds(std::string_view text);

Instant instantOf(std::chrono::system_clock::time_point t);

}  // namespace quinda::config
