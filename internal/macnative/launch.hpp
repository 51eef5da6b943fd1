// Starting the maintenance helper from the command-line program: the rules
// the terminal launcher, the administrator-prompt launcher and the removal
// session share.
//
// The helper always runs from its one fixed path under the install root,
// through a privilege tool at its fixed path, with exactly the three-entry
// child environment; it is checked (ownership of the path, code signature)
// before anything runs with privileges, and once started it is never stopped
// by this program: when the caller's context ends first the outcome is
// reported as needing reconciliation.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/environment.hpp"
#include "internal/macnative/process.hpp"
#include "internal/macpackage/verify.hpp"
#include "internal/maintenance/request.hpp"
#include "internal/sys/process.hpp"

namespace quinda::macnative {

inline constexpr std::string_view kHelperPath =
    "/Library/Application Support/Quinda/quinda-maintenance";

// "macOS administrator approval was canceled or unavailable": nothing was started.
const Error& ErrApproval();
// "desktop administrator approval is unavailable; use a local Mac terminal".
const Error& ErrDesktopUnavailable();

// Where the launchers find the machine; production uses the defaults.
struct LaunchSettings {
  std::string root = "/";  // install root put in front of the helper path
  std::string sudo = "/usr/bin/sudo";
  std::string osascript = "/usr/bin/osascript";
  std::string console = "/dev/console";
  macpackage::VerifySettings verify;
  std::shared_ptr<ProcessTable> processes = SystemProcessTable();
  std::function<uid_t()> real_uid;  // the real user of this process when empty
  httpx::Environment env;           // the process environment when empty
  uid_t protected_owner = 0;        // who must own the helper path and its folders

  // The helper's path as the system calls see it.
  std::string HelperPath() const;
  uid_t RealUid() const;
  std::optional<std::string> Getenv(std::string_view name) const;
};

// Receives the standard error of sudo and the helper, already made safe for
// a terminal, one line at a time.
using DiagnosticsWriter = std::function<void(std::string_view)>;

// Told the launcher process's identity right after it started; an error
// leaves the helper running and the outcome open.
using StartCallback = std::function<quinda::Status(const ProcessIdentity&)>;

// The shape the update client calls either launcher through.
using LaunchFunction = std::function<std::pair<maintenance::Status, Error>(
    const Context&, const DiagnosticsWriter&, const StartCallback&, const maintenance::Request&)>;

// Asks sudo to confirm the user's credentials (interactive: "-v"; else
// "-n", "-v"), killed when the context ends. ErrApproval() for any failure and
// for a context that ended by the time it returned.
quinda::Status approve(const Context& ctx, const LaunchSettings& settings, bool interactive,
                       const DiagnosticsWriter& diagnostics);

// The path checks before anything privileged runs: Protected, then the
// helper's signature and architectures.
quinda::Status checkHelper(const Context& ctx, const LaunchSettings& settings);

// Whether a launcher recorded earlier (pid 0: any launcher-like process)
// may still run, so an open outcome is not reconciled under its feet.
Result<bool> LauncherActive(const Context& ctx, const LaunchSettings& settings,
                            const ProcessIdentity& recorded);

namespace detail {

// A child that runs on after the caller stopped waiting: its standard input
// is given whole up front, its standard output kept up to a cap (a write that
// would pass the cap is refused whole and ends the copying), its standard
// error forwarded line by line through the terminal sanitiser.
struct Finished {
  Error wait_error;  // the exit error, or the copy error; empty for a clean exit
  std::string out;
  std::string err;  // collected when no diagnostics writer forwards it
};

struct Watched {
  bool started = false;
  Error error;  // not started: the start error; started: ErrReconcile()
  Finished finished;
};

// Starts exec, reports its identity, and waits for it or for the context.
Watched runWatched(const Context& ctx, const LaunchSettings& settings, const sys::ExecSpec& exec,
                   const std::string& stdin_bytes, std::size_t out_cap, std::size_t err_cap,
                   const DiagnosticsWriter& diagnostics, const StartCallback& started);

// The caller's diagnostics writer as the tasks that outlive a launch see it:
// once shut (when the caller stops waiting), later lines are dropped, so a
// helper that runs on never writes through a writer that has gone.
class GatedDiagnostics {
 public:
  explicit GatedDiagnostics(DiagnosticsWriter writer) : writer_(std::move(writer)) {}
  void Write(std::string_view text);
  // Waits for a write in progress; no write reaches the writer afterwards.
  void Shut();

 private:
  std::mutex mu_;
  DiagnosticsWriter writer_;
};

// Forwards sanitised lines of a stream to the gate until end of input.
void forwardLines(int fd, GatedDiagnostics& diagnostics);

}  // namespace detail

}  // namespace quinda::macnative
