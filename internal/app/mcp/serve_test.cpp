/*
 * Writes through the wrapper before and after closing it twice, then reads the shared sink to show
 * the stream stayed open.
 */
#include "internal/app/mcp/serve.hpp"

#include <gtest/gtest.h>

#include "internal/output/sink.hpp"

namespace quinda::app {
namespace {

TEST(NopWriteCloser, ClosingNeverClosesTheWrappedStream) {
  auto sink = std::make_shared<output::StringSink>();
  nopWriteCloser w(sink);
  ASSERT_TRUE(w.Write("a"));
  EXPECT_TRUE(w.Close());
  EXPECT_TRUE(w.Close());
  auto n = w.Write("bc");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  // The empty write still counts as the third in writes().
  auto zero = w.Write("");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(sink->str(), "abc");
  EXPECT_EQ(sink->writes(), 3);  // each write reaches the stream as one write
}

}  // namespace
}  // namespace quinda::app
