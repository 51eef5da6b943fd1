#include "internal/output/sink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "internal/base/root_context.hpp"
#include "internal/output/unwritten.hpp"
#include "internal/sys/terminal.hpp"

namespace quinda::output {

namespace {

// Until fd takes PIPE_BUF bytes without blocking, or ctx ends while it has
// none: what an ended context still finds room for (the report of an
// interrupt on standard error) is written.
Status waitForRoom(int fd, const Context& ctx) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, 100);
    if (n > 0) return {};  // room, or an error the write reports
    if (n < 0 && errno != EINTR) return clierr::Fail(WriteFailed(fd, errno));
    if (Error e = ctx.Err()) return Fail(ResultNotWritten(e));
  }
}

// How a descriptor takes a large write without blocking an ended command.
enum class Room {
  Any,     // a regular file or the null device: every write is taken whole
  Pipe,    // a pipe: a description of its own that never blocks (ownPipeEnd)
  Pieces,  // anything else (a terminal, a socket): PIPE_BUF after each poll
};

// A write of at most this much goes in pieces even to a pipe: one poll and
// one write, cheaper than opening a description of its own.
constexpr std::size_t kLargeWrite = std::size_t{64} << 10;

bool isNullDevice(const struct stat& st) {
  static const std::optional<dev_t> null = []() -> std::optional<dev_t> {
    struct stat dev {};
    if (::stat("/dev/null", &dev) != 0 || !S_ISCHR(dev.st_mode)) return std::nullopt;
    return dev.st_rdev;
  }();
  return S_ISCHR(st.st_mode) && null && st.st_rdev == *null;
}

// A write end of the pipe fd writes to that is this process's own open
// description, non-blocking, or -1. The descriptor itself is shared with
// whoever started the program and stays as it is; on Linux opening
// /proc/self/fd/N of a pipe opens the pipe anew. With nobody reading the
// open fails, and the write finds the broken pipe in pieces.
int ownPipeEnd(int fd, const struct stat& st) {
#if defined(__linux__)
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own < 0) return -1;
  struct stat same {};
  if (::fstat(own, &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino) {
    ::close(own);
    return -1;
  }
  return own;
#else
  (void)fd;
  (void)st;
  return -1;
#endif
}

}  // namespace

Result<std::size_t> FdSink::Write(std::string_view bytes) {
  // A write to a pipe or a terminal that nobody reads blocks in the kernel,
  // where no signal ends it; so the wait for room is a poll that ends with
  // the root context (its error, marked ResultNotWritten), and a write goes
  // only as far as the descriptor has room: a regular file and the null
  // device always have it; a large write to a pipe goes through a
  // non-blocking description of its own, which takes what fits; anything
  // else takes PIPE_BUF after each poll. A write the system refuses is
  // WriteFailed's record. The bytes written are the same either way.
  struct stat st {};
  Room room = Room::Pieces;
  if (::fstat(fd_, &st) == 0) {
    if (S_ISREG(st.st_mode) || isNullDevice(st)) {
      room = Room::Any;
    } else if (S_ISFIFO(st.st_mode) && bytes.size() > kLargeWrite) {
      room = Room::Pipe;
    }
  }
  int out = fd_;
  if (room == Room::Pipe) {
    out = ownPipeEnd(fd_, st);
    if (out < 0) {
      out = fd_;
      room = Room::Pieces;
    }
  }
  struct closeOwn {
    int fd;
    ~closeOwn() {
      if (fd >= 0) ::close(fd);
    }
  } own{room == Room::Pipe ? out : -1};
  const Context ctx = RootContext();
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t piece = bytes.size() - done;
    if (room == Room::Pieces) {
      if (Status free = waitForRoom(fd_, ctx); !free) return Fail(free.error());
      piece = std::min<std::size_t>(piece, PIPE_BUF);
    }
    ssize_t n = ::write(out, bytes.data() + done, piece);
    if (n < 0) {
      if (errno == EAGAIN && room == Room::Pipe) {
        if (Status free = waitForRoom(fd_, ctx); !free) return Fail(free.error());
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return clierr::Fail(WriteFailed(fd_, errno));
    }
    if (n == 0) break;  // reported as a short write by the caller
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> StringSink::Write(std::string_view bytes) {
  buf_.append(bytes);
  ++writes_;
  return bytes.size();
}

Result<std::size_t> MaskingSink::Write(std::string_view bytes) {
  const std::shared_ptr<const security::SecretMask> mask = masks_ ? masks_() : nullptr;
  std::optional<std::string> masked = mask ? mask->Rewrite(bytes) : std::nullopt;
  if (!masked) return inner_->Write(bytes);
  ++altered_;
  Result<std::size_t> n = inner_->Write(*masked);
  if (!n) return n;
  if (*n == masked->size()) return bytes.size();
  return std::min(*n, bytes.size() - 1);
}

bool MaskingSink::Prepare(std::string& text) const {
  const std::shared_ptr<const security::SecretMask> mask = masks_ ? masks_() : nullptr;
  if (!mask) return false;
  std::optional<std::string> masked = mask->Rewrite(text);
  if (!masked) return false;
  text = std::move(*masked);
  ++altered_;
  return true;
}

bool IsTerminal(const Sink* sink) {
  if (sink == nullptr) return false;
  std::optional<int> fd = sink->Descriptor();
  return fd && sys::IsTerminal(*fd);
}

std::optional<int> TerminalColumns(const Sink* sink) {
  if (sink == nullptr) return std::nullopt;
  std::optional<int> fd = sink->Descriptor();
  if (!fd) return std::nullopt;
  return sys::TerminalWidth(*fd);
}

std::shared_ptr<Sink> StdoutSink() {
  return std::make_shared<MaskingSink>(std::make_shared<FdSink>(STDOUT_FILENO));
}
std::shared_ptr<Sink> StderrSink() {
  return std::make_shared<MaskingSink>(std::make_shared<FdSink>(STDERR_FILENO));
}

}  // namespace quinda::output
