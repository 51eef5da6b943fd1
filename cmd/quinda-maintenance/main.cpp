#include "cmd/quinda-maintenance/helper.hpp"
#include "internal/sys/fd.hpp"

int main(int argc, char** argv) {
  // Before any file or pipe can take number 0, 1 or 2: a closed input then
  // reads as empty instead of as the helper's own descriptor.
  quinda::sys::FillClosedStandardDescriptors();
  return quinda::helper::Main(argc, argv);
}
