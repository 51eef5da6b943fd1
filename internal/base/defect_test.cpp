#include "internal/base/defect.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quinda {
namespace {

TEST(DefectDeathTest, SaysWhatInOneLineAndAborts) {
  EXPECT_DEATH(Defect("embedded table is unusable: line 3"),
               "^quinda: embedded table is unusable: line 3\n$");
  // A long text arrives whole: the line is not cut at a buffer's size.
  const std::string long_text(70000, 'x');
  EXPECT_DEATH(Defect(long_text), "^quinda: x+\n$");
}

}  // namespace
}  // namespace quinda
