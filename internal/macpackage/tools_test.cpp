/*
 * Runs RunApple on small shell scripts written under a temporary root and checks what each script
 * sees and what the caller gets back. The scripts report their own environment, arguments and
 * input, or flood, fail and hang on purpose. Where a process must be stopped or must not start, a
 * marker file gives the evidence, since the returned error alone cannot show what happened to the
 * process. Those tests rely on real delays, so their times must stay well apart.
 */
#include "internal/macpackage/tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/macpackage/errors.hpp"
#include "internal/maintenance/testing/test_root.hpp"

namespace quinda::macpackage {
namespace {

class Runner : public ::testing::Test {
 protected:
  // Mode 0755 matters: without an execute bit the script cannot start, which
  // ExitCodesAndStartFailures tests on purpose.
  std::string script(const std::string& name, const std::string& body) {
    root.File("/" + name, "#!/bin/sh\n" + body, 0755);
    return root.Real("/" + name);
  }
  quinda::testing::TestRoot root;
};

TEST_F(Runner, FixedEnvironmentArgumentsAndMergedOutput) {
  // $# and the separate fields show that "a b" arrives as one argument and is not split by a
  // shell: the expected line is "args:2:a b:c".
  std::string tool = script("env", "env | sort\necho \"args:$#:$1:$2\"\necho err >&2\n");
  ::setenv("QUINDA_RUNNER_LEAK", "1", 1);
  auto out = RunApple(Context::Background(), tool, {"a b", "c"});
  ::unsetenv("QUINDA_RUNNER_LEAK");
  ASSERT_TRUE(out) << out.error().Message();
  // Only the fixed variables (and what the shell itself sets) are present.
  EXPECT_NE(out->find("LANG=C\n"), std::string::npos);
  EXPECT_NE(out->find("LC_ALL=C\n"), std::string::npos);
  EXPECT_NE(out->find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos);
  EXPECT_EQ(out->find("QUINDA_RUNNER_LEAK"), std::string::npos);
  // The caller's environment is replaced, not extended, so even an ordinary variable such as HOME
  // is absent.
  EXPECT_EQ(out->find("HOME="), std::string::npos);
  EXPECT_NE(out->find("args:2:a b:c\n"), std::string::npos);
  EXPECT_NE(out->find("err\n"), std::string::npos);
}

TEST_F(Runner, OutputAndErrorKeepTheirOrder) {
  // Alternates between the two streams. Reading them through separate pipes would lose the order
  // in which the lines were written.
  std::string tool = script("order", "echo one\necho two >&2\necho three\necho four >&2\n");
  auto out = RunApple(Context::Background(), tool, {});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "one\ntwo\nthree\nfour\n");
}

TEST_F(Runner, NoStandardInput) {
  // read fails at once on end of input. An inherited terminal or pipe could instead leave the tool
  // waiting until the time limit.
  std::string tool = script("stdin", "if read x; then echo got; else echo eof; fi\n");
  auto out = RunApple(Context::Background(), tool, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "eof\n");
}

TEST_F(Runner, ExitCodesAndStartFailures) {
  EXPECT_TRUE(RunApple(Context::Background(), script("ok", "exit 0\n"), {}));
  auto bad = RunApple(Context::Background(), script("bad", "echo x\nexit 3\n"), {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrPackage()));
  EXPECT_TRUE(RunApple(Context::Background(), root.Real("/missing"), {}).error().Is(ErrPackage()));
  // The file exists but has no execute permission, a different start failure from the missing path
  // above.
  root.File("/noexec", "#!/bin/sh\n", 0644);
  EXPECT_TRUE(RunApple(Context::Background(), root.Real("/noexec"), {}).error().Is(ErrPackage()));
}

TEST_F(Runner, OutputCap) {
  RunLimits limits;
  limits.output_cap = 1000;
  // 600 + 400 bytes reach the cap of 1000 exactly, and 600 + 401 go one over. Neither stream
  // exceeds it alone, so the cap must count both together.
  std::string exact = script("exact", "head -c 600 /dev/zero\nhead -c 400 /dev/zero >&2\n");
  auto ok = RunApple(Context::Background(), exact, {}, limits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1000u);
  std::string over = script("over", "head -c 600 /dev/zero\nhead -c 401 /dev/zero >&2\n");
  EXPECT_TRUE(RunApple(Context::Background(), over, {}, limits).error().Is(ErrPackage()));
  std::string flood = script("flood", "head -c 300000 /dev/zero\n");
  // 300000 bytes are more than the default 262144.
  EXPECT_FALSE(RunApple(Context::Background(), flood, {}));  // default cap 256 KiB
}

TEST_F(Runner, TimeLimitStopsTheWholeGroup) {
  // The tool leaves a child behind that would write a marker if it survived.
  std::string marker = root.Real("/survived");
  // The background child would write the marker after 0.4 s, past the 0.2 s limit. Stopping only
  // the shell would leave the child alive to do so.
  std::string tool = script("slow", "(sleep 0.4; echo alive > \"" + marker + "\") &\nsleep 30\n");
  RunLimits limits;
  limits.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = RunApple(Context::Background(), tool, {}, limits);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPackage()));
  EXPECT_LT(took, std::chrono::seconds(10));
  // Waits beyond the moment when a surviving child would have written the marker; checking sooner
  // could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a process of the tool's group outlived it";
}

TEST_F(Runner, CancelledContextFails) {
  // The tool marks that it ran; it succeeds unless the call is cancelled.
  std::string marker = root.Real("/ran");
  std::string tool = script("ok2", "echo ran > \"" + marker + "\"\n");
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto cancelled = RunApple(ctx, tool, {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrPackage()));
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a tool ran for a cancelled call";
  // The same script succeeds and leaves its marker without the cancellation, which proves that the
  // missing marker above meant something.
  EXPECT_TRUE(RunApple(Context::Background(), tool, {}));
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);

  // Cancelled while it runs: the tool is stopped at once, well before it ends.
  std::string slow = script("slow2", "sleep 30\n");
  Context running = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    running.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto stopped = RunApple(running, slow, {});
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrPackage()));
  // The script would sleep for 30 s, so returning within 10 shows that the cancellation ended it.
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quinda::macpackage
