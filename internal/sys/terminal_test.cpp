#include "internal/sys/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

namespace quinda::sys {
namespace {

// A pseudo-terminal pair: the test types on the master, the code under test
// uses the slave as its terminal.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }
  void Type(std::string_view s) {
    ASSERT_EQ(::write(master_, s.data(), s.size()), (ssize_t)s.size());
  }
  // What the terminal echoed, read until `until` has come (or ten seconds
  // have passed). The kernel echoes typed bytes from a worker of its own, so
  // a busy machine can hold them back for a while: a quiet moment on the
  // master proves nothing, a marker typed afterwards does.
  std::string EchoedThrough(std::string_view until) {
    std::string out;
    char buf[256];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd p{master_, POLLIN, 0};
    while (out.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           ::poll(&p, 1, 100) >= 0) {
      if (!(p.revents & POLLIN)) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  termios Attrs() {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

  int master_ = -1, slave_ = -1;
};

TEST_F(PtyTest, DetectsTerminalAndWidth) {
  EXPECT_TRUE(IsTerminal(slave_));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(IsTerminal(p[0]));
  EXPECT_EQ(TerminalWidth(p[0]), std::nullopt);
  ::close(p[0]);
  ::close(p[1]);

  winsize ws{};
  ws.ws_col = 123;
  ws.ws_row = 40;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(TerminalWidth(slave_), 123);
  ws.ws_col = 0;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(TerminalWidth(slave_), std::nullopt);
}

TEST_F(PtyTest, RawModeIsRestoredOnEveryPath) {
  termios before = Attrs();
  ASSERT_TRUE(before.c_lflag & ECHO);
  {
    auto raw = RawMode::Enter(slave_);
    ASSERT_TRUE(raw) << raw.error().Message();
    termios in_raw = Attrs();
    EXPECT_FALSE(in_raw.c_lflag & (ECHO | ICANON | ISIG));
    EXPECT_FALSE(in_raw.c_oflag & OPOST);
    // Moving keeps one owner of the restore.
    RawMode moved = std::move(*raw);
    EXPECT_TRUE(raw->Restore());  // the moved-from handle restores nothing
    EXPECT_FALSE(Attrs().c_lflag & ECHO);
  }
  termios after = Attrs();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);

  auto again = RawMode::Enter(slave_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Restore());
  EXPECT_TRUE(again->Restore());
  EXPECT_EQ(Attrs().c_lflag, before.c_lflag);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(RawMode::Enter(p[0]));
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(PtyTest, HiddenLineIsNotEchoedAndSettingsComeBack) {
  termios before = Attrs();
  // Type only once the reader has turned echo off, as a person would after
  // the prompt.
  Result<std::string> line = Fail("not read");
  std::thread reader([&] { line = ReadHiddenLine(Context::Background(), slave_); });
  while (Attrs().c_lflag & ECHO) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Type("s3cr3t pass\n");
  reader.join();
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(*line, "s3cr3t pass");
  EXPECT_EQ(Attrs().c_lflag, before.c_lflag);

  // Enter on a real keyboard sends a carriage return.
  Type("abc\r");
  auto cr = ReadHiddenLine(Context::Background(), slave_);
  ASSERT_TRUE(cr);
  EXPECT_EQ(*cr, "abc");

  // Echo is back on afterwards. The terminal echoes in the order it was
  // typed to, so all it echoed of the hidden line comes before this.
  Type("seen\n");
  std::string echoed = EchoedThrough("seen");
  EXPECT_NE(echoed.find("seen"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("s3cr3t"), std::string::npos) << echoed;
}

TEST_F(PtyTest, HiddenLineEndsOnCancelTooLongAndEndOfInput) {
  termios before = Attrs();
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ctx.Cancel();
  });
  auto cancelled = ReadHiddenLine(ctx, slave_);
  t.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(Canceled()));
  EXPECT_EQ(Attrs().c_lflag, before.c_lflag);

  Type("0123456789\n");
  auto long_line = ReadHiddenLine(Context::Background(), slave_, 5);
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().Message(), "input line is too long");
  EXPECT_EQ(Attrs().c_lflag, before.c_lflag);
  ::tcflush(slave_, TCIFLUSH);

  Type("\x04");  // end of input at the start of a line
  auto eof = ReadHiddenLine(Context::Background(), slave_);
  ASSERT_FALSE(eof);
  EXPECT_EQ(Attrs().c_lflag, before.c_lflag);
}

}  // namespace
}  // namespace quinda::sys
