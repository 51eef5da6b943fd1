// RFC 3339 times as the credential records and version 2 profiles write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quinda::auth {

struct ParsedTime {
  int64_t unix_seconds = 0;  // whole seconds, rounded down
  bool utc = false;          // the zone was written as "Z"
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with every field in
// range (day within its month, seconds below 60). Anything else is nullopt.
std::optional<ParsedTime> parseRFC3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" of a Unix time (years 0 to 9999).
std::string formatRFC3339UTC(int64_t unix_seconds);

// True when text is a time in UTC that formatting its parsed value gives back
// exactly: whole seconds, the letter Z, upper-case separators.
bool canonicalRFC3339UTC(std::string_view text);

}  // namespace quinda::auth
