// The `uninstall` group and its production wiring: the uninstall service of
// the application, the keychain through the platform's keychain tool, the
// process check, the update cleanup guard of the update client, and the
// helper's removal session.
#include "internal/app/uninstall/group.hpp"

#include <unistd.h>

#include <mutex>

#include "internal/app/shell/prompts.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/app/shell/workflow.hpp"
#include "internal/clierr/error.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macnative/installed.hpp"
#include "internal/macnative/process.hpp"
#include "internal/macnative/removal_session.hpp"
#include "internal/macupdate/client.hpp"
#include "internal/macupdate/errors.hpp"
#include "internal/maintenance/machine_status.hpp"
#include "internal/sys/proc.hpp"
#include "internal/uninstall/processes.hpp"

namespace quinda::app {
namespace {

// Lets the cleanup hold the update client's guard without knowing its type. The destructor adds no
// Close of its own; the owner calls it, as held does in the orchestration.
class updateGuard final : public cleanupUpdateGuard {
 public:
  explicit updateGuard(std::unique_ptr<macupdate::CleanupGuard> g) : g_(std::move(g)) {}
  void Close() override { g_->Close(); }
  std::vector<usage::CreatedPath> CreatedPaths() const override {
    std::vector<usage::CreatedPath> out;
    // Path and identity are copied into the usage type so that cleanupOptions can append them to
    // the paths the usage lease reports.
    for (const macupdate::CleanupPath& p : g_->CreatedPaths()) out.push_back({p.Path, p.Identity});
    return out;
  }
  Status Validate(const Context& ctx) override { return g_->Validate(ctx); }

 private:
  std::unique_ptr<macupdate::CleanupGuard> g_;
};

// Forwards to the native session and owns it. Like the guard above, it leaves the call to Close to
// its holder.
class helperSession final : public removalSession {
 public:
  explicit helperSession(std::unique_ptr<macnative::RemovalSession> s) : s_(std::move(s)) {}
  Status Close() override { return s_->Close(); }
  Result<maintenance::RemovalStatus> Commit(const Context& ctx) override { return s_->Commit(ctx); }
  Result<maintenance::RemovalStatus> Ready() override { return s_->Ready(); }

 private:
  std::unique_ptr<macnative::RemovalSession> s_;
};

cleanupRuntime standardCleanupRuntime() {
  cleanupRuntime r;
  // The platform field keeps its default, "darwin", which openService requires before it goes on.
  r.processes = uninstall::CheckCurrentUserProcesses;
  r.update = [](const Context& ctx) -> Result<std::unique_ptr<cleanupUpdateGuard>> {
    macupdate::Options o;
    o.RunningVersion = buildVersion;
    o.RunningCommit = buildCommit;
    // The client is a temporary that is gone after this statement; only the guard is kept. Its
    // error is passed on unchanged, because cleanupFailure picks a record by matching the error's
    // identity.
    auto guard = macupdate::Client::New(o).AcquireCleanup(ctx);
    if (!guard) return Fail(guard.error());
    return std::unique_ptr<cleanupUpdateGuard>(std::make_unique<updateGuard>(std::move(*guard)));
  };
  r.credentials = uninstall::RemoveCredentials;
  return r;
}

}  // namespace

removalRuntime nativeRemovalRuntimeFor(const macnative::LaunchSettings& settings) {
  removalRuntime r;
  // Both closures copy the settings, so the runtime stays usable after the caller's object is
  // gone; the production wiring passes a temporary.
  r.prepare = [settings](const Context& ctx) -> Result<maintenance::RemovalRequest> {
    auto installed = macnative::InspectInstalled(ctx, settings.root, settings.verify);
    // A failed inspection and an unverified release end in the same error, so the version and
    // digest read below come from a verified installation.
    if (!installed || !installed->verified) return Fail(macnative::ErrProtection());
    auto self = macnative::Identity(*settings.processes, ::getpid());
    if (!self) return Fail(self.error());
    auto id = maintenance::NewOperationID();
    if (!id) return Fail(id.error());
    // The request ties the removal to a fresh operation id, this very process and the release just
    // inspected, not merely to whatever is installed later.
    maintenance::RemovalRequest req;
    req.operation_id = *id;
    req.owner_uid = static_cast<int64_t>(settings.RealUid());
    req.caller = *self;
    req.expected_version = installed->version;
    req.expected_manifest = installed->manifest_digest;
    return req;
  };
  r.start = [settings](const Context& ctx, const maintenance::RemovalRequest& req, bool interactive,
                       output::Sink& err) -> Result<std::unique_ptr<removalSession>> {
    // The callback keeps a reference to the sink, so the sink must outlive it. A failed write of a
    // helper line is ignored and does not end the removal.
    auto session = macnative::StartRemoval(
        ctx, settings, interactive, [&err](std::string_view line) { (void)writeAll(err, line); },
        req);
    if (!session) {
      // Any refused or unavailable approval, however it was wrapped on the way.
      if (session.error().Is(macnative::ErrApproval())) {
        // uncommittedRemovalEnding tests for this error to give "uninstall_approval_required" with
        // exit 9; another error would end as an unverifiable installation.
        return Fail(macupdate::ErrApprovalCanceled());
      }
      return Fail(session.error());
    }
    return std::unique_ptr<removalSession>(std::make_unique<helperSession>(std::move(*session)));
  };
  return r;
}

std::shared_ptr<const uninstall::Service> uninstallService(App& app) {
  // The flag lives in the application, so concurrent first callers wait for one construction and
  // later calls return the stored pointer.
  std::call_once(app.uninstallOnce, [&app] {
    if (app.uninstall) return;
    uninstall::Options o;
    o.ConnectionValidate = app.connectionFileCheck;
    o.CredentialInspector = uninstall::InspectKeychains;
    o.InstallInspector = uninstall::InspectInstallation;
    app.uninstall = std::make_shared<const uninstall::Service>(std::move(o));
  });
  return app.uninstall;
}

uninstallDependencies productionUninstallDependencies(App& app) {
  uninstallDependencies d;
  // The closures here hold the application by reference, so the record must not outlive it. The
  // override is looked up on each call, not when the record is made.
  d.uid = [&app] { return app.uninstallUID ? app.uninstallUID() : sys::CurrentUid(); };
  d.service = [&app] { return uninstallService(app); };
  d.cleanup = [] { return standardCleanupRuntime(); };
  d.removal = [] { return nativeRemovalRuntimeFor(macnative::LaunchSettings{}); };
  d.confirm = [&app](const Context& ctx, const std::string& action,
                     const std::string& preview) -> Status {
    return confirmWorkflow(app, ctx, action, preview);
  };
  return d;
}

std::unique_ptr<cli::Command> App::uninstallCommand() {
  // The qualification is needed: inside this member the bare name finds the member itself, which
  // takes no arguments and hides the free function.
  return app::uninstallCommand(*this, productionUninstallDependencies(*this));
}

}  // namespace quinda::app
