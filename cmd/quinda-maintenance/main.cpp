// Entry of the maintenance helper: harden the process (no core dumps, no
// closed standard descriptor, SIGPIPE ignored), then run the helper.
#include "cmd/quinda-maintenance/helper.hpp"
#include "internal/sys/harden.hpp"

int main(int argc, char** argv) {
  // What the helper reads and stages must not end up in a core file, and a
  // closed input reads as empty instead of as the helper's own descriptor.
  quinda::sys::HardenProcess();
  // A caller that has gone makes a write fail, which is checked and cleaned
  // up, instead of ending the helper half-way through a state file.
  quinda::sys::IgnoreBrokenPipeSignal();
  return quinda::helper::Main(argc, argv);
}
