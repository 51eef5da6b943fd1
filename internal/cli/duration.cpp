#include "internal/cli/duration.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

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

// The magnitude is summed as unsigned so that the most negative duration,
// whose magnitude is one more than the largest positive one, still parses.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The number before a unit: its whole part and its fraction frac/scale.
struct TermNumber {
  uint64_t whole = 0;
  uint64_t frac = 0;
  uint64_t scale = 1;
};

// Reads the number at the start of s; none when it has no digit or its whole
// part passes the limit.
std::optional<TermNumber> ReadNumber(std::string_view& s) {
  TermNumber n;
  bool have_whole = false, overflow = false;
  while (!s.empty() && IsDigit(s[0])) {
    if (n.whole > kLimit / 10) overflow = true;
    n.whole = n.whole * 10 + static_cast<uint64_t>(s[0] - '0');
    if (n.whole > kLimit) overflow = true;
    have_whole = true;
    s.remove_prefix(1);
  }
  if (overflow) return std::nullopt;
  bool have_frac = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    while (!s.empty() && IsDigit(s[0])) {
      // Digits beyond nanosecond precision of the largest unit add nothing.
      if (n.scale < 1'000'000'000'000'000ull) {
        n.frac = n.frac * 10 + static_cast<uint64_t>(s[0] - '0');
        n.scale *= 10;
      }
      have_frac = true;
      s.remove_prefix(1);
    }
  }
  if (!have_whole && !have_frac) return std::nullopt;
  return n;
}

// Reads the unit at the start of s, up to the next number.
Result<const Unit*> ReadUnit(std::string_view& s, std::string_view text) {
  size_t unit_len = 0;
  while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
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
  return unit;
}

// The nanoseconds of n units; none past the limit.
std::optional<uint64_t> TermNanos(const TermNumber& n, const Unit& unit) {
  if (n.whole > kLimit / unit.nanos) return std::nullopt;
  uint64_t v = n.whole * unit.nanos;
  if (n.frac > 0) {
    // frac/scale of a unit, rounded down, like Go.
    long double part = static_cast<long double>(n.frac) * static_cast<long double>(unit.nanos) /
                       static_cast<long double>(n.scale);
    v += static_cast<uint64_t>(part);
    if (v > kLimit) return std::nullopt;
  }
  return v;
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
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(text));
    auto number = ReadNumber(s);
    if (!number) return Fail(Invalid(text));
    auto unit = ReadUnit(s, text);
    if (!unit) return Fail(unit.error());
    auto v = TermNanos(*number, **unit);
    if (!v || *v > kLimit - total) return Fail(Invalid(text));
    total += *v;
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
