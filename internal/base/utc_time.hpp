// A time point as RFC 3339 in UTC, the form the stored records keep: seconds,
// a fraction only when there is one (to the nanosecond, trailing zeros
// dropped) and "Z".
#pragma once

#include <chrono>
#include <string>

namespace quinda::utctime {

std::string Format(std::chrono::system_clock::time_point t);

}  // namespace quinda::utctime
