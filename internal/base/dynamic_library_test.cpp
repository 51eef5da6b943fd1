#include "internal/base/dynamic_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace quinda::dynlib {
namespace {

using ::testing::HasSubstr;

TEST(DynamicLibrary, OpensOnceAndTypesItsSymbols) {
  auto first = Open("libm.so.6");
  ASSERT_TRUE(first) << first.error().Message();
  auto again = Open("libm.so.6");
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  auto cosine = Symbol<double (*)(double)>(*first, "libm.so.6", "cos");
  ASSERT_TRUE(cosine) << cosine.error().Message();
  EXPECT_EQ((*cosine)(0.0), 1.0);
}

TEST(DynamicLibrary, MissingLibrariesAndSymbolsSayWhich) {
  auto missing = Open("libquinda-absent.so.0");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("libquinda-absent.so.0"));

  auto lib = Open("libm.so.6");
  ASSERT_TRUE(lib);
  auto symbol = Symbol<void (*)()>(*lib, "libm.so.6", "quinda_no_such_symbol");
  ASSERT_FALSE(symbol);
  EXPECT_THAT(symbol.error().Message(), HasSubstr("quinda_no_such_symbol"));
}

TEST(DynamicLibrary, ASubstituteStandsInUntilCleared) {
  ASSERT_TRUE(Open("libm.so.6"));
  testing::Substitute("libm.so.6", "libquinda-absent.so.0");
  auto refused = Open("libm.so.6");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("libquinda-absent.so.0"));
  testing::ClearSubstitutes();
  EXPECT_TRUE(Open("libm.so.6"));
}

}  // namespace
}  // namespace quinda::dynlib
