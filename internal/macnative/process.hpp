// Process identity (ID plus kernel start time), activity, and the calling
// user of a helper request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/maintenance/removal.hpp"
#include "internal/maintenance/request.hpp"
#include "internal/sys/proc.hpp"

namespace quinda::macnative {

using maintenance::ProcessIdentity;

// The kernel's process table, behind an interface so tests can stage a
// reused process ID or a vanished process.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The entries for that ID: none when no such process runs.
  virtual Result<std::vector<sys::ProcessInfo>> ByPid(pid_t pid) = 0;
  virtual Result<std::vector<sys::ProcessInfo>> All() = 0;
};

// The live table (/proc on Linux).
std::shared_ptr<ProcessTable> SystemProcessTable();

// The identity of a running process, or ErrReconcile().
Result<ProcessIdentity> Identity(ProcessTable& table, pid_t pid);

// Still the same process run? A vanished process is false without an error.
// Process ID 0 stands for any system installer: a process whose short name is
// exactly "installer" running with effective user 0.
Result<bool> ProcessActive(const Context& ctx, ProcessTable& table, const ProcessIdentity& id);

// The user the helper serves: needs effective user 0 and a valid request;
// SUDO_UID, when set, must be 1 to 10 digits, at most 2,147,483,647, and for a
// version 2 request equal to owner_uid. Else ErrInvalidRequest().
Result<int64_t> ResolveCallerUID(uid_t effective_uid, std::string_view sudo_uid,
                                 const maintenance::Request& request);

// A number of 1 to 18 decimal digits and nothing else (a column of the
// process listing, a Content-Length); nullopt otherwise.
std::optional<int64_t> PlainDecimal(std::string_view s);

}  // namespace quinda::macnative
