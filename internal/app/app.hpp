// The application object: one per process. It holds the standard streams, the
// values of the persistent flags, the one result writer, the list of
// background work and the services that are made on first use, and it builds
// and runs the command tree.
//
// Fields that hold functions may be set before Execute to put another
// implementation in place of the production one; empty means production.
// Nothing heavy is made before a command asks for it, so `version` and
// `--help` never touch the configuration, the keychain or the network.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/shell/prompts.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/runtime.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"
#include "internal/output/writer.hpp"
#include "internal/updatecheck/service.hpp"

namespace quinda::uninstall {
class Service;
}  // namespace quinda::uninstall

namespace quinda::app {

// The update client as the update commands and agent tools reach it
// (update/maintenance.hpp).
class updateMaintenanceClient;

// Build values of this release: "dev", "unknown", "unknown" unless the entry
// point copies stamped values over them before anything runs.
extern std::string buildVersion;
extern std::string buildCommit;
extern std::string buildDate;

// Command annotations read across the tree.
inline constexpr const char* kOutputKind = "quinda.output-kind";
inline constexpr const char* kHelpGroup = "quinda.help-group";

// A held installation usage gate lease.
class installationGuard {
 public:
  virtual ~installationGuard() = default;
  virtual Status Close() = 0;
  // Checks that the held gate is still the one at its path.
  virtual Status Validate() = 0;
};

// Takes the installation gate: a guard, or null with no error when the gate is
// skipped, or an error.
using installationLeaseFunc =
    std::function<Result<std::unique_ptr<installationGuard>>(const Context& ctx)>;

// The list of background work of one run: work that may outlive a command's
// run step registers here, and the run waits for it before the leases go.
class commandWork {
 public:
  // A done step to run exactly once when the task ends, and whether the task
  // may start; after finish no task may start.
  std::pair<std::function<void()>, bool> begin();
  // Closes the list and waits for every registered task to end.
  void finish();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  bool closed_ = false;
  size_t tasks_ = 0;
};

// What credential resolution says about a saved login, for `capabilities`:
// the source name (empty on an error) and the error, if any.
struct credentialLookup {
  std::string source;
  Error err;
  // The lookup was ended by an interrupt: there is no answer to tell, so the
  // command ends as interrupted instead of calling the credential unavailable.
  bool Interrupted() const { return err && err.Is(Canceled()); }
};
using credentialResolverFunc = std::function<credentialLookup(
    const std::string& name, const config::Profile& v1, const config::ProfileV2* v2)>;

class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::shared_ptr<InputStream> In;
  std::shared_ptr<output::Sink> Out;
  std::shared_ptr<output::Sink> Err;
  std::string Profile;
  std::string Repo;
  std::string Remote;
  std::string OutputMode = "auto";
  bool UnsafeTTY = false;

  // The process arguments after the program name; Execute reads them when it
  // is given no list.
  std::vector<std::string> processArgs;
  // Folder of the per-user usage lease; empty: the configuration folder.
  std::string usageDirectory;
  // Takes the installation gate; empty: the platform acquisition.
  installationLeaseFunc installationLease;
  // The path the program was started by; empty: what the system reports.
  std::function<std::optional<std::string>()> executablePath;
  // Set by the new-login step of `context use`: a sign-in keeps the default login.
  bool preserveLoginDefault = false;
  // Loads the runtime configuration; empty: config::LoadRuntime.
  std::function<Result<config::RuntimeConfig>()> runtimeLoader;
  // Resolves a login's credential; empty: the credential store's resolution.
  credentialResolverFunc credentialResolver;
  // The quiet update check after a successful command; empty: the update
  // notice (update/notice.hpp).
  std::function<void(cli::Command&)> quietUpdate;
  // Reads an environment variable; empty: the process environment.
  std::function<std::optional<std::string>(const std::string&)> environment;
  // The release check service and the two update clients (the command's,
  // approved in a terminal, and the agents', approved at the desktop prompt),
  // each made once on first use under updatesMu; one placed here before
  // the first command runs is kept.
  std::shared_ptr<const updatecheck::Service> updates;
  std::shared_ptr<updateMaintenanceClient> maintenance;
  std::shared_ptr<updateMaintenanceClient> agentMaintenance;
  std::mutex updatesMu;
  // The user the uninstall runs as; empty: the process's real user.
  std::function<uid_t()> uninstallUID;
  // The uninstall service, made once on first use; one set beforehand is kept.
  std::shared_ptr<const uninstall::Service> uninstall;
  std::once_flag uninstallOnce;
  // Whether bytes are a valid agent connection file (none: an error); set by
  // the assembly, which knows the connection-file format of the mcp group.
  std::function<Status(std::string_view bytes)> connectionFileCheck;

  // Builds the tree, runs one command with args (else processArgs) under ctx,
  // waits for background work and releases the leases; gives the command's
  // error.
  Status Execute(const Context& ctx, std::optional<std::vector<std::string>> args = std::nullopt);
  // The finished root command; called once per Execute.
  std::unique_ptr<cli::Command> Root();

  // The one result writer, made by Root.
  const output::Writer& writer() const { return writer_; }
  // Registers background work with this run's list (an App without a list
  // counts as an open list whose done step does nothing).
  std::pair<std::function<void()>, bool> beginWork();

  // --- guards ---------------------------------------------------------------
  // Wraps the run steps of every state-using command; gives the release step.
  std::function<void()> guardCommands(cli::Command& root);
  Result<std::unique_ptr<installationGuard>> acquireInstallation(const Context& ctx);
  // The folder of the per-user lease.
  Result<std::string> usageRoot() const;

  // --- output-mode check ----------------------------------------------------
  Status validateOutput(cli::Command& cmd);
  // The API commands' own check of raw output against their options; passes
  // until those commands define one.
  Status validateAPIOutput(cli::Command& cmd, const std::string& mode);

  // --- prompts --------------------------------------------------------------
  Result<std::string> choosePrompt(const std::string& title,
                                   const std::vector<promptChoice>& choices, const std::string& def,
                                   bool required);
  Result<std::string> choose(const std::string& title, const std::vector<promptChoice>& choices,
                             const std::string& def);
  Status confirm(const std::string& action, bool yes);
  Status setupResult(const std::string& command, json::Value data, const std::string& sentence,
                     const model::Context& context, const std::vector<std::string>& warnings);

  // --- local permission check -----------------------------------------------
  // None when the login's policy allows the risk class, else
  // "local_policy_denied" (exit 4).
  Status authorize(const config::Profile& login, std::string_view risk_class) const;

  // --- commands -------------------------------------------------------------
  std::unique_ptr<cli::Command> capabilitiesCommand();
  std::unique_ptr<cli::Command> versionCommand();
  std::unique_ptr<cli::Command> completionCommand();
  std::unique_ptr<cli::Command> mcpCommand();
  std::unique_ptr<cli::Command> updateCommand();
  std::unique_ptr<cli::Command> uninstallCommand();
  // Runs after a successful command; never fails it.
  void quietUpdateCheck(cli::Command& cmd);

  // --- changes made ---------------------------------------------------------
  // Notes that Bitbucket accepted a change during this run, with the read
  // commands that show it (the last one noted is kept). A run that fails
  // afterwards for want of a record of its own, as when its result cannot be
  // written, then reports that change as made (changeResultLost).
  void noteChange(std::vector<std::string> readCommands);
  // For the rest of the run no change is noted: a command that reports each
  // change where it happens (the agent server) keeps none for its end.
  void reportChangesPerCall();
  // Notes that this run saved local state (a login, a binding, a connection
  // file), with the sentence that says what: "The repository binding was
  // saved: ...". A run whose result then cannot be written says that
  // sentence with its record (output::SavedButNotShown), and one whose reader
  // has gone says it instead of ending quietly. A command that tells its
  // save itself when its result fails notes none.
  void noteSaved(std::string sentence);

  std::optional<std::string> getenv(const std::string& name) const;
  Result<config::RuntimeConfig> loadRuntime() const;
  credentialLookup resolveCredential(const std::string& name, const config::Profile& v1,
                                     const config::ProfileV2* v2) const;

 private:
  output::Writer writer_;
  std::shared_ptr<commandWork> commandWork_;
  std::mutex changesMu_;
  std::optional<std::vector<std::string>> change_;
  std::optional<std::string> saved_;
  bool changesPerCall_ = false;
  std::unique_ptr<SinkOutput> tree_out_;
  std::unique_ptr<SinkOutput> tree_err_;
};

// Renders a failure once with a fresh writer in the mode and --unsafe-tty that
// flag parsing left in the App, and gives the process exit code for it.
int reportFailure(const App& app, const Error& err);

// A failure that needs no words, such as an agent server stopped by a signal
// from its host: reportFailure writes nothing for it, and the exit code is
// still the one of cause.
Error unreportedFailure(Error cause);

}  // namespace quinda::app
