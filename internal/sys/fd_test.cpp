#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/sys/fd.hpp"

namespace quinda::sys {
namespace {

// In a child that closed the given standard descriptors, fills them and
// reports, one bit per number, which of 0, 1 and 2 is not /dev/null open for
// reading and writing; bit 3 means a pipe opened afterwards took one of them.
int unfilledAfterClosing(const std::vector<int>& closed) {
  struct stat null_st;
  if (::stat("/dev/null", &null_st) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (int fd : closed) ::close(fd);
    FillClosedStandardDescriptors();
    int unfilled = 0;
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat st;
      int flags = ::fcntl(fd, F_GETFL);
      bool is_null = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
                     st.st_rdev == null_st.st_rdev && flags >= 0 &&
                     (flags & O_ACCMODE) == O_RDWR;
      if (!is_null) unfilled |= 1 << fd;
    }
    int p[2];
    if (::pipe(p) != 0 || p[0] <= 2 || p[1] <= 2) unfilled |= 1 << 3;
    ::_exit(unfilled);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Each closed standard descriptor, alone or with the others, is /dev/null
// afterwards, so a pipe or file opened later never takes its number.
TEST(FillClosedStandardDescriptorsTest, EachClosedOneBecomesDevNull) {
  struct Case {
    std::string name;
    std::vector<int> closed;
  } cases[] = {
      {"input", {0}},
      {"output", {1}},
      {"errors", {2}},
      {"input and output", {0, 1}},
      {"all three", {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int unfilled = unfilledAfterClosing(c.closed);
    ASSERT_GE(unfilled, 0) << "the child did not report";
    for (int fd : c.closed) {
      EXPECT_EQ(unfilled & (1 << fd), 0) << "descriptor " << fd << " is not /dev/null";
    }
    EXPECT_EQ(unfilled & (1 << 3), 0) << "a later pipe took a standard descriptor's number";
  }
}

// Open descriptors are left as they are.
TEST(FillClosedStandardDescriptorsTest, OpenOnesAreKept) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(p[1], 1);
    FillClosedStandardDescriptors();
    struct stat one, pipe_end;
    bool kept = ::fstat(1, &one) == 0 && ::fstat(p[1], &pipe_end) == 0 &&
                one.st_ino == pipe_end.st_ino && S_ISFIFO(one.st_mode);
    ::_exit(kept ? 0 : 1);
  }
  ::close(p[0]);
  ::close(p[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quinda::sys
