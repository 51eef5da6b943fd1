/*
 * Converts between RFC 3339 text and an instant of whole seconds and nanoseconds, in plain integer
 * arithmetic without the C library's time functions or time zones. Reading checks the digits,
 * separators and ranges, turns the date into a day count and subtracts the zone offset. Formatting
 * splits the seconds into days and time of day and turns the day count back into a date. Both date
 * functions count in eras of 400 years, which have 146097 days each.
 */
#include "internal/config/rfc3339.hpp"

#include <fmt/format.h>

namespace quinda::config {
namespace {

// Tests the length before any access, and writes out only on success. Signs and spaces are
// refused.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's method).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil. Day 0 becomes 719468, which is era 4, doe 135080, yoe 369 and doy
// 306; mp is then 10, which is January, and the last line moves the year from 1969 to 1970.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds towards negative infinity, where C++ division rounds towards zero: -1 over 86400 is -1
// and not 0. Times before 1970 need this to get a time of day that is not negative.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string formatDate(int64_t seconds) {
  int64_t days = floorDiv(seconds, 86400);
  int64_t rem = seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600,
                     (rem / 60) % 60, rem % 60);
}

}  // namespace

std::optional<ParsedRFC3339> readRFC3339(std::string_view s, FractionDigits fraction) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || !digits(s, 5, 2, month) || !digits(s, 8, 2, day) ||
      !digits(s, 11, 2, hour) || !digits(s, 14, 2, minute) || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Indexing is within bounds here, because the last digits call has already proved at least 19
  // characters.
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    int scale = 100000000;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      // The first digit has j - i equal to 1, so the difference exceeds 9 at the tenth digit.
      if (j - i > 9 && fraction == FractionDigits::kUpToNine) return std::nullopt;
      // Digits past the ninth have a scale of zero: the instant is rounded down.
      nanos += (s[j] - '0') * scale;
      scale /= 10;
      ++j;
    }
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  std::string_view zone = s.substr(std::min(i, s.size()));
  int64_t offset = 0;
  if (zone != "Z") {
    int zh, zm;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !digits(zone, 1, 2, zh) || !digits(zone, 4, 2, zm) || zh > 23 || zm > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, since local time is ahead of UTC when it is positive:
    // 04:04:05+01:00 is 03:04:05Z.
    offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  }
  int64_t secs =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  return ParsedRFC3339{Instant{secs, nanos}, zone == "Z"};
}

std::optional<Instant> parseRFC3339(std::string_view text) {
  auto t = readRFC3339(text, FractionDigits::kUpToNine);
  if (!t) return std::nullopt;
  return t->instant;
}

bool isZeroTime(const Instant& t) {
  static const int64_t kYearOne = daysFromCivil(1, 1, 1) * 86400;
  return t.seconds == kYearOne && t.nanos == 0;
}

std::string formatRFC3339Nano(const Instant& t) {
  std::string out = formatDate(t.seconds);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

std::string formatRFC3339Seconds(int64_t unix_seconds) {
  return formatDate(unix_seconds) + "Z";
}

// Formatting the parsed seconds again and comparing catches spellings that parse but are not
// canonical, such as a fraction of .000.
bool canonicalRFC3339Seconds(std::string_view text) {
  auto t = readRFC3339(text, FractionDigits::kAny);
  return t && t->utc && formatRFC3339Seconds(t->instant.seconds) == text;
}

// One nanosecond before the epoch becomes seconds -1 and nanos 999999999, which keeps nanos within
// its range.
Instant instantOf(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = floorDiv(ns, 1000000000);
  return Instant{secs, static_cast<int32_t>(ns - secs * 1000000000)};
}

}  // namespace quinda::config
