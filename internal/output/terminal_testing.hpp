// Test support: a pseudo-terminal pair whose slave side serves as a sink
// that counts as a terminal, with its window size set by the test.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace quinda::output::testing {

class PseudoTerminal {
 public:
  explicit PseudoTerminal(int columns = 80) {
    struct termios tio {};
    cfmakeraw(&tio);  // no output processing, so bytes read back exactly
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 24;
    ok_ = ::openpty(&master_, &slave_, nullptr, &tio, &ws) == 0;
    if (ok_) ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PseudoTerminal() {
    if (ok_) {
      ::close(master_);
      ::close(slave_);
    }
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return ok_; }
  int slave() const { return slave_; }

  // Everything written to the slave side so far.
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  bool ok_ = false;
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace quinda::output::testing
