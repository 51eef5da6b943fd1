// Entry of the command-line program: harden the process (no core dumps, no
// closed standard descriptor, SIGPIPE ignored), set up the heap, stamp the build values, start
// the signal watcher for a command that can wait (it cancels the root context
// on an interrupt), run the command tree, and turn a failure into one report
// and the process exit code.
#include <memory>
#include <string>

#include "internal/app/app.hpp"
#include "internal/app/shell/signal_watch.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/root_context.hpp"
#include "internal/cli/execute.hpp"
#include "internal/sys/harden.hpp"
#include "internal/sys/heap.hpp"
#include "internal/sys/signals.hpp"

#ifndef QUINDA_BUILD_VERSION
#define QUINDA_BUILD_VERSION ""
#endif
#ifndef QUINDA_BUILD_COMMIT
#define QUINDA_BUILD_COMMIT ""
#endif
#ifndef QUINDA_BUILD_DATE
#define QUINDA_BUILD_DATE ""
#endif

namespace {

// Stamped values replace the defaults only when the build set them.
void stampBuildValues() {
  namespace app = quinda::app;
  if (std::string v = QUINDA_BUILD_VERSION; !v.empty()) app::buildVersion = v;
  if (std::string v = QUINDA_BUILD_COMMIT; !v.empty()) app::buildCommit = v;
  if (std::string v = QUINDA_BUILD_DATE; !v.empty()) app::buildDate = v;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any secret is read, and before the signal watcher's pipe or any
  // file can take number 0, 1 or 2.
  quinda::sys::HardenProcess();
  // A reader that has gone makes a write fail, never the process end: the
  // command says what that means (nothing changed: exit 141 quietly; a
  // change made: that it was made).
  quinda::sys::IgnoreBrokenPipeSignal();
  quinda::sys::ConfigureHeap();
  stampBuildValues();
  quinda::Context root = quinda::Context::Background().WithCancel();
  quinda::SetRootContext(root);
  // Started only for a command that can wait: help, usage errors and the
  // commands that only write (version, completion scripts) run without the
  // watcher's thread. Without a watcher an interrupt ends the process by its
  // default action, which still releases every lock with the process.
  std::unique_ptr<quinda::sys::SignalWatcher> watcher;
  quinda::app::App app;
  quinda::app::setSignalWatchStarter([&watcher, root] {
    if (watcher) return;
    if (auto started = quinda::sys::SignalWatcher::Start(root)) watcher = std::move(*started);
  });
  app.processArgs = quinda::cli::ProcessArgs(argc, argv);
  quinda::Status result;
  try {
    result = app.Execute(root);
  } catch (...) {
    // Its own text is never shown: it is reported as an internal error.
    result = quinda::Fail("unhandled exception");
  }
  if (result) {
    watcher.reset();
    return 0;
  }
  // The signals stay captured while the failure is reported.
  return quinda::app::reportFailure(app, result.error());
}
