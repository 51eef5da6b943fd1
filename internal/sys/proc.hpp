// The process table and this process's identity.
//
// A process ID alone can be reused; the pair of ID and start time names one
// run of a process. Start times are wall-clock seconds and microseconds since
// the epoch, written "%d.%06d" (FormatStartTime).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace quinda::sys {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;   // real user
  uid_t euid = 0;  // effective user (what a process listing shows as its user)
  int64_t start_sec = 0;
  int32_t start_usec = 0;
  std::string comm;  // short command name as the kernel keeps it (up to 15 bytes)
};

// "%d.%06d" of a start time.
std::string FormatStartTime(int64_t sec, int32_t usec);
inline std::string FormatStartTime(const ProcessInfo& p) {
  return FormatStartTime(p.start_sec, p.start_usec);
}

// Every process visible under proc_root (normally /proc). Processes that end
// while the table is read are left out; failing to list the root is an error.
Result<std::vector<ProcessInfo>> ListProcesses(const std::string& proc_root = "/proc");

// One process; a process that does not exist gives an error with ESRCH.
Result<ProcessInfo> ProcessByPid(pid_t pid, const std::string& proc_root = "/proc");

uid_t CurrentUid();           // real user
uid_t CurrentEffectiveUid();  // effective user
pid_t CurrentPid();
pid_t ParentPid();

}  // namespace quinda::sys
