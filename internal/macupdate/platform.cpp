// The macOS platform of the update client: the launchers, the inspection of
// the installed release, the pinned download and the helper's status file,
// all under the install root the settings name.
#include <unistd.h>

#include "internal/macnative/desktop.hpp"
#include "internal/macnative/terminal.hpp"
#include "internal/macupdate/client.hpp"
#include "internal/macupdate/errors.hpp"
#include "internal/maintenance/machine_status.hpp"

namespace quinda::macupdate {
namespace {

// Holds no state beyond the settings. Launching, launcher checks, the status folder and the user
// id work from s_.launch, while inspection and staging work from s_.native, so the two groups must
// describe the same machine.
class platform final : public platformOps {
 public:
  explicit platform(PlatformSettings s) : s_(std::move(s)) {
    // MachineStatus dereferences the clock, so null is replaced here. A clock passed in is kept as
    // a pointer and must outlive the platform.
    if (s_.clock == nullptr) s_.clock = &SystemWallClock();
  }

  Result<bool> Active(const Context& ctx, const maintenance::ProcessIdentity& launcher) override {
    return macnative::LauncherActive(ctx, s_.launch, launcher);
  }

  Result<macnative::Installed> Inspect(const Context& ctx) override {
    return macnative::InspectInstalled(ctx, s_.native.root, s_.native.verify);
  }

  std::pair<maintenance::Status, Error> Launch(const Context& ctx,
                                               const macnative::DiagnosticsWriter& err,
                                               const macnative::StartCallback& started,
                                               const maintenance::Request& request) override {
    auto [status, e] = s_.agent ? macnative::DesktopLaunch(ctx, s_.launch, err, started, request)
                                : macnative::TerminalLaunch(ctx, s_.launch, err, started, request);
    // Launcher errors become this module's own, so callers can match them by identity. The status
    // passes through unchanged, and so does any other error.
    if (e && e.Is(macnative::ErrApproval())) e = ErrApprovalCanceled();
    if (e && e.Is(macnative::ErrDesktopUnavailable())) e = ErrDesktopApprovalUnavailable();
    return {status, e};
  }

  std::pair<maintenance::Status, Error> MachineStatus(std::string_view operation_id) override {
    // Trailing slashes go because the folder constant is appended without a separator: "/tmp/r//"
    // becomes "/tmp/r", and "/" becomes an empty prefix.
    std::string folder = s_.launch.root;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    folder += maintenance::kMaintenanceDir;
    return maintenance::readStatus(folder, operation_id, s_.machine_owner, *s_.clock);
  }

  quinda::Status Ready(const Context& ctx) override {
    if (Error e = ctx.Err()) return Fail(e);
    // Only an agent run goes through the desktop launcher, so a terminal run is ready without this
    // check. A canceled context is reported before either.
    if (s_.agent && !macnative::DesktopAvailable(s_.launch)) {
      return Fail(ErrDesktopApprovalUnavailable());
    }
    return {};
  }

  Result<macnative::Package> Stage(const Context& ctx, const std::string& staging,
                                   const maintenance::Request& request) override {
    return macnative::Native(s_.native).FetchAndVerify(ctx, request, staging);
  }

  uid_t RealUID() override { return s_.launch.RealUid(); }

 private:
  PlatformSettings s_;
};

}  // namespace

std::shared_ptr<platformOps> NewPlatform(PlatformSettings settings) {
  return std::make_shared<platform>(std::move(settings));
}

}  // namespace quinda::macupdate
