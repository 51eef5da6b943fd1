// Help texts in the layout users of mainstream command-line tools know, and
// the standard "help [command]" command.
#pragma once

#include <string>
#include <vector>

#include "internal/cli/command.hpp"

namespace quinda::cli {

// The long description (else the short one), a blank line, then UsageText for
// a command with a run step or subcommands.
std::string HelpText(Command& cmd);

// "Usage:" with the usage line (and "<path> [command]" for a group),
// "Aliases:", "Examples:", "Available Commands:", "Flags:", "Global Flags:"
// and the closing 'Use "<path> [command] --help" ...' line; sections without
// content are left out.
std::string UsageText(Command& cmd);

// The option table: "  -o, --output string   usage (default \"auto\")", the
// descriptions aligned three spaces after the longest left column. Hidden
// flags are left out. A name in backquotes in the usage text becomes the
// value's placeholder ("--file `path`" shows "--file path").
std::string FlagUsages(const std::vector<Flag*>& flags);

// Adds the standard "help [command]" command to root and gives it. Its run
// step prints the help of the command its arguments name; words that name no
// command give an UnknownCommandError for the deepest command reached. It
// completes subcommand names. The caller may replace its run step.
Command& AddHelpCommand(Command& root);

}  // namespace quinda::cli
