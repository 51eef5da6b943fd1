// The reading end of a server session: a thread that cuts the transport's
// bytes into lines and holds them until the message loop takes them. What it
// holds is bounded in bytes and in lines; once the bound is reached it stops
// reading, so a client that writes faster than the server answers is held
// back by its own transport rather than growing the server's memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/mcp/message_scan.hpp"

namespace quinda::mcp {

class Reader;

struct LineBounds {
  // A line longer than this is dropped unkept, though scanned whole; the
  // loop answers it by the id its scan read, or else as a parse error.
  size_t maxLineBytes = 16u << 20;
  // Once the lines held (the memory they take) or their number reach these
  // figures, the reader stops reading until the loop takes one; they are
  // passed by at most one read's lines. A single line is always held,
  // whatever its length (up to maxLineBytes).
  size_t maxHeldBytes = 16u << 20;
  size_t maxHeldLines = 4096;
};

class LineReader {
 public:
  LineReader(Reader& in, LineBounds bounds) : in_(in), bounds_(bounds) {}

  // The reader thread's body: reads until the end of input, a read error or
  // Stop.
  void Run();
  // Ends Run at its next step, also while it waits for room.
  void Stop();

  struct Line {
    enum Kind { Text, TooLong, End } kind = End;
    std::string text;
    MessageScan scan;  // of the whole line, also of one too long to keep
  };
  // The next line, waiting at most `wait` for one: nothing when none came in
  // time, a Line of kind End once the input has ended and every line held
  // has been taken.
  std::optional<Line> Next(std::chrono::milliseconds wait);
  // Wakes a Next that waits, for a caller that has another reason to look.
  void Wake();
  // The read error the input ended with, if any.
  Error ReadError();

  // What is held now, for tests.
  size_t HeldBytes();
  size_t HeldLines();

 private:
  // Whether the reader must wait before reading more. Under mu_.
  bool full() const;
  void read();
  // The line being read: what is kept of it, its scan, and whether it is
  // over the cap.
  struct partialLine {
    std::string text;
    MessageScan scan;
    bool skipping = false;
  };
  // Waits for room and, on a descriptor, for input; false once stopped.
  bool awaitRead();
  // The end of input or a read error: the line being read is held, if
  // any. Under mu_.
  void endInput(const Result<size_t>& n, partialLine& line);
  // Cuts a chunk read into the lines it ends, holding each. Under mu_.
  void cutLines(std::string_view chunk, partialLine& line);
  struct held {
    std::optional<std::string> text;  // nullopt: a line over the cap
    MessageScan scan;
  };
  void hold(std::optional<std::string> line, MessageScan scan);  // under mu_

  Reader& in_;
  LineBounds bounds_;
  std::mutex mu_;
  std::condition_variable taken_;    // a line taken, or stop
  std::condition_variable arrived_;  // a line held, the input ended, or a wake
  std::deque<held> lines_;
  size_t heldBytes_ = 0;
  bool eof_ = false;
  bool stop_ = false;
  bool woken_ = false;
  Error readErr_;
};

}  // namespace quinda::mcp
