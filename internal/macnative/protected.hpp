// Whether a machine path and every folder above it are safe to trust:
// root-owned, no symbolic link, not writable by group or others.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::macnative {

// The path (a clean absolute logical path) is checked from itself up to and
// including "/", each element under the install root; any failure is
// ErrProtection().
quinda::Status Protected(std::string_view root, std::string_view path, uid_t owner = 0);

}  // namespace quinda::macnative
