#include "internal/app/shell/installation.hpp"

namespace quinda::app {
namespace {

class gateGuard final : public installationGuard {
 public:
  explicit gateGuard(std::unique_ptr<installusage::Lease> lease) : lease_(std::move(lease)) {}
  Status Close() override { return lease_->Close(); }
  Status Validate() override { return lease_->Validate(); }

 private:
  std::unique_ptr<installusage::Lease> lease_;
};

}  // namespace

std::optional<std::string> absoluteExecutablePath(std::string_view reported, std::string_view cwd) {
  if (reported.empty()) return std::nullopt;
  if (reported.front() == '/') return std::string(reported);
  if (cwd.empty() || cwd.front() != '/') return std::nullopt;
  if (reported.starts_with("./")) reported.remove_prefix(2);
  std::string out(cwd);
  if (out.back() != '/') out += '/';
  out += reported;
  return out;
}

Result<std::unique_ptr<installationGuard>> acquirePlatformInstallation(
    const Context& ctx, const std::function<std::optional<std::string>()>& executable,
    const gateAcquireFunc& acquire) {
  installusage::Location location;  // the fixed gate, owner root, no test root
  auto lease =
      acquire ? acquire(ctx, location, false) : installusage::Acquire(ctx, location, false);
  if (lease) return std::unique_ptr<installationGuard>(new gateGuard(std::move(*lease)));
  if (!lease.error().Is(installusage::ErrMissing())) return Fail(lease.error());
  std::optional<std::string> path = executable ? executable() : std::nullopt;
  if (path && *path != kOfficialCommandPath) return std::unique_ptr<installationGuard>();
  return Fail(lease.error());
}

}  // namespace quinda::app
