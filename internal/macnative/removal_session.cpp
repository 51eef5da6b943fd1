#include "internal/macnative/removal_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <thread>

#include "internal/base/handoff.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macpackage/tools.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/frame.hpp"
#include "internal/maintenance/stream.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/process.hpp"

namespace quinda::macnative {
namespace {

using maintenance::RemovalStatus;

constexpr std::chrono::milliseconds kRemovalTick{5};

// One end of a pipe to the helper that any thread may close while another
// waits on it: reads and writes never block in the kernel (the descriptor is
// non-blocking and waits happen in poll with a short tick), so a close takes
// effect at once and the waiter notices within a tick.
class SharedPipeEnd final : public maintenance::ByteReader, public maintenance::ByteWriter {
 public:
  explicit SharedPipeEnd(sys::UniqueFd fd) : fd_(std::move(fd)) {
    int fl = ::fcntl(fd_.Get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd_.Get(), F_SETFL, fl | O_NONBLOCK);
  }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    return io(POLLIN, [&](int fd) { return ::read(fd, buf, n); });
  }
  Result<std::size_t> Write(const char* buf, std::size_t n) override {
    return io(POLLOUT, [&](int fd) { return ::write(fd, buf, n); });
  }
  // The first close reports its outcome; later ones do nothing.
  quinda::Status Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return {};
    closed_ = true;
    return fd_.Close("pipe");
  }

 private:
  template <class Op>
  Result<std::size_t> io(short events, Op op) {
    while (true) {
      int fd;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return Fail(sys::ErrnoError("io", "pipe", EBADF));
        ssize_t got = op(fd_.Get());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EAGAIN && errno != EINTR) return Fail(sys::ErrnoError("io", "pipe", errno));
        fd = fd_.Get();
      }
      pollfd p{fd, events, 0};
      ::poll(&p, 1, static_cast<int>(kRemovalTick.count()));
    }
  }

  std::mutex mu_;
  sys::UniqueFd fd_;
  bool closed_ = false;
};

void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Writes the frame from a task of its own so a stalled pipe cannot hold the
// caller past its context; the input is closed when the context wins.
quinda::Status writeRemovalFrameContext(const Context& ctx,
                                        const std::shared_ptr<SharedPipeEnd>& input,
                                        std::string frame) {
  auto slot = std::make_shared<Handoff<Error>>();
  std::thread([slot, input, frame = std::move(frame)] {
    blockSigpipe();  // a helper that has gone gives EPIPE here, not a signal
    auto st = writeRemovalFrame(*input, frame);
    slot->Put(st ? Error() : st.error());
  }).detach();
  auto result = slot->Wait(ctx);
  if (!result) {
    (void)input->Close();
    return Fail(ErrReconcile());
  }
  if (*result) return Fail(*result);
  return {};
}

}  // namespace

struct RemovalSession::State {
  std::mutex mu;
  std::string operation;
  std::shared_ptr<SharedPipeEnd> input;
  std::shared_ptr<SharedPipeEnd> output;
  std::shared_ptr<Handoff<Error>> done;
  std::shared_ptr<detail::GatedDiagnostics> diagnostics;  // shut by Close
  Context ctx = Context::Background();
  RemovalStatus ready;
  bool committed = false;
  bool closed = false;

  // One status read with mu held; the context ending closes the input, which
  // makes the helper stop.
  Result<RemovalStatus> readStatusLocked(const Context& c) {
    using FrameResult = std::pair<std::string, Error>;
    auto slot = std::make_shared<Handoff<FrameResult>>();
    std::thread([slot, out = output] {
      auto frame = maintenance::ReadFrame(*out);
      slot->Put(frame ? FrameResult{*frame, Error()} : FrameResult{"", frame.error()});
    }).detach();
    auto got = slot->Wait(c);
    if (!got) {
      (void)input->Close();
      return Fail(ErrReconcile());
    }
    if (got->second) return Fail(ErrReconcile());
    return maintenance::DecodeRemovalStatus(got->first, operation);
  }
};

quinda::Status writeRemovalFrame(maintenance::ByteWriter& out, std::string_view frame) {
  while (!frame.empty()) {
    auto n = out.Write(frame.data(), frame.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("short write");
    frame.remove_prefix(*n);
  }
  return {};
}

Result<maintenance::RemovalStatus> RemovalSession::Ready() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->closed || s_->committed || s_->ready.state == "ready") {
    return Fail(maintenance::ErrInvalidRequest());
  }
  auto status = s_->readStatusLocked(s_->ctx);
  if (!status) return Fail(ErrReconcile());
  if (status->state == "ready") s_->ready = *status;
  return status;
}

Result<maintenance::RemovalStatus> RemovalSession::Commit(const Context& ctx) {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->closed || s_->committed || s_->ready.state != "ready") {
    return Fail(maintenance::ErrInvalidRequest());
  }
  // Bound by the session's own limit, and ended early by the caller's context.
  // The watcher ends with the commit and is joined before Commit returns: a
  // detached one could still be dropping its contexts while the program exits.
  Context commit = s_->ctx.WithCancel();
  std::thread watcher([commit, ctx] {
    while (!commit.Done()) {
      if (ctx.WaitDone(std::chrono::milliseconds(20))) commit.Cancel();
    }
  });
  struct EndCommit {
    Context c;
    std::thread& watcher;
    ~EndCommit() {
      c.Cancel();
      watcher.join();
    }
  } end{commit, watcher};
  auto control = maintenance::EncodeRemovalControl(maintenance::kRemovalSchema,
                                                   "user_cleanup_verified", s_->operation);
  if (!control || !writeRemovalFrameContext(commit, s_->input, *control)) {
    s_->committed = true;
    return Fail(ErrReconcile());
  }
  s_->committed = true;
  auto status = s_->readStatusLocked(commit);
  if (!status || status->state == "ready") return Fail(ErrReconcile());
  return status;
}

quinda::Status RemovalSession::Close() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->closed) return {};
  s_->closed = true;
  s_->ctx.Cancel();
  s_->diagnostics->Shut();
  auto st = s_->input->Close();
  (void)s_->output->Close();
  return st;
}

namespace {

// The request is valid, for the user who runs this program, and names this
// process as its caller.
quinda::Status checkRemovalCaller(const LaunchSettings& settings,
                                  const maintenance::RemovalRequest& request) {
  if (!maintenance::ValidateRemovalRequest(request) ||
      request.owner_uid != static_cast<int64_t>(settings.RealUid())) {
    return Fail(maintenance::ErrInvalidRequest());
  }
  auto self = Identity(*settings.processes, ::getpid());
  if (!self || self->pid != request.caller.pid || self->started_at != request.caller.started_at) {
    return Fail(maintenance::ErrInvalidRequest());
  }
  return {};
}

// The helper's input, output and error pipes, with this program's copy of
// the helper's end of its output: kept until the helper has been waited for,
// so a reader sees end of input only then.
struct helperPipes {
  sys::Pipe in, out, err;
  std::shared_ptr<sys::UniqueFd> stdout_writer;
};

Result<helperPipes> makeHelperPipes() {
  auto in = sys::MakePipe();
  if (!in) return Fail(in.error());
  auto out = sys::MakePipe();
  if (!out) return Fail(out.error());
  auto err = sys::MakePipe();
  if (!err) return Fail(err.error());
  int writer_copy = ::fcntl(out->write.Get(), F_DUPFD_CLOEXEC, 3);
  if (writer_copy < 0) return Fail(sys::ErrnoError("fcntl", "pipe", errno));
  return helperPipes{std::move(*in), std::move(*out), std::move(*err),
                     std::make_shared<sys::UniqueFd>(writer_copy)};
}

// Waits for the helper on a thread of its own while its error output is
// forwarded (or drained), then drops this program's copy of its output and
// hands over how it ended.
void awaitRemovalHelper(sys::Child child, helperPipes& pipes, bool forwarding,
                        std::shared_ptr<detail::GatedDiagnostics> gate,
                        std::shared_ptr<Handoff<Error>> done) {
  std::thread([child, done, stdout_writer = pipes.stdout_writer,
               err_fd = std::move(pipes.err.read), forwarding, gate]() mutable {
    std::thread forward([&] {
      if (forwarding) {
        detail::forwardLines(err_fd.Get(), *gate);
      } else {
        char buf[4096];
        while (::read(err_fd.Get(), buf, sizeof buf) > 0) {
        }
      }
    });
    auto status = child.Wait();
    stdout_writer->Reset();
    forward.join();
    done->Put(!status ? status.error() : sys::ExitError(*status));
  }).detach();
}

// The watchdog: when the session's time is up, a helper still waiting for
// the go-ahead reads end of input and stops.
void watchRemovalTime(std::shared_ptr<RemovalSession::State> state) {
  std::thread([state] {
    while (!state->ctx.WaitDone(std::chrono::seconds(1))) {
    }
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->closed) (void)state->input->Close();
  }).detach();
}

}  // namespace

Result<std::unique_ptr<RemovalSession>> StartRemoval(const Context& ctx,
                                                     const LaunchSettings& settings,
                                                     bool interactive,
                                                     const DiagnosticsWriter& diagnostics,
                                                     const maintenance::RemovalRequest& request) {
  if (auto caller = checkRemovalCaller(settings, request); !caller) return Fail(caller.error());
  auto frame = maintenance::EncodeRemovalRequest(request);
  if (!frame) return Fail(frame.error());
  if (auto checked = checkHelper(ctx, settings); !checked) return Fail(checked.error());

  Context session = ctx.WithTimeout(kRemovalLimit);
  auto endSession = [&session](Error e) {
    session.Cancel();
    return Fail(std::move(e));
  };
  if (auto ok = approve(session, settings, interactive, diagnostics); !ok) {
    return endSession(ok.error());
  }
  if (session.Done()) return endSession(ErrApproval());

  auto pipes = makeHelperPipes();
  if (!pipes) return endSession(pipes.error());
  sys::ExecSpec exec;
  exec.path = settings.sudo;
  exec.argv = {settings.sudo, "-n", "--", settings.HelperPath()};
  exec.env = macpackage::ToolEnvironment();
  auto input = std::make_shared<SharedPipeEnd>(std::move(pipes->in.write));
  auto output = std::make_shared<SharedPipeEnd>(std::move(pipes->out.read));
  auto child = sys::SpawnWith(exec, std::move(pipes->in.read), std::move(pipes->out.write),
                              std::move(pipes->err.write));
  if (!child) {
    (void)input->Close();
    (void)output->Close();
    return endSession(child.error());
  }

  auto done = std::make_shared<Handoff<Error>>();
  auto gate = std::make_shared<detail::GatedDiagnostics>(diagnostics);
  awaitRemovalHelper(*child, *pipes, static_cast<bool>(diagnostics), gate, done);
  auto state = std::make_shared<RemovalSession::State>();
  state->operation = request.operation_id;
  state->input = input;
  state->output = output;
  state->done = done;
  state->diagnostics = gate;
  state->ctx = session;
  watchRemovalTime(state);

  auto s = std::make_unique<RemovalSession>(state);
  if (!writeRemovalFrameContext(session, input, *frame)) {
    (void)s->Close();
    return Fail(ErrReconcile());
  }
  return s;
}

}  // namespace quinda::macnative
