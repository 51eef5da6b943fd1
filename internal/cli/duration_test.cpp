/*
 * Checks that durations are parsed and printed in the forms Go uses, including the exact error
 * messages. Parsing and formatting are each tested by tables, and a last test feeds formatted
 * values back into the parser. The limits need care: the count is a signed 64-bit number of
 * nanoseconds, so the smallest value has a magnitude one greater than the largest.
 */
#include "internal/cli/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quinda::cli {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsGoForms) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"30s", 30s},
      {"2m", 2min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"250ms", 250ms},
      {"-1.5s", -1500ms},
      {"+5s", 5s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"3\xc2\xb5s", 3us},
      {"3\xce\xbcs", 3us},
      {"0s", 0ns},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// 3000000h is 1.08e19 nanoseconds, past the limit of about 9.22e18, so it is refused and does not
// wrap around; one nanosecond above the largest value fails the same way.
TEST(ParseDuration, RefusesMalformed) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"abc", "time: invalid duration \"abc\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {" 1s", "time: invalid duration \" 1s\""},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// Below one second a single unit is used, as in 1.5ms; from one second on, lower parts are kept
// even when zero, as in 100h0m0s.
TEST(FormatDuration, MatchesGo) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {30s, "30s"},
      {2min, "2m0s"},
      {90min, "1h30m0s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {5us, "5\xc2\xb5s"},
      {7ns, "7ns"},
      {-90s, "-1m30s"},
      {100h, "100h0m0s"},
      {1s + 1ns, "1.000000001s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// The samples reach different branches: 123456789 prints as 123.456789ms and 3723000000000 as
// 1h2m3s.
TEST(FormatDuration, RoundTripsThroughParse) {
  for (Duration d : {Duration(1), Duration(999), Duration(123456789), Duration(3723000000000),
                     Duration(-42), Duration::max()}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace quinda::cli
