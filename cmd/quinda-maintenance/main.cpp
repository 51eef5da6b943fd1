#include "cmd/quinda-maintenance/helper.hpp"
#include "internal/sys/core_dumps.hpp"
#include "internal/sys/fd.hpp"

int main(int argc, char** argv) {
  // What the helper reads and stages must not end up in a core file.
  (void)quinda::sys::ForbidCoreDumps();
  // Before any file or pipe can take number 0, 1 or 2: a closed input then
  // reads as empty instead of as the helper's own descriptor.
  quinda::sys::FillClosedStandardDescriptors();
  return quinda::helper::Main(argc, argv);
}
