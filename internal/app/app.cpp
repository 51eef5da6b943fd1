/*
 * Runs one command from start to end and decides how its failure is told. Execute clears the notes
 * of the previous run, builds and guards the tree, swaps in an input bound to the context, runs
 * the command, and then undoes the swaps. While the command runs, noteChange and noteSaved leave
 * notes under changesMu_, which Execute reads only if the run failed. Execute prints no failure
 * itself: reportFailure does that from the returned error.
 */
#include "internal/app/app.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "internal/app/shell/workflow.hpp"
#include "internal/cli/execute.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/path.hpp"
#include "internal/output/unwritten.hpp"
#include "internal/security/sanitize.hpp"
#include "internal/sys/lock.hpp"

namespace quinda::app {
namespace {

constexpr std::string_view kLockWaitNotice =
    "Another quinda process holds the saved logins and settings; waiting for it to finish "
    "(Ctrl-C stops waiting).\n";

constexpr std::string_view kHeldFolderNotice =
    "Another process holds the folder {}; waiting for it to let go (Ctrl-C stops waiting).\n";

// A marker around a cause: it adds no words of its own, and reportFailure looks for its type to
// stay silent.
class unreportedNode final : public WrappedNode {
 public:
  using WrappedNode::WrappedNode;
  std::string Text() const override { return cause_.Message(); }
};

}  // namespace

std::string buildVersion = "dev";
std::string buildCommit = "unknown";
std::string buildDate = "unknown";

Status App::Execute(const Context& ctx, std::optional<std::vector<std::string>> args) {
  {
    std::lock_guard lock(changesMu_);
    change_.reset();
    saved_.reset();
    changesPerCall_ = false;
  }
  // Building the tree writes the flag defaults into the App, so an OutputMode set before this call
  // is lost.
  std::unique_ptr<cli::Command> root = Root();
  std::vector<std::string> words = args ? std::move(*args) : processArgs;
  // Each run needs a new list, because a finished one lets no task start.
  commandWork_ = std::make_shared<commandWork>();
  std::function<void()> release = guardCommands(*root);
  // Every read of the input, prompts among them, gives way to the command's
  // context; the caller's stream comes back afterwards.
  std::shared_ptr<InputStream> given = In;
  if (given) In = std::make_shared<ContextInput>(given, ctx);
  // A wait for the saved state that another process holds is said once, so
  // that a silent command is not taken for a hung one.
  auto told = std::make_shared<std::atomic<bool>>(false);
  sys::SetLockWaitNotice([err = Err, told](const sys::LockWait& wait) {
    // The exchange gives the old value, so the first wait prints and later ones return. The flag
    // is shared because copies of the handler must see the same one.
    if (!err || told->exchange(true)) return;
    if (wait.kind == sys::LockWait::Kind::kFolder) {
      (void)writeAll(*err, fmt::format(kHeldFolderNotice,
                                       security::SanitizeTerminal(config::CleanPath(wait.path))));
    } else {
      (void)writeAll(*err, kLockWaitNotice);
    }
  });
  Status result = cli::Execute(*root, words, ctx);
  if (!result) {
    std::lock_guard lock(changesMu_);
    // The order matters: a change noted by noteChange outranks a local save, and the quiet ending
    // is reached only when neither was noted.
    if (change_) {
      result = Fail(changeResultLost(result.error(), *change_));
    } else if (saved_) {
      result = Fail(output::SavedButNotShown(result.error(), *saved_));
    } else if (output::ReaderGone(result.error())) {
      // Nothing was changed and nobody reads the result any more: the
      // command ends as a filter of a pipeline does, saying nothing.
      result = Fail(unreportedFailure(clierr::ToError(
          clierr::Wrap("output_reader_gone", "", output::ReaderGoneExit, result.error()))));
    }
  }
  sys::SetLockWaitNotice({});
  In = given;
  // Background tasks end before release, so that none goes on working after the leases are gone.
  commandWork_->finish();
  release();
  return result;
}

std::optional<std::string> App::getenv(const std::string& name) const {
  if (environment) return environment(name);
  const char* v = std::getenv(name.c_str());
  // A variable that is set but empty gives an empty string, not nullopt.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<config::RuntimeConfig> App::loadRuntime() const {
  if (runtimeLoader) return runtimeLoader();
  return config::LoadRuntime();
}

void App::noteChange(std::vector<std::string> readCommands) {
  std::lock_guard lock(changesMu_);
  if (!changesPerCall_) change_ = std::move(readCommands);
}

void App::noteSaved(std::string sentence) {
  std::lock_guard lock(changesMu_);
  saved_ = std::move(sentence);
}

void App::reportChangesPerCall() {
  std::lock_guard lock(changesMu_);
  changesPerCall_ = true;
  // Drops a change noted earlier in the run as well; saved_ is left alone.
  change_.reset();
}

int reportFailure(const App& app, const Error& err) {
  if (err.As<unreportedNode>() == nullptr) {
    output::Writer report{app.Out, app.Err, app.OutputMode, app.UnsafeTTY};
    report.Error(err);
  }
  return clierr::Exit(err);
}

Error unreportedFailure(Error cause) {
  return Error(std::make_shared<unreportedNode>(std::move(cause)));
}

}  // namespace quinda::app
