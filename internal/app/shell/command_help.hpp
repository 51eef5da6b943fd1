// Help and usage errors of the whole tree: every option error, argument error
// and unknown subcommand becomes an error record with exit code 2 and a
// message that says how to get it right; command groups print their help; the
// standard `help` command reports unknown paths the same way.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"

namespace quinda::app {

// Installs the flag error handler on root, marks and wires the help groups,
// wraps the argument validators, and adds and replaces the `help` command.
void configureCommandHelp(cli::Command& root);

// The flag error handler: "invalid_flag" (exit 2), or the help request unchanged.
Error commandFlagError(cli::Command& cmd, const Error& err);

// The guidance lines of an argument error for cmd.
std::string argumentHelp(const cli::Command& cmd, const std::vector<std::string>& args);

// "unknown_command" (exit 2): "Unrecognized command." and "  Run: <path> --help".
Error unknownCommand(const cli::Command& at);

}  // namespace quinda::app
