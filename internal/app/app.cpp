#include "internal/app/app.hpp"

#include <atomic>
#include <cstdlib>

#include "internal/cli/execute.hpp"
#include "internal/clierr/error.hpp"
#include "internal/sys/lock.hpp"

namespace quinda::app {
namespace {

constexpr std::string_view kLockWaitNotice =
    "Another quinda process holds the saved logins and settings; waiting for it to finish "
    "(Ctrl-C stops waiting).\n";

}  // namespace

std::string buildVersion = "dev";
std::string buildCommit = "unknown";
std::string buildDate = "unknown";

Status App::Execute(const Context& ctx, std::optional<std::vector<std::string>> args) {
  std::unique_ptr<cli::Command> root = Root();
  std::vector<std::string> words = args ? std::move(*args) : processArgs;
  commandWork_ = std::make_shared<commandWork>();
  std::function<void()> release = guardCommands(*root);
  // Every read of the input, prompts among them, gives way to the command's
  // context; the caller's stream comes back afterwards.
  std::shared_ptr<InputStream> given = In;
  if (given) In = std::make_shared<ContextInput>(given, ctx);
  // A wait for the saved state that another process holds is said once, so
  // that a silent command is not taken for a hung one.
  auto told = std::make_shared<std::atomic<bool>>(false);
  sys::SetLockWaitNotice([err = Err, told] {
    if (err && !told->exchange(true)) (void)writeAll(*err, kLockWaitNotice);
  });
  Status result = cli::Execute(*root, words, ctx);
  sys::SetLockWaitNotice({});
  In = given;
  commandWork_->finish();
  release();
  return result;
}

std::optional<std::string> App::getenv(const std::string& name) const {
  if (environment) return environment(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<config::RuntimeConfig> App::loadRuntime() const {
  if (runtimeLoader) return runtimeLoader();
  return config::LoadRuntime();
}

int reportFailure(const App& app, const Error& err) {
  output::Writer report{app.Out, app.Err, app.OutputMode, app.UnsafeTTY};
  report.Error(err);
  return clierr::Exit(err);
}

}  // namespace quinda::app
