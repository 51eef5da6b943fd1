// The command-line program's side of the helper's state: new operation
// identifiers, and the helper's machine status file read directly, without
// starting the helper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/maintenance/request.hpp"

namespace quinda::maintenance {

// The helper's state folder, a logical machine path.
inline constexpr std::string_view kMaintenanceDir =
    "/Library/Application Support/Quinda/maintenance";

// An unfinished operation whose last step is this old counts as abandoned.
inline constexpr std::chrono::seconds kUnfinishedAge{900};

// 32 lower-case hexadecimal characters from 16 bytes of the kernel's
// cryptographic random source.
Result<std::string> NewOperationID();

// The last step lies in the future, or kUnfinishedAge or more in the past.
bool expired(std::chrono::system_clock::time_point since,
             std::chrono::system_clock::time_point now);

// The fixed answers used in place of the file's content.
Status IdleStatus();
Status BusyStatus();
Status UnavailableStatus();

// Reads status.json of the state folder (a real path). A missing folder or
// file is idle; a folder or file of the wrong kind, mode (0755 and 0644) or
// owner, too large or not a valid status gives the unavailable status with
// ErrState(). A record of another operation is idle once finished and busy
// otherwise, unless it is a "pending" one whose last step expired; such a
// record, like an expired "pending" or "installing" one of the caller's own
// operation, becomes "unknown" / "reconcile" / "process_unknown", so a helper
// that died mid-way is reconciled instead of counting as busy for ever.
std::pair<Status, Error> readStatus(const std::string& folder, std::string_view operation_id,
                                    uid_t owner, const WallClock& clock = SystemWallClock());

}  // namespace quinda::maintenance
