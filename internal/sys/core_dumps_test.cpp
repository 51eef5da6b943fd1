#include "internal/sys/core_dumps.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quinda::sys {
namespace {

// In a child, so the test process keeps its own limits: after the call no
// core can be written, and the limit cannot be raised again.
TEST(CoreDumps, AfterForbiddingThemNoCoreCanBeWritten) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    (void)::setrlimit(RLIMIT_CORE, &unlimited);
    if (!ForbidCoreDumps()) ::_exit(1);
    rlimit now{};
    if (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != 0) ::_exit(2);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
    // Without the privilege to raise a hard limit, it stays at 0.
    const rlimit one{1, 1};
    if (geteuid() != 0 && ::setrlimit(RLIMIT_CORE, &one) == 0) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quinda::sys
