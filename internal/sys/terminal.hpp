// Terminal control: detection, width, raw mode and hidden input.
#pragma once

#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quinda::sys {

bool IsTerminal(int fd);

// Columns of the terminal on fd (TIOCGWINSZ); nullopt when fd is not a
// terminal or the terminal reports no width.
std::optional<int> TerminalWidth(int fd);

// Puts a terminal into raw mode (no echo, no line editing, no signals from
// keys, no output processing) and restores the saved settings when released
// or destroyed, on every path.
class RawMode {
 public:
  static Result<RawMode> Enter(int fd);
  RawMode(RawMode&& o) noexcept;
  RawMode& operator=(RawMode&& o) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() { (void)Restore(); }
  // Restores the saved settings; a second call does nothing.
  Status Restore();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  termios saved_{};
};

// Reads one line from a terminal with echo turned off, restoring the
// settings on every path. The line feed (and a carriage return before it) is
// not part of the result; end of input after some bytes ends the line, end of
// input before any byte is an error. More than max bytes is an error. The
// context is watched while waiting for input. Nothing is written to the
// terminal: the caller prints the line feed that the hidden echo swallowed.
Result<std::string> ReadHiddenLine(const Context& ctx, int fd, size_t max = 4096);

}  // namespace quinda::sys
