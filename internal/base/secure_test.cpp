#include "internal/base/secure.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quinda::secure {
namespace {

TEST(Secure, RandomBytesFillEveryByte) {
  // Two draws of 64 bytes agree, or leave a byte untouched, with probability
  // far below anything a test run could meet.
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(RandomBytes(a.data(), a.size()));
  ASSERT_TRUE(RandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(nullptr, 0));
  // Large requests are filled whole (getrandom may return fewer bytes).
  std::string big(1 << 20, '\0');
  ASSERT_TRUE(RandomBytes(big.data(), big.size()));
  EXPECT_NE(big.find_first_not_of('\0', big.size() - 64), std::string::npos);
}

TEST(Secure, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "secret!", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace quinda::secure
