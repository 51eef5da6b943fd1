// Running a command tree: finding the command that the words name, parsing
// its options, checking its arguments and running its hooks and run step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"

namespace quinda::cli {

// The command that argument words name, with the words left for it (its
// options and positional arguments, in their order).
struct Found {
  Command* command = nullptr;
  std::vector<std::string> args;
};

// A word that starts with '-' and has more after it: one option, or short
// options run together. A lone "-" is a positional argument.
bool IsOptionWord(std::string_view a);

// Follows subcommand names and aliases from root, skipping options (and the
// values of options that take one) on the way; the first word that names no
// subcommand, and everything after "--", stays an argument. Never fails: an
// unknown word is left for the reached command's validator. Runs nothing.
Found Find(Command& root, const std::vector<std::string>& args);

// Parses cmd's options (its own, its persistent ones and those its ancestors
// make persistent) out of args, interspersed with positional arguments, and
// sets them. The error is a FlagError. "--" ends options.
Status ParseFlags(Command& cmd, const std::vector<std::string>& args,
                  std::vector<std::string>* positionals);

// Runs the command that args name (the program name not included), in this
// order: parse options (an error, or HelpRequested() for --help/-h, goes
// through the flag-error handler; when the handler gives HelpRequested() back
// the help is printed and the run succeeds), validate positional arguments, a
// group without a run step prints its help, else the hooks and run step (see
// Command::SetPersistentPreRun). Errors come back untouched. ctx becomes the
// root's context for the run. The hidden completion-request commands are
// added to root first (AddCompletionRequestCommands).
Status Execute(Command& root, const std::vector<std::string>& args,
               Context ctx = Context::Background());

// Runs one command with the words left for it (as Find gives them).
Status ExecuteCommand(Command& cmd, const std::vector<std::string>& args);

// argv without the program name.
std::vector<std::string> ProcessArgs(int argc, const char* const* argv);

}  // namespace quinda::cli
