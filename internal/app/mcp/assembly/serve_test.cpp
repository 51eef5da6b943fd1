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

// The server's writer over an output whose sink masks the one secret, and
// an answer that holds it as it came.
struct secretOutput {
  explicit secretOutput(const std::string& secret)
      : mask(std::make_shared<const security::SecretMask>(security::SecretForms({secret}))),
        writer(std::make_shared<output::MaskingSink>(std::make_shared<output::StringSink>(),
                                                     [m = mask] { return m; })),
        answer(R"({"jsonrpc":"2.0","id":1,"result":{"text":")" + secret + R"("}})") {}
  std::shared_ptr<const security::SecretMask> mask;
  nopWriteCloser writer;
  std::string answer;
};

// A secret learned while an answer is on its way (a login read on another
// thread between the answer's encoding and its write): the answer was
// written with the mask as it was, so it holds the new secret as it came.
// That is no defect of the server's mask; the sink's rewrite, the last
// guard, masks it.
TEST(NopWriteCloser, ASecretLearnedAfterTheAnswerWasWrittenIsMaskedNotADefect) {
  secretOutput out("learned-after-encoding-7281");
  const std::shared_ptr<const json::StringFilter> written = out.writer.Mask();
  out.writer.Prepare(out.answer, written.get());
  EXPECT_EQ(out.answer, R"({"jsonrpc":"2.0","id":1,"result":{"text":"[redacted]"}})");
}

// A secret that the mask the answer was written with knows, still in the
// answer: the server's mask failed, which is a defect of the program.
TEST(NopWriteCloserDeathTest, ASecretTheAnswersMaskKnewIsADefect) {
  secretOutput out("known-when-written-5528");
  EXPECT_DEATH(out.writer.Prepare(out.answer, out.mask.get()),
               "quinda: an agent answer held a secret that its mask left in it");
}

}  // namespace
}  // namespace quinda::app
