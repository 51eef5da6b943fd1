// The running-process check before the user's data is removed: one listing of
// the machine's processes, refused when another program process of this user
// runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quinda::uninstall {

inline constexpr size_t kMaxListing = 1048576;

// The listing in the form of `ps -ww -axo pid=,uid=,lstart=,comm=`, at most
// kMaxListing bytes, or errProcessesUnknown. The production source runs
// /bin/ps with those arguments and, where there is no /bin/ps, writes the same
// fields from /proc.
using processLister = std::function<Result<std::string>(const Context& ctx)>;
Result<std::string> listProcesses(const Context& ctx);

// None when no other program process of the user runs; else
// errProcessesActive or errProcessesUnknown.
Status CheckCurrentUserProcesses(const Context& ctx);
Status checkCurrentUserProcessesWith(const Context& ctx, const processLister& list,
                                     const std::string& own_executable);

Status checkProcessList(std::string_view listing, uid_t uid, pid_t own_pid,
                        std::string_view own_executable);

}  // namespace quinda::uninstall
