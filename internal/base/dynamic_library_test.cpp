/*
 * Exercises opening, symbol lookup, substitution and table binding against the real math library.
 * Failures are provoked with a library name and a symbol that do not exist, or with a bind that
 * refuses. Substitutes live in process-wide state, so the tests that set them also clear them.
 */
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
  // Equal handles show that the second call got the same library.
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
  // Opened first so that the handle is already cached; the refusal below then shows that a
  // substitute is applied before the cache is searched.
  ASSERT_TRUE(Open("libm.so.6"));
  testing::Substitute("libm.so.6", "libquinda-absent.so.0");
  auto refused = Open("libm.so.6");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("libquinda-absent.so.0"));
  testing::ClearSubstitutes();
  EXPECT_TRUE(Open("libm.so.6"));
}

// The null default lets the test tell an unbound table from a bound one.
struct mathTable {
  double (*cos)(double) = nullptr;
};

// A missing library and a failed bind are neither kept: the next Load tries
// again, and once bound the table is bound no more.
TEST(DynamicLibrary, ATableIsBoundOnceAndFailuresAreTriedAgain) {
  TableLoader<mathTable> loader;
  int binds = 0;
  bool failBind = true;
  auto bind = [&](const std::array<void*, 1>& h) -> Result<mathTable> {
    ++binds;
    if (failBind) return Fail("bind refused");
    mathTable t;
    Status s;
    Bind(s, t.cos, h[0], "libm.so.6", "cos");
    if (!s) return Fail(s.error());
    return t;
  };
  const std::array<std::string_view, 1> libm{"libm.so.6"};

  testing::Substitute("libm.so.6", "libquinda-absent.so.0");
  auto missing = loader.Load(libm, bind);
  // Cleared before the assertions, since a failing ASSERT leaves the test at once and would keep
  // the substitute in place for later tests.
  testing::ClearSubstitutes();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("libquinda-absent.so.0"));
  // Load returns at the failed Open, before it reaches bind.
  EXPECT_EQ(binds, 0);

  auto refused = loader.Load(libm, bind);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "bind refused");
  // The refused result is not copied into the loader, so its table is still null.
  EXPECT_EQ(loader.Loaded().cos, nullptr);

  failBind = false;
  auto bound = loader.Load(libm, bind);
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ((*bound)->cos(0.0), 1.0);
  auto again = loader.Load(libm, bind);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bound);
  EXPECT_EQ(&loader.Loaded(), *bound);
  // The two calls are the refused bind and the successful one; the last Load found the table
  // ready.
  EXPECT_EQ(binds, 2);
}

}  // namespace
}  // namespace quinda::dynlib
