#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ where the C library is glibc
#include <mutex>
#include <new>

#include "internal/sys/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quinda::sys {

namespace {

// The rooms of large blocks (kLargeRoomBytes in heap.hpp): each a mapping of its
// own, kept when its block is freed for the next block it can hold.
class largeRooms {
 public:
  // Set once by KeepFreedMemory; until then every block comes from malloc.
  std::atomic<bool> on{false};

  // A room of at least n bytes, kept or made, or nullptr when there is none
  // to give (the block then comes from malloc).
  void* Take(std::size_t n) {
    const std::size_t size = (n + Page() - 1) / Page() * Page();
    std::lock_guard lock(mu_);
    room* best = nullptr;
    for (room& r : rooms_) {
      if (r.base.load(std::memory_order_relaxed) == 0 || r.used || r.size < size) continue;
      if (best == nullptr || r.size < best->size) best = &r;
    }
    if (best != nullptr) {
      best->used = true;
      kept_ -= best->size;
      return reinterpret_cast<void*>(best->base.load(std::memory_order_relaxed));
    }
    // No kept room holds it: those too small to are given back rather than
    // kept beside the new one.
    for (room& r : rooms_) {
      if (r.base.load(std::memory_order_relaxed) != 0 && !r.used) Unmap(r);
    }
    room* empty = nullptr;
    for (room& r : rooms_) {
      if (r.base.load(std::memory_order_relaxed) == 0) empty = &r;
    }
    if (empty == nullptr) return nullptr;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    empty->size = size;
    empty->used = true;
    empty->base.store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_release);
    return p;
  }

  // Keeps the room of p when p is one; false when p came from malloc.
  bool Give(void* p) {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    bool mine = false;
    for (const room& r : rooms_) mine = mine || r.base.load(std::memory_order_relaxed) == at;
    if (!mine) return false;
    std::lock_guard lock(mu_);
    for (room& r : rooms_) {
      if (r.base.load(std::memory_order_relaxed) != at) continue;
      r.used = false;
      kept_ += r.size;
      if (kept_ > kMostKept) Unmap(r);
      return true;
    }
    return false;
  }

 private:
  struct room {
    std::atomic<std::uintptr_t> base{0};
    std::size_t size = 0;
    bool used = false;
  };
  // What is kept beyond the blocks in use, as glibc keeps the free top of
  // its heap (M_TRIM_THRESHOLD below).
  static constexpr std::size_t kMostKept = std::size_t{256} << 20;

  static std::size_t Page() {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }
  void Unmap(room& r) {
    const std::uintptr_t base = r.base.exchange(0, std::memory_order_relaxed);
    if (!r.used) kept_ -= r.size;
    (void)::munmap(reinterpret_cast<void*>(base), r.size);
    r.size = 0;
    r.used = false;
    count_.fetch_sub(1, std::memory_order_release);
  }

  std::mutex mu_;
  std::array<room, 16> rooms_{};
  std::atomic<int> count_{0};
  std::size_t kept_ = 0;
};

largeRooms& Rooms() {
  // Never destroyed: blocks are freed up to the process's last moment.
  static largeRooms* rooms = new largeRooms();
  return *rooms;
}

}  // namespace

void* NewBlock(std::size_t n) {
  if (n >= kLargeRoomBytes && Rooms().on.load(std::memory_order_relaxed)) {
    if (void* p = Rooms().Take(n)) return p;
  }
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void DeleteBlock(void* p) noexcept {
  if (p == nullptr || Rooms().Give(p)) return;
  std::free(p);
}

void DeleteBlock(void* p, std::size_t n) noexcept {
  if (n < kLargeRoomBytes) {
    std::free(p);
    return;
  }
  DeleteBlock(p);
}

void ConfigureHeap() {
#if defined(__GLIBC__)
  // 0 leaves no size to the fast bins. A failure keeps glibc's default,
  // which is only slower.
  (void)::mallopt(M_MXFAST, 0);
#endif
}

void KeepFreedMemory() {
#if defined(__GLIBC__)
  // 32 MiB is the largest threshold glibc takes on 64-bit systems. A
  // failure keeps glibc's default, which only makes the pages again.
  (void)::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  (void)::mallopt(M_ARENA_MAX, 1);
#endif
  Rooms().on.store(true, std::memory_order_relaxed);
}

}  // namespace quinda::sys

// The program's new and delete are the large rooms' (heap.hpp), but for a
// sanitizer's allocator, which keeps them to see every block.
#if !defined(QUINDA_SANITIZER_HEAP)
void* operator new(std::size_t n) {
  return quinda::sys::NewBlock(n);
}
void* operator new[](std::size_t n) {
  return quinda::sys::NewBlock(n);
}
void operator delete(void* p) noexcept {
  quinda::sys::DeleteBlock(p);
}
void operator delete[](void* p) noexcept {
  quinda::sys::DeleteBlock(p);
}
void operator delete(void* p, std::size_t n) noexcept {
  quinda::sys::DeleteBlock(p, n);
}
void operator delete[](void* p, std::size_t n) noexcept {
  quinda::sys::DeleteBlock(p, n);
}
#endif
