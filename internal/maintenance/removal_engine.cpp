// The removal engine: a two-step session that first proves the installation
// is exactly the release the caller names and nothing of the product runs,
// answers "ready", and removes the machine files in five recorded phases only
// after the caller confirms that the user's own data is gone.
#include <algorithm>

#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/machine_fs.hpp"

namespace quinda::maintenance {
namespace {

std::vector<std::string> allPhases() {
  const auto& p = RemovalPhases();
  return {p.begin(), p.end()};
}

RemovalStatus removalStatus(std::string_view id, std::string state,
                            std::vector<std::string> removed, std::vector<std::string> remaining,
                            std::string next) {
  RemovalStatus s;
  s.state = std::move(state);
  s.operation_id = std::string(id);
  s.removed = std::move(removed);
  s.remaining = std::move(remaining);
  s.next_action = std::move(next);
  return s;
}

// Cuts the phase list at the number of completed phases, which works because the record rules keep
// those as the leading ones in order. With support_files and package_receipt done it returns
// command, helper and maintenance_state. The cap keeps the start iterator from passing the end.
std::vector<std::string> remainingAfter(const std::vector<std::string>& completed) {
  std::vector<std::string> all = allPhases();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(completed.size(), all.size())),
          all.end()};
}

}  // namespace

// Turns an error met before this session has changed anything into a state and a next step. The
// first matching class wins, and an error of no class tested here keeps not_removed with
// retry_uninstall. The error itself goes back beside the status.
std::pair<RemovalStatus, Error> removalPreflightFailure(std::string_view id, const Error& err) {
  std::string state = "not_removed";
  std::string next = "retry_uninstall";
  if (err.Is(ErrUnsupported())) {
    state = "unsupported";
    next = "manual_removal";
  } else if (err.Is(ErrState())) {
    state = "unknown";
    next = "verified_reinstall";
  } else if (err.Is(ErrUnverified())) {
    next = "verified_reinstall";
  } else if (err.Is(ErrInProgress())) {
    state = "busy";
    next = "close_connections";
  }
  return {removalStatus(id, state, {}, allPhases(), next), err};
}

// Describes a stop by the progress in the given record, where removalPreflightFailure goes by the
// error class alone. Callers choose which record to pass, so that choice decides whether the user
// is told not_removed, unknown or partial.
std::pair<RemovalStatus, Error> removalStopped(std::string_view id,
                                               const std::optional<RemovalRecord>& record,
                                               const Error& err) {
  // The error is tested first because an abort arrives here with an empty Error and must not count
  // as either class.
  const bool unverified = err && (err.Is(ErrUnverified()) || err.Is(ErrState()));
  const bool busy = err && err.Is(ErrInProgress());
  if (!record) {
    std::string next = unverified ? "verified_reinstall"
                       : busy     ? "close_connections"
                                  : "retry_uninstall";
    return {removalStatus(id, "not_removed", {}, allPhases(), next), err};
  }
  // Two completed phases outweigh the kind of error. A cancelled third phase therefore advises
  // verified_reinstall, while the same error after one phase still advises retry_uninstall.
  std::string next = record->completed.size() >= 2 || unverified ? "verified_reinstall"
                     : busy                                      ? "close_connections"
                                                                 : "retry_uninstall";
  // A record without completed phases gives unknown, not not_removed: the phase is saved before
  // its files go, so some of them may already be missing.
  return {removalStatus(id, record->completed.empty() ? "unknown" : "partial", record->completed,
                        remainingAfter(record->completed), next),
          err};
}

std::pair<RemovalStatus, Error> Engine::RunRemoval(const Context& parent, int64_t caller,
                                                   const ExchangeFunction& exchange,
                                                   const RemovalRequest& request) {
  const std::string& id = request.operation_id;
  auto refused = [&](const Error& e) {
    return std::pair<RemovalStatus, Error>{
        removalStatus(id, "not_removed", {}, allPhases(), "retry_uninstall"), e};
  };
  // Runs before the lock and the lease are taken, so a malformed request or a caller who is not
  // the named owner leaves no trace.
  if (!ValidateRemovalRequest(request) || caller != request.owner_uid || !exchange ||
      !opts_.RemovalNative) {
    return refused(ErrInvalidRequest());
  }
  // One time limit covers the whole session, including the wait for the caller's answer inside the
  // exchange.
  Context ctx = parent.WithTimeout(kRunLimit);
  if (Error done = ctx.Err()) return refused(done);
  // The result stays in scope until the function returns, so the lease taken after it is closed
  // first.
  auto held = lock();
  if (!held) return removalPreflightFailure(id, held.error());
  auto lease = installationLease(ctx, true);
  if (!lease) return removalPreflightFailure(id, lease.error());
  auto result = runRemovalLocked(ctx, exchange, request, **lease);
  (void)(*lease)->Close();
  return result;
}

std::pair<RemovalStatus, Error> Engine::runRemovalLocked(const Context& ctx,
                                                         const ExchangeFunction& exchange,
                                                         const RemovalRequest& request,
                                                         InstallationLease& lease) {
  RemovalNativeOps& native = *opts_.RemovalNative;
  const std::string& id = request.operation_id;
  auto update = load();
  if (!update) return removalPreflightFailure(id, update.error());
  // An update that has not reached a terminal phase blocks removal, and the caller is sent to
  // update_status instead of being offered a retry.
  if (*update && !terminalPhase((*update)->phase)) {
    return {removalStatus(id, "not_removed", {}, allPhases(), "update_status"),
            ErrNeedsReconciliation()};
  }
  auto loaded = loadRemoval();
  if (!loaded) return removalPreflightFailure(id, loaded.error());
  const std::optional<RemovalRecord> initial = *loaded;
  // A record begun for another owner is never resumed or replaced. This check comes before any
  // native call, so the other owner's removal stays as it is.
  if (initial && initial->request.owner_uid != request.owner_uid) {
    return {removalStatus(id, "busy", {}, allPhases(), "close_connections"), ErrOperationChanged()};
  }
  // With an earlier record on disk, a stop must report that record's progress. A busy process
  // after two recorded phases thus gives partial with verified_reinstall, where a first attempt
  // would give busy.
  auto stopBefore = [&](const Error& e) {
    return initial ? removalStopped(id, initial, e) : removalPreflightFailure(id, e);
  };
  if (auto st = native.CheckRemovalProcesses(ctx, request.owner_uid, request.caller); !st) {
    return stopBefore(st.error());
  }
  auto prepared = prepareRemoval(ctx, initial, request);
  if (!prepared) return stopBefore(prepared.error());
  RemovalRecord record = std::move(*prepared);
  // Done before the ready answer so that the record can't outgrow its size limit halfway through
  // the phases, when files are already gone.
  if (auto st = removalRecordFits(record); !st) return removalPreflightFailure(id, st.error());

  // The record exists only in memory up to this point, so a new removal that ends here leaves no
  // removal.json. On a resumed one the ready status lists just the phases still to do.
  auto control = exchange(ctx, removalStatus(id, "ready", {}, remainingAfter(record.completed),
                                             "confirm_user_cleanup"));
  if (!control) return removalStopped(id, initial, control.error());
  if (Error done = ctx.Err()) return removalStopped(id, initial, done);
  // The encoder serves as a validator here and its output is dropped. The id must also match, so
  // an answer meant for another session can't release this one.
  if (!EncodeRemovalControl(control->schema_version, control->action, control->operation_id) ||
      control->operation_id != id) {
    return removalStopped(id, initial, ErrInvalidRequest());
  }
  // An abort is a normal ending and carries no error. An answer that passes the check above and is
  // not an abort counts as the go-ahead.
  if (control->action == "abort") return removalStopped(id, initial, Error());
  return removeConfirmed(ctx, request, lease, initial, record);
}

std::pair<RemovalStatus, Error> Engine::removeConfirmed(const Context& ctx,
                                                        const RemovalRequest& request,
                                                        InstallationLease& lease,
                                                        const std::optional<RemovalRecord>& initial,
                                                        RemovalRecord& record) {
  RemovalNativeOps& native = *opts_.RemovalNative;
  const std::string& id = request.operation_id;
  // Equality with the stored record tells a resumed removal from a new one that replaces an old
  // record. Only the resumed one may find entries already missing.
  const bool resuming = initial && record == *initial;
  // The lease, the processes and the snapshot are checked again because the exchange may have
  // taken long enough for them to change.
  if (!lease.Validate()) return removalStopped(id, initial, ErrUnverified());
  if (auto st = native.CheckRemovalProcesses(ctx, request.owner_uid, request.caller); !st) {
    return removalStopped(id, initial, st.error());
  }
  if (auto st = native.VerifyRemovalSnapshot(ctx, resuming, record.snapshot); !st) {
    return removalStopped(id, initial, st.error());
  }
  const auto& phases = RemovalPhases();
  // Starts at the first phase not yet completed: two recorded phases make it begin at index 2,
  // command.
  for (std::size_t i = record.completed.size(); i < phases.size(); ++i) {
    // Until the first phase has been recorded, a new removal has changed
    // nothing and reports the state it started from.
    const std::optional<RemovalRecord> reported =
        i == 0 ? initial : std::optional<RemovalRecord>(record);
    if (Error done = ctx.Err()) return removalStopped(id, reported, done);
    if (!lease.Validate()) return removalStopped(id, reported, ErrUnverified());
    if (auto st = native.CheckRemovalProcesses(ctx, request.owner_uid, request.caller); !st) {
      return removalStopped(id, reported, st.error());
    }
    // Once a phase has been completed its entries are expected to be gone, so missing ones are
    // tolerated from the second phase on.
    if (auto st = native.VerifyRemovalSnapshot(ctx, i > 0 || resuming, record.snapshot); !st) {
      return removalStopped(id, reported, st.error());
    }
    record.phase = std::string(phases[i]);
    // Saved before anything of the phase is removed, so an interruption leaves a record naming the
    // phase that was under way. If the save fails, the phase has not begun and the earlier state
    // is reported.
    if (auto st = saveRemoval(record); !st) return removalStopped(id, reported, st.error());
    // From here the record itself is reported, because the failed phase may have removed part of
    // its files.
    if (auto st = removePhase(ctx, record); !st) return removalStopped(id, record, st.error());
    // The last phase is not saved as completed: encodeRemovalRecord refuses a record with all five
    // names, and FinalizeRemoval has already ended the stored state.
    if (i + 1 == phases.size()) {
      return {removalStatus(id, "removed", allPhases(), {}, "none"), Error()};
    }
    // For a moment the phase equals the last completed name, a form the record rules accept. The
    // next pass then moves the phase on.
    record.completed.push_back(record.phase);
    if (auto st = saveRemoval(record); !st) return removalStopped(id, record, st.error());
  }
  return removalStopped(id, record, ErrNeedsReconciliation());
}

// Picks between a fresh snapshot and the stored record. A repeated operation id goes straight to
// the record. A new id is inspected first, and falls back to the record when the inspection fails
// or doesn't show the expected release.
Result<RemovalRecord> Engine::prepareRemoval(const Context& ctx,
                                             const std::optional<RemovalRecord>& initial,
                                             const RemovalRequest& request) {
  RemovalNativeOps& native = *opts_.RemovalNative;
  if (!initial || initial->request.operation_id != request.operation_id) {
    auto snapshot = native.InspectRemoval(ctx, request.owner_uid, request.caller);
    if (snapshot && validRemovalSnapshot(*snapshot) &&
        snapshot->installed.version == request.expected_version &&
        snapshot->installed.manifest_digest == request.expected_manifest) {
      if (auto st = native.VerifyRemovalSnapshot(ctx, false, *snapshot); !st) {
        return Fail(st.error());
      }
      RemovalRecord r;
      r.request = request;
      r.snapshot = std::move(*snapshot);
      r.phase = std::string(RemovalPhases()[0]);
      return r;
    }
    if (!initial) return Fail(ErrUnverified());
  }
  // The stored snapshot belongs to one release, so a request naming another version or manifest
  // must not continue it.
  if (initial->request.expected_version != request.expected_version ||
      initial->request.expected_manifest != request.expected_manifest) {
    return Fail(ErrOperationChanged());
  }
  if (auto st = native.VerifyRemovalSnapshot(ctx, true, initial->snapshot); !st) {
    return Fail(st.error());
  }
  // The stored record is returned unchanged, with its original request and id, which is what lets
  // removeConfirmed recognise a resumed removal.
  return *initial;
}

quinda::Status Engine::removePhase(const Context& ctx, const RemovalRecord& record) {
  RemovalNativeOps& native = *opts_.RemovalNative;
  // Removes by the recorded entry, not by the bare path, so the native side gets the identity and
  // digest noted at inspection.
  auto entryAt = [&](std::string_view path) -> quinda::Status {
    for (const auto& e : record.snapshot.entries) {
      if (e.path == path) return native.RemoveRemovalEntry(ctx, e);
    }
    return Fail(ErrUnverified());
  };
  if (record.phase == "support_files") {
    std::vector<RemovalEntry> entries = record.snapshot.entries;
    // Children before their folders.
    std::sort(entries.begin(), entries.end(), [](const RemovalEntry& a, const RemovalEntry& b) {
      // A child's path is longer than its folder's, so sorting by length, longest first, empties
      // folders before removing them. The second comparison makes the order of equal lengths
      // fixed.
      if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
      return a.path > b.path;
    });
    for (const auto& e : entries) {
      // The command and the helper have phases of their own. The support folder must stay for now,
      // since the helper is still in it.
      if (e.path == kMachineCommand || e.path == kMachineHelper || e.path == kMachineSupport)
        continue;
      if (auto st = native.RemoveRemovalEntry(ctx, e); !st) return st;
    }
    return {};
  }
  if (record.phase == "package_receipt") {
    // A resumed phase may find the receipt already gone, which counts as success. Otherwise it is
    // forgotten and then checked again, so a successful forget call alone is not enough.
    if (native.VerifyRemovalReceiptAbsent(ctx)) return {};
    if (auto st = native.ForgetRemovalReceipt(ctx); !st) return st;
    return native.VerifyRemovalReceiptAbsent(ctx);
  }
  if (record.phase == "command") return entryAt(kMachineCommand);
  if (record.phase == "helper") return entryAt(kMachineHelper);
  if (record.phase == "maintenance_state") {
    // Both absence checks must pass before FinalizeRemoval, because after it there may be no
    // record left to resume from.
    if (auto st = native.VerifyRemovalReceiptAbsent(ctx); !st) return st;
    if (auto st = native.VerifyRemovalAbsent(ctx); !st) return st;
    return native.FinalizeRemoval(ctx);
  }
  return Fail(ErrState());
}

}  // namespace quinda::maintenance
