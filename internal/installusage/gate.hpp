// The installation usage gate: a root-owned file beside the installed helper
// whose advisory lock tells who is using the machine-wide installation.
//
// Commands and updates hold shared leases; a removal holds an exclusive one,
// so it waits for no one and is refused while anything runs. The gate is
// reached by a walk from the install root that follows no link and checks
// every folder's owner and write bits, and is re-validated while held so a
// swapped file is noticed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/lock.hpp"

namespace quinda::installusage {

inline constexpr std::string_view kGatePath = "/Library/Application Support/Quinda/usage.lock";
inline constexpr std::string_view kGateName = "usage.lock";
inline constexpr std::string_view kGateContent = "quinda.installation-usage.v1\n";

// "the Quinda installation is in use"
const Error& ErrBusy();
// "the Quinda installation usage gate is missing; run the verified installer"
const Error& ErrMissing();
// "the Quinda installation usage gate could not be verified"
const Error& ErrVerify();

// Which gate: its logical path, the owner it and its folders must have, and
// the install root put in front of the path at the system-call boundary.
struct Location {
  std::string path{kGatePath};
  uid_t owner = 0;
  std::string root = "/";
};

// One held gate. Validate and Close may be called from different threads.
class Lease {
 public:
  Lease(Location location, sys::UniqueFd parent, sys::UniqueFd gate);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Proves the held gate is still the gate at the path and still correct.
  quinda::Status Validate();
  // Releases the lock and both handles; later calls do nothing.
  quinda::Status Close();

 private:
  friend Result<std::unique_ptr<Lease>> lockAndValidate(const Context&, std::unique_ptr<Lease>,
                                                        bool, const std::function<void()>&);
  quinda::Status validateLocked();
  int gateFd() const;

  std::mutex mu_;
  Location location_;
  sys::UniqueFd parent_;
  sys::UniqueFd gate_;  // before locking, or for a lease that never locks
  sys::FileLock lock_;  // owns the gate handle once locked
};

// The fixed gate (owner 0, install root "/"): shared for an update, exclusive
// for a removal.
Result<std::unique_ptr<Lease>> Acquire(const Context& ctx, bool exclusive);

// The general form; the command-line guard passes the fixed location.
Result<std::unique_ptr<Lease>> Acquire(const Context& ctx, const Location& location,
                                       bool exclusive);

// Creates the gate, or accepts an existing correct one. Only the expected owner
// itself may create it.
quinda::Status Initialize(const Location& location);

namespace detail {
// Acquire with a hook run right after the lock is taken, so tests can end the
// context at that point.
Result<std::unique_ptr<Lease>> AcquireWithHook(const Context& ctx, const Location& location,
                                               bool exclusive,
                                               const std::function<void()>& after_lock);
// Initialize with the effective user given instead of read from the process.
quinda::Status InitializeAs(const Location& location, uid_t effective_uid);
}  // namespace detail

}  // namespace quinda::installusage
