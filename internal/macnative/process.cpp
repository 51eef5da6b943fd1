/*
 * Decides whether a recorded process is still the same run, and which user a helper request is
 * served for. Identity pairs a process ID with its formatted start time, and ProcessActive later
 * compares both with a fresh look at the table, so a reused ID doesn't pass. Both take the table
 * as an argument; SystemProcessTable supplies the live one.
 */
#include "internal/macnative/process.hpp"

#include <cerrno>

#include "internal/macnative/errors.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/sys/error.hpp"

namespace quinda::macnative {
namespace {

class LiveTable final : public ProcessTable {
 public:
  Result<std::vector<sys::ProcessInfo>> ByPid(pid_t pid) override {
    auto p = sys::ProcessByPid(pid);
    if (!p) {
      // A vanished process becomes an empty list, which ProcessActive reports as false; other
      // errors stay errors.
      if (sys::ErrnoOf(p.error()) == ESRCH || sys::IsNotExist(p.error())) {
        return std::vector<sys::ProcessInfo>{};
      }
      return Fail(p.error());
    }
    return std::vector<sys::ProcessInfo>{*p};
  }
  Result<std::vector<sys::ProcessInfo>> All() override { return sys::ListProcesses(); }
};

// Drops NUL padding from a short name, so "installer\0\0" compares equal to "installer".
std::string_view trimZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

}  // namespace

std::shared_ptr<ProcessTable> SystemProcessTable() {
  return std::make_shared<LiveTable>();
}

Result<ProcessIdentity> Identity(ProcessTable& table, pid_t pid) {
  auto entries = table.ByPid(pid);
  // A failed read, no entry and several entries all end in ErrReconcile, since none of them gives
  // one certain identity.
  if (!entries || entries->size() != 1) return Fail(ErrReconcile());
  const auto& p = entries->front();
  return ProcessIdentity{p.pid, sys::FormatStartTime(p)};
}

Result<bool> ProcessActive(const Context& ctx, ProcessTable& table, const ProcessIdentity& id) {
  if (Error done = ctx.Err()) return Fail(done);
  if (id.pid != 0) {
    auto entries = table.ByPid(static_cast<pid_t>(id.pid));
    if (!entries) return Fail(entries.error());
    for (const auto& p : *entries) {
      // The start time is compared as text, so it must have been written by the same formatter.
      if (p.pid == id.pid && sys::FormatStartTime(p) == id.started_at) return true;
    }
    return false;
  }
  auto all = table.All();
  if (!all) return Fail(all.error());
  for (const auto& p : *all) {
    // Only root can run a process that counts: the system installer runs as
    // root, so a user's own program that happens to be called "installer"
    // cannot hold off updates.
    if (trimZeros(p.comm) == "installer" && p.euid == 0) return true;
  }
  return false;
}

Result<int64_t> ResolveCallerUID(uid_t effective_uid, std::string_view sudo_uid,
                                 const maintenance::Request& request) {
  if (effective_uid != 0 || !maintenance::ValidateRequest(request)) {
    return Fail(maintenance::ErrInvalidRequest());
  }
  const bool v2 = request.schema_version == maintenance::kRequestSchemaV2;
  // Without SUDO_UID a version 2 request names its owner itself; version 1 falls back to user 0.
  if (sudo_uid.empty()) return v2 ? request.owner_uid : int64_t{0};
  // At most ten digits, 9999999999, fit easily in 64 bits, so the loop can't overflow before the
  // limit is checked.
  if (sudo_uid.size() > 10) return Fail(maintenance::ErrInvalidRequest());
  int64_t value = 0;
  for (char c : sudo_uid) {
    if (c < '0' || c > '9') return Fail(maintenance::ErrInvalidRequest());
    value = value * 10 + (c - '0');
  }
  if (value > maintenance::kMaxOwnerUID) return Fail(maintenance::ErrInvalidRequest());
  if (v2 && value != request.owner_uid) return Fail(maintenance::ErrInvalidRequest());
  return value;
}

std::optional<int64_t> PlainDecimal(std::string_view s) {
  // Eighteen digits stay below 10^18, under the 64-bit maximum of about 9.2 * 10^18, so no
  // overflow check is needed.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace quinda::macnative
