/*
 * Carries out the update steps that touch the system: it downloads and verifies a package, then
 * installs the staged copy. Until the installer is spawned, failures return their own error; from
 * then on, a lost identity or an ended context gives ErrReconcile(), as the installer runs on. A
 * detached thread collects its exit and shares the result with the waiting call.
 */
#include "internal/macnative/native.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/macnative/errors.hpp"
#include "internal/macnative/protected.hpp"
#include "internal/macpackage/manifest.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/machine_fs.hpp"
#include "internal/sys/process.hpp"

namespace quinda::macnative {
namespace {

// The one-slot queue the installer's waiter delivers into. Shared with the
// waiter so that it never blocks, even when nobody receives any more.
struct InstallerResult {
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the wait is over; then it holds either an exit status or the error of the wait
  // itself. Guarded by mu.
  std::optional<Result<sys::ExitStatus>> value;
};

}  // namespace

Result<ProcessIdentity> Native::CurrentProcess() const {
  return Identity(*s_.processes, sys::CurrentPid());
}

Result<bool> Native::ProcessActive(const Context& ctx, const ProcessIdentity& id) const {
  return macnative::ProcessActive(ctx, *s_.processes, id);
}

Result<Installed> Native::InspectInstalled(const Context& ctx) const {
  return macnative::InspectInstalled(ctx, s_.root, s_.verify);
}

Result<Package> Native::FetchAndVerify(const Context& ctx, const maintenance::Request& request,
                                       const std::string& dest_dir) const {
  if (!maintenance::ValidateRequest(request) || request.action != "update") {
    return Fail(maintenance::ErrInvalidRequest());
  }
  std::string dest = dest_dir + "/package.pkg";
  if (auto st = Download(ctx, dest, request, s_.download); !st) return Fail(st.error());
  auto verified = macpackage::Verify(ctx, s_.verify, dest, request.version, request.version, "");
  if (!verified) return Fail(verified.error());
  Package p{request.version, request.sha256, request.size, verified->manifest_digest, dest};
  // The digest was copied into p beforehand; a failed close discards the package.
  if (auto st = verified->Close(); !st) return Fail(st.error());
  return p;
}

quinda::Status Native::Install(
    const Context& ctx, const Package& package,
    const std::function<quinda::Status(const ProcessIdentity&)>& started) const {
  if (Error done = ctx.Err()) return Fail(done);
  const std::string staged = maintenance::UnderRoot(s_.root, kStagedPackage);
  // The file is checked again right before use, because time has passed since the download; a
  // mismatch starts nothing.
  if (package.path != staged || !Protected(s_.root, kStagedPackage) ||
      !macpackage::VerifyFile(staged, kStagedPackage, package.size, package.sha256, 0600)) {
    return Fail(ErrPayload());
  }
  sys::ExecSpec exec;
  exec.path = s_.verify.tools.installer;
  exec.argv = {exec.path, "-pkg", staged, "-target", maintenance::UnderRoot(s_.root, "/")};
  exec.env = macpackage::ToolEnvironment();
  exec.new_session = true;
  auto child = sys::Spawn(exec);
  if (!child) return Fail(child.error());

  // Taken before the waiter thread exists, so the child has not been reaped and its pid cannot
  // belong to another process.
  auto id = Identity(*s_.processes, child->Pid());
  quinda::Status recorded =
      id ? (started ? started(*id) : quinda::Status{}) : quinda::Status(Fail(id.error()));

  auto result = std::make_shared<InstallerResult>();
  // Started before recorded is examined, so the child is reaped even when this call returns early.
  std::thread([child = *child, result]() mutable {
    auto st = child.Wait();
    std::lock_guard<std::mutex> g(result->mu);
    result->value = std::move(st);
    result->cv.notify_all();
  }).detach();

  // Without a recorded identity a later run could not tell whether this
  // installer still runs; the outcome must be reconciled.
  if (!recorded) return Fail(ErrReconcile());

  std::unique_lock<std::mutex> lock(result->mu);
  // The result is looked at before the context, so a finished installer wins over a context that
  // ended meanwhile. The wait is cut into 20 ms steps because cancelling does not signal cv.
  while (!result->value) {
    if (ctx.Done()) return Fail(ErrReconcile());
    result->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (!*result->value) return Fail(result->value->error());
  if (!(*result->value)->Success()) return Fail(sys::ExitError(**result->value));
  return {};
}

}  // namespace quinda::macnative
