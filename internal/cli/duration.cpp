#include "internal/cli/duration.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace quinda::cli {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
    {"\xce\xbcs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60ull * 1'000'000'000},
    {"h", 3600ull * 1'000'000'000},
};

Error Invalid(std::string_view text) {
  return Error::Msg(fmt::format("time: invalid duration \"{}\"", text));
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(text));
  // The magnitude is summed as unsigned so that the most negative duration,
  // whose magnitude is one more than the largest positive one, still parses.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(Invalid(text));
    uint64_t whole = 0;
    bool have_whole = false, overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (whole > kLimit / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
      if (whole > kLimit) overflow = true;
      have_whole = true;
      s.remove_prefix(1);
    }
    if (overflow) return Fail(Invalid(text));
    uint64_t frac = 0, scale = 1;
    bool have_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // Digits beyond nanosecond precision of the largest unit add nothing.
        if (scale < 1'000'000'000'000'000ull) {
          frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        have_frac = true;
        s.remove_prefix(1);
      }
    }
    if (!have_whole && !have_frac) return Fail(Invalid(text));
    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' &&
           !(s[unit_len] >= '0' && s[unit_len] <= '9')) {
      ++unit_len;
    }
    if (unit_len == 0) {
      return Fail(Error::Msg(fmt::format("time: missing unit in duration \"{}\"", text)));
    }
    std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return Fail(
          Error::Msg(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit_name, text)));
    }
    if (whole > kLimit / unit->nanos) return Fail(Invalid(text));
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // frac/scale of a unit, rounded down, like Go.
      long double part = static_cast<long double>(frac) * static_cast<long double>(unit->nanos) /
                         static_cast<long double>(scale);
      v += static_cast<uint64_t>(part);
      if (v > kLimit) return Fail(Invalid(text));
    }
    if (v > kLimit - total) return Fail(Invalid(text));
    total += v;
  }
  if (!negative && total > kLimit - 1) return Fail(Invalid(text));
  if (negative) {
    if (total == kLimit) return Duration(std::numeric_limits<int64_t>::min());
    return Duration(-static_cast<int64_t>(total));
  }
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped.
std::string Fraction(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = fmt::format("{}", v / div);
  uint64_t rest = v % div;
  if (rest != 0) {
    std::string digits = fmt::format("{:0{}}", rest, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  uint64_t u = negative ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ull) {
    if (u < 1'000) {
      out = fmt::format("{}ns", u);
    } else if (u < 1'000'000) {
      out = Fraction(u, 3) + "\xc2\xb5s";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ull;
    uint64_t nanos = u % 1'000'000'000ull;
    std::string s = Fraction(secs % 60 * 1'000'000'000ull + nanos, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      s = fmt::format("{}m", mins % 60) + s;
      if (hours > 0) s = fmt::format("{}h", hours) + s;
    }
    out = s;
  }
  return negative ? "-" + out : out;
}

}  // namespace quinda::cli
