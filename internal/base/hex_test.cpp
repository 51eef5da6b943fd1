/*
 * Checks the hex helpers in both directions: bytes to digits, with the appending variants, and one
 * character back to its value.
 */
#include "internal/base/hex.hpp"

#include <gtest/gtest.h>

namespace quinda::hex {
namespace {

TEST(Hex, BytesEscapesAndDigitsInEitherCase) {
  // The explicit length keeps the leading NUL byte, at which a plain C string would end.
  const std::string bytes("\x00\x0f\x10\x7f\x80\xab\xff", 7);
  EXPECT_EQ(Encode(bytes), "000f107f80abff");
  EXPECT_EQ(Encode(bytes, Case::upper), "000F107F80ABFF");
  const unsigned char raw[] = {0xde, 0xad, 0x01};
  EXPECT_EQ(Encode(raw, sizeof raw), "dead01");
  EXPECT_EQ(Encode(""), "");

  struct escapeCase {
    unsigned char byte;
    Case letters;
    const char* want;
  };
  for (const escapeCase& e :
       {escapeCase{' ', Case::upper, "%20"}, escapeCase{0xe9, Case::upper, "%E9"},
        escapeCase{0xe9, Case::lower, "%e9"}, escapeCase{0, Case::upper, "%00"}}) {
    // Starting from a non-empty string shows that the escape is added behind what is there.
    std::string out = "x";
    AppendPercentEscape(out, e.byte, e.letters);
    EXPECT_EQ(out, std::string("x") + e.want) << e.want;
  }

  std::string digits;
  AppendDigits(digits, 0x202e, 4, Case::upper);
  AppendDigits(digits, 0x1f, 4);
  AppendDigits(digits, 0xabcdef, 2);  // only the last digits
  EXPECT_EQ(digits, "202E001fef");
}

// Digits of both cases read; the bytes around each range ('/', ':', '@',
// 'G', '`', 'g') and bytes past ASCII do not.
TEST(Hex, DigitValues) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Index 16 is 'A', worth 10, hence i - 6 for the upper-case letters.
    EXPECT_EQ(Value(digits[i]), static_cast<int>(i < 16 ? i : i - 6)) << digits[i];
  }
  for (char c : std::string("/:@G`g \xc3")) EXPECT_EQ(Value(c), -1) << c;
}

}  // namespace
}  // namespace quinda::hex
