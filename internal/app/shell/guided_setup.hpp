// Whether a command may talk to a person at the terminal, which output modes
// the set-up commands accept, the repository a set-up asks for, and how a
// text from outside becomes one safe line for a prompt, a choice list or a
// human message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/app/app.hpp"
#include "internal/base/error.hpp"

namespace quinda::app {

// True when the effective data mode is text or table and the input, output
// and error streams are all terminals. Nothing else (TERM, --yes, CI) counts.
bool guidedSetup(const App& app);

// The set-up commands accept the data modes json, jsonl, text and table only.
Status setupOutputCheck(const App& app);

// Asks at the terminal for a repository under label, offering the one the
// checkout's remote names (App::Remote) as the answer's default.
Result<std::string> promptRepository(App& app, const std::string& label);

// The sanitised text with every run of white space folded to one blank and
// none at either end.
std::string setupLabel(std::string_view text);

// setupLabel of the text, cut to at most 200 bytes for a preview line: a
// longer label keeps its longest valid UTF-8 prefix of at most 197 bytes and
// ends in "...".
std::string authoringLabel(std::string_view text);

// text when it holds at most max bytes, else its longest valid UTF-8 prefix
// of at most max - 3 bytes followed by "..." (max is at least 3).
std::string truncateUTF8(std::string text, std::size_t max);

}  // namespace quinda::app
