/*
 * Puts two leases around the run step of each command that commandUsesState selects: first the
 * installation gate, then the per-user usage lease. guardCommands swaps in the wrapped steps and
 * returns one release step, which closes the leases in reverse order and belongs after the run,
 * once the background work counted by commandWork has ended. A refusal becomes an error record
 * through installationError or usageError. For a bad path, usageError takes its sentences from
 * unsafePathText, whose helpers name the path at fault and a way to mend it.
 */
#include "internal/app/shell/dispatch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/shell/installation.hpp"
#include "internal/bitbucket/recovery.hpp"
#include "internal/clierr/error.hpp"
#include "internal/clierr/local_save.hpp"
#include "internal/config/path.hpp"
#include "internal/installusage/gate.hpp"
#include "internal/usage/usage.hpp"

namespace quinda::app {
namespace {

// What one run holds; shared by the guarded run steps and the release step.
struct leaseHolders {
  // Members are destroyed in reverse order, so keeping this one first lets the user lease go
  // before the gate, as in the release step. It is null until the gate is taken, and stays null
  // when the gate is skipped off the official path.
  std::unique_ptr<installationGuard> installation;
  std::unique_ptr<usage::Lease> user;
};

std::string quoted(const std::string& path) {
  return bitbucket::recoveryQuote(path);
}

// The sentence that says how to put a file of the folder right: the lock
// file holds nothing and is made again; the journal is the uninstaller's.
std::string fileMend(const usage::PathFinding& f) {
  if (f.journal) {
    return "It is not a cleanup record Quinda can trust: inspect it, and move it away (mv " +
           quoted(f.path) + " " + quoted(f.path + ".old") +
           ") only if no quinda uninstall is under way.";
  }
  return "Remove it (rm " + quoted(f.path) +
         ") when no quinda command is running; Quinda makes it again, empty.";
}

// A folder reached through the user's own link: the link is what the user
// put there, so it is named, and mending it (or choosing another base) is
// the way out; another user's folder is never handed over to this one.
// Nothing for another problem, which is told as for any path.
std::optional<std::string> linkedFolderText(const usage::PathFinding& f) {
  using Problem = usage::PathFinding::Problem;
  const std::string& p = f.path;
  const std::string via = f.link + " is a symbolic link to " + f.linkTarget;
  const std::string mend = "Remove the link (rm " + quoted(f.link) +
                           ") or point it at a folder of your own (ln -sfn <folder> " +
                           quoted(f.link) +
                           "), or set XDG_CONFIG_HOME to a folder of your own, then try again.";
  if (f.problem == Problem::otherOwner) {
    // The wording depends on which folder is foreign. With a link to /srv/a/b and f.path equal to
    // it, the text runs on with "which belongs to"; with f.path /srv/a, it reads "and /srv/a on
    // the way to it belongs to", so the user learns which folder is the obstacle.
    return via + (p == f.linkTarget ? ", which" : ", and " + p + " on the way to it") +
           " belongs to another user (uid " + std::to_string(f.owner) +
           "), so what it holds is not yours and Quinda will not use it. " + mend;
  }
  if (f.problem == Problem::unreadable) {
    return via + ", which this user cannot reach (" + p + " cannot be read). " + mend;
  }
  return std::nullopt;
}

std::string missingPathText(const usage::PathFinding& f) {
  const std::string& p = f.path;
  // A target that differs from the path is a folder further down that is missing too. Both are
  // named, but one mkdir -p on the deeper target makes them together.
  if (!f.target.empty() && f.target != p) {
    return p + " does not exist, nor, below it, " + f.target +
           ", which holds the configuration folder. Create them (mkdir -p -m 0700 " +
           quoted(f.target) +
           ") or set XDG_CONFIG_HOME to a folder that exists, then try "
           "again.";
  }
  return p + " does not exist. Create it (mkdir -p -m 0700 " + quoted(p) +
         ") or set XDG_CONFIG_HOME to a folder that exists, then try again.";
}

std::string otherOwnerText(const usage::PathFinding& f, bool file) {
  const std::string& p = f.path;
  // Files are settled before folders because the advice differs: a foreign journal is only moved
  // aside, since it may record an uninstall under way, while a foreign lock file can be deleted
  // and made again.
  if (file) {
    return p + " belongs to another user (uid " + std::to_string(f.owner) + "). " +
           (f.journal ? fileMend(f)
                      : "Remove it (sudo rm " + quoted(p) +
                            ") when no quinda command is running; Quinda makes it again.");
  }
  // Only the configuration folder itself, in a base of the user's, may be
  // one the user's own settings were left in by another account (a run
  // under sudo); a folder on the way is another user's to keep.
  if (!f.folder) {
    return p + " belongs to another user (uid " + std::to_string(f.owner) +
           "), so the configuration folder below it is not yours to keep there. Set "
           "XDG_CONFIG_HOME to a folder of your own, then try again.";
  }
  return p + " belongs to another user (uid " + std::to_string(f.owner) +
         "), so what it holds may not be yours. If it holds your own settings, take it "
         "back (sudo chown -R \"$USER\" " +
         quoted(p) + "); otherwise set XDG_CONFIG_HOME to a folder of your own. Then try again.";
}

}  // namespace

std::string unsafePathText(const usage::PathFinding& f) {
  using Problem = usage::PathFinding::Problem;
  const std::string p = f.path;
  const bool file = f.lockFile || f.journal;
  // The link wording is tried first, because the switch below would speak of the resolved path and
  // leave out the link the user can change. The lock file and the journal skip this, and an empty
  // answer falls through to the switch.
  if (!f.link.empty() && !file) {
    if (auto text = linkedFolderText(f)) return std::move(*text);
  }
  switch (f.problem) {
    case Problem::missing:
      return missingPathText(f);
    case Problem::danglingLink:
      return p + " is a symbolic link to " + f.target +
             ", which does not exist. Create the folder it names, or point the link at an "
             "existing folder of yours, then try again.";
    case Problem::link:
      // For the lock file or the journal a link is refused whoever made it, so this text names no
      // owner, unlike the folder text below.
      if (file) return p + " is a symbolic link, which Quinda does not follow here. " + fileMend(f);
      return p + " is a symbolic link made by another user (uid " + std::to_string(f.owner) +
             "), which Quinda does not follow. Replace it with a folder or a link of your own, "
             "then try again.";
    case Problem::otherOwner:
      return otherOwnerText(f, file);
    case Problem::notFolder:
      return p + " is not a folder. Move it away (mv " + quoted(p) + " " + quoted(p + ".old") +
             "), then try again.";
    case Problem::notFile:
      return p + " is not a regular file. " + fileMend(f);
    case Problem::unreadable:
      return p + " cannot be read by this user. Check its owner and permissions (ls -ld " +
             quoted(p) + "), then try again.";
    case Problem::notCreatable:
      return p +
             " does not let this user create the folder quinda in it. Create it with mode "
             "0700 as its owner, or set XDG_CONFIG_HOME to a folder of your own, then try again.";
    case Problem::hardLinks:
      return p + " has " + std::to_string(f.count) +
             " names (hard links), so a change through another name would change it. " +
             fileMend(f);
    case Problem::notEmpty:
      return p + " is not empty (" + std::to_string(f.count) + (f.count == 1 ? " byte" : " bytes") +
             "); the lock file never holds anything. " + fileMend(f);
    case Problem::notRecord:
      return p + " must be a private file of yours (mode 0600) of at most 1 MiB. " + fileMend(f);
  }
  // Every case above returns, so this is reached only by a problem value that has no case.
  return p + " is not safe to use.";
}

// Decides by the word after the program name, so a whole subtree shares one answer. "quinda
// completion zsh" splits into three words and path[1] is "completion", which is exempt; "quinda pr
// view" has "pr" there and is guarded.
bool commandUsesState(const cli::Command& cmd) {
  if (cmd.Annotation(kHelpGroup) == "true") return false;
  std::istringstream words(cmd.CommandPath());
  std::vector<std::string> path;
  for (std::string w; words >> w;) path.push_back(w);
  // The root's path is a single word; without this test path[1] below would read past the end.
  if (path.size() < 2) return false;
  static constexpr const char* kExempt[] = {"help",       "version",    "uninstall",
                                            "__complete", "completion", "__completeNoDesc"};
  for (const char* word : kExempt) {
    if (path[1] == word) return false;
  }
  return true;
}

Error installationError(const Error& err) {
  // Cancellation and an expired deadline pass through first, so they keep their own message and
  // exit code instead of telling the user to repair the installation.
  if (IsStop(err)) return err;
  if (err.Is(installusage::ErrBusy())) {
    return clierr::ToError(clierr::New(
        "installation_in_use",
        "Quinda is being removed from this Mac. Wait for removal to finish before opening another "
        "command or agent connection.",
        6));
  }
  return clierr::ToError(clierr::New(
      "installation_guard_unavailable",
      std::string("The installed Quinda usage guard is missing or could not be verified. Run the "
                  "signed installer from ") +
          kInstallPage + " to repair it, then try again.",
      6));
}

// Goes from the most specific cause to the least: the two named states, then cancellation, then
// the errors that carry a path, then a general text. The new records do not wrap the error they
// replace, so a caller cannot test the result for the original cause.
Error usageError(const Error& err) {
  // The advice works because uninstall is exempt in commandUsesState and so can still start while
  // other commands are refused here.
  if (err.Is(usage::ErrCleanupPending())) {
    return clierr::ToError(clierr::New("cleanup_pending",
                                       "Local cleanup is unfinished. Run quinda uninstall "
                                       "--data-only to finish it before using this login or "
                                       "connection.",
                                       6));
  }
  if (err.Is(usage::ErrInUse())) {
    return clierr::ToError(clierr::New("local_state_in_use",
                                       "Quinda is cleaning up this user's local data. Wait for "
                                       "that command to finish before trying again.",
                                       6));
  }
  if (IsStop(err)) return err;
  // For a folder found at 0777 the sentence shows 0777 and 0700 as four octal digits, while the
  // chmod command gets the plain 700.
  if (const auto* wide = err.As<usage::UnsafeModeNode>(); wide != nullptr) {
    return clierr::ToError(clierr::New(
        "local_state_unavailable",
        fmt::format("Quinda will not use {}: its mode is {:04o}, which lets others change what "
                    "it holds, and it must be {:04o}. Run chmod {:o} {} if nobody else wrote "
                    "there, then try again. Nothing was changed.",
                    wide->Path(), wide->Found(), wide->Wanted(), wide->Wanted(),
                    bitbucket::recoveryQuote(wide->Path())),
        6));
  }
  if (const auto* made = err.As<usage::CreateFailedNode>(); made != nullptr) {
    // A new configuration folder on a full disk (or one out of inodes)
    // needs its folder and lock file before any command can run.
    const std::string reason =
        clierr::LocalSaveReason(made->Errno(), made->Path()).value_or("the system refused");
    // The remedy is worked out for the parent folder, since the path itself could not be made.
    // When there is no known reason for the errno, the text says "the system refused".
    return clierr::ToError(clierr::New(
        "local_state_unavailable",
        "Quinda could not create " + made->Path() + ", which every command needs: " + reason +
            ". " + clierr::LocalSaveRemedy(made->Errno(), config::DirName(made->Path())) +
            " Nothing was changed.",
        6));
  }
  if (const auto* unsafe = err.As<usage::UnsafePathNode>(); unsafe != nullptr) {
    return clierr::ToError(clierr::New(
        "local_state_unavailable",
        "Quinda will not use its configuration folder: " + unsafePathText(unsafe->Finding()) +
            " Nothing was changed.",
        6));
  }
  // Takes whatever carries no path finding, such as a journal that cannot be parsed.
  return clierr::ToError(clierr::New(
      "local_state_unavailable",
      "Quinda could not safely open its local usage guard or cleanup record. Run quinda uninstall "
      "--dry-run to inspect the local paths. Nothing was changed.",
      6));
}

// Registers one piece of background work. The test of closed_ and the increment share one lock, so
// finish cannot see a zero count between them. When the flag is true, the returned step must be
// called exactly once, and this object must outlive it; when it is false, the step is null and
// must not be called.
std::pair<std::function<void()>, bool> commandWork::begin() {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return {nullptr, false};
  ++tasks_;
  return {[this] {
            std::lock_guard<std::mutex> inner(mu_);
            if (--tasks_ == 0) zero_.notify_all();
          },
          true};
}

// Closes the list before waiting, so the count can only fall from here on and the wait cannot be
// prolonged by new work. With nothing registered it returns at once.
void commandWork::finish() {
  std::unique_lock<std::mutex> hold(mu_);
  closed_ = true;
  zero_.wait(hold, [this] { return tasks_ == 0; });
}

std::pair<std::function<void()>, bool> App::beginWork() {
  // Without a work list the caller still gets a callable step and permission to start, so it needs
  // no special case.
  if (!commandWork_) return {[] {}, true};
  return commandWork_->begin();
}

Result<std::unique_ptr<installationGuard>> App::acquireInstallation(const Context& ctx) {
  if (installationLease) return installationLease(ctx);
  return acquirePlatformInstallation(
      ctx, executablePath ? executablePath
                          : std::function<std::optional<std::string>()>(startedExecutablePath));
}

Result<std::string> App::usageRoot() const {
  // A directory set on the app is returned as it stands, and no base folder is made for it.
  if (!usageDirectory.empty()) return usageDirectory;
  auto path = config::Path();
  if (!path) return Fail(path.error());
  std::string folder = config::DirName(*path);
  // The user's configuration base ($XDG_CONFIG_HOME, else ~/.config) may not
  // exist yet on a new account, while the lease only creates its own last
  // folder. Make the base as the base-directory convention asks (0700); any
  // failure is left for the lease's own checks to report.
  std::string base = config::DirName(folder);
  // Makes one level only: for /home/ada/.config/quinda that is /home/ada/.config. An existing base
  // makes mkdir fail harmlessly.
  if (!base.empty() && base != "/") (void)::mkdir(base.c_str(), 0700);
  return folder;
}

std::function<void()> App::guardCommands(cli::Command& root) {
  auto holders = std::make_shared<leaseHolders>();
  cli::VisitEach(root, [this, holders](cli::Command& cmd) {
    if (!cmd.Runnable() || !commandUsesState(cmd)) return;
    // The original step is copied before SetRun replaces it; reading it later would find the
    // wrapper itself.
    cli::RunFunc own = cmd.Run();
    cmd.SetRun([this, holders, own](cli::Command& c, const std::vector<std::string>& args) {
      Context ctx = c.Ctx();
      auto gate = acquireInstallation(ctx);
      if (!gate) return Status(Fail(installationError(gate.error())));
      // Stored before anything else can fail, so that the release step also closes the gate when
      // the folder or the user lease is refused.
      holders->installation = std::move(*gate);
      auto folder = usageRoot();
      if (!folder) {
        return Status(clierr::Fail(clierr::New("local_state_unavailable",
                                               "Quinda could not locate your saved settings.", 3)));
      }
      // The false asks for a shared lease, which keeps out an exclusive holder such as a cleanup
      // for as long as the command runs.
      auto lease = usage::Acquire(ctx, *folder, false);
      if (!lease) return Status(Fail(usageError(lease.error())));
      holders->user = std::move(*lease);
      return own(c, args);
    });
  });
  // Closes the user lease while the gate is still held. Both pointers are tested because an
  // unguarded command takes neither, and a refusal may leave one or both null.
  return [holders] {
    if (holders->user) (void)holders->user->Close();
    if (holders->installation) (void)holders->installation->Close();
  };
}

}  // namespace quinda::app
