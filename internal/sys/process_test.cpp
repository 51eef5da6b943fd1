/*
 * These tests run real child processes through Run and Spawn and check what the child receives and
 * what comes back. Most build their options with Sh, which wraps a shell script, so the script
 * itself reports on its environment, arguments, descriptors or folder through its output and exit
 * status. The cases about contexts, signals and descriptors first change the state of the test
 * process, start the child, then restore what they changed before the assertions. The last group
 * checks the PATH search on its own, against a folder tree that is also made the working folder.
 */
#include "internal/sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/sys/error.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::sys {
namespace {

using testsupport::TempDir;

// Without env the script starts with an empty environment, so scripts that call outside programs
// such as head, sleep or mv pass a PATH themselves, while the others keep to shell builtins.
RunOptions Sh(const std::string& script, std::vector<std::string> env = {}) {
  RunOptions o;
  o.exec.path = "/bin/sh";
  o.exec.argv = {"sh", "-c", script};
  o.exec.env = std::move(env);
  return o;
}

TEST(RunTest, EnvironmentIsExactlyTheGivenOne) {
  ::setenv("QUINDA_TEST_LEAK", "secret", 1);
  RunOptions o;
  o.exec.path = "/usr/bin/env";
  o.exec.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "LC_ALL=C"};
  // The extra variable is set in this process while the child starts, so it would show up in the
  // output of env if the parent's environment were passed on.
  auto r = sys::Run(Context::Background(), o);
  ::unsetenv("QUINDA_TEST_LEAK");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->status.Success());
  EXPECT_EQ(r->out, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\nLC_ALL=C\n");

  // An empty list means an empty environment, not a fallback to the parent's.
  o.exec.env = {};
  auto empty = sys::Run(Context::Background(), o);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");
}

TEST(RunTest, ArgumentsStdinAndExitStatus) {
  // With sh -c the first argument after the script becomes $0 and the rest "$@". printf repeats
  // its format for each argument, so each one ends in a bar, and the empty one leaves two bars
  // side by side.
  auto o = Sh("printf '%s|' \"$0\" \"$@\"; cat; echo oops >&2; exit 3");
  o.exec.argv.insert(o.exec.argv.end(), {"zero", "a b", "$HOME", ""});
  // The length is given because the literal holds a zero byte, where a plain conversion would stop
  // after "in".
  o.stdin_bytes = std::string("in\0put", 6);
  auto r = sys::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Message();
  // The arguments give 16 bytes ("zero|a b|$HOME||") and stdin adds 6, hence 22. $HOME stays as
  // written, since no shell expands the arguments.
  EXPECT_EQ(r->out, std::string("zero|a b|$HOME||in\0put", 22));
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_TRUE(r->status.exited);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->status.Text(), "exit status 3");
  EXPECT_EQ(ExitError(r->status).Message(), "exit status 3");
}

TEST(RunTest, OutputBeyondTheCapIsDroppedWithoutBlockingTheChild) {
  // Far more than a pipe holds, on both streams.
  auto o = Sh("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2", {"PATH=/usr/bin:/bin"});
  // The caps limit what is kept, not what the child may write: it writes 300000 and 200000 bytes,
  // and still has to finish with success.
  o.stdout_cap = 1000;
  o.stderr_cap = 10;
  auto r = sys::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->status.Success());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err.size(), 10u);
  EXPECT_TRUE(r->err_truncated);

  // Five bytes under a cap of five are complete, so the truncation flag must stay false at the
  // exact boundary.
  auto exact = Sh("printf 12345");
  exact.stdout_cap = 5;
  auto e = sys::Run(Context::Background(), exact);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "12345");
  EXPECT_FALSE(e->out_truncated);
}

TEST(RunTest, ChildThatStopsReadingStdinDoesNotKillUs) {
  // head exits after one byte while most of the 1 MiB of input is still unwritten. Writing to a
  // pipe without a reader raises SIGPIPE, which by default would end the test process itself.
  auto o = Sh("head -c 1 >/dev/null", {"PATH=/usr/bin:/bin"});
  o.stdin_bytes = std::string(1 << 20, 'x');
  auto r = sys::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->status.Success());
}

TEST(RunTest, DeadlineStopsAChildThatIgnoresSigterm) {
  // The loop uses builtins only and ignores SIGTERM, so the child never ends by itself or on a
  // polite request.
  auto o = Sh("trap '' TERM; echo ready; while :; do :; done");
  o.kill_grace = std::chrono::milliseconds(50);
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto r = sys::Run(ctx, o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  EXPECT_EQ(r.error().Message(), "run /bin/sh: context deadline exceeded");
  // The timeout and the grace add up to 150 ms. The wide bound leaves room for a slow machine and
  // still shows that the call did not wait on the endless loop.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(RunTest, CancelStopsTheWholeSessionWhenAsked) {
  TempDir dir;
  std::string pidfile = dir / "grandchild";
  // The number is written to a .tmp name and then renamed, so the canceller cannot see the final
  // name before the content is complete.
  auto o =
      Sh("sleep 30 & echo $! > " + pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile + "; wait",
         {"PATH=/usr/bin:/bin"});
  o.exec.new_session = true;
  Context ctx = Context::Background().WithCancel();
  // Cancelling waits for the pid file, because an earlier cancel could end the shell before the
  // grandchild exists or its number is known.
  std::thread canceller([&] {
    while (testing::ModeOf(pidfile) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ctx.Cancel();
  });
  auto r = sys::Run(ctx, o);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled()));
  pid_t grandchild = std::stoi(testing::ReadFile(pidfile));
  // The signal went to the whole group, so the grandchild ends too (it may
  // linger briefly as a zombie of whoever adopted it). A busy machine may take
  // a while to schedule its exit, so the wait is long; it ends when it does.
  auto ended = [&] {
    // The stat line reads like "42 (sleep) Z 1". The program name may itself contain a
    // parenthesis, so the search is for the last one, and the state letter stands two characters
    // after it.
    std::string stat = testing::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    if (stat == "<unreadable>") return true;
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!ended()) {
    ADD_FAILURE() << "the grandchild survived";
    // Only a survivor is ours to kill: an ended one's number may be reused.
    ::kill(grandchild, SIGKILL);
  }
}

TEST(RunTest, OnlyStandardDescriptorsReachTheChild) {
  // Deliberately without O_CLOEXEC, and high enough that the shell's own
  // listing descriptor cannot take the same number.
  int devnull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  // F_DUPFD gives the lowest free number from 100 up, and the copy has close-on-exec cleared, so a
  // plain exec would hand it to the child.
  int leaky = ::fcntl(devnull, F_DUPFD, 100);
  ::close(devnull);
  ASSERT_GE(leaky, 100);
  auto r = sys::Run(Context::Background(), Sh("cd /proc/self/fd && echo *"));
  ::close(leaky);
  ASSERT_TRUE(r) << r.error().Message();
  // The shell's glob lists its own descriptors; whatever it opened itself
  // for the listing may appear, ours may not.
  std::string listed = " " + r->out.substr(0, r->out.size() - 1) + " ";
  // The spaces around the list make the searches match whole numbers: looking for 100 does not hit
  // 1000.
  EXPECT_NE(listed.find(" 0 1 2 "), std::string::npos) << listed;
  EXPECT_EQ(listed.find(" " + std::to_string(leaky) + " "), std::string::npos) << listed;
}

TEST(RunTest, IgnoredSignalsAndBlockedMasksAreNotInherited) {
  struct sigaction ign {
  }, old_act{};
  // An ignored signal stays ignored across exec, and a shell cannot trap one that was ignored on
  // entry. Were that passed on, the script would outlive its own kill and print "survived".
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &old_act);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto r = sys::Run(Context::Background(), Sh("kill -TERM $$; echo survived"));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_act, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->status.exited);
  EXPECT_EQ(r->status.signal, SIGTERM);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->status.Text(), "signal: Terminated");
}

TEST(RunTest, StartFailuresCarryTheErrno) {
  TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir / "noexec", "#!/bin/sh\n", 0644));
  struct Case {
    std::string path;
    int err;
  } cases[] = {
      {dir / "missing", ENOENT},
      {"relative/tool", ENOENT},
      {dir / "noexec", EACCES},
  };
  // Only path is set. A start that fails is an error of Run itself, with the errno of the cause,
  // and not a child with a failing exit status.
  for (const auto& c : cases) {
    RunOptions o;
    o.exec.path = c.path;
    auto r = sys::Run(Context::Background(), o);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(ErrnoOf(r.error()), c.err) << r.error().Message();
  }
  // The script would succeed, so the failure can only come from the entry without an equals sign.
  RunOptions bad_env = Sh("true", {"NOEQUALS"});
  EXPECT_FALSE(sys::Run(Context::Background(), bad_env));
}

TEST(RunTest, WorkingFolderIsSet) {
  TempDir dir;
  // pwd is a builtin, and with no PWD in the environment the shell has to ask the system for its
  // folder, so the result shows where the child really runs.
  auto o = Sh("pwd");
  o.exec.dir = dir.Path();
  auto r = sys::Run(Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, dir.Path() + "\n");
}

TEST(SpawnTest, ChildOutlivesTheCallAndIsWaitedFor) {
  ExecSpec e{.path = "/bin/sh", .argv = {"sh", "-c", "exit 7"}};
  auto child = Spawn(e);
  ASSERT_TRUE(child) << child.error().Message();
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);

  // The long sleep keeps the child alive for the Poll below. There the outer result says the query
  // worked, and the empty inner value that there is no exit status yet.
  ExecSpec sleeper{.path = "/bin/sleep", .argv = {"sleep", "30"}, .new_session = true};
  auto s = Spawn(sleeper);
  ASSERT_TRUE(s);
  auto running = s->Poll();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(s->Signal(SIGKILL));
  auto killed = s->Wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
}

TEST(FindOnPathTest, SkipsEmptyAndRelativeEntries) {
  TempDir dir;
  ::mkdir((dir / "a").c_str(), 0755);
  ::mkdir((dir / "b").c_str(), 0755);
  ::mkdir((dir / "c").c_str(), 0755);
  ::mkdir((dir / "c/git").c_str(), 0755);                     // a folder is not a tool
  ASSERT_TRUE(testing::WriteFile(dir / "a/git", "x", 0644));  // not executable
  ASSERT_TRUE(testing::WriteFile(dir / "b/git", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(testing::WriteFile(dir / "git", "#!/bin/sh\n", 0755));  // in the "working folder"
  std::string cwd_before(4096, '\0');
  // The old folder is kept for the way back. Moving into the temporary folder makes "git", "a/git"
  // and "b/git" reachable by relative names, so a search that honoured such entries would find a
  // tool.
  ASSERT_NE(::getcwd(cwd_before.data(), cwd_before.size()), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);

  // The entry "::.:a:b" finds nothing although b/git is executable from here. In the longer list
  // a/git lacks the execute bit, c/git is a folder and the empty entry is skipped, so the search
  // goes on to b. A trailing slash as in "b/" must not double in the result.
  struct Case {
    std::string path;
    std::string want;  // empty: not found
  } cases[] = {
      {"", ""},
      {":", ""},
      {".", ""},
      {"::.:a:b", ""},
      {dir / "a" + ":" + dir / "c" + "::" + dir / "b", dir / "b/git"},
      {dir / "b/", dir / "b/git"},
      {"." + std::string(":") + dir / "b", dir / "b/git"},
  };
  for (const auto& c : cases) {
    auto r = FindOnPath("git", c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.path << " found " << *r;
      EXPECT_TRUE(r.error().Is(NotFoundOnPath()));
      EXPECT_EQ(r.error().Message(), "exec: \"git\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, c.want);
    }
  }
  ASSERT_EQ(::chdir(cwd_before.c_str()), 0);
  // Names that are empty, contain a slash or are ".." are refused with another error than a failed
  // search, so callers can tell a bad name from a missing tool.
  for (const char* bad : {"", "bin/git", "/usr/bin/git", ".."}) {
    auto r = FindOnPath(bad, "/usr/bin");
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().Is(NotFoundOnPath()));
  }
}

}  // namespace
}  // namespace quinda::sys
