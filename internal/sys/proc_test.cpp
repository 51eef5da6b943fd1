/*
 * Checks the process reader against the live system and against a made-up table. The live tests
 * look up this process and a forked child, whose life is steered through two pipes so that it is
 * surely running, and later surely gone, when it is looked up. The made-up table lies in a
 * temporary folder passed as the proc root, which makes names, user IDs and start times exact.
 */
#include "internal/sys/proc.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/sys/error.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::sys {
namespace {

using testsupport::TempDir;

TEST(ProcTest, FormatStartTimePadsMicrosecondsToSixDigits) {
  EXPECT_EQ(FormatStartTime(1700000000, 42), "1700000000.000042");
  EXPECT_EQ(FormatStartTime(0, 0), "0.000000");
  EXPECT_EQ(FormatStartTime(5, 999999), "5.999999");
}

TEST(ProcTest, OwnProcessIsIdentifiedStably) {
  auto me = ProcessByPid(CurrentPid());
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->pid, ::getpid());
  EXPECT_EQ(me->ppid, ParentPid());
  EXPECT_EQ(me->uid, CurrentUid());
  EXPECT_EQ(me->euid, CurrentEffectiveUid());
  // PR_GET_NAME writes at most 16 bytes with the terminator, so the zeroed array always ends in a
  // null.
  char comm[17] = {};
  ::prctl(PR_GET_NAME, comm);
  EXPECT_EQ(me->comm, comm);
  auto again = ProcessByPid(CurrentPid());
  ASSERT_TRUE(again);
  // The start time must not move between reads, since together with the ID it names one run of a
  // process.
  EXPECT_EQ(FormatStartTime(*me), FormatStartTime(*again));
  // Started in the past, and not before 2020.
  EXPECT_LE(me->start_sec, ::time(nullptr));
  EXPECT_GT(me->start_sec, 1577836800);

  auto all = ListProcesses();
  ASSERT_TRUE(all) << all.error().Message();
  bool found = false;
  for (const auto& p : *all) found = found || (p.pid == me->pid && p.start_sec == me->start_sec);
  EXPECT_TRUE(found);
}

TEST(ProcTest, EndedProcessIsGoneAndANewOneDiffers) {
  // ready tells the parent that the child has set its name; go keeps the child alive until it has
  // been looked up.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_NAME, "quinda-probe");
    (void)!::write(ready[1], "r", 1);
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c;
  // Blocks until the child has written, which it does after renaming itself; an earlier lookup
  // could still see the parent's name.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto child = ProcessByPid(pid);
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(child->comm, "quinda-probe");
  EXPECT_EQ(child->ppid, ::getpid());
  (void)!::write(go[1], "g", 1);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  ::waitpid(pid, nullptr, 0);
  // The child has been reaped by now; an ended but unreaped child would still have its entry.
  auto gone = ProcessByPid(pid);
  ASSERT_FALSE(gone);
  EXPECT_EQ(ErrnoOf(gone.error()), ESRCH);
  EXPECT_FALSE(ProcessByPid(0));
}

// A fake table: the command name may hold spaces and parentheses, and a
// process that vanished between listing and reading is left out.
TEST(ProcTest, ParsesATableUnderAnotherRoot) {
  TempDir root;
  // The same tick rate the reader uses, so the expected times do not depend on the machine's
  // setting.
  long hz = ::sysconf(_SC_CLK_TCK);
  ASSERT_TRUE(testing::WriteFile(root / "stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n"));
  auto add = [&](int pid, const std::string& comm, long start_ticks, int uid, int euid) {
    std::string d = root / std::to_string(pid);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    // Counted from the state "S" as 0, the parent ID is field 1 and start_ticks field 19, where
    // ReadProcess looks for them.
    std::string stat = std::to_string(pid) + " (" + comm +
                       ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start_ticks) +
                       " 0 0\n";
    ASSERT_TRUE(testing::WriteFile(d + "/stat", stat));
    ASSERT_TRUE(testing::WriteFile(
        d + "/status", "Name:\tx\nPid:\t" + std::to_string(pid) + "\nUid:\t" + std::to_string(uid) +
                           "\t" + std::to_string(euid) + "\t0\t0\nGid:\t0\t0\t0\t0\n"));
  };
  // Five and a quarter seconds after the btime of 1700000000, hence "1700000005.250000" below.
  add(10, "quinda", 5 * hz + hz / 4, 501, 501);
  // The two user IDs differ, so swapping real and effective would show.
  add(11, "odd) (name", 2 * hz, 0, 502);
  ASSERT_EQ(::mkdir((root / "12").c_str(), 0755), 0);  // vanished: no files
  ASSERT_EQ(::mkdir((root / "self").c_str(), 0755), 0);

  auto all = ListProcesses(root.Path());
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  // The folder is listed in no fixed order, so sorting comes before indexing.
  std::sort(all->begin(), all->end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  EXPECT_EQ((*all)[0].comm, "quinda");
  EXPECT_EQ(FormatStartTime((*all)[0]), "1700000005.250000");
  EXPECT_EQ((*all)[0].uid, 501u);
  EXPECT_EQ((*all)[1].comm, "odd) (name");
  EXPECT_EQ((*all)[1].euid, 502u);
  EXPECT_EQ(FormatStartTime((*all)[1]), "1700000002.000000");
}

}  // namespace
}  // namespace quinda::sys
