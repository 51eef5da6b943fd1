/*
 * Checks both alphabets in both directions, then the spellings each decoder must refuse.
 */
#include "internal/base/base64.hpp"

#include <gtest/gtest.h>

namespace quinda::base64 {
namespace {

TEST(Base64, RoundTripsBothAlphabets) {
  struct Case {
    std::string bytes, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StdEncode(c.bytes), c.std);
    EXPECT_EQ(UrlEncode(c.bytes), c.url);
    EXPECT_EQ(StdDecode(c.std), c.bytes);
    EXPECT_EQ(UrlDecode(c.url), c.bytes);
  }
}

TEST(Base64, StrictDecodersRefuseOtherSpellings) {
  // "Zh==" fails on non-zero left-over bits, "-_8=" on the other alphabet, and "Zg" on its length,
  // which must be a multiple of four.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v\n", "-_8=", "Zm9"}) {
    EXPECT_FALSE(StdDecode(bad).has_value()) << bad;
  }
  // Here padding itself is refused, since '=' is not in the table.
  for (const char* bad : {"Zg==", "Zh", "+/8", "Z", "Zm9v="}) {
    EXPECT_FALSE(UrlDecode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quinda::base64
