#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#include "internal/sys/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quinda::sys {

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
}

}  // namespace quinda::sys
