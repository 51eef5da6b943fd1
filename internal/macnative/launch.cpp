#include "internal/macnative/launch.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/macnative/errors.hpp"
#include "internal/macnative/protected.hpp"
#include "internal/macpackage/tools.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/security/sanitize.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/process.hpp"

namespace quinda::macnative {
namespace {

// How often a waiting launcher looks at its context.
constexpr std::chrono::milliseconds kTick{5};
// A line of diagnostics longer than this is passed on in pieces.
constexpr std::size_t kLineCap = 4096;

quinda::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(sys::ErrnoError("write", "pipe", errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies a stream into a buffer that takes a read only whole and only while
// the total stays within the cap; the first refused read ends the copying
// (the read end is closed, so the writer sees a broken pipe).
Error copyCapped(sys::UniqueFd fd, std::size_t cap, std::string& out) {
  char buf[32768];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::ErrnoError("read", "pipe", errno);
    if (n == 0) return Error();
    if (out.size() + static_cast<std::size_t>(n) > cap) return maintenance::ErrInvalidRequest();
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct WatchState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  detail::Finished finished;
};

}  // namespace

const Error& ErrApproval() {
  static const Error e = Error::Msg("macOS administrator approval was canceled or unavailable");
  return e;
}

const Error& ErrDesktopUnavailable() {
  static const Error e =
      Error::Msg("desktop administrator approval is unavailable; use a local Mac terminal");
  return e;
}

std::string LaunchSettings::HelperPath() const {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(kHelperPath);
}

uid_t LaunchSettings::RealUid() const {
  return real_uid ? real_uid() : sys::CurrentUid();
}

std::optional<std::string> LaunchSettings::Getenv(std::string_view name) const {
  return env ? env(name) : httpx::ProcessEnvironment()(name);
}

quinda::Status approve(const Context& ctx, const LaunchSettings& settings, bool interactive,
                       const DiagnosticsWriter& diagnostics) {
  sys::RunOptions o;
  o.exec.path = settings.sudo;
  o.exec.argv = interactive ? std::vector<std::string>{settings.sudo, "-v"}
                            : std::vector<std::string>{settings.sudo, "-n", "-v"};
  o.exec.env = macpackage::ToolEnvironment();
  o.stdout_cap = 0;
  o.stderr_cap = 65536;
  o.kill_grace = std::chrono::milliseconds(0);
  auto run = sys::Run(ctx, o);
  if (run && diagnostics && !run->err.empty()) diagnostics(security::SanitizeTerminal(run->err));
  if (!run || !run->status.Success() || ctx.Done()) return Fail(ErrApproval());
  return {};
}

quinda::Status checkHelper(const Context& ctx, const LaunchSettings& settings) {
  if (auto p = Protected(settings.root, kHelperPath, settings.protected_owner); !p) return p;
  return macpackage::VerifyExecutable(ctx, settings.verify, settings.HelperPath());
}

Result<bool> LauncherActive(const Context& ctx, const LaunchSettings& settings,
                            const ProcessIdentity& recorded) {
  if (recorded.pid != 0) return ProcessActive(ctx, *settings.processes, recorded);
  auto all = settings.processes->All();
  if (!all) return Fail(all.error());
  for (const auto& p : *all) {
    std::string_view name = p.comm;
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    if (name == "installer" || name == "sudo" || name == "osascript" ||
        name.starts_with("quinda-maintena")) {
      return true;
    }
  }
  return false;
}

namespace detail {

void GatedDiagnostics::Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (writer_) writer_(text);
}

void GatedDiagnostics::Shut() {
  std::lock_guard<std::mutex> lock(mu_);
  writer_ = nullptr;
}

void forwardLines(int fd, GatedDiagnostics& diagnostics) {
  std::string pending;
  char buf[4096];
  auto flush = [&](std::size_t n) {
    diagnostics.Write(security::SanitizeTerminal(std::string_view(pending).substr(0, n)));
    pending.erase(0, n);
  };
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      flush(nl + 1);
    }
    while (pending.size() > kLineCap) flush(kLineCap);
  }
  if (!pending.empty()) flush(pending.size());
}

namespace {

// A child started with its whole input in place, and the read ends of its
// output and error.
struct startedChild {
  sys::Child child;
  sys::UniqueFd out, err;
};

Result<startedChild> startWithInput(const sys::ExecSpec& exec, const std::string& stdin_bytes) {
  auto in = sys::MakePipe();
  if (!in) return Fail(in.error());
  // The whole input fits the pipe, so it is in place before the child runs
  // and nothing here ever writes to a reader that has gone.
  if (auto put = writeAll(in->write.Get(), stdin_bytes); !put) return Fail(put.error());
  in->write.Reset();
  auto out = sys::MakePipe();
  if (!out) return Fail(out.error());
  auto err = sys::MakePipe();
  if (!err) return Fail(err.error());
  auto child =
      sys::SpawnWith(exec, std::move(in->read), std::move(out->write), std::move(err->write));
  if (!child) return Fail(child.error());
  return startedChild{*child, std::move(out->read), std::move(err->read)};
}

// Waits for the child while its output is collected and its error output
// forwarded (or collected too); the first failure names how it finished.
Finished collectFinished(startedChild c, std::size_t out_cap, std::size_t err_cap, bool forward,
                         GatedDiagnostics& gate) {
  Finished f;
  Error out_err, err_err;
  std::thread out_copy([&] { out_err = copyCapped(std::move(c.out), out_cap, f.out); });
  std::thread err_copy([&] {
    if (forward) {
      forwardLines(c.err.Get(), gate);
      c.err.Reset();
    } else {
      err_err = copyCapped(std::move(c.err), err_cap, f.err);
    }
  });
  auto status = c.child.Wait();
  out_copy.join();
  err_copy.join();
  if (!status) {
    f.wait_error = status.error();
  } else if (!status->Success()) {
    f.wait_error = sys::ExitError(*status);
  } else {
    f.wait_error = out_err ? out_err : err_err;
  }
  return f;
}

}  // namespace

Watched runWatched(const Context& ctx, const LaunchSettings& settings, const sys::ExecSpec& exec,
                   const std::string& stdin_bytes, std::size_t out_cap, std::size_t err_cap,
                   const DiagnosticsWriter& diagnostics, const StartCallback& started) {
  Watched w;
  auto notStarted = [&w](Error e) {
    w.error = std::move(e);
    return w;
  };
  auto child = startWithInput(exec, stdin_bytes);
  if (!child) return notStarted(child.error());
  w.started = true;
  const pid_t pid = child->child.Pid();

  auto state = std::make_shared<WatchState>();
  auto gate = std::make_shared<GatedDiagnostics>(diagnostics);
  std::thread([state, c = std::move(*child), out_cap, err_cap,
               forward = static_cast<bool>(diagnostics), gate]() mutable {
    Finished f = collectFinished(std::move(c), out_cap, err_cap, forward, *gate);
    std::lock_guard<std::mutex> lock(state->mu);
    state->finished = std::move(f);
    state->done = true;
    state->cv.notify_all();
  }).detach();

  // From here on an early return leaves the child running; what it still
  // prints then goes nowhere.
  auto open = [&gate, &notStarted] {
    gate->Shut();
    return notStarted(ErrReconcile());
  };
  auto id = Identity(*settings.processes, pid);
  if (!id || (started && !started(*id))) return open();
  std::unique_lock<std::mutex> lock(state->mu);
  while (!state->done) {
    if (ctx.Done()) {
      lock.unlock();
      return open();
    }
    state->cv.wait_for(lock, kTick);
  }
  w.finished = state->finished;
  return w;
}

}  // namespace detail

}  // namespace quinda::macnative
