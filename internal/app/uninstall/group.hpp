// The `uninstall` command: a preview of what an uninstallation concerns
// (--dry-run), the removal of this user's data (--data-only), or the removal
// of the whole installation with this user's data through the maintenance
// helper. The command takes every lease it needs itself; it runs on the
// group's dependency record, which productionUninstallDependencies fills for
// the program and a test fills with its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/macnative/launch.hpp"
#include "internal/maintenance/removal.hpp"
#include "internal/output/sink.hpp"
#include "internal/uninstall/service.hpp"
#include "internal/usage/usage.hpp"

namespace quinda::app {

// The update cleanup guard: the user maintenance lock, held while the user's
// data is removed, and its re-check.
class cleanupUpdateGuard {
 public:
  virtual ~cleanupUpdateGuard() = default;
  virtual void Close() = 0;
  virtual std::vector<usage::CreatedPath> CreatedPaths() const = 0;
  virtual Status Validate(const Context& ctx) = 0;
};

// The helper's removal session of a full uninstall.
class removalSession {
 public:
  virtual ~removalSession() = default;
  virtual Status Close() = 0;
  virtual Result<maintenance::RemovalStatus> Commit(const Context& ctx) = 0;
  virtual Result<maintenance::RemovalStatus> Ready() = 0;
};

// What the user-data cleanup reaches outside the uninstall package.
struct cleanupRuntime {
  std::string platform = "darwin";
  std::function<Status(const Context&)> processes;
  std::function<Result<std::unique_ptr<cleanupUpdateGuard>>(const Context&)> update;
  std::function<Status(const Context&, const std::vector<uninstall::CredentialStore>&)> credentials;
};

// What a full uninstall needs of the helper.
struct removalRuntime {
  std::function<Result<maintenance::RemovalRequest>(const Context&)> prepare;
  std::function<Result<std::unique_ptr<removalSession>>(
      const Context&, const maintenance::RemovalRequest&, bool interactive, output::Sink& err)>
      start;
};

struct uninstallDependencies {
  // The user the command runs as.
  std::function<uid_t()> uid;
  // The uninstall service of the application object.
  std::function<std::shared_ptr<const uninstall::Service>()> service;
  // A fresh cleanup runtime for each run.
  std::function<cleanupRuntime()> cleanup;
  std::function<removalRuntime()> removal;
  // Shows the preview on the error stream and asks to confirm the action.
  std::function<Status(const Context&, const std::string& action, const std::string& preview)>
      confirm;
};

uninstallDependencies productionUninstallDependencies(App& app);

// The standard removal steps over the given machine: the installed release
// inspected, this process named as the caller, and the helper's session
// started through sudo.
removalRuntime nativeRemovalRuntimeFor(const macnative::LaunchSettings& settings);

// The application's one uninstall service, made on first use (a service set
// on the application beforehand is kept).
std::shared_ptr<const uninstall::Service> uninstallService(App& app);

struct uninstallFlags {
  bool dry_run = false;
  bool data_only = false;
  bool yes = false;
  std::vector<std::string> connection_files;
};

Status runUninstall(App& app, const Context& ctx, const uninstallFlags& flags,
                    const uninstallDependencies& deps);

// A confirmed removal: data-only (full false) or the whole installation.
Status cleanupSelected(App& app, const Context& ctx, const std::vector<std::string>& files,
                       bool yes, bool full, const uninstallDependencies& deps);

// The dry-run text and the confirmation preview.
std::string uninstallText(const uninstall::Inventory& inv);
std::string cleanupPreviewText(const uninstall::CleanupPlan& plan);

// The error records of a failed cleanup and of a failed full removal.
Error cleanupFailure(const Error& err, const uninstall::CleanupResult& result);
Error fullRemovalFailure(const Error& err, const uninstall::CleanupResult* user,
                         const maintenance::RemovalStatus* status, bool committed);

std::unique_ptr<cli::Command> uninstallCommand(App& app, uninstallDependencies deps);

}  // namespace quinda::app
