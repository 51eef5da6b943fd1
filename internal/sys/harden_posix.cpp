#include "internal/sys/harden.hpp"

#include "internal/sys/core_dumps.hpp"
#include "internal/sys/fd.hpp"

namespace quinda::sys {

void HardenProcess() {
  (void)ForbidCoreDumps();
  FillClosedStandardDescriptors();
}

}  // namespace quinda::sys
