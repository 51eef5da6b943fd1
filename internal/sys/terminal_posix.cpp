/*
 * Switches termios settings of a terminal and puts them back. RawMode::Enter and ReadHiddenLine
 * both take a snapshot with GetAttr, change a copy and apply it with SetAttr; after that an object
 * whose destructor writes the snapshot back covers the exits. The settings belong to the terminal
 * and not to the descriptor, so a change shows through other descriptors open on it until the
 * restore.
 */
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/sys/error.hpp"
#include "internal/sys/terminal.hpp"

namespace quinda::sys {
namespace {

Result<termios> GetAttr(int fd) {
  termios t;
  if (::tcgetattr(fd, &t) != 0) return Fail(ErrnoError("tcgetattr", "", errno));
  return t;
}

Status SetAttr(int fd, const termios& t) {
  int rc;
  do {
    rc = ::tcsetattr(fd, TCSANOW, &t);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(ErrnoError("tcsetattr", "", errno));
  return {};
}

}  // namespace

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

std::optional<int> TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

Result<RawMode> RawMode::Enter(int fd) {
  auto saved = GetAttr(fd);
  if (!saved) return Fail(saved.error());
  termios raw = *saved;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A read blocks until one byte is there, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (auto st = SetAttr(fd, raw); !st) return Fail(st.error());
  return RawMode(fd, *saved);
}

RawMode::RawMode(RawMode&& o) noexcept : fd_(std::exchange(o.fd_, -1)), saved_(o.saved_) {}

RawMode& RawMode::operator=(RawMode&& o) noexcept {
  // The terminal held so far is restored first, since its snapshot is about to be overwritten. A
  // self-move must not get here, as it would end raw mode.
  if (this != &o) {
    (void)Restore();
    fd_ = std::exchange(o.fd_, -1);
    saved_ = o.saved_;
  }
  return *this;
}

Status RawMode::Restore() {
  if (fd_ < 0) return {};
  // Cleared before the attempt, so a restore that failed is not tried again by the destructor.
  int fd = std::exchange(fd_, -1);
  return SetAttr(fd, saved_);
}

Result<std::string> ReadHiddenLine(const Context& ctx, int fd, size_t max) {
  auto saved = GetAttr(fd);
  if (!saved) return Fail(saved.error());
  termios quiet = *saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // The kernel still edits the line and handles the interrupt key; ICRNL turns Enter's carriage
  // return into the line feed that ends the loop.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (auto st = SetAttr(fd, quiet); !st) return Fail(st.error());
  struct Restorer {
    int fd;
    termios t;
    ~Restorer() { (void)SetAttr(fd, t); }
  } restore{fd, *saved};

  std::string line;
  while (true) {
    if (Error e = ctx.Err()) return Fail(e);
    pollfd p{fd, POLLIN, 0};
    // The 20 ms limit brings the loop back to the context check while nobody types.
    int rc = ::poll(&p, 1, 20);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", "", errno));
    }
    if (rc == 0) continue;
    char c;
    // One byte at a time, so input after the line feed stays for the next reader.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A pty whose other side has gone reports EIO: that is end of input.
      if (errno != EIO) return Fail(ErrnoError("read", "", errno));
      n = 0;
    }
    if (n == 0) {
      if (line.empty()) return Fail(Error::Msg("end of input before a line was read"));
      break;
    }
    if (c == '\n') break;
    if (line.size() >= max) return Fail(Error::Msg("input line is too long"));
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace quinda::sys
