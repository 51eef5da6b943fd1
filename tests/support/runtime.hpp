// Runtime configurations built in memory, as a load of a saved document of
// that version would give them.
#pragma once

#include <map>
#include <string>

#include "internal/config/runtime.hpp"

namespace quinda::testsupport {

// A version 2 document of the given logins; active is the default login
// (empty: none).
config::RuntimeConfig V2Config(std::map<std::string, config::ProfileV2> profiles,
                               std::string active = "");
// The same over a version 1 document.
config::RuntimeConfig V1Config(std::map<std::string, config::Profile> profiles,
                               std::string active = "");

}  // namespace quinda::testsupport
