// Environment stripping for child processes that inherit the user's
// environment (git, the browser opener).
#pragma once

#include <string>
#include <vector>

namespace quinda::security {

// The entries ("NAME=value") of env without the program's own variables,
// Bitbucket's variables and the credential variables, in their order.
// Names compare case-sensitively. The input is not changed.
std::vector<std::string> StrippedEnvironment(const std::vector<std::string>& env);

}  // namespace quinda::security
