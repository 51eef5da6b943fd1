// The end of a process that meets a defect of its own: a table it carries that
// does not read, a tool or flag defined twice, a library it cannot run
// without. Every other byte for standard error goes through the masking
// stream of the output package; this is the one path around it.
#pragma once

#include <string_view>

namespace quinda {

// Writes "quinda: " + what + a line feed to standard error in one write (no
// stdio buffer, so nothing of it is lost to the abort), then aborts. what is
// the program's own text (names of its tables, tools and flags, the errors
// of its embedded documents), never a value read from the user or the network.
[[noreturn]] void Defect(std::string_view what);

}  // namespace quinda
