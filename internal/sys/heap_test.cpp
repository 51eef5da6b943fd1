#include "internal/sys/heap.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quinda::sys {
namespace {

// In a child, so the test process keeps its heap as it was: once configured,
// small blocks that are freed are merged, not kept in fast bins. (Under a
// sanitizer the sanitizer's allocator answers, and glibc's figures are 0.)
TEST(Heap, SmallBlocksFreedAfterConfiguringAreNotKeptInFastBins) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "glibc's heap only";
#else
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ConfigureHeap();
    std::vector<void*> blocks;
    for (int i = 0; i < 10000; ++i) blocks.push_back(std::malloc(48));
    for (void* b : blocks) std::free(b);
    ::_exit(mallinfo2().smblks == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "freed blocks stayed in fast bins";
#endif
}

}  // namespace
}  // namespace quinda::sys
