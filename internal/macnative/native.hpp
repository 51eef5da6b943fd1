// The native platform object the helper's update engine works through:
// process identity and activity, inspection of the installed release, the
// pinned download with verification, and the installation step.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/macnative/download.hpp"
#include "internal/macnative/installed.hpp"
#include "internal/macnative/process.hpp"
#include "internal/macpackage/verify.hpp"
#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/request.hpp"

namespace quinda::macnative {

inline constexpr std::string_view kStagedPackage =
    "/Library/Application Support/Quinda/maintenance/staging/package.pkg";

struct NativeSettings {
  std::string root = "/";             // install root put in front of machine paths
  macpackage::VerifySettings verify;  // tool paths, team, limits
  DownloadSettings download;
  std::shared_ptr<ProcessTable> processes = SystemProcessTable();
};

class Native {
 public:
  Native() : Native(NativeSettings{}) {}
  explicit Native(NativeSettings settings) : s_(std::move(settings)) {}

  Result<ProcessIdentity> CurrentProcess() const;
  Result<bool> ProcessActive(const Context& ctx, const ProcessIdentity& id) const;
  Result<Installed> InspectInstalled(const Context& ctx) const;

  // Downloads the pinned package as dest_dir/package.pkg and verifies it
  // against the requested version. A package that fails verification stays
  // where it was written; the caller clears its staging folder.
  Result<Package> FetchAndVerify(const Context& ctx, const maintenance::Request& request,
                                 const std::string& dest_dir) const;

  // Runs the system installer on the staged package. started receives the
  // installer's identity before the wait begins; if it fails, or the context
  // ends first, the installer is left running and ErrReconcile() returned.
  quinda::Status Install(
      const Context& ctx, const Package& package,
      const std::function<quinda::Status(const ProcessIdentity&)>& started) const;

  const NativeSettings& Settings() const { return s_; }

 private:
  NativeSettings s_;
};

// The native record as the update engine's system operations.
class UpdateNative final : public maintenance::NativeOps {
 public:
  explicit UpdateNative(Native native) : n_(std::move(native)) {}
  Result<ProcessIdentity> CurrentProcess() override { return n_.CurrentProcess(); }
  Result<Package> FetchAndVerify(const Context& ctx, const std::string& staging,
                                 const maintenance::Request& request) override {
    return n_.FetchAndVerify(ctx, request, staging);
  }
  Result<Installed> InspectInstalled(const Context& ctx) override {
    return n_.InspectInstalled(ctx);
  }
  quinda::Status Install(const Context& ctx,
                         const std::function<quinda::Status(const ProcessIdentity&)>& started,
                         const Package& package) override {
    return n_.Install(ctx, package, started);
  }
  Result<bool> ProcessActive(const Context& ctx, const ProcessIdentity& id) override {
    return n_.ProcessActive(ctx, id);
  }

 private:
  Native n_;
};

}  // namespace quinda::macnative
