/*
 * Checks which entries StrippedEnvironment keeps, using one mixed list and an empty one.
 */
#include "internal/security/environment.hpp"

#include <gtest/gtest.h>

namespace quinda::security {
namespace {

TEST(StrippedEnvironment, KeepsOthersInOrder) {
  // The lower-case name stays because the prefixes are case-sensitive, and QUINDA_NOEQUALS goes
  // because an entry without "=" is all name. "X=QUINDA_=y" stays: its name ends at the first "=",
  // so the prefix in its value does not count.
  const std::vector<std::string> env = {"PATH=/usr/bin",
                                        "QUINDA_PROFILE=work",
                                        "BITBUCKET_BUILD_NUMBER=7",
                                        "HOME=/home/u",
                                        "quinda_profile=lower",
                                        "QUINDA_API_TOKEN=secret",
                                        "BITBUCKET_APP_PASSWORD=pw",
                                        "QUINDA_NOEQUALS",
                                        "EMPTY=",
                                        "X=QUINDA_=y"};
  const std::vector<std::string> want = {"PATH=/usr/bin", "HOME=/home/u", "quinda_profile=lower",
                                         "EMPTY=", "X=QUINDA_=y"};
  EXPECT_EQ(StrippedEnvironment(env), want);
  EXPECT_EQ(env.size(), 10u);  // input untouched
  EXPECT_TRUE(StrippedEnvironment({}).empty());
}

}  // namespace
}  // namespace quinda::security
