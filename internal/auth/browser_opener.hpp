// Starts the user's browser at an address: the system's opener command
// ("open" on macOS, "xdg-open" elsewhere), found through the search path, with
// the user's environment less the program's own, Bitbucket's and credential
// variables. The opener is started and not waited for.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace quinda::auth {

// The opener command of this platform.
const char* browserOpenerCommand();

// Starts the opener with the address as its only argument; the result is
// the start failure, if any.
Status openURL(const std::string& address);

// The same with a given command and environment entries ("NAME=value"),
// which are passed as they are.
Status openURLWith(const std::string& command, const std::string& address,
                   const std::vector<std::string>& environment);

}  // namespace quinda::auth
