/*
 * Pins the reading and formatting of RFC 3339 times with tables of literal texts and their Unix
 * seconds. Texts whose fractions have at most nine digits must read alike under both fraction
 * rules; longer ones are where the rules part. The formatting tests cover the way back, including
 * instants before 1970.
 */
#include "internal/config/rfc3339.hpp"

#include <gtest/gtest.h>

namespace quinda::config {
namespace {

TEST(RFC3339, ParsesZonesFractionsAndRanges) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unix_seconds;
    bool utc;
  };
  // Four spellings with different zones name the same second, 1893553445, and utc is true just for
  // the letter Z, not for +00:00. Half a second before the epoch has seconds -1, because the
  // fraction counts forward from the second below.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0, true},
      {"2030-01-02T03:04:05Z", true, 1893553445, true},
      {"2030-01-02T04:04:05+01:00", true, 1893553445, false},
      {"2030-01-02T03:04:05+00:00", true, 1893553445, false},
      {"2030-01-02T02:34:05-00:30", true, 1893553445, false},
      {"2030-01-02T03:04:05.999Z", true, 1893553445, true},
      {"1969-12-31T23:59:59.5Z", true, -1, true},
      {"2024-02-29T00:00:00Z", true, 1709164800, true},
      {"2023-02-29T00:00:00Z", false, 0, false},
      {"2030-01-02T24:00:00Z", false, 0, false},
      {"2030-01-02T03:04:60Z", false, 0, false},
      {"2030-01-02t03:04:05Z", false, 0, false},
      {"2030-01-02T03:04:05", false, 0, false},
      {"2030-01-02T03:04:05.Z", false, 0, false},
      {"2030-01-02T03:04:05Zjunk", false, 0, false},
      {"2030-1-02T03:04:05Z", false, 0, false},
      {"", false, 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // No fraction in this table is longer than nine digits, so the two rules have to agree on each
    // text.
    for (auto fraction : {FractionDigits::kAny, FractionDigits::kUpToNine}) {
      auto t = readRFC3339(tc.text, fraction);
      ASSERT_EQ(t.has_value(), tc.ok);
      if (tc.ok) {
        EXPECT_EQ(t->instant.seconds, tc.unix_seconds);
        EXPECT_EQ(t->utc, tc.utc);
      }
    }
  }
}

TEST(RFC3339, FractionRuleIsTheCallersChoice) {
  struct Case {
    const char* text;
    bool up_to_nine;  // accepted with at most nine digits
    int32_t nanos;
  };
  // Rounding up is ruled out by the last case: twenty nines stay at 999999999 and do not carry
  // into the next second.
  const Case cases[] = {
      {"2030-01-02T03:04:05.5Z", true, 500000000},
      {"2030-01-02T03:04:05.000000001Z", true, 1},
      {"2030-01-02T03:04:05.123456789+01:00", true, 123456789},
      // A tenth digit and beyond: refused, or dropped (rounding down).
      {"2030-01-02T03:04:05.1234567899Z", false, 123456789},
      {"2030-01-02T03:04:05.99999999999999999999Z", false, 999999999},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto any = readRFC3339(tc.text, FractionDigits::kAny);
    ASSERT_TRUE(any.has_value());
    EXPECT_EQ(any->instant.nanos, tc.nanos);
    auto strict = readRFC3339(tc.text, FractionDigits::kUpToNine);
    ASSERT_EQ(strict.has_value(), tc.up_to_nine);
    // The strict result is empty for the longer fractions, so it may be compared only when
    // present.
    if (strict) {
      EXPECT_EQ(strict->instant, any->instant);
    }
    EXPECT_EQ(parseRFC3339(tc.text).has_value(), tc.up_to_nine);
  }
}

// The refused texts are all readable times, and the first two even name the same instant as the
// accepted one. What counts is the spelling, not the value.
TEST(RFC3339, CanonicalUTCRoundTripsOnly) {
  EXPECT_EQ(formatRFC3339Seconds(1893553445), "2030-01-02T03:04:05Z");
  EXPECT_EQ(formatRFC3339Seconds(-1), "1969-12-31T23:59:59Z");
  EXPECT_TRUE(canonicalRFC3339Seconds("2030-01-02T03:04:05Z"));
  EXPECT_FALSE(canonicalRFC3339Seconds("2030-01-02T03:04:05.000Z"));
  EXPECT_FALSE(canonicalRFC3339Seconds("2030-01-02T03:04:05+00:00"));
  EXPECT_FALSE(canonicalRFC3339Seconds("2030-01-02T04:04:05+01:00"));
}

TEST(RFC3339, NanoFormatKeepsOnlyTheFractionThatIsThere) {
  EXPECT_EQ(formatRFC3339Nano(Instant{1893553445, 0}), "2030-01-02T03:04:05Z");
  EXPECT_EQ(formatRFC3339Nano(Instant{1893553445, 120000000}), "2030-01-02T03:04:05.12Z");
  // Nanoseconds are added to a negative second, so one nanosecond after second -1 is still within
  // 23:59:59 of the last day of 1969.
  EXPECT_EQ(formatRFC3339Nano(Instant{-1, 1}), "1969-12-31T23:59:59.000000001Z");
  // A trailing zero of the input is not kept: .120 is read as 120000000 nanoseconds and written as
  // .12.
  auto t = parseRFC3339("2030-01-02T03:04:05.120Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(formatRFC3339Nano(*t), "2030-01-02T03:04:05.12Z");
  EXPECT_TRUE(isZeroTime(*parseRFC3339("0001-01-01T00:00:00Z")));
  // A tenth of a second into year 1 is already a real time, so the nanoseconds count in this test
  // as well.
  EXPECT_FALSE(isZeroTime(*parseRFC3339("0001-01-01T00:00:00.1Z")));
}

}  // namespace
}  // namespace quinda::config
