/*
 * Applies process-wide start-up settings for core dumps, the standard descriptors and SIGPIPE.
 */
#include <signal.h>

#include <cstring>

#include "internal/sys/core_dumps.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/harden.hpp"

namespace quinda::sys {

void HardenProcess() {
  (void)ForbidCoreDumps();
  FillClosedStandardDescriptors();
}

void IgnoreBrokenPipeSignal() {
  struct sigaction ignore;
  // Zeroing also clears sa_flags, which is not set separately below.
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace quinda::sys
