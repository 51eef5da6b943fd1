// The refusal shared by manifest, payload and package checks.
#pragma once

#include "internal/base/error.hpp"

namespace quinda::macpackage {

// "the Mac package or installed payload could not be verified": every
// refusal, without saying which rule failed.
const Error& ErrPackage();

}  // namespace quinda::macpackage
