#include "internal/sys/heap.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
#if !defined(__GLIBC__) || defined(QUINDA_SANITIZER_HEAP)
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

// The agent server's call reads a body of megabytes whole, then drops it;
// the next call's request takes small blocks (libcurl's 64 KiB upload buffer)
// before its body comes. Those blocks never land in the room the last body
// left, and the next body takes that room again, on any thread, when it
// holds the body: otherwise the heap grew by another body's size.
TEST(Heap, ALargeBlockFreedKeepsItsRoomForTheNextOneItHolds) {
#if !defined(__GLIBC__) || defined(QUINDA_SANITIZER_HEAP)
  GTEST_SKIP() << "glibc's own heap only";
#else
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct caseRow {
    const char* name;
    std::size_t first, second;
    bool same;  // the second takes the first's room
  };
  const caseRow rows[] = {
      {"as large", 24 * kMiB, 24 * kMiB, true},
      {"smaller, still large", 24 * kMiB, 12 * kMiB, true},
      {"larger than the room", 12 * kMiB, 24 * kMiB, false},
  };
  for (const caseRow& row : rows) {
    SCOPED_TRACE(row.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KeepFreedMemory();
      std::uintptr_t from = 0;
      {
        std::string body;
        body.reserve(row.first);
        body.assign(row.first, 'd');
        from = reinterpret_cast<std::uintptr_t>(body.data());
      }
      // The blocks of the next request, held while its body comes.
      bool landed = false;
      std::vector<void*> small;
      for (int i = 0; i < 64; ++i) {
        small.push_back(std::malloc(64 * 1024));
        const auto at = reinterpret_cast<std::uintptr_t>(small.back());
        landed = landed || (at >= from && at < from + row.first);
      }
      std::uintptr_t again = 0;
      std::thread([&] {
        std::string body;
        body.reserve(row.second);
        again = reinterpret_cast<std::uintptr_t>(body.data());
      }).join();
      for (void* b : small) std::free(b);
      ::_exit(landed ? 2 : (again == from) == row.same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "a small block landed in the freed room";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the room was not taken as expected";
  }
#endif
}

}  // namespace
}  // namespace quinda::sys
