// A command's dependency record is filled by its group's production function
// (or by a test); a member left empty is a wiring fault. The run step fails
// with it instead of falling back to the real keychain, configuration or
// network.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::app {

// The internal failure of a run that needs the named dependency and has none.
inline Error missingDependency(std::string_view name) {
  return Error::Msg("internal error: " + std::string(name) + " is not wired into this command");
}

}  // namespace quinda::app
