#include "internal/sys/heap.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <thread>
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

// A block of megabytes freed stays in the heap for the next one instead of
// going back to the system with its pages, and a thread that takes one
// after it is served from the same heap.
TEST(Heap, KeepingFreedMemoryServesTheNextLargeBlockFromTheHeap) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "glibc's own heap only";
#else
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KeepFreedMemory();
    constexpr std::size_t kSize = std::size_t{24} << 20;
    auto* block = static_cast<char*>(std::malloc(kSize));
    if (block == nullptr) ::_exit(2);
    for (std::size_t i = 0; i < kSize; i += 4096) block[i] = 1;
    const bool mapped = mallinfo2().hblkhd != 0;
    std::free(block);
    const bool kept = mallinfo2().fordblks >= kSize;
    bool reused = false;
    std::thread([&] {
      void* again = std::malloc(kSize);
      reused = again != nullptr && mallinfo2().fordblks < kSize;
      std::free(again);
    }).join();
    ::_exit(!mapped && kept && reused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the freed block went back to the system";
#endif
}

}  // namespace
}  // namespace quinda::sys
