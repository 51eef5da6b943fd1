// The user-side half of an update of the machine-wide installation.
//
// The client runs with the user's rights and never changes the installation
// itself: it checks that the running program is the official, verified
// installation, downloads and verifies the pinned package into the user's
// staging folder, keeps the user maintenance record (record.hpp) and has the
// maintenance helper install it, through sudo in a terminal or through the
// administrator prompt for an agent. An outcome it could not watch to the end
// is recorded as unknown and settled later by Reconcile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/environment.hpp"
#include "internal/macnative/download.hpp"
#include "internal/macnative/installed.hpp"
#include "internal/macnative/launch.hpp"
#include "internal/macnative/native.hpp"
#include "internal/macupdate/record.hpp"
#include "internal/maintenance/request.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/lock.hpp"
#include "internal/updatecheck/feed.hpp"

namespace quinda::macupdate {

inline constexpr std::string_view kOfficialExecutable = "/usr/local/bin/quinda";
inline constexpr std::chrono::seconds kStatusLimit{3};
inline constexpr std::chrono::seconds kOperationLimit{900};
// A finished record's stage is removed once it is this old.
inline constexpr std::chrono::seconds kStageLifetime{604800};

// "/downloads/v" + version + "/quinda_" + version + "_macos.pkg"
std::string expectedPackagePath(std::string_view version);

// The statuses the client makes itself.
maintenance::Status manualStatus();
maintenance::Status unknownStatus();
maintenance::Status idleStatus();
maintenance::Status busyStatus();
maintenance::Status pendingStatus();
maintenance::Status refusedStatus();

struct Options {
  std::string RunningVersion;  // a leading "v" is ignored when compared
  std::string RunningCommit;   // carried, not used
  // The running program's path; the process's own executable when empty.
  std::string Executable;
  bool Terminal = false;  // approval through sudo in a terminal
  bool Agent = false;     // approval through the desktop administrator prompt
  // Receives the approval step's messages (sudo's standard error), already
  // made safe for a terminal; dropped when empty.
  macnative::DiagnosticsWriter ErrorWriter;
  // Where HOME and XDG_CACHE_HOME are read; the process environment when empty.
  httpx::Environment Env;
};

// The machine as the client sees it. Production uses the macOS launchers,
// inspection and download (NewPlatform); tests replace single operations.
class platformOps {
 public:
  virtual ~platformOps() = default;
  // Whether the recorded launcher (pid 0: any launcher-like process) still runs.
  virtual Result<bool> Active(const Context& ctx, const maintenance::ProcessIdentity& launcher) = 0;
  virtual Result<macnative::Installed> Inspect(const Context& ctx) = 0;
  // The terminal or the desktop launcher; approval errors come back as the
  // client's own (ErrApprovalCanceled, ErrDesktopApprovalUnavailable).
  virtual std::pair<maintenance::Status, Error> Launch(const Context& ctx,
                                                       const macnative::DiagnosticsWriter& err,
                                                       const macnative::StartCallback& started,
                                                       const maintenance::Request& request) = 0;
  // The helper's status.json for that operation (empty: any), without a lock.
  virtual std::pair<maintenance::Status, Error> MachineStatus(std::string_view operation_id) = 0;
  virtual quinda::Status Ready(const Context& ctx) = 0;
  virtual Result<macnative::Package> Stage(const Context& ctx, const std::string& staging,
                                           const maintenance::Request& request) = 0;
  // The user every request names as its owner: the process's real user.
  virtual uid_t RealUID() = 0;
};

// Where the production platform finds the machine; the defaults are the
// real one.
struct PlatformSettings {
  bool agent = false;
  macnative::LaunchSettings launch;
  macnative::NativeSettings native;
  uid_t machine_owner = 0;  // who must own the helper's state files
  const WallClock* clock = nullptr;
};
std::shared_ptr<platformOps> NewPlatform(PlatformSettings settings);

// What acquiring the cleanup guard created, with its identity then.
struct CleanupPath {
  std::string Path;
  sys::FileInfo Identity;
};

class CleanupGuard;

class Client {
 public:
  // The production client: the macOS platform for Options::Agent, the wall clock.
  static Client New(Options options);
  // The same over another platform and clock (tests).
  static Client NewWith(Options options, std::shared_ptr<platformOps> ops,
                        const WallClock* clock = nullptr);

  // What became of the last update: at most 3 s, never starts the helper.
  std::pair<maintenance::Status, Error> Status(const Context& ctx) const;
  // Stages, verifies, records and has the helper install one release.
  std::pair<maintenance::Status, Error> Apply(const Context& ctx,
                                              const updatecheck::Release& release) const;
  // Settles an unfinished operation through the helper.
  std::pair<maintenance::Status, Error> Reconcile(const Context& ctx) const;
  // The uninstall's guard; the lock is released again on failure.
  Result<std::unique_ptr<CleanupGuard>> AcquireCleanup(const Context& ctx) const;

  // The user maintenance state, for the operations above and their tests.
  Result<std::string> dir() const;
  // The user maintenance lock, held until the returned lock is released.
  Result<std::shared_ptr<sys::FileLock>> lock() const;
  // The record; nullopt when the folder or the file does not exist.
  Result<std::optional<userRecord>> load() const;
  quinda::Status save(const userRecord& record) const;
  quinda::Status clearStage() const;
  void cleanupExpired(const std::optional<userRecord>& record) const;

  std::pair<maintenance::Status, Error> launch(const Context& ctx, userRecord& record,
                                               const maintenance::Request& request) const;

  const Options& options() const { return opts_; }
  platformOps& ops() const { return *ops_; }

 private:
  Client(Options options, std::shared_ptr<platformOps> ops, const WallClock* clock);
  bool qualifies(const Result<macnative::Installed>& inspected) const;
  // Apply's steps: the answer while an earlier operation or the machine is
  // still at work (nullopt when neither is), and the record of the update
  // about to be handed to the helper.
  std::optional<std::pair<maintenance::Status, Error>> operationRunning(
      const std::optional<userRecord>& record) const;
  userRecord pendingRecord(const maintenance::Request& request, const macnative::Package& package,
                           const macnative::Installed& inspected) const;
  // launch's steps: the answer when the helper was refused or left the
  // update untouched (the record then finished as refused), and a reconcile
  // the helper knows nothing of, settled by the installation.
  std::optional<std::pair<maintenance::Status, Error>> launchRefused(
      userRecord& record, const maintenance::Status& answer, const Error& err,
      bool reconcile) const;
  void settleIdle(const Context& ctx, const userRecord& record, maintenance::Status& status,
                  Error& err) const;

  Options opts_;
  std::shared_ptr<platformOps> ops_;
  const WallClock* clock_;
};

// Keeps updates of this user out while the uninstall removes the user's
// data: holds the user maintenance lock until Close and re-checks, on each
// Validate, that the lock file is unchanged and that neither the user record
// nor the helper shows an unfinished operation.
class CleanupGuard {
 public:
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  ~CleanupGuard() { Close(); }

  // ErrState() for a changed or unprivate lock file; ErrInProgress() while a
  // launcher or the helper is at work; ErrReconcile() for an unfinished
  // record; read errors and the context's error unchanged.
  quinda::Status Validate(const Context& ctx);
  std::vector<CleanupPath> CreatedPaths() const { return created_; }
  // Releases the lock if held; later calls do nothing.
  void Close();

 private:
  friend class Client;
  explicit CleanupGuard(Client client) : client_(std::move(client)) {}

  Client client_;
  std::shared_ptr<sys::FileLock> release_;
  std::string path_;
  sys::FileInfo identity_;
  std::vector<CleanupPath> created_;
};

// A private path: not a link, a 0700 folder or a 0600 regular file as
// expected, owned by the real uid of this process.
bool owned(const sys::FileInfo& info);
bool privatePath(const sys::FileInfo& info, bool folder);

// The running process's executable as the platform reports it; empty when
// it cannot.
std::string processExecutable();

}  // namespace quinda::macupdate
