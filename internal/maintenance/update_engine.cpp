// The update engine: installs one pinned, verified release, or settles an
// operation whose outcome was not seen. Nothing that may have changed the
// installation is retried; the outcome is decided only from what is observed
// after the installer ended, and every step is recorded first.
#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/patterns.hpp"

namespace quinda::maintenance {
namespace {

// The three answers built here name no operation, so they can go to a caller who does not own the
// recorded one.
Status unavailable() {
  return PlainStatus("unavailable", "reconcile", "state_unavailable");
}
Status busy() {
  return PlainStatus("busy", "status", "in_progress");
}
Status unsupported() {
  return PlainStatus("unsupported", "manual_install", "manual_required");
}

}  // namespace

// Takes the lock first and the installation lease second, then hands over to runLocked(). Both are
// held until the result is complete, so the record and the installation are read and changed under
// the same hold.
std::pair<Status, Error> Engine::Run(const Context& parent, int64_t caller,
                                     const Request& request) {
  if (!ValidateRequest(request) || caller < 0 || !opts_.Native) {
    return {unavailable(), ErrInvalidRequest()};
  }
  // The limit covers the lease and every native call, since all of them get this context. A parent
  // that has already ended is answered before any lock is taken.
  Context ctx = parent.WithTimeout(kRunLimit);
  if (Error done = ctx.Err()) return {unavailable(), done};
  auto held = lock();
  if (!held) {
    // Only ErrInProgress() means that someone else is at work. Any other lock error, such as a
    // lock file with the wrong mode, is unavailable, so the caller is not told to wait for
    // nothing.
    if (held.error().Is(ErrInProgress())) return {busy(), held.error()};
    return {unavailable(), held.error()};
  }
  auto lease = installationLease(ctx, false);
  if (!lease) {
    if (lease.error().Is(ErrInProgress())) return {busy(), lease.error()};
    return {unavailable(), lease.error()};
  }
  auto result = runLocked(ctx, caller, request, **lease);
  (void)(*lease)->Close();
  return result;
}

namespace {

// A request against the recorded operation: its own answered from the
// record, any other refused while the recorded one is unfinished; nullopt
// when the request may start.
std::optional<std::pair<Status, Error>> recordedAnswer(const std::optional<Operation>& recorded,
                                                       int64_t caller, const Request& request) {
  if (!recorded) return std::nullopt;
  if (recorded->request.operation_id == request.operation_id) {
    // The whole request is compared, not just the id: the same id with another digest is refused
    // as a changed operation.
    if (recorded->request != request) {
      return std::pair{statusFor(*recorded, caller), ErrOperationChanged()};
    }
    // Repeating a finished request is harmless and gives the recorded outcome. Repeating an
    // unfinished one does not resume it; the caller has to reconcile.
    if (terminalPhase(recorded->phase)) return std::pair{statusFor(*recorded, caller), Error()};
    return std::pair{statusFor(*recorded, caller), ErrNeedsReconciliation()};
  }
  if (!terminalPhase(recorded->phase)) {
    return std::pair{blockedStatus(*recorded, caller), ErrNeedsReconciliation()};
  }
  return std::nullopt;
}

}  // namespace

std::pair<Status, Error> Engine::runLocked(const Context& ctx, int64_t caller,
                                           const Request& request, InstallationLease& lease) {
  NativeOps& native = *opts_.Native;
  // Checked before the update record: a recorded removal, or a removal record that fails to load,
  // stops updates and reconciles alike.
  auto removal = loadRemoval();
  if (!removal) return {unavailable(), removal.error()};
  if (*removal) return {unavailable(), ErrNeedsReconciliation()};
  auto loaded = load();
  if (!loaded) return {unavailable(), loaded.error()};
  const std::optional<Operation>& recorded = *loaded;

  if (request.action == "reconcile") return reconcile(ctx, caller, recorded, request);
  // Comes before the first inspection, so a repeated request is answered without touching the
  // system.
  if (auto answer = recordedAnswer(recorded, caller, request)) return *answer;

  auto installed = native.InspectInstalled(ctx);
  if (!installed || !validInstalled(*installed) ||
      !UpdateEligible(installed->version, request.version)) {
    return {unsupported(), ErrUnsupported()};
  }
  auto self = native.CurrentProcess();
  if (!self || !validIdentity(*self)) return {unavailable(), ErrUnverified()};

  // Saved before the download starts. If this process dies, the record holds its identity, and a
  // reconcile can check that it is gone.
  Operation op;
  op.request = request;
  op.owner_uid = caller;
  op.previous = *installed;
  op.phase = "fetching";
  op.helper = *self;
  touch(op);
  if (auto st = save(op); !st) return {unavailable(), st.error()};
  return fetchVerified(ctx, op, lease);
}

std::pair<Status, Error> Engine::fetchVerified(const Context& ctx, Operation& op,
                                               InstallationLease& lease) {
  NativeOps& native = *opts_.Native;
  // Until the installer starts, failures go to observeTerminal(), which normally finds the
  // previous installation and ends as not_installed.
  if (auto st = prepareStage(StagingDir()); !st) return observeTerminal(ctx, op, st.error());
  auto package = native.FetchAndVerify(ctx, StagingDir(), op.request);
  if (!package || !validPackage(*package, op.request, StagingDir())) {
    return observeTerminal(ctx, op, ErrUnverified());
  }
  op.package = *package;
  op.phase = "verified";
  touch(op);
  if (auto st = save(op); !st) return uncertain(op, "state_unavailable", st.error());

  // The installation may have changed during the download. Eligibility was judged against
  // op.previous, so anything else found now stops the update.
  auto again = native.InspectInstalled(ctx);
  if (!again || !sameInstalled(*again, op.previous)) {
    return observeTerminal(ctx, op, ErrUnverified());
  }
  if (Error done = ctx.Err()) return observeTerminal(ctx, op, done);
  if (!lease.Validate()) return observeTerminal(ctx, op, ErrUnverified());

  // This save has to succeed before the installer starts; otherwise a crash could leave a changed
  // installation whose record still says "verified".
  op.phase = "installing";
  touch(op);
  if (auto st = save(op); !st) return uncertain(op, "state_unavailable", st.error());
  return installVerified(ctx, op);
}

std::pair<Status, Error> Engine::installVerified(const Context& ctx, Operation& op) {
  NativeOps& native = *opts_.Native;
  quinda::Status installed_result = native.Install(
      ctx,
      [&](const ProcessIdentity& id) -> quinda::Status {
        // Runs when Install reports the started process. Saving its identity lets a later
        // reconcile ask whether that process still runs; a failed save is handed back to Install.
        if (!validIdentity(id)) return Fail(ErrUnverified());
        op.installer = id;
        touch(op);
        return save(op);
      },
      *op.package);
  // The outcome is inspected only once the installer is known to have ended. With the context
  // over, its state unreadable or the process still active, an inspection could catch a half-made
  // change, so the operation becomes unknown.
  if (ctx.Done()) return uncertain(op, "process_unknown", ErrNeedsReconciliation());
  auto active = native.ProcessActive(ctx, op.installer);
  if (!active) return uncertain(op, "process_unknown", ErrNeedsReconciliation());
  if (*active) return uncertain(op, "process_active", ErrNeedsReconciliation());
  // The installer's own result is only passed on as the cause. An installer that failed but left
  // the target in place still ends as installed.
  return observeTerminal(ctx, op, installed_result ? Error() : installed_result.error());
}

std::pair<Status, Error> Engine::reconcile(const Context& ctx, int64_t caller,
                                           const std::optional<Operation>& recorded,
                                           const Request& request) {
  if (!recorded) return {PlainStatus("idle", "none", "no_operation"), ErrOperationChanged()};
  if (recorded->request.operation_id != request.operation_id) {
    return {blockedStatus(*recorded, caller), ErrOperationChanged()};
  }
  // The id matches but the caller is not the owner, so the answer is a bare busy without any
  // operation details.
  if (caller != recorded->owner_uid) return {busy(), ErrOperationChanged()};
  Operation op = *recorded;
  if (terminalPhase(op.phase)) {
    // Rewrites status.json, so the owner's view is current again.
    if (auto st = save(op); !st) return {unavailable(), st.error()};
    return {statusFor(op, op.owner_uid), Error()};
  }
  // The installer starts only after "installing" is saved, so in the two earlier phases the helper
  // is the process to look for.
  const ProcessIdentity& process =
      op.phase == "fetching" || op.phase == "verified" ? op.helper : op.installer;
  auto active = opts_.Native->ProcessActive(ctx, process);
  if (!active) return uncertain(op, "process_unknown", ErrNeedsReconciliation());
  if (*active) return {busy(), ErrInProgress()};
  // Nothing of this operation runs any more, so an installation that was
  // changed another way can never turn into its target: observing it again
  // would answer unknown forever and block every later update and removal.
  return observeTerminal(ctx, op, Error(), true);
}

// Decides the outcome from a fresh inspection. cause does not affect the phase, only the error
// returned with not_installed; settle_other also lets an unrelated installation end the operation.
std::pair<Status, Error> Engine::observeTerminal(const Context& ctx, Operation& op,
                                                 const Error& cause, bool settle_other) {
  op.phase = "verifying";
  touch(op);
  if (auto st = save(op); !st) return uncertain(op, "state_unavailable", st.error());
  auto observed = opts_.Native->InspectInstalled(ctx);
  if (!observed || !validInstalled(*observed)) {
    return uncertain(op, "inspection_failed", ErrNeedsReconciliation());
  }
  op.observed = *observed;
  // Version and manifest digest must both match, and without a fetched package the result can
  // never be installed. With 1.2.3 before and 1.3.0 as target, finding 1.4.0 gives unknown in a
  // normal run and not_installed when settle_other is set.
  if (op.package && observed->version == op.request.version &&
      observed->manifest_digest == op.package->manifest_digest) {
    op.phase = "installed";
  } else if (sameInstalled(*observed, op.previous) || settle_other) {
    op.phase = "not_installed";
  } else {
    return uncertain(op, "verification_failed", ErrNeedsReconciliation());
  }
  touch(op);
  if (auto st = save(op); !st) return uncertain(op, "state_unavailable", st.error());
  Status status = statusFor(op, op.owner_uid);
  // Staging is cleared only after the installed outcome is on disk, so a failed cleanup cannot put
  // that outcome in doubt.
  if (op.phase == "installed") {
    // The status file keeps "verified"; only this answer tells of the
    // staging folder left behind.
    if (!clearStage()) status.reason = "cleanup_pending";
    return {status, Error()};
  }
  if (!cause) return {status, Error()};
  // Causes that IsStop() accepts reach the caller unchanged; all others, an installer's message
  // included, become ErrUnverified().
  if (IsStop(cause)) return {status, cause};
  return {status, ErrUnverified()};
}

// Marks the operation unknown, which blocks new updates until a reconcile settles it. The save is
// a best effort, as the answer is unknown either way, and the returned error is never empty.
std::pair<Status, Error> Engine::uncertain(Operation& op, std::string_view reason,
                                           const Error& cause) {
  op.phase = "unknown";
  op.reason = std::string(reason);
  touch(op);
  (void)save(op);
  return {statusFor(op, op.owner_uid), cause ? cause : ErrNeedsReconciliation()};
}

}  // namespace quinda::maintenance
