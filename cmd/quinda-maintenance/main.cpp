// Entry of the maintenance helper: harden the process (no core dumps, no
// closed standard descriptor), then run the helper.
#include "cmd/quinda-maintenance/helper.hpp"
#include "internal/sys/harden.hpp"

int main(int argc, char** argv) {
  // What the helper reads and stages must not end up in a core file, and a
  // closed input reads as empty instead of as the helper's own descriptor.
  quinda::sys::HardenProcess();
  return quinda::helper::Main(argc, argv);
}
