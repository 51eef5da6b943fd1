// Status, Apply, Reconcile and the helper launch of the update client.
#include "internal/macupdate/client.hpp"

#include "internal/macnative/errors.hpp"
#include "internal/macupdate/errors.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/machine_status.hpp"
#include "internal/sys/dirs.hpp"

namespace quinda::macupdate {
namespace {

maintenance::Status made(std::string state, std::string next, std::string reason) {
  maintenance::Status s;
  s.state = std::move(state);
  s.next_action = std::move(next);
  s.reason = std::move(reason);
  return s;
}

std::string_view withoutV(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

bool activeMachineState(std::string_view state) {
  return state == "pending" || state == "installing" || state == "busy";
}

bool approvalRefused(const Error& e) {
  return e.Is(ErrApprovalCanceled()) || e.Is(ErrDesktopApprovalUnavailable());
}

// The helper's answers that it did nothing for an update: another run held it
// off, the installation does not qualify, or its state keeps it from starting
// (a removal under way, a record it cannot read or write). All come before it
// records the operation, so they name none; each stands for its own reason.
Error untouchedReason(const maintenance::Status& answer, const Error& exit) {
  if (!maintenance::ValidStatus(answer) || answer.operation_id) return Error();
  if (answer.state == "busy") return maintenance::ErrInProgress();
  if (answer.state == "unsupported") return macnative::ErrProtection();
  if (answer.state == "unavailable") return exit ? exit : maintenance::ErrState();
  return Error();
}

// A stale record of an operation this user's record does not name is another
// user's: the helper settles an operation for its owner alone, so telling this
// user to reconcile would leave them where they are. It reads as waiting for
// its owner, with its identifier kept.
maintenance::Status othersAbandoned(maintenance::Status s, std::string_view own) {
  if (s.state == "unknown" && s.operation_id && *s.operation_id != own) {
    s.next_action = "status";
    s.reason = "operation_changed";
  }
  return s;
}

using Outcome = std::pair<maintenance::Status, Error>;

}  // namespace

std::string expectedPackagePath(std::string_view version) {
  const std::string v(version);
  return "/downloads/v" + v + "/quinda_" + v + "_macos.pkg";
}

maintenance::Status manualStatus() {
  return made("unsupported", "manual_install", "manual_required");
}
maintenance::Status unknownStatus() {
  return made("unknown", "reconcile", "process_unknown");
}
maintenance::Status idleStatus() {
  return made("idle", "none", "no_operation");
}
maintenance::Status busyStatus() {
  return made("busy", "status", "process_active");
}
maintenance::Status pendingStatus() {
  return made("pending", "status", "in_progress");
}
maintenance::Status refusedStatus() {
  return made("not_installed", "none", "unchanged");
}

Client::Client(Options options, std::shared_ptr<platformOps> ops, const WallClock* clock)
    : opts_(std::move(options)), ops_(std::move(ops)), clock_(clock) {
  if (opts_.Executable.empty()) opts_.Executable = processExecutable();
  if (!opts_.ErrorWriter) opts_.ErrorWriter = [](std::string_view) {};
  if (clock_ == nullptr) clock_ = &SystemWallClock();
}

Client Client::New(Options options) {
  PlatformSettings settings;
  settings.agent = options.Agent;
  return Client(std::move(options), NewPlatform(std::move(settings)), nullptr);
}

Client Client::NewWith(Options options, std::shared_ptr<platformOps> ops, const WallClock* clock) {
  return Client(std::move(options), std::move(ops), clock);
}

bool Client::qualifies(const Result<macnative::Installed>& inspected) const {
  return inspected && inspected->verified && opts_.Executable == kOfficialExecutable &&
         withoutV(opts_.RunningVersion) == inspected->version;
}

Outcome Client::Status(const Context& ctx) const {
  const Context bounded = ctx.WithTimeout(kStatusLimit);
  auto record = load();
  const std::string op = record && *record ? (*record)->request.operation_id : std::string();
  auto [read, machine_err] = ops_->MachineStatus(op);
  const maintenance::Status machine = othersAbandoned(std::move(read), op);
  if (!machine_err && activeMachineState(machine.state)) return {machine, Error()};

  auto inspected = ops_->Inspect(bounded);
  if (!inspected) {
    if (inspected.error().Is(macnative::ErrProtection())) return {manualStatus(), Error()};
    return {unknownStatus(), inspected.error()};
  }
  if (!record) return {unknownStatus(), record.error()};
  cleanupExpired(*record);
  if (machine_err) return {unknownStatus(), machine_err};

  maintenance::Status status = machine;
  if (machine.state == "idle" && *record) {
    status = (*record)->status;
    if (!finished(**record)) {
      status = unknownStatus();
      status.operation_id = (*record)->request.operation_id;
    }
  }
  if (inspected->verified) {
    if (status.state == "installed" && status.target_version != inspected->version) {
      status = idleStatus();
    }
    status.installed_version = inspected->version;
  }
  return {status, Error()};
}

std::optional<Outcome> Client::operationRunning(const std::optional<userRecord>& record) const {
  if (record && !finished(*record)) {
    // Only the machine's own word that the earlier operation ended lets a
    // new one begin; "idle" could mean the helper never saw it.
    auto [earlier, err] = ops_->MachineStatus(record->request.operation_id);
    if (err || (earlier.state != "installed" && earlier.state != "not_installed")) {
      return Outcome{unknownStatus(), macnative::ErrReconcile()};
    }
  }
  auto [machine, machine_err] = ops_->MachineStatus("");
  if (machine_err) return Outcome{unknownStatus(), machine_err};
  if (activeMachineState(machine.state) || machine.state == "unknown") {
    const std::string own = record ? record->request.operation_id : std::string();
    return Outcome{othersAbandoned(std::move(machine), own), maintenance::ErrInProgress()};
  }
  return std::nullopt;
}

userRecord Client::pendingRecord(const maintenance::Request& request,
                                 const macnative::Package& package,
                                 const macnative::Installed& inspected) const {
  userRecord next;
  next.request = request;
  next.manifest_digest = package.manifest_digest;
  next.previous_version = inspected.version;
  next.created_at = config::instantOf(clock_->Now());
  next.status = pendingStatus();
  next.status.operation_id = request.operation_id;
  next.status.target_version = request.version;
  return next;
}

Outcome Client::Apply(const Context& ctx, const updatecheck::Release& release) const {
  if (!opts_.Terminal && !opts_.Agent) return {manualStatus(), ErrLocalTerminalRequired()};
  if (release.platform != "darwin" || !release.automatic_eligible) {
    return {manualStatus(), macnative::ErrProtection()};
  }
  // The helper serves the user who asked; root as the owner is refused there,
  // so it is refused here before anything is downloaded or recorded.
  const uid_t owner = ops_->RealUID();
  if (owner == 0) return {manualStatus(), ErrRootUser()};
  auto id = maintenance::NewOperationID();
  if (!id) return {unknownStatus(), id.error()};

  maintenance::Request request{std::string(maintenance::kRequestSchemaV2),
                               "update",
                               *id,
                               release.version,
                               release.sha256,
                               release.size,
                               static_cast<int64_t>(owner)};
  if (!maintenance::ValidateRequest(request) ||
      release.package_path != expectedPackagePath(release.version)) {
    return {manualStatus(), maintenance::ErrInvalidRequest()};
  }

  const Context bounded = ctx.WithTimeout(kOperationLimit);
  if (opts_.Agent) {
    if (auto ready = ops_->Ready(bounded); !ready) return {manualStatus(), ready.error()};
  }
  auto inspected = ops_->Inspect(bounded);
  if (!qualifies(inspected)) return {manualStatus(), macnative::ErrProtection()};

  auto held = lock();
  if (!held) return {unknownStatus(), held.error()};
  auto record = load();
  if (!record) return {unknownStatus(), record.error()};
  if (auto running = operationRunning(*record)) return *running;

  if (auto cleared = clearStage(); !cleared) return {unknownStatus(), cleared.error()};
  auto folder = dir();
  if (!folder) return {unknownStatus(), folder.error()};
  const std::string staging = *folder + "/staging";
  if (auto mk = sys::EnsureDir(staging, 0700); !mk) return {unknownStatus(), mk.error()};
  auto package = ops_->Stage(bounded, staging, request);
  if (!package) return {manualStatus(), package.error()};
  if (package->version != request.version || package->sha256 != request.sha256 ||
      package->size != request.size) {
    return {manualStatus(), macnative::ErrPayload()};
  }

  userRecord next = pendingRecord(request, *package, *inspected);
  if (auto saved = save(next); !saved) return {unknownStatus(), saved.error()};
  return launch(bounded, next, request);
}

Outcome Client::Reconcile(const Context& ctx) const {
  if (!opts_.Terminal && !opts_.Agent) return {manualStatus(), ErrLocalTerminalRequired()};
  const uid_t owner = ops_->RealUID();
  if (owner == 0) return {manualStatus(), ErrRootUser()};
  const Context bounded = ctx.WithTimeout(kOperationLimit);
  if (opts_.Agent) {
    if (auto ready = ops_->Ready(bounded); !ready) return {manualStatus(), ready.error()};
  }
  auto held = lock();
  if (!held) return {unknownStatus(), held.error()};
  auto record = load();
  if (!record) return {unknownStatus(), record.error()};
  if (!*record) return {idleStatus(), Error()};
  // Status runs with the lock still held, so its clearing of an old stage
  // is skipped here, as in every operation that holds the lock.
  if (finished(**record)) return Status(bounded);
  auto active = ops_->Active(bounded, (*record)->launcher);
  if (!active) return {unknownStatus(), active.error()};
  if (*active) return {busyStatus(), maintenance::ErrInProgress()};
  maintenance::Request request;
  request.schema_version = std::string(maintenance::kRequestSchemaV2);
  request.action = "reconcile";
  request.operation_id = (*record)->request.operation_id;
  request.owner_uid = static_cast<int64_t>(owner);
  return launch(bounded, **record, request);
}

std::optional<Outcome> Client::launchRefused(userRecord& record, const maintenance::Status& answer,
                                             const Error& err, bool reconcile) const {
  // Nothing was installed: the record is finished, so the next update need
  // not wait for a reconcile of an operation the helper never began.
  auto recordRefused = [&]() -> quinda::Status {
    record.status = refusedStatus();
    record.status.operation_id = record.request.operation_id;
    record.status.target_version = record.request.version;
    return save(record);
  };
  if (err && approvalRefused(err)) {
    if (reconcile) return Outcome{unknownStatus(), err};
    if (auto saved = recordRefused(); !saved) return Outcome{unknownStatus(), saved.error()};
    return Outcome{record.status, err};
  }
  if (Error untouched = reconcile ? Error() : untouchedReason(answer, err)) {
    // The helper's exit error says only that it refused; the answer says why.
    if (auto saved = recordRefused(); !saved) return Outcome{unknownStatus(), saved.error()};
    return Outcome{answer, untouched};
  }
  return std::nullopt;
}

void Client::settleIdle(const Context& ctx, const userRecord& record, maintenance::Status& status,
                        Error& err) const {
  // The helper knows nothing of the operation: it never ran, or it ran
  // before the helper recorded anything. Only an installation still at
  // the version the update started from proves nothing was installed.
  auto inspected = ops_->Inspect(ctx);
  if (inspected && inspected->verified && inspected->version == record.previous_version) {
    status.state = "not_installed";
    status.reason = "unchanged";
    status.installed_version = inspected->version;
    err = Error();
  } else {
    status = unknownStatus();
    err = macnative::ErrReconcile();
  }
}

Outcome Client::launch(const Context& ctx, userRecord& record,
                       const maintenance::Request& request) const {
  const macnative::StartCallback started =
      [this, &record](const maintenance::ProcessIdentity& id) -> quinda::Status {
    record.launcher = id;
    return save(record);
  };
  auto [answer, err] = ops_->Launch(ctx, opts_.ErrorWriter, started, request);
  const bool reconcile = request.action == "reconcile";
  if (auto refused = launchRefused(record, answer, err, reconcile)) return *refused;
  // The launchers' empty status carries the schema too; only a record that
  // validates is an answer from the helper.
  maintenance::Status status = maintenance::ValidStatus(answer) ? answer : unknownStatus();
  // An earlier client kept the helper's untouched "unavailable" answer to the
  // update as an unfinished record; while a removal is recorded the helper
  // answers a reconcile the same way, so neither would ever end the record.
  // Both answers name no operation: like "idle", only the installation can
  // settle it.
  const bool untouched_again = reconcile && status.state == "unavailable" && !status.operation_id &&
                               record.status.state == "unavailable" && !record.status.operation_id;
  if (untouched_again) {
    auto inspected = ops_->Inspect(ctx);
    if (!inspected || !inspected->verified || inspected->version != record.previous_version) {
      return {record.status, err ? err : macnative::ErrReconcile()};
    }
    status = refusedStatus();
    status.operation_id = record.request.operation_id;
    status.target_version = record.request.version;
    status.installed_version = inspected->version;
    err = Error();
  }
  if (reconcile && status.state == "idle") settleIdle(ctx, record, status, err);
  record.status = status;
  if (auto saved = save(record); !saved) return {unknownStatus(), macnative::ErrReconcile()};
  if (status.state == "installed") (void)clearStage();
  return {status, err};
}

}  // namespace quinda::macupdate
