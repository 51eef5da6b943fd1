// What the heap holds, for tests that bound what an operation takes: the
// bytes allocated now, and the most allocated at once while a probe lives.
#pragma once

#include <algorithm>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (its header does not come with GCC).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));
#else
#include <malloc.h>
#endif

namespace quinda::testsupport {

// The bytes the heap holds for the program now.
inline std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator takes the place of malloc's.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The most the heap held beyond what it held when the probe was made, up to
// now. Under the address sanitizer every allocation is seen, so it is the
// true peak; elsewhere only the moments Sample is called are, so a test
// samples where the operation holds the most it keeps (its result alive).
// One probe at a time, on one thread.
class HeapPeak {
 public:
  HeapPeak() : base_(HeapInUse()) {
#if defined(__SANITIZE_ADDRESS__)
    static const int installed = __sanitizer_install_malloc_and_free_hooks(&OnAllocate, &OnFree);
    (void)installed;
    Active() = this;
#endif
    peak_ = base_;
  }
  ~HeapPeak() {
#if defined(__SANITIZE_ADDRESS__)
    Active() = nullptr;
#endif
  }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  void Sample() { peak_ = std::max(peak_, HeapInUse()); }
  std::size_t Bytes() {
    Sample();
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
#if defined(__SANITIZE_ADDRESS__)
  static HeapPeak*& Active() {
    static HeapPeak* active = nullptr;
    return active;
  }
  static void OnAllocate(const volatile void*, std::size_t) {
    if (HeapPeak* p = Active()) p->Sample();
  }
  static void OnFree(const volatile void*) {}  // the sanitizer takes the hooks as a pair
#endif
  std::size_t base_;
  std::size_t peak_;
};

}  // namespace quinda::testsupport
