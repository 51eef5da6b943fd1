// Words of a command line written for a POSIX shell (sh, bash, zsh, and
// fish, which reads single quotes alike), so that a command the program
// suggests can be pasted as it is shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quinda::shell {

// The word as it is when it is made only of ASCII letters, digits, "_", "-",
// "." and "/"; else, the empty word too, between single quotes (SingleQuoted).
std::string Word(std::string_view word);

// The word between single quotes, each single quote in it written as '"'"'.
std::string SingleQuoted(std::string_view word);

// The words, each through Word, joined by single spaces.
std::string Line(const std::vector<std::string>& words);

}  // namespace quinda::shell
