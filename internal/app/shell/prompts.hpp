// Talking to a person at a terminal: the terminal tests, one-line answers
// with a default, a choice among numbered entries (a number, or the arrow
// keys), and the errors every prompt shares. Prompts are written on the error
// stream; texts from outside are sanitised before they are shown. Ctrl-C,
// Ctrl-D, the end of input and a read ended by a cancellation (the App's
// input gives way to the command's context, so a SIGINT or SIGTERM sent by
// another process ends it) give "prompt_canceled" (exit 130).
#pragma once

#include <string>
#include <vector>

#include "internal/app/shell/streams.hpp"
#include "internal/base/error.hpp"
#include "internal/output/sink.hpp"

namespace quinda::app {

// One entry of a choice list.
struct promptChoice {
  std::string Value;        // given back when chosen
  std::string Label;        // shown, sanitised
  std::string Description;  // optional second line, shown as given
};

inline constexpr size_t kMaxAnswerBytes = 4096;

// True only for a stream over a descriptor that is a terminal.
bool isTerminalReader(const InputStream& in);
bool isTerminalWriter(const output::Sink& out);

// The "prompt_canceled" record ("setup canceled; nothing was saved", exit 130).
Error promptCanceled();

// Asks with label (and " [default]" when def is not empty) and ": ". On a
// terminal the line is edited in raw mode, restored on every way out;
// otherwise it is read byte by byte up to a line feed. Empty answers become
// def; trim removes white space at both ends first.
Result<std::string> readPromptLine(InputStream& in, output::Sink& out, const std::string& label,
                                   const std::string& def, bool trim);
// One byte; the end of input and a cancelled read are "prompt_canceled".
Result<char> readPromptByte(InputStream& in);

// Lists the entries under the title and reads the choice: with keys the arrow
// keys, digits and Enter on a raw terminal; else a number prompt. With
// required nothing is selected at the start; else the first entry, or the
// last one whose Value is def.
Result<std::string> chooseFromRequired(InputStream& in, output::Sink& out, const std::string& title,
                                       const std::vector<promptChoice>& choices,
                                       const std::string& def, bool keys, bool required);

}  // namespace quinda::app
