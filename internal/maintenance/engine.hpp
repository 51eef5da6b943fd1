// The maintenance helper's engines and the machine state they share.
//
// One Engine serves one helper run: Run installs a pinned release or
// reconciles an unfinished one, RunRemoval removes the installation in five
// recorded phases. Both take the helper lock in the maintenance folder and a
// lease on the installation usage gate first, read their records before they
// write anything, and record every step, so a stopped run can be judged by
// the next one. The system work is behind NativeOps and RemovalNativeOps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/maintenance/records.hpp"
#include "internal/maintenance/removal.hpp"
#include "internal/maintenance/request.hpp"
#include "internal/sys/lock.hpp"

namespace quinda::maintenance {

inline constexpr std::string_view kOperationSchema = "quinda.maintenance-operation.v1";
inline constexpr std::string_view kRemovalRecordSchema = "quinda.removal-operation.v1";
inline constexpr std::chrono::seconds kRunLimit{900};
inline constexpr std::size_t kStatusFileCap = 1024;
inline constexpr std::size_t kMaxSnapshotEntries = 2048;
inline constexpr uint32_t kDirectoryModeFlag = 2147483648u;

// One file or folder a removal will take away, as it was snapshotted.
struct RemovalEntry {
  std::string path;  // logical absolute path
  bool directory = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t parent_device = 0;
  uint64_t parent_inode = 0;
  uint32_t mode = 0;  // permission bits, plus kDirectoryModeFlag for a folder
  int64_t size = 0;
  int64_t modified = 0;  // nanoseconds since the Unix epoch
  std::string sha256;    // files only

  friend bool operator==(const RemovalEntry&, const RemovalEntry&) = default;
};

struct RemovalSnapshot {
  Installed installed;
  std::vector<RemovalEntry> entries;

  friend bool operator==(const RemovalSnapshot&, const RemovalSnapshot&) = default;
};

// The system operations of the update engine.
class NativeOps {
 public:
  virtual ~NativeOps() = default;
  virtual Result<ProcessIdentity> CurrentProcess() = 0;
  // Downloads and verifies the pinned package into staging/package.pkg.
  virtual Result<Package> FetchAndVerify(const Context& ctx, const std::string& staging,
                                         const Request& request) = 0;
  virtual Result<Installed> InspectInstalled(const Context& ctx) = 0;
  // Runs the system installer; `started` hears its identity before the wait.
  virtual quinda::Status Install(
      const Context& ctx, const std::function<quinda::Status(const ProcessIdentity&)>& started,
      const Package& package) = 0;
  // pid 0: whether any process named "installer" runs.
  virtual Result<bool> ProcessActive(const Context& ctx, const ProcessIdentity& id) = 0;
};

// The system operations of the removal engine.
class RemovalNativeOps {
 public:
  virtual ~RemovalNativeOps() = default;
  virtual quinda::Status CheckRemovalProcesses(const Context& ctx, int64_t owner_uid,
                                               const ProcessIdentity& caller) = 0;
  virtual quinda::Status FinalizeRemoval(const Context& ctx) = 0;
  virtual quinda::Status ForgetRemovalReceipt(const Context& ctx) = 0;
  virtual Result<RemovalSnapshot> InspectRemoval(const Context& ctx, int64_t owner_uid,
                                                 const ProcessIdentity& caller) = 0;
  virtual quinda::Status RemoveRemovalEntry(const Context& ctx, const RemovalEntry& entry) = 0;
  virtual quinda::Status VerifyRemovalAbsent(const Context& ctx) = 0;
  virtual quinda::Status VerifyRemovalReceiptAbsent(const Context& ctx) = 0;
  virtual quinda::Status VerifyRemovalSnapshot(const Context& ctx, bool allow_missing,
                                               const RemovalSnapshot& snapshot) = 0;
};

// A held lease on the installation usage gate.
class InstallationLease {
 public:
  virtual ~InstallationLease() = default;
  virtual quinda::Status Close() = 0;
  virtual quinda::Status Validate() = 0;
};

using AcquireInstallationFunc =
    std::function<Result<std::unique_ptr<InstallationLease>>(const Context&, bool exclusive)>;

struct Options {
  std::string StateDir;  // the maintenance folder, as the system calls see it
  std::shared_ptr<NativeOps> Native;
  int64_t ExpectedOwnerUID = 0;
  std::function<std::chrono::system_clock::time_point()> Now;
  AcquireInstallationFunc AcquireInstallation;
  std::shared_ptr<RemovalNativeOps> RemovalNative;
};

// The update operation record (operation.json).
struct Operation {
  std::string schema_version{kOperationSchema};
  Request request;
  int64_t owner_uid = 0;
  Installed previous;
  std::optional<Installed> observed;
  std::optional<Package> package;
  std::string phase;
  std::string reason;
  ProcessIdentity helper;
  ProcessIdentity installer;
  std::chrono::system_clock::time_point updated_at{};

  friend bool operator==(const Operation&, const Operation&) = default;
};

// The removal record (removal.json).
struct RemovalRecord {
  std::string schema_version{kRemovalRecordSchema};
  RemovalRequest request;
  RemovalSnapshot snapshot;
  std::string phase;
  std::vector<std::string> completed;

  friend bool operator==(const RemovalRecord&, const RemovalRecord&) = default;
};

// What the helper entry hands the removal engine: sends the first status and
// returns the control frame's record.
using ExchangeFunction =
    std::function<Result<RemovalControl>(const Context&, const RemovalStatus& first)>;

// The state-file writer: path, bytes, permission bits.
using WriteFunc =
    std::function<quinda::Status(const std::string&, std::string_view, unsigned perm)>;

class Engine {
 public:
  explicit Engine(Options opts);

  std::pair<Status, Error> Run(const Context& ctx, int64_t caller, const Request& request);
  std::pair<RemovalStatus, Error> RunRemoval(const Context& ctx, int64_t caller,
                                             const ExchangeFunction& exchange,
                                             const RemovalRequest& request);

  // Machine state: the records and the helper lock.
  Result<std::optional<Operation>> load() const;
  quinda::Status save(const Operation& op) const;
  Result<sys::FileLock> lock() const;
  quinda::Status prepareStage(const std::string& path) const;
  quinda::Status clearStage() const;
  Result<std::optional<RemovalRecord>> loadRemoval() const;
  quinda::Status saveRemoval(const RemovalRecord& record) const;

  std::string StagingDir() const { return opts_.StateDir + "/staging"; }
  const Options& Opts() const { return opts_; }

  // Replaceable for fault tests; AtomicWrite in production.
  WriteFunc write;

 private:
  uid_t owner() const { return static_cast<uid_t>(opts_.ExpectedOwnerUID); }
  std::chrono::system_clock::time_point now() const;
  Result<std::unique_ptr<InstallationLease>> installationLease(const Context& ctx,
                                                               bool exclusive) const;

  // Update engine steps.
  std::pair<Status, Error> runLocked(const Context& ctx, int64_t caller, const Request& request,
                                     InstallationLease& lease);
  // The release fetched and verified, the installation seen unchanged, then
  // installVerified; op is recorded as "fetching".
  std::pair<Status, Error> fetchVerified(const Context& ctx, Operation& op,
                                         InstallationLease& lease);
  // The installer run and its outcome observed; op is recorded as "installing".
  std::pair<Status, Error> installVerified(const Context& ctx, Operation& op);
  std::pair<Status, Error> reconcile(const Context& ctx, int64_t caller,
                                     const std::optional<Operation>& op, const Request& request);
  // settle_other: an installation that verifies as neither the previous nor
  // the target release ends the operation as not installed (a reconcile's
  // answer once the update's own processes are gone) instead of unknown.
  std::pair<Status, Error> observeTerminal(const Context& ctx, Operation& op, const Error& cause,
                                           bool settle_other = false);
  std::pair<Status, Error> uncertain(Operation& op, std::string_view reason, const Error& cause);
  void touch(Operation& op) const { op.updated_at = now(); }

  // Removal engine steps.
  std::pair<RemovalStatus, Error> runRemovalLocked(const Context& ctx,
                                                   const ExchangeFunction& exchange,
                                                   const RemovalRequest& request,
                                                   InstallationLease& lease);
  // The confirmed removal: the lease, the processes and the snapshot checked
  // again, then each phase not yet completed recorded and removed.
  std::pair<RemovalStatus, Error> removeConfirmed(const Context& ctx, const RemovalRequest& request,
                                                  InstallationLease& lease,
                                                  const std::optional<RemovalRecord>& initial,
                                                  RemovalRecord& record);
  Result<RemovalRecord> prepareRemoval(const Context& ctx,
                                       const std::optional<RemovalRecord>& initial,
                                       const RemovalRequest& request);
  quinda::Status removePhase(const Context& ctx, const RemovalRecord& record);

  Options opts_;
};

// The status the operation's owner (or anyone else) sees for a record.
Status statusFor(const Operation& op, int64_t caller);
// For an unfinished operation's owner: unknown / reconcile / process_unknown.
Status blockedStatus(const Operation& op, int64_t caller);

bool validInstalled(const Installed& i);
bool sameInstalled(const Installed& a, const Installed& b);
bool validPackage(const Package& p, const Request& r, const std::string& staging);
bool validIdentity(const ProcessIdentity& id);
bool terminalPhase(std::string_view phase);

// The operation record's compact JSON, and its strict reading with every
// acceptance rule; any refusal is ErrState().
Result<std::string> encodeOperation(const Operation& op);
Result<Operation> decodeOperation(std::string_view bytes, const std::string& staging);

// RFC 3339 in UTC with as many fractional digits as needed.
std::string formatTime(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view s);

// The removal record's rules (removal_record.cpp).
bool validRemovalSnapshot(const RemovalSnapshot& s);
bool fixedRemovalPath(std::string_view path);
Result<std::string> encodeRemovalRecord(const RemovalRecord& r);
quinda::Status removalRecordFits(const RemovalRecord& r);
Result<RemovalRecord> decodeRemovalRecord(std::string_view bytes);
json::Value RemovalSnapshotJSON(const RemovalSnapshot& s);
// Strict binding of a snapshot object; false on any undeclared or mistyped member.
bool bindRemovalSnapshot(const json::Value* v, RemovalSnapshot& out);

// The removal answers for a refusal before anything was recorded, and for a
// stop with or without a record (removal_engine.cpp).
std::pair<RemovalStatus, Error> removalPreflightFailure(std::string_view id, const Error& err);
std::pair<RemovalStatus, Error> removalStopped(std::string_view id,
                                               const std::optional<RemovalRecord>& record,
                                               const Error& err);

// Folders and files of the state (machine_state.cpp); every failure ErrState().
// With accept_narrowed, an existing folder of owner whose bits fall short of
// perm passes too (the lock's holder gives it its mode back).
quinda::Status EnsureDirectory(const std::string& path, unsigned perm, uid_t owner,
                               bool accept_narrowed = false);
quinda::Status AtomicWrite(const std::string& path, std::string_view bytes, unsigned perm);
quinda::Status SyncDirectory(const std::string& path);

}  // namespace quinda::maintenance
