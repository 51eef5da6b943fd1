#include "internal/sys/harden.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quinda::sys {
namespace {

// In a child with its standard output closed and cores allowed: afterwards
// no core can be written and descriptor 1 is /dev/null.
TEST(HardenProcess, ForbidsCoresAndFillsClosedDescriptors) {
  struct stat null_st {};
  ASSERT_EQ(::stat("/dev/null", &null_st), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    (void)::setrlimit(RLIMIT_CORE, &unlimited);
    ::close(1);
    HardenProcess();
    rlimit now{};
    if (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != 0) ::_exit(1);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(2);
    struct stat one {};
    if (::fstat(1, &one) != 0 || !S_ISCHR(one.st_mode) || one.st_rdev != null_st.st_rdev) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In a child that starts with SIGPIPE at its default: afterwards a write to a
// pipe whose reader has gone fails with EPIPE and the process goes on.
TEST(IgnoreBrokenPipeSignal, AWriteToAGoneReaderFailsInsteadOfEndingTheProcess) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    IgnoreBrokenPipeSignal();
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(1);
    ::close(fds[0]);
    if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quinda::sys
