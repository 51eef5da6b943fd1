/*
 * Carries a signal from its handler to a context through a pipe: the handler writes the number,
 * and a reader thread takes it out, keeps the first and cancels the root. Start has the pipe and
 * thread ready before it installs the handlers. SigpipeBlock is independent of this and works on
 * the calling thread's signal mask.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/sys/error.hpp"
#include "internal/sys/signals.hpp"

namespace quinda::sys {
namespace {

// A self-pipe: the handler only writes the signal number, which is
// async-signal-safe; a thread reads it and cancels the context. Signal masks
// of other threads are left alone, so child processes inherit no blocked
// signals from this.
std::atomic<int> g_write_fd{-1};
// Claimed by a single compare-exchange in Start, so two simultaneous calls cannot both get
// through.
std::atomic<bool> g_active{false};

// The position here is also the index into State::old, when saving and when restoring.
constexpr int kSignals[] = {SIGINT, SIGTERM};

extern "C" void OnSignal(int sig) {
  // The write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

struct SignalWatcher::State {
  explicit State(Context r) : root(std::move(r)) {}
  Context root;
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction old[2];
  std::atomic<int> received{0};
  std::thread reader;
};

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(Context root) {
  bool expected = false;
  if (!g_active.compare_exchange_strong(expected, true)) {
    return Fail(Error::Msg("a signal watcher is already running"));
  }
  auto s = std::make_unique<State>(std::move(root));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_active = false;
    return Fail(ErrnoError("pipe", "", errno));
  }
  // The reader blocks; only the handler's end must never block.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
  s->read_fd = fds[0];
  s->write_fd = fds[1];
  g_write_fd = fds[1];

  // The pointer outlives the move of s below: moving a unique_ptr leaves the State where it is.
  State* st = s.get();
  s->reader = std::thread([st] {
    while (true) {
      unsigned char b;
      ssize_t n = ::read(st->read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0 is the stop byte from the destructor
      int none = 0;
      // Only the exchange from 0 succeeds: after SIGINT (2), a SIGTERM (15) leaves 2 in place and
      // cancels nothing again.
      if (st->received.compare_exchange_strong(none, b)) st->root.Cancel();
    }
  });

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &sa, &s->old[i]);
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(std::move(s)));
}

SignalWatcher::SignalWatcher(std::unique_ptr<State> s) : state_(std::move(s)) {}

SignalWatcher::~SignalWatcher() {
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &state_->old[i], nullptr);
  unsigned char stop = 0;
  while (::write(state_->write_fd, &stop, 1) < 0 && errno == EINTR) {
  }
  // Joined before the descriptors are closed, as the reader still uses read_fd until it returns.
  state_->reader.join();
  g_write_fd = -1;
  ::close(state_->write_fd);
  ::close(state_->read_fd);
  g_active = false;
}

int SignalWatcher::Received() const {
  return state_->received.load();
}

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  int saved = errno;
  sigset_t pipe, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigpending(&pending);
  // Taken before the old mask returns, or unblocking would deliver it. The zero timeout makes this
  // a poll.
  if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
    struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  errno = saved;
}

}  // namespace quinda::sys
