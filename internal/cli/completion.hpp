// Shell completion: the hidden completion-request commands and the scripts
// that call them.
//
// The protocol: "<prog> __complete <words...> <word being completed>" (the
// last argument may be empty) prints one candidate per line as
// "value\tdescription" (just "value" for __completeNoDesc), then a line
// ":<directive>" (see Directive), and on standard error
// "Completion ended with directive: <names>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/candidates.hpp"
#include "internal/cli/command.hpp"

namespace quinda::cli {

inline constexpr std::string_view kCompleteCommand = "__complete";
inline constexpr std::string_view kCompleteNoDescCommand = "__completeNoDesc";

// Adds the two hidden completion-request commands to root when missing.
// Execute calls it; a program that walks its tree before running may call it
// earlier. Both take every word as a positional argument.
void AddCompletionRequestCommands(Command& root);

// The candidates for words (the arguments after __complete; the last one is
// the word being completed). Subcommand names (an alias where only the alias
// matches), option names ("--long" and "-s") when the word starts with '-',
// option values and positional arguments through completion functions.
// error, when not null, receives a note for standard error (a failed parse).
Completions Complete(Command& root, const std::vector<std::string>& words,
                     std::string* error = nullptr);

// The answer as the protocol prints it on standard output.
std::string FormatCompletions(const Completions& completions, bool descriptions);

// Scripts for the program named by root.Name(). Bash and PowerShell call
// __completeNoDesc; zsh and fish call __complete and show descriptions.
std::string BashCompletionScript(const Command& root);
std::string ZshCompletionScript(const Command& root);
std::string FishCompletionScript(const Command& root);
std::string PowerShellCompletionScript(const Command& root);

}  // namespace quinda::cli
