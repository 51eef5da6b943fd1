// Keeping the process's memory, and the secrets it holds, out of core dumps.
#pragma once

namespace quinda::sys {

// Sets the core size limit to 0 (soft and hard, so no child of the process
// raises it again) and marks the process as not dumpable, which also holds
// where cores go to a program rather than a file and the limit is not
// consulted. Called first thing by each program; false when either step
// failed, which leaves the process no worse off than before.
bool ForbidCoreDumps();

}  // namespace quinda::sys
