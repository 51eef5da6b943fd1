// Durations written the way Go programs write them ("30s", "2m", "1h30m",
// "1.5h", "250ms"), so duration options read and show like those of other
// mainstream command-line tools.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::cli {

using Duration = std::chrono::nanoseconds;

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit (ns, us, µs, ms, s, m, h); a bare "0" is allowed.
Result<Duration> ParseDuration(std::string_view text);

// Formats like Go's time.Duration.String: "0s", "1h30m0s", "1.5s", "250ms".
std::string FormatDuration(Duration d);

}  // namespace quinda::cli
