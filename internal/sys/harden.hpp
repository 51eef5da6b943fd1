// What each program does first in main, before it reads a secret, opens a
// file or starts a thread.
#pragma once

namespace quinda::sys {

// Forbids core dumps (ForbidCoreDumps: a crash must not write a secret the
// process holds to a core file), then opens /dev/null on each closed standard
// descriptor (FillClosedStandardDescriptors: no file or pipe opened later
// takes number 0, 1 or 2). A step that fails leaves the process no worse off
// than before, and the program goes on.
void HardenProcess();

// Ignores SIGPIPE for the whole process, so a write to a pipe or socket whose
// reader has gone fails with EPIPE and the output layer decides what that
// means, the same whichever library ran before (the Secret Service's leaves
// it ignored, others do not). Children get the default disposition back
// (sys::Start, the browser opener).
void IgnoreBrokenPipeSignal();

}  // namespace quinda::sys
