// The installation errors of the native layer, compared by identity.
#pragma once

#include "internal/base/error.hpp"

namespace quinda::macnative {

// "this installation cannot be updated automatically": a path is not
// protected, or the system's receipt tool failed.
const Error& ErrProtection();

// "the pinned package or installed payload could not be verified".
const Error& ErrPayload();

// "maintenance outcome needs reconciliation": a process could not be
// identified, or the installer's end was not seen.
const Error& ErrReconcile();

}  // namespace quinda::macnative
