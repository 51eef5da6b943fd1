#include "internal/sys/heap.hpp"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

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

}  // namespace quinda::sys
