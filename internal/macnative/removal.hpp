// The system work of a machine-wide removal: the snapshot of the installed
// release, the check for running product processes, the removal of single
// snapshotted entries through verified root-owned folder handles, the package
// receipt, and the final clean-up of the maintenance state.
//
// Nothing here keeps state: every call re-reads the system, and nothing that
// differs from the snapshot in identity, owner, kind or permission is removed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/macnative/process.hpp"
#include "internal/macpackage/verify.hpp"
#include "internal/maintenance/engine.hpp"

namespace quinda::macnative {

struct RemovalSettings {
  std::string root = "/";  // install root put in front of every machine path
  macpackage::VerifySettings verify;
  std::string ps = "/bin/ps";
  std::shared_ptr<ProcessTable> processes = SystemProcessTable();
};

class RemovalNative final : public maintenance::RemovalNativeOps {
 public:
  explicit RemovalNative(RemovalSettings settings) : s_(std::move(settings)) {}

  quinda::Status CheckRemovalProcesses(const Context& ctx, int64_t owner_uid,
                                       const ProcessIdentity& caller) override;
  quinda::Status FinalizeRemoval(const Context& ctx) override;
  quinda::Status ForgetRemovalReceipt(const Context& ctx) override;
  Result<maintenance::RemovalSnapshot> InspectRemoval(const Context& ctx, int64_t owner_uid,
                                                      const ProcessIdentity& caller) override;
  quinda::Status RemoveRemovalEntry(const Context& ctx,
                                    const maintenance::RemovalEntry& entry) override;
  quinda::Status VerifyRemovalAbsent(const Context& ctx) override;
  quinda::Status VerifyRemovalReceiptAbsent(const Context& ctx) override;
  quinda::Status VerifyRemovalSnapshot(const Context& ctx, bool allow_missing,
                                       const maintenance::RemovalSnapshot& snapshot) override;

 private:
  std::string real(std::string_view logical) const;
  RemovalSettings s_;
};

// The package receipt as pkgutil --pkg-info prints it, for that package version.
bool validRemovalReceipt(std::string_view output, std::string_view package_version);

// A path a snapshot entry may name (the support folder itself is not one).
bool allowedRemovalEntryPath(std::string_view path);

// The product's own process names: "quinda", "quinda-maintenance", "quinda_*"
// and "quinda-*" except "quinda-oauth".
bool productProcessName(std::string_view name);

// A "ps -o lstart" time: weekday, month, day, hh:mm:ss, four-digit year.
bool validStartText(std::string_view text);

}  // namespace quinda::macnative
