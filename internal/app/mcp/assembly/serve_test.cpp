#include "internal/app/mcp/assembly/serve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
  auto zero = w.Write("");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(sink->str(), "abc");
  EXPECT_EQ(sink->writes(), 3);  // each write reaches the stream as one write
}

// An agent that stops reading: the write fails with the pipe's error and the
// process goes on, with no SIGPIPE left pending for it.
TEST(NopWriteCloser, AClosedPipeIsAWriteErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  nopWriteCloser w(std::make_shared<output::FdSink>(fds[1]));
  auto n = w.Write("{}\n");
  ::close(fds[1]);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().Message(), ::testing::HasSubstr("broken pipe"));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace quinda::app
