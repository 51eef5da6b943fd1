#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/sys/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/process.hpp"
#include "internal/sys/signals.hpp"

namespace quinda::sys {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The context has no descriptor to wait on, so the loop wakes this often to
// look at it.
constexpr std::chrono::milliseconds kTick{5};

ExitStatus FromWait(int w) {
  ExitStatus st;
  if (WIFEXITED(w)) {
    st.exited = true;
    st.code = WEXITSTATUS(w);
  } else if (WIFSIGNALED(w)) {
    st.signal = WTERMSIG(w);
  }
  return st;
}

// Moves a descriptor to 3 or above, so the child's dup2 onto 0..2 never
// clobbers another of its sources.
Status Lift(UniqueFd& fd) {
  if (fd.Get() > 2) return {};
  int n = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (n < 0) return Fail(ErrnoError("fcntl", "", errno));
  fd.Reset(n);
  return {};
}

Status SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    return Fail(ErrnoError("fcntl", "", errno));
  }
  return {};
}

// Everything the child needs, built before fork: after fork only
// async-signal-safe calls are allowed.
struct Prepared {
  std::vector<std::string> argv_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Prepared Prepare(const ExecSpec& exec) {
  Prepared p;
  p.argv_store = exec.argv.empty() ? std::vector<std::string>{exec.path} : exec.argv;
  for (auto& a : p.argv_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (const auto& e : exec.env) p.envp.push_back(const_cast<char*>(e.c_str()));
  p.envp.push_back(nullptr);
  return p;
}

[[noreturn]] void ChildFail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between fork and exec.
[[noreturn]] void ChildExec(const ExecSpec& exec, const Prepared& p, int in, int out, int err,
                            int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);  // ignored ones survive exec
  if (exec.new_session && ::setsid() < 0) ChildFail(report, errno);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ChildFail(report, errno);
  if (!exec.dir.empty() && ::chdir(exec.dir.c_str()) != 0) ChildFail(report, errno);
  // Nothing but 0..2 may cross exec, whoever opened it without O_CLOEXEC.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(exec.path.c_str(), p.argv.data(), p.envp.data());
  ChildFail(report, errno);
}

// Forks and execs; returns the pid once exec has succeeded.
Result<pid_t> Start(const ExecSpec& exec, UniqueFd& in, UniqueFd& out, UniqueFd& err) {
  if (exec.path.empty() || exec.path[0] != '/') {
    return Fail(ErrnoError("exec", exec.path, ENOENT));
  }
  for (const auto& e : exec.env) {
    if (e.find('=') == std::string::npos) {
      return Fail(Error::Msg(fmt::format("exec {}: environment entry without '='", exec.path)));
    }
  }
  Prepared p = Prepare(exec);
  auto report = MakePipe();
  if (!report) return Fail(report.error());
  for (UniqueFd* fd : {&in, &out, &err, &report->write}) {
    if (auto st = Lift(*fd); !st) return Fail(st.error());
  }
  pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrnoError("fork", exec.path, errno));
  if (pid == 0) ChildExec(exec, p, in.Get(), out.Get(), err.Get(), report->write.Get());
  report->write.Reset();
  in.Reset();
  out.Reset();
  err.Reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report->read.Get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int w;
    while (::waitpid(pid, &w, 0) < 0 && errno == EINTR) {
    }
    return Fail(ErrnoError("exec", exec.path, child_errno));
  }
  return pid;
}

Result<UniqueFd> OpenDevNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", "/dev/null", errno));
  return UniqueFd(fd);
}

// Writes to the child's stdin without letting SIGPIPE reach this process
// when the child has closed it.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  SigpipeBlock quiet;
  return ::write(fd, data, len);
}

struct Sink {
  UniqueFd fd;
  std::string* data;
  size_t cap;
  bool* truncated;
};

// Reads what is there; false at end of file or on a read error.
bool Drain(Sink& s) {
  char buf[16384];
  while (true) {
    ssize_t n = ::read(s.fd.Get(), buf, sizeof buf);
    if (n > 0) {
      size_t room = s.cap > s.data->size() ? s.cap - s.data->size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      s.data->append(buf, keep);
      if (keep < static_cast<size_t>(n)) *s.truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    s.fd.Reset();
    return false;
  }
}

// The descriptors of a run before its start: the child's ends, which the
// start closes here, and ours.
struct RunStreams {
  UniqueFd child_in, parent_in;  // parent_in only with bytes for standard input
  Pipe out, err;                 // a merged run's err.write shares out's pipe
};

Result<RunStreams> OpenRunStreams(const RunOptions& opts) {
  RunStreams s;
  if (opts.stdin_bytes) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    s.child_in = std::move(p->read);
    s.parent_in = std::move(p->write);
  } else {
    auto n = OpenDevNull(O_RDONLY);
    if (!n) return Fail(n.error());
    s.child_in = std::move(*n);
  }
  auto out_pipe = MakePipe();
  if (!out_pipe) return Fail(out_pipe.error());
  s.out = std::move(*out_pipe);
  if (opts.merge_output) {
    int dup = ::fcntl(s.out.write.Get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Fail(ErrnoError("dup", opts.exec.path, errno));
    s.err.write = UniqueFd(dup);
  } else {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    s.err = std::move(*p);
  }
  return s;
}

// A started child watched until it is reaped and its output read to the
// end: what it writes is gathered, its input fed, and a context that ends
// stops it, by SIGTERM and after the grace by SIGKILL.
struct RunWatch {
  const Context& ctx;
  const RunOptions& opts;
  const pid_t pid;
  const pid_t target;  // the child's group when it has a session of its own
  RunResult res;
  Sink sinks[2];
  UniqueFd parent_in;
  std::string_view pending_in;
  bool reaped = false;
  std::optional<SteadyClock::time_point> term_sent;
  bool kill_sent = false;
  Error ended;

  RunWatch(const Context& c, const RunOptions& o, pid_t p, RunStreams& s)
      : ctx(c),
        opts(o),
        pid(p),
        target(o.exec.new_session ? -p : p),
        sinks{{std::move(s.out.read), &res.out, o.stdout_cap, &res.out_truncated},
              {std::move(s.err.read), &res.err, o.stderr_cap, &res.err_truncated}},
        parent_in(std::move(s.parent_in)),
        pending_in(o.stdin_bytes ? std::string_view(*o.stdin_bytes) : "") {
    for (int fd : {sinks[0].fd.Get(), sinks[1].fd.Get(), parent_in.Get()}) {
      if (fd >= 0) (void)SetNonBlocking(fd);
    }
    if (parent_in.Valid() && pending_in.empty()) parent_in.Reset();
  }
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  void StopIfEnded() {
    if (!ended) ended = ctx.Err();
    if (!ended || reaped) return;
    if (!term_sent) {
      // A child that has not reached setsid() yet has no group of its own.
      if (::kill(target, SIGTERM) != 0 && target != pid) ::kill(pid, SIGTERM);
      term_sent = SteadyClock::now();
    } else if (!kill_sent && SteadyClock::now() - *term_sent >= opts.kill_grace) {
      if (::kill(target, SIGKILL) != 0 && target != pid) ::kill(pid, SIGKILL);
      kill_sent = true;
    }
  }

  Status Reap() {
    if (reaped) return {};
    int w;
    pid_t r = ::waitpid(pid, &w, WNOHANG);
    if (r == pid) {
      res.status = FromWait(w);
      reaped = true;
    } else if (r < 0 && errno != EINTR) {
      return Fail(ErrnoError("wait", opts.exec.path, errno));
    }
    return {};
  }

  // Reaped, and its output read to the end or no longer awaited.
  bool Finished() const {
    bool streams_open = sinks[0].fd.Valid() || sinks[1].fd.Valid();
    return reaped && (!streams_open || ended);
  }

  // A tick, or less when the deadline comes sooner.
  int PollTimeout() const {
    int timeout = static_cast<int>(kTick.count());
    if (auto dl = ctx.Deadline(); dl && !ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - SteadyClock::now());
      if (left.count() < timeout) timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    return timeout;
  }

  void FeedInput() {
    ssize_t w = WriteNoSigpipe(parent_in.Get(), pending_in.data(), pending_in.size());
    if (w > 0) pending_in.remove_prefix(static_cast<size_t>(w));
    // The child may stop reading early; what it did not take is dropped.
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending_in.empty()) parent_in.Reset();
  }

  // Waits for the open streams, then reads the output that came and writes
  // what the input takes.
  Status PollStreams() {
    pollfd pfds[3];
    int n = 0;
    int idx[3];
    for (int i = 0; i < 2; ++i) {
      if (sinks[i].fd.Valid()) {
        pfds[n] = {sinks[i].fd.Get(), POLLIN, 0};
        idx[n++] = i;
      }
    }
    if (parent_in.Valid()) {
      pfds[n] = {parent_in.Get(), POLLOUT, 0};
      idx[n++] = 2;
    }
    int rc = ::poll(pfds, static_cast<nfds_t>(n), PollTimeout());
    if (rc < 0 && errno != EINTR) return Fail(ErrnoError("poll", opts.exec.path, errno));
    for (int k = 0; rc > 0 && k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      if (idx[k] < 2) {
        Drain(sinks[idx[k]]);
        continue;
      }
      FeedInput();
    }
    return {};
  }
};

}  // namespace

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", "", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string ExitStatus::Text() const {
  if (exited) return fmt::format("exit status {}", code);
  const char* desc = ::sigdescr_np(signal);
  return fmt::format("signal: {}", desc ? std::string(desc) : std::to_string(signal));
}

Error ExitError(const ExitStatus& st) {
  if (st.Success()) return Error();
  return Error::Msg(st.Text());
}

Result<RunResult> Run(const Context& ctx, const RunOptions& opts) {
  if (Error e = ctx.Err()) return Fail(Error::Wrap("run " + opts.exec.path, e));
  auto streams = OpenRunStreams(opts);
  if (!streams) return Fail(streams.error());
  auto pid = Start(opts.exec, streams->child_in, streams->out.write, streams->err.write);
  if (!pid) return Fail(pid.error());

  RunWatch watch(ctx, opts, *pid, *streams);
  while (true) {
    watch.StopIfEnded();
    if (Status s = watch.Reap(); !s) return Fail(s.error());
    if (watch.Finished()) break;
    if (Status s = watch.PollStreams(); !s) return Fail(s.error());
  }
  if (watch.ended) return Fail(Error::Wrap("run " + opts.exec.path, watch.ended));
  return std::move(watch.res);
}

Result<ExitStatus> Child::Wait() {
  if (pid_ <= 0) return Fail(ErrnoError("wait", "", ECHILD));
  int w;
  while (::waitpid(pid_, &w, 0) < 0) {
    if (errno != EINTR) return Fail(ErrnoError("wait", std::to_string(pid_), errno));
  }
  pid_ = -1;
  return FromWait(w);
}

Result<std::optional<ExitStatus>> Child::Poll() {
  if (pid_ <= 0) return Fail(ErrnoError("wait", "", ECHILD));
  int w;
  pid_t r;
  do {
    r = ::waitpid(pid_, &w, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(ErrnoError("wait", std::to_string(pid_), errno));
  if (r == 0) return std::optional<ExitStatus>();
  pid_ = -1;
  return std::optional<ExitStatus>(FromWait(w));
}

Status Child::Signal(int sig) {
  if (pid_ <= 0) return Fail(ErrnoError("kill", "", ESRCH));
  if (::kill(pid_, sig) != 0) return Fail(ErrnoError("kill", std::to_string(pid_), errno));
  return {};
}

Result<Child> Spawn(const ExecSpec& exec) {
  auto in = OpenDevNull(O_RDONLY);
  if (!in) return Fail(in.error());
  auto out = OpenDevNull(O_WRONLY);
  if (!out) return Fail(out.error());
  auto err = OpenDevNull(O_WRONLY);
  if (!err) return Fail(err.error());
  auto pid = Start(exec, *in, *out, *err);
  if (!pid) return Fail(pid.error());
  return Child(*pid);
}

Result<Child> SpawnWith(const ExecSpec& exec, UniqueFd in, UniqueFd out, UniqueFd err) {
  auto pid = Start(exec, in, out, err);
  if (!pid) return Fail(pid.error());
  return Child(*pid);
}

const Error& NotFoundOnPath() {
  static const Error e = Error::Msg("executable file not found in $PATH");
  return e;
}

Result<std::string> FindOnPath(const std::string& name, std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail(Error::Msg(fmt::format("exec: \"{}\": not a plain command name", name)));
  }
  size_t i = 0;
  while (i <= path_value.size()) {
    size_t j = path_value.find(':', i);
    if (j == std::string_view::npos) j = path_value.size();
    std::string_view dir = path_value.substr(i, j - i);
    i = j + 1;
    // An empty or relative entry would mean the working folder, where anyone
    // who controls it could plant the tool.
    if (dir.empty() || dir[0] != '/') continue;
    std::string cand = std::string(dir);
    if (cand.back() != '/') cand += '/';
    cand += name;
    struct stat st;
    if (::stat(cand.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 0111) == 0 || ::faccessat(AT_FDCWD, cand.c_str(), X_OK, AT_EACCESS) != 0) {
      continue;
    }
    return cand;
  }
  return Fail(Error::WithText(fmt::format("exec: \"{}\": {}", name, NotFoundOnPath().Message()),
                              NotFoundOnPath()));
}

}  // namespace quinda::sys
