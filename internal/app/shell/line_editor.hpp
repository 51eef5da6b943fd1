// A small line editor for a terminal already in raw mode: echo, cursor
// movement, deletion and horizontal scrolling of lines wider than the
// terminal. Input is read one byte per call, so nothing after the answer's
// line end is consumed.
#pragma once

#include <string>
#include <string_view>

#include "internal/app/shell/streams.hpp"
#include "internal/base/error.hpp"
#include "internal/output/sink.hpp"

namespace quinda::app {

struct editedLine {
  std::string text;
  // Ctrl-C anywhere, Ctrl-D on an empty line, the end of input, or a read
  // ended by a cancellation (an interrupt sent by another process).
  bool aborted = false;
  // More than max_bytes were typed; text holds the first max_bytes at most.
  bool too_long = false;
};

// Shows prompt and edits one line until Enter. Keys: printable text and
// UTF-8 insert; Backspace and Ctrl-H delete before the cursor, Delete and
// Ctrl-D after it; Left/Right, Ctrl-B/Ctrl-F, Home/End, Ctrl-A/Ctrl-E move;
// Ctrl-U and Ctrl-K cut to the start or the end. Read and write errors are
// returned.
Result<editedLine> editLine(InputStream& in, output::Sink& out, std::string_view prompt,
                            int columns, size_t max_bytes);

}  // namespace quinda::app
