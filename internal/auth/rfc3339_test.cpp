/*
 * Pins the RFC 3339 parser and formatter to known instants, including times before 1970, and the
 * canonical check to the one spelling that the formatter produces.
 */
#include "internal/auth/rfc3339.hpp"

#include <gtest/gtest.h>

namespace quinda::auth {
namespace {

TEST(RFC3339, ParsesZonesFractionsAndRanges) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unix_seconds;
    bool utc;
  };
  // Several rows write the same instant with different zones, so they share one number but differ
  // in utc; "+00:00" is not counted as "Z". The row half a second before 1970 yields -1, because
  // its fraction is dropped from 23:59:59.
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
    auto t = parseRFC3339(tc.text);
    ASSERT_EQ(t.has_value(), tc.ok);
    // The numbers in the rejected rows are placeholders and are not compared.
    if (tc.ok) {
      EXPECT_EQ(t->unix_seconds, tc.unix_seconds);
      EXPECT_EQ(t->utc, tc.utc);
    }
  }
}

// The refused texts all parse; they fail because formatting gives back a different spelling.
TEST(RFC3339, CanonicalUTCRoundTripsOnly) {
  EXPECT_EQ(formatRFC3339UTC(1893553445), "2030-01-02T03:04:05Z");
  EXPECT_EQ(formatRFC3339UTC(-1), "1969-12-31T23:59:59Z");
  EXPECT_TRUE(canonicalRFC3339UTC("2030-01-02T03:04:05Z"));
  EXPECT_FALSE(canonicalRFC3339UTC("2030-01-02T03:04:05.000Z"));
  EXPECT_FALSE(canonicalRFC3339UTC("2030-01-02T03:04:05+00:00"));
  EXPECT_FALSE(canonicalRFC3339UTC("2030-01-02T04:04:05+01:00"));
}

}  // namespace
}  // namespace quinda::auth
